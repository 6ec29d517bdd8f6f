// The first image of the viewer, painted by the page script while the imaging code (Cornerstone, megabytes of
// script) is still loading. It fetches the first file of every series of the study (the viewer reads those
// headers anyway, for the series panel: they are handed over to the image loader, not fetched twice), picks
// the series the viewer opens with, and, when that image is uncompressed monochrome, paints it the way the
// Cornerstone viewport will: the same canvas size, fit and smoothing, the modality rescale, the file's stored
// window (else the pixel range), MONOCHROME1 inverted, and the same corner texts. The viewport removes this
// canvas once it has drawn its own (./pane.js), so the picture does not move when it takes over. Every other
// image (compressed, colour, lookup tables) waits for Cornerstone.
import dicomParser from "dicom-parser";
import { apiGetBytes, dicomFileURL } from "../lib/api.js";
import { instancesOf, numberOf, seriesRecords, sortSeries } from "./order.js";
import { viewportFrame, cornerLines, showCorners } from "./frame.js";
import { dragStep } from "./windowDrag.js";
import { linearWindow } from "../loader/greyRendering.js";

// Transfer syntaxes whose pixel data is stored as it is, little endian (implicit and explicit VR).
const nativeLittleEndian = new Set(["1.2.840.10008.1.2", "1.2.840.10008.1.2.1"]);

// The first file of each series: { uid, count (instances), first: { sop, frames }, bytes, dataSet } each,
// without bytes and dataSet when the file could not be fetched or parsed.
async function firstFiles(answers) {
  const [seriesAnswer, instancesAnswer] = await answers;
  const list = seriesRecords(seriesAnswer, instancesAnswer).map(({ uid, records }) => ({
    uid,
    count: records.length,
    first: instancesOf(records)[0] || null,
    number: null,
  }));
  await Promise.all(list.map(async (series) => {
    if (!series.first) return;
    try {
      series.bytes = await apiGetBytes(dicomFileURL(series.first.sop));
      series.dataSet = dicomParser.parseDicom(series.bytes);
      series.number = numberOf(series.dataSet.string("x00200011"));
    } catch {
      // The viewer reports what cannot be loaded once its imaging code runs.
      series.dataSet = null;
    }
  }));
  return list;
}

// The first value of a multi-valued decimal string, or null.
function decimal(dataSet, tag) {
  const value = dataSet.floatString(tag, 0);
  return Number.isFinite(value) ? value : null;
}

// Whether two spacing values (row and column) differ: such pixels are not square on screen.
function unequalSpacing(dataSet, tag) {
  const row = dataSet.floatString(tag, 0);
  const column = dataSet.floatString(tag, 1);
  return Number.isFinite(row) && Number.isFinite(column) && Math.abs(row - column) > 1e-6;
}

// The first frame's values and how to show them, or null when this image is not one this path paints.
function monochromeImage(dataSet) {
  if (!nativeLittleEndian.has(dataSet.string("x00020010"))) return null;
  const photometric = dataSet.string("x00280004");
  if (photometric !== "MONOCHROME1" && photometric !== "MONOCHROME2") return null;
  if ((dataSet.uint16("x00280002") ?? 1) !== 1) return null;
  // Lookup tables and non-linear window functions are left to the imaging code.
  if (dataSet.elements.x00283000 || dataSet.elements.x00283010) return null;
  const voiFunction = dataSet.string("x00281056");
  if (voiFunction && voiFunction !== "LINEAR") return null;
  if (unequalSpacing(dataSet, "x00280030") || unequalSpacing(dataSet, "x00181164")) return null;
  const rows = dataSet.uint16("x00280010");
  const columns = dataSet.uint16("x00280011");
  const bitsAllocated = dataSet.uint16("x00280100");
  const signed = dataSet.uint16("x00280103") === 1;
  const pixelData = dataSet.elements.x7fe00010;
  if (!rows || !columns || (bitsAllocated !== 8 && bitsAllocated !== 16) || !pixelData || pixelData.encapsulatedPixelData) return null;
  const count = rows * columns;
  if (pixelData.length < count * (bitsAllocated / 8)) return null;
  const offset = dataSet.byteArray.byteOffset + pixelData.dataOffset;
  const buffer = dataSet.byteArray.buffer;
  let values;
  if (bitsAllocated === 8) values = signed ? new Int8Array(buffer, offset, count) : new Uint8Array(buffer, offset, count);
  else {
    const Type = signed ? Int16Array : Uint16Array;
    // Typed arrays of 16-bit values need an even offset: an odd one (a file with odd padding) is copied.
    values = offset % 2 === 0 ? new Type(buffer, offset, count) : new Type(buffer.slice(offset, offset + count * 2));
  }
  const slope = decimal(dataSet, "x00281053") ?? 1;
  const intercept = decimal(dataSet, "x00281052") ?? 0;
  let width = decimal(dataSet, "x00281051");
  let center = decimal(dataSet, "x00281050");
  let low = Infinity;
  let high = -Infinity;
  for (let i = 0; i < count; i++) {
    const v = values[i];
    if (v < low) low = v;
    if (v > high) high = v;
  }
  if (width === null || center === null || width < 1) {
    // No stored window: the range of the frame's rescaled values, as the image loader takes it.
    const [a, b] = [low * slope + intercept, high * slope + intercept];
    width = Math.abs(b - a) + 1;
    center = (a + b + 1) / 2;
  }
  return { rows, columns, values, low, high, slope, intercept, window: { width, center }, invert: photometric === "MONOCHROME1" };
}

