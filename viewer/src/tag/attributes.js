// Turns a DICOM file into the attribute tree the tag page shows. The file is parsed here, in the page, with
// dicom-parser: every attribute with its tag, dictionary name, VR, length and value as plain text; sequences
// hold items, items hold attributes. Bulk data is summarised by its size, never dumped.
import dicomParser from "dicom-parser";
import { implicitVR, lookup } from "./dictionary.js";

const deflatedTransferSyntax = "1.2.840.10008.1.2.1.99";

// Binary values up to this many bytes are shown byte by byte; longer ones by their size.
const maxShownBytes = 32;
// Numeric values beyond this many are summarised.
const maxShownNumbers = 64;
// Text values longer than this (contour point lists, long reports) are cut, saying how long they are.
const maxShownCharacters = 4096;

// Specific Character Set terms and the TextDecoder labels that read them. The default repertoire and Latin-1
// read as windows-1252, which agrees with both on every printable byte.
const characterSets = {
  "": "windows-1252",
  "ISO_IR 6": "windows-1252",
  "ISO_IR 100": "windows-1252",
  "ISO_IR 101": "iso-8859-2",
  "ISO_IR 109": "iso-8859-3",
  "ISO_IR 110": "iso-8859-4",
  "ISO_IR 144": "iso-8859-5",
  "ISO_IR 127": "iso-8859-6",
  "ISO_IR 126": "iso-8859-7",
  "ISO_IR 138": "iso-8859-8",
  "ISO_IR 148": "iso-8859-9",
  "ISO_IR 203": "iso-8859-15",
  "ISO_IR 166": "windows-874",
  "ISO_IR 13": "shift_jis",
  "ISO_IR 192": "utf-8",
  GB18030: "gb18030",
  GBK: "gbk",
};
// VRs whose bytes follow the Specific Character Set; every other text VR is plain ASCII.
const textVRs = new Set(["SH", "LO", "ST", "LT", "UC", "UT", "PN"]);
const stringVRs = new Set([...textVRs, "AE", "AS", "CS", "DA", "DS", "DT", "IS", "TM", "UI", "UR"]);
const numberVRs = {
  US: [2, "uint16"],
  SS: [2, "int16"],
  UL: [4, "uint32"],
  SL: [4, "int32"],
  FL: [4, "float"],
  FD: [8, "double"],
};

function decoderFor(specificCharacterSet) {
  // Several terms (code extensions) name the first one as the default repertoire for the whole value.
  const first = (specificCharacterSet ?? "").split("\\")[0].trim().replace(/^ISO 2022 /, "");
  const label = characterSets[first] ?? "windows-1252";
  try {
    return new TextDecoder(label);
  } catch {
    return new TextDecoder("windows-1252");
  }
}

// "x00100010" -> "(0010,0010)".
export function formatTag(tag) {
  const hex = tag.slice(1).toUpperCase();
  return `(${hex.slice(0, 4)},${hex.slice(4)})`;
}

function hexByte(value) {
  return value.toString(16).padStart(2, "0");
}

// Name of a private attribute: its creator's (gggg,00xx) value for data elements, "PrivateCreator" for the
// creator elements themselves.
function privateName(dataSet, tag) {
  const group = tag.slice(1, 5);
  const element = parseInt(tag.slice(5), 16);
  if (element === 0) return "PrivateGroupLength";
  if (element >= 0x10 && element <= 0xff) return "PrivateCreator";
  if (element > 0xff) {
    const creator = dataSet.string(`x${group}00${hexByte(element >> 8)}`);
    if (creator) return `Private (${creator})`;
  }
  return "Private";
}

function numbersText(dataSet, element, vr) {
  const [size, reader] = numberVRs[vr];
  const count = Math.floor(element.length / size);
  if (count > maxShownNumbers) return `(${element.length} bytes, ${count} values)`;
  const values = [];
  for (let i = 0; i < count; i++) values.push(String(dataSet[reader](element.tag, i)));
  return values.join("\\");
}

function bytesText(dataSet, element) {
  const length = element.length ?? 0;
  if (element.encapsulatedPixelData) {
    const fragments = element.fragments?.length ?? 0;
    return `(${length} bytes, ${fragments} fragment${fragments === 1 ? "" : "s"})`;
  }
  if (element.tag === "x7fe00010" || length > maxShownBytes) return `(${length} bytes)`;
  const bytes = dataSet.byteArray.subarray(element.dataOffset, element.dataOffset + length);
  return Array.from(bytes, hexByte).join("\\");
}

