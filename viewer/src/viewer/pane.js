// One viewport of the page: a Cornerstone stack viewport in its element, the four corner overlays, a message
// line for images that cannot be shown, and the state of the series it shows. Everything shown comes from
// the viewport itself (getProperties, getCamera) and from the loader's metadata providers.
import { core } from "../lib/cornerstone.js";
import { describeImage } from "./study.js";
import { failedImageText, noImageText } from "./objects.js";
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
  // ({ width, center }). A series without images says what it is instead.
  async show(series, index = 0, voi = null) {
    this.series = series;
    this.hideMessage();
    if (!series.hasImages) {
      this.showMessage(noImageText(series.sopClassUID, series.modality), "no-image");
      return;
    }
    const viewport = this.viewport;
    try {
      await viewport.setStack(series.imageIds, Math.min(index, series.imageCount - 1));
      if (voi) viewport.setProperties({ voiRange: windowLevel.toLowHighRange(voi.width, voi.center) });
      viewport.render();
    } catch {
      // Reported through the loader's IMAGE_LOAD_ERROR event (see the viewer's watchLoadErrors).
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

  // Says in the viewport, in place of the image, why the image on screen could not be loaded.
  showFailure(error) {
    this.showMessage(failedImageText(this.currentEntry(), error), "failed");
  }

  // Shows a message in place of the image; kind "failed" (an error) or "no-image" (an object without one).
  // The canvas is hidden meanwhile, so an earlier image does not stay on screen under the message.
  showMessage(text, kind = "failed") {
    removePreview(this.frame);
    this.message.textContent = text;
    this.message.hidden = false;
    this.element.classList.toggle("failed", kind === "failed");
    this.element.classList.add("blank");
    this.update();
  }

  hideMessage() {
    this.message.hidden = true;
    this.message.textContent = "";
    this.element.classList.remove("failed", "blank");
  }

  // Index of the image on screen and the stack size.
  position() {
    const viewport = this.viewport;
    return { index: viewport.getCurrentImageIdIndex(), count: viewport.getImageIds().length };
  }

  // The stack entry on screen (instance, frame), or null; a series without images is its first entry.
  currentEntry() {
    if (!this.series) return null;
    if (!this.series.hasImages) return this.series.entries[0] || null;
    return this.series.entries[this.viewport.getCurrentImageIdIndex()] || null;
  }

  // Moves to image index (clamped). An image that cannot be loaded is reported through the loader's
  // IMAGE_LOAD_ERROR event, with the viewport on its place in the stack.
  async go(index) {
    if (!this.series?.hasImages) return;
    const { count } = this.position();
    if (count === 0) return;
    const target = Math.max(0, Math.min(count - 1, index));
    await this.viewport.setImageIdIndex(target).catch(() => {});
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

  // Refreshes the corner overlays from the viewport and the image's metadata. While a message stands in for
  // the image, the window and zoom lines are left out.
  update() {
    const entry = this.currentEntry();
    if (!entry) {
      showCorners(this.frame, {});
      this.onChange(this);
      return;
    }
    const { patient, study, series } = describeImage(entry.imageId);
    const painted = !this.element.classList.contains("blank");
    showCorners(this.frame, cornerLines({
      patientName: patient.patientName,
      patientID: patient.patientID ?? patient.patientId ?? "",
      studyDate: study.studyDate,
      studyDescription: study.studyDescription,
      seriesNumber: series.seriesNumber,
      seriesDescription: series.seriesDescription,
      image: { index: entry.instanceIndex, count: this.series.instances.length, frame: entry.frame, frames: entry.frames,
        noun: this.series.hasImages ? "Image" : "Instance" },
      window: painted ? this.windowLevel() : null,
      scale: painted ? this.scale() : null,
    }));
    this.onChange(this);
  }
}
