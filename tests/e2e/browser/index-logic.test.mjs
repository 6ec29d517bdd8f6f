// The study browser's rules that need no browser: how uploads are cut into batches, how the server's per-file
// answer is matched to the files sent, and how the study list filters and sorts.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";

const src = path.join(process.env.ZUV_VIEWER_DIR, "src/index");
const { batchEnd, outcomesOfAnswer } = await import(path.join(src, "uploadQueue.js"));
const { studyFromSummary, filterStudies, sortStudies } = await import(path.join(src, "studies.js"));
const { formatDate } = await import(path.join(src, "../lib/dom.js"));
const { uploadFailureText } = await import(path.join(src, "uploadErrors.js"));

const item = (name, size) => ({ path: name, file: { size } });
const MiB = 1024 * 1024;

for (const { name, sizes, limits, expected } of [
  { name: "at most maxFiles per batch", sizes: [1, 1, 1, 1, 1], limits: { maxFiles: 2, maxBytes: MiB }, expected: [2, 2, 1] },
  { name: "at most maxBytes per batch", sizes: [40, 40, 40, 10], limits: { maxFiles: 50, maxBytes: 100 }, expected: [2, 2] },
  { name: "a file over maxBytes travels alone", sizes: [10, 500, 10], limits: { maxFiles: 50, maxBytes: 100 }, expected: [1, 1, 1] },
  { name: "empty files still count against maxFiles", sizes: [0, 0, 0], limits: { maxFiles: 2, maxBytes: 100 }, expected: [2, 1] },
]) {
  test(`batchEnd: ${name}`, () => {
    const items = sizes.map((s, i) => item(`f${i}`, s));
    const lengths = [];
    for (let start = 0; start < items.length; ) {
      const end = batchEnd(items, start, limits);
      lengths.push(end - start);
      start = end;
    }
    assert.deepEqual(lengths, expected);
  });
}

test("outcomesOfAnswer matches the server's sanitised names, falls back to the sending order, and reports silence", () => {
  const items = [item("CD/DICOM/IM1", 1), item("CD/README.txt", 1), item("x".repeat(300), 1), item("lost", 1)];
  const answer = {
    saved: [{ fileName: "x".repeat(200), studyUID: "1.2.3" }, { fileName: "CD_DICOM_IM1", studyUID: "1.2.4" }],
    failed: [{ fileName: "CD_README.txt", error: "not DICOM" }],
  };
  assert.deepEqual(outcomesOfAnswer(items, answer), [
    { path: "CD/DICOM/IM1", stored: true, error: "", studyUID: "1.2.4" },
    { path: "CD/README.txt", stored: false, error: "not DICOM", studyUID: "" },
    { path: "x".repeat(300), stored: true, error: "", studyUID: "1.2.3" },
    { path: "lost", stored: false, error: "the server reported nothing for this file", studyUID: "" },
  ]);
});

const studies = [
  { studyUID: "1", patientName: "Doe^Jane", patientID: "P1", studyDate: "20240102", modalitiesInStudy: "CT, PR", seriesCount: 2, instanceCount: 10 },
  { studyUID: "2", patientName: "Roe^Rick", patientID: "P2", studyDate: "", modalitiesInStudy: "MR", seriesCount: 1, instanceCount: 9 },
  { studyUID: "3", patientName: "doe^john", patientID: "X3", studyDate: "20231130", modalitiesInStudy: "CT", seriesCount: 1, instanceCount: 100 },
  // The old ACR-NEMA date form.
  { studyUID: "4", patientName: "Poe^Ed", patientID: "P4", studyDate: "1993.04.30", modalitiesInStudy: "MR", seriesCount: 1, instanceCount: 5 },
].map(studyFromSummary);

test("dates read one way: DICOM and the old dotted form alike", () => {
  assert.deepEqual(studies.map((s) => s.dateText), ["2024/01/02", "", "2023/11/30", "1993/04/30"]);
  assert.equal(formatDate({ year: 2024, month: 6, day: 1 }), "2024/06/01");
  assert.equal(formatDate("2024"), "2024");
});

for (const [query, uids] of [
  ["", ["1", "2", "3", "4"]],
  ["doe", ["1", "3"]],
  ["jane doe", ["1"]],
  ["Doe^Jane", ["1"]],
  ["2024/01", ["1"]],
  ["2023-11-30", ["3"]],
  ["pr", ["1"]],
  ["p", ["1", "2", "4"]],
  ["ct x3", ["3"]],
  ["1993/04", ["4"]],
  ["1993.04.30", ["4"]],
]) {
  test(`filterStudies: "${query}"`, () => {
    assert.deepEqual(filterStudies(studies, query).map((s) => s.uid), uids);
  });
}

for (const [key, descending, uids] of [
  ["date", false, ["4", "3", "1", "2"]],
  ["date", true, ["1", "3", "4", "2"]],
  ["name", false, ["1", "3", "4", "2"]],
  ["images", false, ["4", "2", "1", "3"]],
  ["images", true, ["3", "1", "2", "4"]],
]) {
  test(`sortStudies: ${key} ${descending ? "descending" : "ascending"} (empty values last)`, () => {
    assert.deepEqual(sortStudies(studies, key, descending).map((s) => s.uid), uids);
  });
}

for (const [reason, text, detail] of [
  ["I/O suspension or premature end of stream", "the file ends early (truncated)", "I/O suspension or premature end of stream"],
  ["Invalid stream", "the file is not DICOM, or its beginning is damaged", "Invalid stream"],
  ["Corrupted data", "the file is damaged: its DICOM structure is broken", "Corrupted data"],
  ["not a DICOM file (the file is empty)", "not a DICOM file (the file is empty)", ""],
  ["", "failed", ""],
]) {
  test(`uploadFailureText: "${reason}"`, () => {
    assert.deepEqual(uploadFailureText(reason), { text, detail });
  });
}
