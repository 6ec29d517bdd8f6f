// Part 10 files the loader's DICOM reader cannot take as they are, made readable before it reads them (see
// loader-fixes.mjs): a dataset in Deflated Explicit VR Little Endian is inflated, and the file meta
// information then names Explicit VR Little Endian, which is what the inflated bytes are.

const deflated = "1.2.840.10008.1.2.1.99";
const explicitLittle = "1.2.840.10008.1.2.1";
// Explicit VRs whose length takes four bytes after two reserved ones.
const longVRs = new Set(["OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"]);

// The meta elements of a Part 10 file: { elements: [{ element, bytes }], end } (end: where the dataset
// starts), or null when the bytes have no preamble and "DICM".
function metaElements(bytes) {
  if (bytes.length < 132 || String.fromCharCode(...bytes.subarray(128, 132)) !== "DICM") return null;
  const data = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const elements = [];
  let at = 132;
  while (at + 8 <= bytes.length && data.getUint16(at, true) === 0x0002) {
    const element = data.getUint16(at + 2, true);
    const vr = String.fromCharCode(bytes[at + 4], bytes[at + 5]);
    const long = longVRs.has(vr);
    const length = long ? data.getUint32(at + 8, true) : data.getUint16(at + 6, true);
    const size = (long ? 12 : 8) + length;
    elements.push({ element, vr, valueAt: at + (long ? 12 : 8), length, bytes: bytes.subarray(at, at + size) });
    at += size;
  }
  return { elements, end: at };
}

function text(bytes) {
  return String.fromCharCode(...bytes).replace(/[\0 ]+$/, "");
}

// One short-form explicit VR little endian element of group 0002.
function metaElement(element, vr, value) {
  const out = new Uint8Array(8 + value.length);
  const data = new DataView(out.buffer);
  data.setUint16(0, 0x0002, true);
  data.setUint16(2, element, true);
  out[4] = vr.charCodeAt(0);
  out[5] = vr.charCodeAt(1);
  data.setUint16(6, value.length, true);
  out.set(value, 8);
  return out;
}

async function inflateRaw(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// The file as bytes the loader reads: itself, or for a deflated dataset the same file inflated. Takes and
// returns an ArrayBuffer.
export async function inflateDeflatedPart10(buffer) {
  const bytes = new Uint8Array(buffer);
  const meta = metaElements(bytes);
  const syntax = meta?.elements.find((e) => e.element === 0x0010);
  if (!syntax || text(bytes.subarray(syntax.valueAt, syntax.valueAt + syntax.length)) !== deflated) return buffer;
  const compressed = bytes.subarray(meta.end);
  let dataset;
  try {
    dataset = await inflateRaw(compressed);
  } catch (error) {
    // An odd-length deflated stream is padded with one byte to make the file even.
    if (compressed.length < 2) throw error;
    dataset = await inflateRaw(compressed.subarray(0, compressed.length - 1));
  }
  const name = new TextEncoder().encode(explicitLittle + "\0");
  const kept = meta.elements
    .filter((e) => e.element !== 0x0000)
    .map((e) => (e.element === 0x0010 ? metaElement(0x0010, "UI", name) : e.bytes));
  const groupLength = kept.reduce((sum, e) => sum + e.length, 0);
  const lengthValue = new Uint8Array(4);
  new DataView(lengthValue.buffer).setUint32(0, groupLength, true);
  const parts = [bytes.subarray(0, 132), metaElement(0x0000, "UL", lengthValue), ...kept, dataset];
  const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out.buffer;
}
