// Every image fixture as the viewer paints it, against DCMTK: the viewport's first render of each frame, read
// back at 1:1, is compared with DCMTK's rendering of the same frame in the same window (dcmj2pnm, dcml2pnm for
// JPEG-LS, gdcmconv then dcm2pnm for JPEG 2000; the file's first stored window, else the min-max window, as
// the viewer opens them). Correlation per image (per channel for colour) must reach 0.98; a channel that is
// flat in DCMTK's picture must be painted the same flat level. Float pixel data, which DCMTK does not render,
// is compared with the file's own values (the min-max window is linear, so correlation is unchanged by it).
// Objects without pixel data and a damaged frame must say so in words; no page may log a console error or
// throw an uncaught error on the way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, imageFixtures, temporaryFolder } from "./harness.mjs";
import { waitForOverlay, actualSizeImage } from "./viewer-page.mjs";

const dicomParser = createRequire(path.join(process.env.ZUV_VIEWER_DIR, "package.json"))("dicom-parser");
const { folder, manifest } = imageFixtures();

const jpegLS = ["1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.81"];
const jpeg2000 = ["1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"];
const colourModels = ["RGB", "YBR_FULL", "YBR_FULL_422", "PALETTE COLOR"];

// What the viewer must say instead of an image.
const notImages = {
  "sr.dcm": "This is a structured report (SR): it has no image. Its content is in Attributes.",
  "rtplan.dcm": "This is an RT plan (RTPLAN): it has no image. Its content is in Attributes.",
};
// A damaged copy: its frames are compared with the intact file's; the damaged frame gets a message.
const damaged = { "broken-frame.dcm": { intact: "xa-odd-items.dcm", frame: 2 } };

function parse(file) {
  const bytes = new Uint8Array(fs.readFileSync(file));
  return dicomParser.parseDicom(bytes, { inflater: (data, position) => {
    const inflated = zlib.inflateRawSync(Buffer.from(data.buffer, data.byteOffset + position));
    const whole = new Uint8Array(position + inflated.length);
    whole.set(data.subarray(0, position));
    whole.set(inflated, position);
    return whole;
  } });
}

// The frames of one file as the viewer should paint them: [{ width, height, channels, data }], data holding
// channels values per pixel, row by row.
function referenceFrames(file, work) {
  const data = parse(file);
  const float = data.elements.x7fe00008 ? "f" : data.elements.x7fe00009 ? "d" : null;
  const columns = data.uint16("x00280011");
  const rows = data.uint16("x00280010");
  if (float) {
    const element = data.elements[float === "f" ? "x7fe00008" : "x7fe00009"];
    const view = new DataView(data.byteArray.buffer, data.byteArray.byteOffset + element.dataOffset, element.length);
    const size = float === "f" ? 4 : 8;
    const values = Array.from({ length: columns * rows }, (_, i) =>
      size === 4 ? view.getFloat32(i * 4, true) : view.getFloat64(i * 8, true));
    return [{ width: columns, height: rows, channels: 1, data: values }];
  }
  const syntax = data.string("x00020010");
  const photometric = data.string("x00280004");
  const window = data.string("x00281050") !== undefined ? ["+Wi", "1"] : colourModels.includes(photometric) ? [] : ["+Wm"];
  let source = file;
  let tool = "dcmj2pnm";
  if (jpegLS.includes(syntax)) tool = "dcml2pnm";
  if (jpeg2000.includes(syntax)) {
    source = path.join(work, path.basename(file) + ".raw.dcm");
    execFileSync("gdcmconv", ["--raw", file, source]);
    tool = "dcm2pnm";
  }
  const stem = path.join(work, path.basename(file, ".dcm").replace(/[^\w-]/g, "_"));
  execFileSync(tool, ["-q", ...window, "+Fa", source, stem]);
  const frames = Math.max(1, parseInt(data.string("x00280008") ?? "1", 10));
  return Array.from({ length: frames }, (_, i) => {
    const name = [".pgm", ".ppm"].map((ext) => `${stem}.${i}${ext}`).find((candidate) => fs.existsSync(candidate));
    return readPNM(name);
  });
}

// A binary PGM (P5) or PPM (P6) file with 8-bit samples.
function readPNM(file) {
  const bytes = fs.readFileSync(file);
  const header = bytes.toString("latin1", 0, 64).match(/^P([56])\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(header && header[4] === "255", `${file}: not an 8-bit PNM`);
  const channels = header[1] === "5" ? 1 : 3;
  return { width: Number(header[2]), height: Number(header[3]), channels, data: Array.from(bytes.subarray(header[0].length)) };
}

// Pearson correlation of two equally long number lists; null when either is flat.
function correlation(a, b) {
  const n = a.length;
  const mean = (v) => v.reduce((s, x) => s + x, 0) / n;
  const ma = mean(a);
  const mb = mean(b);
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let i = 0; i < n; i++) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) ** 2;
    bb += (b[i] - mb) ** 2;
  }
  return aa < 1e-9 || bb < 1e-9 ? null : ab / Math.sqrt(aa * bb);
}