function valueText(dataSet, element, vr, decoder) {
  const length = element.length ?? 0;
  if (length === 0) return "";
  if (stringVRs.has(vr)) {
    const bytes = dataSet.byteArray.subarray(element.dataOffset, element.dataOffset + length);
    const text = (textVRs.has(vr) ? decoder : asciiDecoder).decode(bytes);
    // Values are padded to even length with a space (a NUL for UIDs); leading spaces matter only in texts.
    const value = text.replace(/[\0 ]+$/, "");
    return value.length > maxShownCharacters
      ? `${value.slice(0, maxShownCharacters)}… (${value.length} characters in all)`
      : value;
  }
  if (vr in numberVRs) return numbersText(dataSet, element, vr);
  if (vr === "AT") {
    const values = [];
    for (let i = 0; i < Math.floor(length / 4); i++) {
      values.push(formatTag(`x${dataSet.attributeTag(element.tag, i)?.slice(1) ?? "00000000"}`));
    }
    return values.join("\\");
  }
  return bytesText(dataSet, element);
}

const asciiDecoder = new TextDecoder("windows-1252");

// The attribute nodes of one data set, in tag order. specificCharacterSet is inherited from the enclosing data
// set when this one has none of its own.
function attributeNodes(dataSet, inheritedCharacterSet) {
  const ownCharacterSet = dataSet.elements.x00080005 ? dataSet.string("x00080005") : undefined;
  const decoder = decoderFor(ownCharacterSet ?? inheritedCharacterSet);
  // Elements without a place in the bytes are the parser's stand-ins (a transfer syntax it assumed).
  const tags = Object.keys(dataSet.elements).filter((tag) => dataSet.elements[tag].dataOffset !== undefined).sort();
  return tags.map((tag) => {
    const element = dataSet.elements[tag];
    const known = lookup(tag);
    const isPrivate = parseInt(tag.slice(1, 5), 16) % 2 === 1;
    const name = known.name || (isPrivate ? privateName(dataSet, tag) : "Unknown");
    let vr = element.vr ?? (element.items ? "SQ" : implicitVR(tag) ?? "UN");
    if (element.items) vr = "SQ";
    const node = {
      tag: formatTag(tag),
      name,
      vr,
      length: element.hadUndefinedLength ? "undefined" : String(element.length ?? 0),
      value: "",
      children: [],
    };
    if (element.items) {
      node.value = `${element.items.length} item${element.items.length === 1 ? "" : "s"}`;
      node.children = element.items.map((item, index) => ({
        tag: "(FFFE,E000)",
        name: `Item ${index + 1}`,
        vr: "",
        length: item.hadUndefinedLength ? "undefined" : String(item.length ?? 0),
        value: "",
        children: item.dataSet ? attributeNodes(item.dataSet, ownCharacterSet ?? inheritedCharacterSet) : [],
      }));
    } else {
      try {
        node.value = valueText(dataSet, element, vr, decoder);
      } catch (error) {
        node.value = `(value not readable: ${error?.message ?? error})`;
      }
    }
    return node;
  });
}

// A deflated data set, inflated with the browser's own decompressor; null when the file is not deflated.
async function inflatedFile(bytes) {
  const meta = dicomParser.readPart10Header(bytes);
  if (meta.string("x00020010") !== deflatedTransferSyntax) return null;
  const stream = new Blob([bytes.subarray(meta.position)]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  const inflated = new Uint8Array(await new Response(stream).arrayBuffer());
  const whole = new Uint8Array(meta.position + inflated.length);
  whole.set(bytes.subarray(0, meta.position));
  whole.set(inflated, meta.position);
  return whole;
}

function messageOf(error) {
  const text = typeof error === "string" ? error : error?.message ?? String(error);
  return text.replace(/^dicomParser[.:]\w+: /, "");
}

// The attribute tree of a DICOM file's bytes: { attributes, warning }. attributes is an array of attribute
// nodes { tag: "(gggg,eeee)", name, vr, length (text), value (text), children (item nodes, whose children are
// attribute nodes) }; warning is "" or says why only the attributes before a damaged place are there. Rejects
// with a readable Error when the bytes are not a DICOM file at all.
export async function readAttributes(bytes) {
  const options = { vrCallback: implicitVR };
  try {
    const whole = await inflatedFile(bytes);
    if (whole) options.inflater = () => whole;
  } catch {
    // parseDicom below says what is wrong with the file.
  }
  const attempt = (extra) => ({ attributes: attributeNodes(dicomParser.parseDicom(bytes, { ...options, ...extra })), warning: "" });
  try {
    try {
      return attempt({});
    } catch (error) {
      if (!/DICM prefix not found/.test(messageOf(error))) throw error;
      // A data set without the file preamble and meta header: DICOM's default transfer syntax.
      try {
        return attempt({ TransferSyntaxUID: "1.2.840.10008.1.2" });
      } catch {
        throw new Error("it has no DICOM file header and does not read as a bare data set either");
      }
    }
  } catch (error) {
    if (error?.dataSet) {
      return {
        attributes: attributeNodes(error.dataSet, undefined),
        warning: `The file is damaged or ends early (${messageOf(error.exception)}): only the attributes before that point are shown.`,
      };
    }
    throw new Error(`The file could not be read as DICOM: ${messageOf(error)}`);
  }
}
