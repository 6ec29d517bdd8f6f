// Helpers shared by the study browser's tests (index*.test.mjs): DICOM files made from the fixtures with new
// identities, folder trees to upload, reading attributes of downloaded files, and waiting on the page's state.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const dicomParser = createRequire(path.join(process.env.ZUV_VIEWER_DIR, "package.json"))("dicom-parser");

// The made-up UID root of the copies these tests write.
export const copyRoot = "1.2.826.0.1.3680043.10.1137.88";

// Copies a DICOM file to target, setting the given attributes ({ "(0010,0010)": "Doe^Jane", ... }) with dcmodify.
export function copyWith(source, target, attributes) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(source, target);
  const args = ["-q", "-nb"];
  for (const [tag, value] of Object.entries(attributes)) args.push("-m", `${tag}=${value}`);
  execFileSync("dcmodify", [...args, target]);
}

// count copies of source, each its own study (UIDs under copyRoot + "." + tag), named "<prefix><n>" without an
// extension, as files on a CD often are. Patient names are "Synthetic^<tag> <n>".
export function writeStudyCopies(source, folder, count, tag, prefix = "IM") {
  const files = [];
  for (let n = 1; n <= count; n++) {
    const study = `${copyRoot}.${tag}.${n}`;
    const target = path.join(folder, `${prefix}${String(n).padStart(5, "0")}`);
    copyWith(source, target, {
      "(0020,000d)": study,
      "(0020,000e)": `${study}.1`,
      "(0008,0018)": `${study}.1.1`,
      "(0010,0010)": `Synthetic^${tag} ${n}`,
      "(0010,0020)": `SYN-${tag}-${n}`,
      "(0008,0020)": `2019${String((n % 12) + 1).padStart(2, "0")}${String((n % 28) + 1).padStart(2, "0")}`,
    });
    files.push(target);
  }
  return files;
}

// The text value of an attribute (e.g. "x00100010") of a DICOM Part 10 file's bytes.
export function dicomString(bytes, tag) {
  const dataSet = dicomParser.parseDicom(new Uint8Array(bytes));
  return dataSet.string(tag);
}

// GET a JSON API route of the server.
export async function apiJSON(baseURL, route) {
  const response = await fetch(baseURL + route);
  return response.json();
}

// The studies the server lists.
export async function listedStudies(baseURL) {
  return (await apiJSON(baseURL, "/api/studies")).studies;
}

// Waits until the upload outcome is shown and returns its summary text.
export async function uploadSummary(page) {
  await page.locator("#upload-outcome").waitFor({ state: "visible", timeout: 120000 });
  return page.locator("#upload-summary").textContent();
}

// The texts of one column of the rendered study rows (1-based column index).
export async function columnTexts(page, column) {
  return page.locator(`#studies tr[data-study-uid] td:nth-child(${column})`).allTextContents();
}

// The row of the study whose patient name cell starts with name.
export function rowOf(page, name) {
  return page.locator("#studies tr[data-study-uid]").filter({ has: page.locator("td.name", { hasText: name }) });
}