// Compares the painted RGBA pixels of one frame with its reference; returns a line for the failure list or null.
function compare(painted, reference, what) {
  const worst = [];
  for (let channel = 0; channel < reference.channels; channel++) {
    const want = [];
    const got = [];
    for (let i = 0; i < reference.width * reference.height; i++) {
      want.push(reference.data[i * reference.channels + channel]);
      got.push(painted[i * 4 + (reference.channels === 1 ? 0 : channel)]);
    }
    const r = correlation(want, got);
    if (r === null) {
      // Either side flat: the levels must agree everywhere (a flat reference painted flat at its level).
      const off = Math.max(...want.map((v, i) => Math.abs(v - got[i])));
      const flat = Math.min(...want) === Math.max(...want) ? `flat at ${want[0]} in the reference` : `painted flat at ${got[0]}`;
      if (off > 3) worst.push(`channel ${channel} ${flat}, up to ${off} off`);
    } else if (r < 0.98) {
      worst.push(`channel ${channel} correlation ${r.toFixed(4)}`);
    }
  }
  return worst.length ? `${what}: ${worst.join("; ")}` : null;
}

let server;
let browser;
let work;

before(async () => {
  work = temporaryFolder("zuv-pixels-");
  server = await startZuvarin();
  const names = Object.keys(manifest);
  for (let i = 0; i < names.length; i += 25) {
    const answer = await upload(server.url, names.slice(i, i + 25).map((name) => path.join(folder, name)));
    assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  }
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// A page that records console errors besides uncaught ones.
async function watchedPage() {
  const page = await newPage(browser);
  page.zuvConsoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") page.zuvConsoleErrors.push(message.text());
  });
  return page;
}

async function openStudy(page, study) {
  await page.goto(`${server.url}/viewer.html?study=${encodeURIComponent(study)}`);
  await page.waitForSelector("body[data-ready='true']", { timeout: 60000 });
}

function assertQuiet(page) {
  assert.deepEqual(page.zuvErrors, [], "uncaught errors");
  assert.deepEqual(page.zuvConsoleErrors, [], "console errors");
}

// The files of one study in stack order (the CT series), or the one file of a fixture.
const studies = new Map();
for (const [name, entry] of Object.entries(manifest)) {
  const list = studies.get(entry.study) ?? [];
  list.push(name);
  studies.set(entry.study, list);
}

for (const [study, names] of studies) {
  const first = names.sort((a, b) => Number(manifest[a].instanceNumber) - Number(manifest[b].instanceNumber))[0];
  const label = names.length > 1 ? `${path.dirname(first)}/ (${names.length} instances)` : first;
  if (notImages[first]) {
    test(`${label} says what it is instead of an image`, async () => {
      const page = await watchedPage();
      await openStudy(page, study);
      const message = page.locator("#viewport-1 .viewport-message");
      await message.waitFor({ state: "visible" });
      assert.equal(await message.innerText(), notImages[first]);
      await page.waitForTimeout(300);
      await screenshot(page, `viewer-pixels-${path.basename(first, ".dcm")}`);
      assertQuiet(page);
      await page.context().close();
    });
    continue;
  }
  test(`${label} paints what DCMTK renders`, async () => {
    const page = await watchedPage();
    await openStudy(page, study);
    const { intact, frame: damagedFrame } = damaged[first] ?? {};
    const references = names.flatMap((name) => referenceFrames(path.join(folder, intact ?? name), work));
    const failures = [];
    const { width, height } = references[0];
    await actualSizeImage(page, width, height);
    for (let index = 0; index < references.length; index++) {
      const what = references.length > 1 ? `image ${index + 1}/${references.length}` : "the image";
      if (index > 0) {
        await page.keyboard.press("ArrowDown");
        const frames = references.length > 1 && names.length === 1;
        await waitForOverlay(page, "bottom-left", frames ? new RegExp(`Frame ${index + 1}/`) : new RegExp(`Image ${index + 1}/`));
      }
      if (index + 1 === damagedFrame) {
        const message = page.locator("#viewport-1 .viewport-message");
        await message.waitFor({ state: "visible" });
        assert.match(await message.innerText(), new RegExp(`^Frame ${damagedFrame} could not be decoded: \\S`));
        assert.doesNotMatch(await message.innerText(), /https?:|wadouri/);
        continue;
      }
      // The image's part of the canvas as RGBA bytes, passed as a Latin-1 string (far quicker than an array).
      const painted = Buffer.from(await page.evaluate(([w, h]) => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
        const canvas = document.querySelector("#viewport-1 canvas");
        const left = (canvas.width - w) / 2;
        const top = (canvas.height - h) / 2;
        const bytes = canvas.getContext("2d", { willReadFrequently: true }).getImageData(left, top, w, h).data;
        let text = "";
        for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
        resolve(text);
      }))), [width, height]), "latin1");
      const failure = compare(painted, references[index], what);
      if (failure) failures.push(failure);
    }
    assert.equal(await page.locator("#viewport-1 .viewport-message").isVisible() && !damagedFrame, false,
      "a message over a painted image");
    await screenshot(page, `viewer-pixels-${path.basename(first, ".dcm")}`);
    assert.deepEqual(failures, []);
    assertQuiet(page);
    await page.context().close();
  });
}