// Grey levels (RGBA) of an image in a window, through DICOM's linear window function: one table entry per
// stored value, stored in a clamped byte array so each rounds the way the viewport's own table does.
function greyLevels(image, { width, center }) {
  const { rows, columns, values, low, high, slope, intercept, invert } = image;
  const table = new Uint8ClampedArray(high - low + 1);
  const windowed = linearWindow(width, center);
  for (let v = low; v <= high; v++) {
    const grey = windowed(v * slope + intercept);
    table[v - low] = invert ? 255 - grey : grey;
  }
  const rgba = new ImageData(columns, rows);
  const out = new Uint32Array(rgba.data.buffer);
  // Little-endian RGBA as one word: alpha 255, red = green = blue = grey.
  for (let i = 0; i < values.length; i++) out[i] = 0xff000000 | (table[values[i] - low] * 0x010101);
  return rgba;
}

// A canvas over the viewport's drawing element, the size the viewport's own canvas will have.
function previewCanvas(frame) {
  const rect = frame.canvasHost.getBoundingClientRect();
  const ratio = window.devicePixelRatio || 1;
  const canvas = document.createElement("canvas");
  canvas.className = "viewport-preview";
  canvas.setAttribute("aria-hidden", "true");
  // Placed and scaled as the viewport places its own canvas (over the element it draws in).
  Object.assign(canvas.style, { position: "absolute", inset: "0", width: "100%", height: "100%", imageRendering: "pixelated" });
  canvas.width = Math.max(1, Math.round(rect.width * ratio));
  canvas.height = Math.max(1, Math.round(rect.height * ratio));
  frame.canvasHost.after(canvas);
  frame.preview = canvas;
  return canvas;
}

// Paints the image in a window, fitted and centred, smoothed; returns the scale in screen pixels per image pixel.
function paint(canvas, source, image, voi) {
  source.getContext("2d").putImageData(greyLevels(image, voi), 0, 0);
  const context = canvas.getContext("2d");
  context.setTransform(1, 0, 0, 1, 0, 0);
  context.fillStyle = "black";
  context.fillRect(0, 0, canvas.width, canvas.height);
  const scale = Math.min(canvas.width / image.columns, canvas.height / image.rows);
  context.imageSmoothingEnabled = true;
  context.setTransform(scale, 0, 0, scale, canvas.width / 2 - (scale * image.columns) / 2, canvas.height / 2 - (scale * image.rows) / 2);
  context.drawImage(source, 0, 0);
  return scale / (window.devicePixelRatio || 1);
}

// The corner texts of the first image, from its header.
function showHeader(frame, series, voi, scale) {
  const dataSet = series.dataSet;
  const text = (tag) => dataSet.string(tag) ?? "";
  showCorners(frame, cornerLines({
    // A person name's alphabetic group: "=" separates it from the ideographic and phonetic ones.
    patientName: text("x00100010").split("=")[0],
    patientID: text("x00100020"),
    studyDate: text("x00080020"),
    studyDescription: text("x00081030"),
    seriesNumber: series.number,
    seriesDescription: text("x0008103e"),
    image: { index: 0, count: series.count, frame: 1, frames: series.first.frames },
    window: voi,
    scale,
  }));
}

// The first image on screen: its window now and as stored, the step of a window/level drag, and
// setWindow(window) to paint it in another window.
class Preview {
  constructor(frame, series, image) {
    this.frame = frame;
    this.series = series;
    this.image = image;
    this.stored = image.window;
    this.window = image.window;
    this.step = dragStep((image.high - image.low) * Math.abs(image.slope));
    this.canvas = previewCanvas(frame);
    this.source = document.createElement("canvas");
    this.source.width = image.columns;
    this.source.height = image.rows;
    this.setWindow(image.window);
  }

  setWindow(voi) {
    this.window = voi;
    const scale = paint(this.canvas, this.source, this.image, voi);
    showHeader(this.frame, this.series, voi, scale);
  }
}

// Starts on the study's API answers (prefetch.js) and paints into the viewport element when it can. Returns
// { files, painted }: files resolves to a Map of SOP Instance UID -> file bytes (Uint8Array) of what was
// fetched, for the image loader; painted resolves to the Preview once the image is on screen, or null when
// this path does not paint it.
export function showFirstImage(answers, element) {
  const list = firstFiles(answers).catch(() => []);
  const files = list.then((all) => new Map(all.filter((s) => s.bytes && s.dataSet).map((s) => [s.first.sop, s.bytes])));
  const painted = list.then((all) => {
    const series = sortSeries(all)[0];
    const image = series && series.first && series.dataSet ? monochromeImage(series.dataSet) : null;
    if (!image) return null;
    const preview = new Preview(viewportFrame(element), series, image);
    if (performance.getEntriesByName("zuv-first-image").length === 0) performance.mark("zuv-first-image");
    return preview;
  }).catch(() => null);
  return { files, painted };
}
