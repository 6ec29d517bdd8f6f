// The viewer's image fixtures are what tests/fixtures/make-image-fixtures says they are: readable by DCMTK, in
// the transfer syntax and colour model they claim, lossless copies decoding to their source's exact pixels, and
// the CT series holding the documented pattern. The page tests rely on all of this.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { imageFixtures, temporaryFolder } from "./harness.mjs";

const dicomParser = createRequire(path.join(process.env.ZUV_VIEWER_DIR, "package.json"))("dicom-parser");
const { folder, manifest } = imageFixtures();

const explicitLittle = "1.2.840.10008.1.2.1";
const expected = {
  "multiframe.dcm": [explicitLittle, "MONOCHROME2"],
  "rgb.dcm": [explicitLittle, "RGB"],
  "ybr-full.dcm": [explicitLittle, "YBR_FULL"],
  "ybr-full-422.dcm": [explicitLittle, "YBR_FULL_422"],
  "palette.dcm": [explicitLittle, "PALETTE COLOR"],
  "mono16.dcm": [explicitLittle, "MONOCHROME2"],
  "rle.dcm": ["1.2.840.10008.1.2.5", "MONOCHROME2"],
  "rle-rgb.dcm": ["1.2.840.10008.1.2.5", "RGB"],
  "jpeg-baseline.dcm": ["1.2.840.10008.1.2.4.50", "MONOCHROME2"],
  "jpeg-baseline-rgb.dcm": ["1.2.840.10008.1.2.4.50", "YBR_FULL_422"],
  "jpeg-lossless.dcm": ["1.2.840.10008.1.2.4.70", "MONOCHROME2"],
  "jpegls.dcm": ["1.2.840.10008.1.2.4.80", "MONOCHROME2"],
  "jpegls-near.dcm": ["1.2.840.10008.1.2.4.81", "MONOCHROME2"],
  "j2k.dcm": ["1.2.840.10008.1.2.4.90", "MONOCHROME2"],
  "j2k-rgb.dcm": ["1.2.840.10008.1.2.4.90", "RGB"],
  "markup.dcm": [explicitLittle, "MONOCHROME2"],
};

function parse(file) {
  return dicomParser.parseDicom(new Uint8Array(fs.readFileSync(file)));
}

function pixelBytes(file) {
  const data = parse(file);
  const element = data.elements.x7fe00010;
  return Buffer.from(data.byteArray.buffer, data.byteArray.byteOffset + element.dataOffset, element.length);
}

test("every file reads with dcmdump and has the transfer syntax and colour model it claims", () => {
  for (const [name, [syntax, photometric]] of Object.entries(expected)) {
    assert.ok(manifest[name], `${name} missing from the manifest`);
    const dump = execFileSync("dcmdump", ["-q", "-Un", "+P", "0002,0010", "+P", "0028,0004", path.join(folder, name)],
                              { encoding: "utf8" });
    assert.match(dump, new RegExp(`\\(0002,0010\\) UI \\[${syntax.replaceAll(".", "\\.")}\\]`), name);
    assert.ok(dump.includes(`(0028,0004) CS [${photometric}]`), `${name}: ${dump}`);
    assert.equal(manifest[name].transferSyntax, syntax, name);
  }
  const ct = Object.keys(manifest).filter((name) => name.startsWith("ct/"));
  assert.equal(ct.length, 40);
});

test("every study has its own UID, patient name and series description", () => {
  const studies = new Map();
  for (const [name, entry] of Object.entries(manifest)) {
    const study = studies.get(entry.study) ?? { names: new Set(), descriptions: new Set(), files: [] };
    study.names.add(entry.patientName);
    study.descriptions.add(entry.seriesDescription);
    study.files.push(name);
    studies.set(entry.study, study);
  }
  assert.equal(studies.size, Object.keys(expected).length + 1);
  const patientNames = new Set();
  for (const [uid, study] of studies) {
    assert.equal(study.names.size, 1, `${uid}: ${[...study.names]}`);
    assert.equal(study.descriptions.size, 1, uid);
    const [patientName] = study.names;
    assert.ok(!patientNames.has(patientName), `patient name ${patientName} used twice`);
    patientNames.add(patientName);
  }
  const sops = Object.values(manifest).map((entry) => entry.sop);
  assert.equal(new Set(sops).size, sops.length);
  assert.match(manifest["markup.dcm"].patientName, /^<img src=x onerror=/);
  assert.equal(manifest["markup.dcm"].series, "<img/src='x'/onerror=window.zuvInjected=2>");
});

test("lossless copies decode to their source's pixels; near-lossless stays within 2", () => {
  const work = temporaryFolder("zuv-decoded-");
  const decode = {
    "rle.dcm": ["dcmdrle", "mono16.dcm"],
    "rle-rgb.dcm": ["dcmdrle", "rgb.dcm"],
    "jpeg-lossless.dcm": ["dcmdjpeg", "mono16.dcm"],
    "jpegls.dcm": ["dcmdjpls", "mono16.dcm"],
    "j2k.dcm": ["gdcmconv", "mono16.dcm"],
    "j2k-rgb.dcm": ["gdcmconv", "rgb.dcm"],
  };
  const decoded = (name, tool) => {
    const target = path.join(work, name);
    execFileSync(tool, tool === "gdcmconv" ? ["--raw", path.join(folder, name), target] : [path.join(folder, name), target]);
    return target;
  };
  for (const [name, [tool, source]] of Object.entries(decode)) {
    assert.ok(pixelBytes(decoded(name, tool)).equals(pixelBytes(path.join(folder, source))), name);
  }
  const near = pixelBytes(decoded("jpegls-near.dcm", "dcmdjpls"));
  assert.equal(near.length, 128 * 96);
  for (let i = 0; i < near.length; ++i) assert.ok(Math.abs(near[i] - 2 * (i % 128)) <= 2, `pixel ${i}: ${near[i]}`);
  fs.rmSync(work, { recursive: true, force: true });
});

test("the CT series holds the documented pattern, signed, with its stored window and spacing", () => {
  for (const k of [1, 17, 40]) {
    const file = path.join(folder, `ct/slice-${String(k).padStart(2, "0")}.dcm`);
    const data = parse(file);
    assert.equal(data.uint16("x00280103"), 1);
    assert.equal(data.string("x00200013"), String(k));
    assert.equal(data.string("x00281052"), "-1024");
    assert.equal(data.string("x00281050"), "0");
    assert.equal(data.string("x00281051"), "1000");
    assert.equal(data.string("x00280030"), "0.5\\0.5");
    assert.equal(data.string("x00080018"), `1.2.826.0.1.3680043.10.1137.2.1.1.${41 - k}`);
    const bytes = pixelBytes(file);
    const value = (x, y) => bytes.readInt16LE(2 * (y * 256 + x));
    const squareX = 16 + 4 * (k - 1);
    assert.equal(value(5, 3), -2000);
    assert.equal(value(200, 60), 1600);
    assert.equal(value(squareX, 112), 2024);
    assert.equal(value(squareX + 31, 143), 2024);
    assert.equal(value(squareX + 32, 120), 8 * (squareX + 32));
    assert.equal(value(squareX - 1, 120), 8 * (squareX - 1));
  }
});
