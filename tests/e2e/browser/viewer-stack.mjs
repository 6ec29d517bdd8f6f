// DICOM files for the image viewer's browser tests and benchmark, written directly (Explicit VR Little Endian,
// uncompressed), so a stack of any size is made in milliseconds without calling a tool per slice.
//
// The CT stack has a known pattern: a 4x4 grid of square blocks, each holding one Hounsfield value,
//   HU(slice k, block column bx, block row by) = -250 + 33 * ((bx + 4 * by + k - 1) mod 16)
// stored as signed 16-bit values with Rescale Slope 1 and Rescale Intercept 10 (stored = HU - 10, so some
// stored values are negative), Window Center 40 / Width 400, Pixel Spacing 0.5 mm.
import fs from "node:fs";
import path from "node:path";

const root = "1.2.826.0.1.3680043.10.1137.11";
const explicitLittle = "1.2.840.10008.1.2.1";
const ctStorage = "1.2.840.10008.5.1.4.1.1.2";

function padded(text, padByte) {
  const bytes = Buffer.from(text, "latin1");
  return bytes.length % 2 ? Buffer.concat([bytes, Buffer.from([padByte])]) : bytes;
}

// One data element in Explicit VR Little Endian. value: string, number or number[] (US, SS, UL) or Buffer.
function element(group, elementNumber, vr, value) {
  let body;
  if (Buffer.isBuffer(value)) body = value.length % 2 ? Buffer.concat([value, Buffer.alloc(1)]) : value;
  else if (vr === "US" || vr === "SS") {
    const values = [].concat(value);
    body = Buffer.alloc(values.length * 2);
    values.forEach((v, i) => (vr === "US" ? body.writeUInt16LE(v, i * 2) : body.writeInt16LE(v, i * 2)));
  } else if (vr === "UL") {
    const values = [].concat(value);
    body = Buffer.alloc(values.length * 4);
    values.forEach((v, i) => body.writeUInt32LE(v, i * 4));
  } else body = padded(String(value), vr === "UI" ? 0 : 0x20);
  const longForm = ["OB", "OW", "SQ", "UN", "UT"].includes(vr);
  const head = Buffer.alloc(longForm ? 12 : 8);
  head.writeUInt16LE(group, 0);
  head.writeUInt16LE(elementNumber, 2);
  head.write(vr, 4, "latin1");
  if (longForm) head.writeUInt32LE(body.length, 8);
  else head.writeUInt16LE(body.length, 6);
  return Buffer.concat([head, body]);
}

// Encapsulated pixel data: an empty offset table and one fragment, as compressed transfer syntaxes store it.
function encapsulated(fragment) {
  const item = (tag, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt16LE(0xfffe, 0);
    head.writeUInt16LE(tag, 2);
    head.writeUInt32LE(body.length, 4);
    return Buffer.concat([head, body]);
  };
  const head = Buffer.alloc(12);
  head.writeUInt16LE(0x7fe0, 0);
  head.writeUInt16LE(0x0010, 2);
  head.write("OB", 4, "latin1");
  head.writeUInt32LE(0xffffffff, 8);
  return Buffer.concat([head, item(0xe000, Buffer.alloc(0)), item(0xe000, fragment), item(0xe0dd, Buffer.alloc(0))]);
}

// A whole Part 10 file from [group, element, vr, value] rows (sorted here), with its file meta information.
// With a transfer syntax other than Explicit VR Little Endian, the pixel data row's value is one compressed
// fragment.
export function part10(rows, transferSyntax = explicitLittle) {
  const find = (g, e) => rows.find((r) => r[0] === g && r[1] === e)?.[3];
  const meta = Buffer.concat([
    element(0x0002, 0x0001, "OB", Buffer.from([0, 1])),
    element(0x0002, 0x0002, "UI", find(0x0008, 0x0016)),
    element(0x0002, 0x0003, "UI", find(0x0008, 0x0018)),
    element(0x0002, 0x0010, "UI", transferSyntax),
    element(0x0002, 0x0012, "UI", root + ".0"),
  ]);
  const sorted = [...rows].sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  return Buffer.concat([
    Buffer.alloc(128),
    Buffer.from("DICM", "latin1"),
    element(0x0002, 0x0000, "UL", meta.length),
    meta,
    ...sorted.map((r) => (transferSyntax !== explicitLittle && r[0] === 0x7fe0 ? encapsulated(r[3]) : element(...r))),
  ]);
}

