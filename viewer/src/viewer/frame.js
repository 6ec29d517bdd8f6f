// The parts of an image viewport that are not Cornerstone's: the element Cornerstone draws in, the four corner
// overlays and the message line, and the texts of the corners. The page script builds them to show the first
// image before the imaging code has loaded (./firstImage.js); the viewport (./pane.js) takes the same
// elements over, so the corners never change when it does.
import { el, formatDate } from "../lib/dom.js";

export const corners = ["top-left", "top-right", "bottom-left", "bottom-right"];

// The parts of one viewport element, made on first use: { canvasHost, corners: { name: element }, message,
// preview (the page script's canvas over canvasHost, or null) }.
export function viewportFrame(element) {
  if (!element.zuvFrame) {
    const frame = {
      canvasHost: el("div", null, { class: "viewport-canvas" }),
      corners: {},
      message: el("div", null, { class: "viewport-message", role: "status", hidden: "" }),
      preview: null,
    };
    element.replaceChildren(frame.canvasHost);
    for (const corner of corners) {
      frame.corners[corner] = el("div", null, { class: "overlay " + corner, "data-corner": corner });
      element.appendChild(frame.corners[corner]);
    }
    element.appendChild(frame.message);
    element.zuvFrame = frame;
  }
  return element.zuvFrame;
}

// Removes the first image the page script painted over the viewport, if it is still there.
export function removePreview(frame) {
  if (frame.preview) {
    frame.preview.remove();
    frame.preview = null;
  }
}

// A DICOM person name for reading: components separated by blanks. The metadata providers hand it over as
// the header's text or in the DICOM JSON form ({ Alphabetic: "..." }, possibly in an array).
export function nameText(value) {
  if (Array.isArray(value)) value = value[0];
  if (value && typeof value === "object") value = value.Alphabetic ?? value.alphabetic ?? "";
  return value ? String(value).replace(/\^+/g, " ").trim() : "";
}

// A window value for reading: whole numbers for the usual windows, decimals for narrow ones (a dose in Gy, a
// parametric map) where rounding would hide the window.
function windowNumber(value, width) {
  const decimals = Math.abs(width) >= 100 ? 0 : Math.abs(width) >= 10 ? 1 : 2;
  return Number(value.toFixed(decimals)).toString();
}

// The lines of each corner for one image: patient, study, series and position in the stack, window and zoom.
// values: { patientName, patientID, studyDate, studyDescription, seriesNumber, seriesDescription, image: { index,
// count, frame, frames, noun ("Image" unless given) } or null, window: { width, center } or null, scale (screen pixels per image pixel) }.
export function cornerLines(values) {
  const { seriesNumber, image, window, scale } = values;
  const seriesLine = [seriesNumber !== undefined && seriesNumber !== null ? "Series " + seriesNumber : "",
    values.seriesDescription || ""].filter((t) => t).join(": ");
  const imageLines = [];
  if (image) {
    imageLines.push((image.noun || "Image") + " " + (image.index + 1) + "/" + image.count);
    if (image.frames > 1) imageLines.push("Frame " + image.frame + "/" + image.frames);
  }
  return {
    "top-left": [nameText(values.patientName), values.patientID ? "ID " + values.patientID : ""],
    "top-right": [formatDate(values.studyDate), values.studyDescription || ""],
    "bottom-left": [seriesLine, ...imageLines],
    "bottom-right": [
      window ? "W " + windowNumber(window.width, window.width) + " L " + windowNumber(window.center, window.width) : "",
      scale ? "Zoom " + Math.round(scale * 100) + "%" : "",
    ],
  };
}

// Writes corner lines (from cornerLines) into a frame's corners, as text; empty lines are left out.
export function showCorners(frame, lines) {
  for (const corner of corners) {
    frame.corners[corner].replaceChildren(...(lines[corner] || []).filter((t) => t).map((t) => el("div", t)));
  }
}
