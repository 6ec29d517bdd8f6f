// Attribute names and value representations from DCMTK's data dictionary (compiled in at build time, see
// viewer/dictionary.mjs).
import dictionary from "dicom-dictionary";

// DCMTK writes some VRs as placeholders for "depends on the data": the VR a file without explicit VRs most
// likely uses for them.
const placeholderVR = { xs: "US", ox: "OW", lt: "OW", up: "UL", px: "OW", na: "" };

function inRange(value, low, high, parity) {
  if (value < low || value > high) return false;
  return parity === 0 || (parity === 1) === (value % 2 === 1);
}

// { vr, name } of a tag ("x00100010" as dicom-parser names it); name "" when the dictionary does not know it.
export function lookup(tag) {
  const key = tag.slice(1).toUpperCase();
  const hit = dictionary.exact[key];
  if (hit) {
    const space = hit.indexOf(" ");
    return { vr: hit.slice(0, space), name: hit.slice(space + 1) };
  }
  const group = parseInt(key.slice(0, 4), 16);
  const element = parseInt(key.slice(4), 16);
  for (const [gLow, gHigh, gParity, eLow, eHigh, eParity, vr, name] of dictionary.ranges) {
    if (inRange(group, gLow, gHigh, gParity) && inRange(element, eLow, eHigh, eParity)) return { vr, name };
  }
  return { vr: "", name: "" };
}

// The VR a file in Implicit VR Little Endian gives the tag; undefined when unknown (the parser then guesses).
export function implicitVR(tag) {
  const { vr } = lookup(tag);
  const real = vr in placeholderVR ? placeholderVR[vr] : vr;
  return real || undefined;
}
