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
  "seg-1bit.dcm": [explicitLittle, "MONOCHROME2"],
  "mono8-signed.dcm": [explicitLittle, "MONOCHROME2"],
  "mono16-rescale.dcm": [explicitLittle, "MONOCHROME2"],
  "mono32-unsigned.dcm": [explicitLittle, "MONOCHROME2"],
  "mono32-signed.dcm": [explicitLittle, "MONOCHROME2"],
  "rtdose.dcm": [explicitLittle, "MONOCHROME2"],
  "float32.dcm": [explicitLittle, "MONOCHROME2"],
  "float64.dcm": [explicitLittle, "MONOCHROME2"],
  "rgb16.dcm": [explicitLittle, "RGB"],
  "rle-rgb16.dcm": ["1.2.840.10008.1.2.5", "RGB"],
  "ybr16.dcm": [explicitLittle, "YBR_FULL"],
  "rle-ybr.dcm": ["1.2.840.10008.1.2.5", "YBR_FULL"],
  "rgb-3x3.dcm": [explicitLittle, "RGB"],
  "rgb-odd.dcm": [explicitLittle, "RGB"],
  "mono8-odd.dcm": [explicitLittle, "MONOCHROME2"],
  "mono1-flat.dcm": [explicitLittle, "MONOCHROME1"],
  "mono1.dcm": [explicitLittle, "MONOCHROME1"],
  "deflated.dcm": ["1.2.840.10008.1.2.1.99", "MONOCHROME2"],
  "xa-odd-items.dcm": ["1.2.840.10008.1.2.4.70", "MONOCHROME2"],
  "broken-frame.dcm": ["1.2.840.10008.1.2.4.70", "MONOCHROME2"],
};
// Objects without pixel data.
const withoutImages = { "sr.dcm": "1.2.840.10008.5.1.4.1.1.88.11", "rtplan.dcm": "1.2.840.10008.5.1.4.1.1.481.5" };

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
  for (const [name, sopClass] of Object.entries(withoutImages)) {
    const data = parse(path.join(folder, name));
    assert.equal(data.string("x00080016"), sopClass, name);
    assert.equal(data.elements.x7fe00010, undefined, name);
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
  assert.equal(studies.size, Object.keys(expected).length + Object.keys(withoutImages).length + 1);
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

test("the pixel-class fixtures hold the oddities they are named for", () => {
  const value = (name, tag) => parse(path.join(folder, name)).uint16(tag);
  // 1-bit frames of 45x37 pixels: 1665 bits, so frames after the first start inside a byte.
  assert.deepEqual(["x00280100", "x00280010", "x00280011"].map((tag) => value("seg-1bit.dcm", tag)), [1, 37, 45]);
  assert.equal(pixelBytes(path.join(folder, "seg-1bit.dcm")).length, Math.ceil((3 * 45 * 37) / 8) + 1);
  // Odd-length pixel data, padded to even in the file.
  assert.equal(pixelBytes(path.join(folder, "rgb-3x3.dcm")).length, 28);
  assert.equal(pixelBytes(path.join(folder, "mono8-odd.dcm")).length, 3 * 33 * 19 + 1);
  assert.deepEqual(["x00280100", "x00280103"].map((tag) => value("mono32-signed.dcm", tag)), [32, 1]);
  assert.equal(parse(path.join(folder, "rtdose.dcm")).string("x3004000e"), "2.5e-05");
  assert.ok(parse(path.join(folder, "float64.dcm")).elements.x7fe00009);
  // Odd-length items whose offset table still counts a padding byte per odd item.
  const data = parse(path.join(folder, "xa-odd-items.dcm"));
  const { fragments, basicOffsetTable } = data.elements.x7fe00010;
  assert.equal(fragments.length, 4);
  assert.ok(fragments.some((f) => f.length % 2 === 1), "no odd-length item");
  const starts = fragments.map((f) => f.offset);
  assert.notDeepEqual(basicOffsetTable, starts);
});
