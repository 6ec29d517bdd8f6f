// One viewport of the page: a Cornerstone stack viewport in its element, the four corner overlays, a message
// line for images that cannot be shown, and the state of the series it shows. Everything shown comes from
// the viewport itself (getProperties, getCamera) and from the loader's metadata providers.
import { core } from "../lib/cornerstone.js";
import { describeImage } from "./study.js";
import { viewportFrame, cornerLines, showCorners, removePreview } from "./frame.js";
import { dragStep } from "./windowDrag.js";

const { Enums } = core;
const { windowLevel } = core.utilities;

export class Pane {
  constructor(renderingEngine, viewportId, element, label) {
    this.renderingEngine = renderingEngine;
    this.viewportId = viewportId;
    this.element = element;
    this.series = null;
    this.preload = null;
    this.onChange = () => {};
    element.setAttribute("aria-label", label);
    // The page script may have built these already, to show the first image before this code loaded.
    this.frame = viewportFrame(element);
    this.canvasHost = this.frame.canvasHost;
    this.message = this.frame.message;
    renderingEngine.enableElement({
      viewportId,
      type: Enums.ViewportType.STACK,
      element: this.canvasHost,
      defaultOptions: { background: [0, 0, 0] },
    });
    const update = () => this.update();
    for (const name of [Enums.Events.IMAGE_RENDERED, Enums.Events.STACK_NEW_IMAGE, Enums.Events.VOI_MODIFIED,
      Enums.Events.CAMERA_MODIFIED]) {
      this.canvasHost.addEventListener(name, update);
    }
    this.canvasHost.addEventListener(Enums.Events.STACK_NEW_IMAGE, () => this.hideMessage());
    // The page script's first image stays over the viewport until it has drawn its own, in the same place.
    this.canvasHost.addEventListener(Enums.Events.IMAGE_RENDERED, () => removePreview(this.frame));
  }

  get viewport() {
    return this.renderingEngine.getViewport(this.viewportId);
  }

  // Shows a series from its first image (or the given image index), in its stored window or the one given
  // ({ width, center }).
  async show(series, index = 0, voi = null) {
    this.series = series;
    this.hideMessage();
    const viewport = this.viewport;
    try {
      await viewport.setStack(series.imageIds, Math.min(index, series.imageCount - 1));
      if (voi) viewport.setProperties({ voiRange: windowLevel.toLowHighRange(voi.width, voi.center) });
      viewport.render();
    } catch (error) {
      this.showError(error);
    }
    this.update();
  }

  // Re-sets the stack after the series' order changed, staying on the same image.
  async restack() {
    if (!this.series) return;
    const viewport = this.viewport;
    const current = viewport.getCurrentImageId();
    const properties = viewport.getProperties();
    const camera = viewport.getCamera();
    const index = Math.max(0, this.series.imageIds.indexOf(current));
    await viewport.setStack(this.series.imageIds, index);
    viewport.setProperties(properties);
    viewport.setCamera(camera);
    viewport.render();
  }

  // Says in the viewport that the image cannot be shown, in plain words.
  showError(error) {
    const detail = error && (error.message || (error.error && error.error.message) || (typeof error === "string" ? error : ""));
    removePreview(this.frame);
    this.message.textContent = "This image cannot be displayed" + (detail ? ": " + detail : ".");
    this.message.hidden = false;
    this.element.classList.add("failed");
  }

  showText(text) {
    removePreview(this.frame);
    this.message.textContent = text;
    this.message.hidden = false;
  }

  hideMessage() {
    this.message.hidden = true;
    this.message.textContent = "";
    this.element.classList.remove("failed");
  }

  // Index of the image on screen and the stack size.
  position() {
    const viewport = this.viewport;
    return { index: viewport.getCurrentImageIdIndex(), count: viewport.getImageIds().length };
  }

  // The stack entry on screen (instance, frame), or null.
  currentEntry() {
    if (!this.series) return null;
    return this.series.entries[this.viewport.getCurrentImageIdIndex()] || null;
  }

  // Moves to image index (clamped).
  async go(index) {
    const { count } = this.position();
    if (count === 0) return;
    const target = Math.max(0, Math.min(count - 1, index));
    await this.viewport.setImageIdIndex(target);
  }

  step(delta) {
    return this.go(this.position().index + delta);
  }

  // Window width and level on screen, or null.
  windowLevel() {
    const { voiRange } = this.viewport.getProperties();
    if (!voiRange) return null;
    const { windowWidth, windowCenter } = windowLevel.toWindowLevel(voiRange.lower, voiRange.upper);
    return { width: windowWidth, center: windowCenter };
  }

  // The window/level change per CSS pixel of a drag, for the image on screen.
  windowDragStep() {
    const image = core.cache.getImage(this.viewport.getCurrentImageId());
    return dragStep(image ? image.maxPixelValue - image.minPixelValue : Infinity);
  }

  // Sets a window as DICOM states it (linear function: width and center).
  setWindowLevel(width, center) {
    const viewport = this.viewport;
    viewport.setProperties({ voiRange: windowLevel.toLowHighRange(width, center) });
    viewport.render();
  }

  // Screen pixels per image pixel.
  scale() {
    const viewport = this.viewport;
    const camera = viewport.getCamera();
    const image = viewport.getImageData();
    if (!camera.parallelScale || !image) return null;
    const spacing = image.spacing ? image.spacing[1] : 1;
    return (viewport.canvas.clientHeight * spacing) / (2 * camera.parallelScale);
  }

  // The screen pixels per image pixel at which the whole image fits the viewport (as rotated now).
  fitScale() {
    const viewport = this.viewport;
    const image = viewport.getImageData();
    if (!image || !image.dimensions) return null;
    let [width, height] = image.dimensions;
    const { rotation = 0 } = viewport.getViewPresentation();
    if (Math.round(rotation / 90) % 2) [width, height] = [height, width];
    return Math.min(viewport.canvas.clientWidth / width, viewport.canvas.clientHeight / height);
  }

  // Refreshes the corner overlays from the viewport and the image's metadata.
  update() {
    const viewport = this.viewport;
    const imageId = this.series ? viewport.getCurrentImageId() : null;
    if (!imageId) {
      showCorners(this.frame, {});
      this.onChange(this);
      return;
    }
    const { patient, study, series } = describeImage(imageId);
    const entry = this.currentEntry();
    showCorners(this.frame, cornerLines({
      patientName: patient.patientName,
      patientID: patient.patientID ?? patient.patientId ?? "",
      studyDate: study.studyDate,
      studyDescription: study.studyDescription,
      seriesNumber: series.seriesNumber,
      seriesDescription: series.seriesDescription,
      image: entry ? { index: entry.instanceIndex, count: this.series.instances.length, frame: entry.frame, frames: entry.frames } : null,
      window: this.windowLevel(),
      scale: this.scale(),
    }));
    this.onChange(this);
  }
}