// The Hounsfield value of the known pattern at one pixel.
export function ctPatternHU(slice, x, y, size) {
  const block = size / 4;
  const bx = Math.floor(x / block);
  const by = Math.floor(y / block);
  return -250 + 33 * ((bx + 4 * by + slice - 1) % 16);
}

export const ctWindow = { center: 40, width: 400 };
export const ctPixelSpacing = 0.5;
export const ctIntercept = 10;

// Writes a CT series of `slices` files (size x size) into folder; returns { studyUID, seriesUID, files }.
// Files are written in reverse slice order so the stack order cannot come from the upload order. window null
// leaves the stored window out; photometric "MONOCHROME1" stores the same values to be shown inverted.
export function writeCTStack(folder, { slices = 40, size = 256, study = "1", patientName = "Test^Stack",
  patientID = "PID-STACK", studyDescription = "Known pattern", seriesDescription = "Axial pattern",
  seriesNumber = 3, transferSyntax = explicitLittle, window = ctWindow, photometric = "MONOCHROME2" } = {}) {
  fs.mkdirSync(folder, { recursive: true });
  const studyUID = `${root}.${study}`;
  const seriesUID = `${studyUID}.${seriesNumber}`;
  const files = [];
  for (let k = slices; k >= 1; k--) {
    const pixels = Buffer.alloc(size * size * 2);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) pixels.writeInt16LE(ctPatternHU(k, x, y, size) - ctIntercept, (y * size + x) * 2);
    }
    const sop = `${seriesUID}.${k}`;
    const file = path.join(folder, `ct-${study}-${seriesNumber}-${String(k).padStart(3, "0")}.dcm`);
    fs.writeFileSync(file, part10([
      [0x0008, 0x0008, "CS", "ORIGINAL\\PRIMARY\\AXIAL"],
      [0x0008, 0x0016, "UI", ctStorage],
      [0x0008, 0x0018, "UI", sop],
      [0x0008, 0x0020, "DA", "20240611"],
      [0x0008, 0x0060, "CS", "CT"],
      [0x0008, 0x1030, "LO", studyDescription],
      [0x0008, 0x103e, "LO", seriesDescription],
      [0x0010, 0x0010, "PN", patientName],
      [0x0010, 0x0020, "LO", patientID],
      [0x0020, 0x000d, "UI", studyUID],
      [0x0020, 0x000e, "UI", seriesUID],
      [0x0020, 0x0011, "IS", String(seriesNumber)],
      [0x0020, 0x0013, "IS", String(k)],
      [0x0020, 0x0032, "DS", `-64\\-64\\${(k - 1) * 2.5}`],
      [0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0"],
      [0x0020, 0x0052, "UI", `${studyUID}.99`],
      [0x0028, 0x0002, "US", 1],
      [0x0028, 0x0004, "CS", photometric],
      [0x0028, 0x0010, "US", size],
      [0x0028, 0x0011, "US", size],
      [0x0028, 0x0030, "DS", `${ctPixelSpacing}\\${ctPixelSpacing}`],
      [0x0028, 0x0100, "US", 16],
      [0x0028, 0x0101, "US", 16],
      [0x0028, 0x0102, "US", 15],
      [0x0028, 0x0103, "US", 1],
      ...(window ? [[0x0028, 0x1050, "DS", String(window.center)], [0x0028, 0x1051, "DS", String(window.width)]] : []),
      [0x0028, 0x1052, "DS", String(ctIntercept)],
      [0x0028, 0x1053, "DS", "1"],
      [0x7fe0, 0x0010, "OW", pixels],
    ], transferSyntax));
    files.push(file);
  }
  return { studyUID, seriesUID, files };
}
