// Words for what the viewer cannot paint: an object without an image (a report, a plan) named for what it is,
// and a frame that could not be decoded, with the decoder's reason made readable. No imaging code here.

// Objects without pixel data, by SOP Class UID (prefix), as a reader would name them.
const objectNames = [
  ["1.2.840.10008.5.1.4.1.1.88.59", "a key object selection"],
  ["1.2.840.10008.5.1.4.1.1.88.", "a structured report"],
  ["1.2.840.10008.5.1.4.1.1.481.3", "an RT structure set"],
  ["1.2.840.10008.5.1.4.1.1.481.5", "an RT plan"],
  ["1.2.840.10008.5.1.4.1.1.481.8", "an RT ion plan"],
  ["1.2.840.10008.5.1.4.1.1.481.4", "an RT treatment record"],
  ["1.2.840.10008.5.1.4.1.1.481.6", "an RT treatment record"],
  ["1.2.840.10008.5.1.4.1.1.481.7", "an RT treatment summary"],
  ["1.2.840.10008.5.1.4.1.1.481.2", "an RT dose without a dose grid"],
  ["1.2.840.10008.5.1.4.1.1.104.1", "an encapsulated PDF document"],
  ["1.2.840.10008.5.1.4.1.1.104.2", "an encapsulated CDA document"],
  ["1.2.840.10008.5.1.4.1.1.11.", "a presentation state"],
  ["1.2.840.10008.5.1.4.1.1.9.", "a waveform"],
  ["1.2.840.10008.5.1.4.1.1.66", "a raw data or registration object"],
];

// The sentence shown for an object without pixel data, from its SOP Class UID and Modality.
export function noImageText(sopClassUID, modality) {
  const uid = String(sopClassUID ?? "");
  const known = objectNames.find(([prefix]) => uid.startsWith(prefix));
  const name = known ? known[1] : "a DICOM object without pixel data";
  const kind = modality ? " (" + modality + ")" : "";
  return "This is " + name + kind + ": it has no image. Its content is in Attributes.";
}

// Transfer syntaxes the viewer has no decoder for, by name.
const syntaxNames = {
  "1.2.840.10008.1.2.4.100": "MPEG-2 video",
  "1.2.840.10008.1.2.4.101": "MPEG-2 video",
  "1.2.840.10008.1.2.4.102": "MPEG-4 video",
  "1.2.840.10008.1.2.4.103": "MPEG-4 video",
  "1.2.840.10008.1.2.4.104": "MPEG-4 video",
  "1.2.840.10008.1.2.4.105": "MPEG-4 video",
  "1.2.840.10008.1.2.4.106": "MPEG-4 video",
  "1.2.840.10008.1.2.4.107": "HEVC video",
  "1.2.840.10008.1.2.4.108": "HEVC video",
  "1.2.840.10008.1.2.2": "Explicit VR Big Endian",
};

// The reason an image failed to load, readable: the loader's error (an Error, an { error } wrapper or a
// string) without image ids or addresses of the viewer's own requests.
export function plainReason(error) {
  let text = "";
  if (typeof error === "string") text = error;
  else if (error?.message) text = error.message;
  else if (error?.error?.message) text = error.error.message;
  else if (typeof error?.error === "string") text = error.error;
  const syntax = text.match(/no decoder for transfer syntax ([\d.]+)/i);
  if (syntax) {
    const name = syntaxNames[syntax[1]];
    return "the viewer has no decoder for its transfer syntax " + syntax[1] + (name ? " (" + name + ")" : "");
  }
  // A codec whose WebAssembly could not be fetched or compiled (a content policy without 'wasm-unsafe-eval')
  // stops its runtime with the browser's wording: the decoder never started.
  if (/\b(CompileError|LinkError)\b|prepare wasm|fetching of the wasm/.test(text)) {
    const refused = /Content Security/i.test(text);
    return "its decoder could not be started" +
      (refused ? " (the page's content policy does not let it compile its WebAssembly code)" : "");
  }
  text = text.replace(/\b(?:wadouri|dicomweb|dicomfile):\S+/g, "").replace(/\bhttps?:\/\/\S+/g, "").replace(/\s+/g, " ").trim();
  text = text.replace(/\s*(for imageId|imageId)\s*$/i, "").replace(/[\s:,]+$/, "");
  return text || "the decoder gave no reason";
}

// The sentence for an image of a stack that could not be loaded. entry: the stack entry ({ frame, frames,
// instanceIndex }); a frame of a multi-frame instance is named by its frame number, any other image by its
// place in the series.
export function failedImageText(entry, error) {
  const what = entry && entry.frames > 1 ? "Frame " + entry.frame : entry ? "Image " + (entry.instanceIndex + 1) : "This image";
  return what + " could not be decoded: " + plainReason(error).replace(/\.$/, "") + ".";
}
