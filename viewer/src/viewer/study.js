// The study as the viewer sees it: series read from the JSON API, each a stack of image ids in instance order,
// with the descriptive values (series number and description, frame counts, positions) taken from the headers
// the image loader reads, through its metadata provider.
import { core, imageIdForInstance, dicomURL, adoptFile } from "../lib/cornerstone.js";
import { apiGetBytes } from "../lib/api.js";
import { compareInstances, instancesOf, numberOf, seriesRecords } from "./order.js";

export { sortSeries } from "./order.js";

// The header behind an image id as the loader's metadata provider holds it (DICOM keywords as keys), or
// undefined before the loader has read the file.
function headerOf(imageId) {
  return core.metaData.get("naturalized", imageId);
}

// Position of an instance along its slice normal, from its header; null when unknown.
function positionOf(header) {
  const p = [].concat(header.ImagePositionPatient ?? []).map(Number);
  const o = [].concat(header.ImageOrientationPatient ?? []).map(Number);
  if (p.length !== 3 || o.length !== 6 || [...p, ...o].some(Number.isNaN)) return null;
  const normal = [o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]];
  return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2];
}

// The stack entries of a list of instances: one per frame, in the order given.
function entriesOf(instances) {
  const entries = [];
  instances.forEach((instance, instanceIndex) => {
    const frames = Math.max(1, instance.frames);
    for (let frame = 1; frame <= frames; frame++) {
      entries.push({
        sop: instance.sop,
        instanceIndex,
        frame: frames > 1 ? frame : 0,
        frames,
        imageId: imageIdForInstance(instance.sop, frames > 1 ? frame : 0),
      });
    }
  });
  return entries;
}

export class Series {
  constructor(uid, modality, records) {
    this.uid = uid;
    this.modality = modality;
    this.number = null;
    this.description = "";
    this.headerLoaded = false;
    // Known once the first header is read: whether the series holds images, and its SOP Class.
    this.hasImages = true;
    this.sopClassUID = "";
    this.firstImageError = null;
    this.instances = instancesOf(records);
    this.entries = entriesOf(this.instances);
  }

  get imageIds() {
    return this.entries.map((e) => e.imageId);
  }

  // Number of images (frames of every instance).
  get imageCount() {
    return this.entries.length;
  }

  // Reads the header of the series' first instance (fetching the file unless the page already has it):
  // series number and description, and whether the series has images at all. An image series then loads
  // its first image, for the thumbnail; firstImageError keeps why that failed.
  async loadHeader() {
    if (this.headerLoaded || this.entries.length === 0) return;
    const { sop, imageId } = this.entries[0];
    if (!headerOf(imageId)) await adoptFile(sop, await apiGetBytes(dicomURL(sop)));
    const header = headerOf(imageId);
    if (!header) throw new Error("the file could not be read");
    this.number = numberOf(header.SeriesNumber);
    this.description = header.SeriesDescription ? String(header.SeriesDescription) : "";
    this.modality = header.Modality ? String(header.Modality) : this.modality;
    this.sopClassUID = header.SOPClassUID ? String(header.SOPClassUID) : "";
    this.hasImages = Boolean(header.PixelData || header.FloatPixelData || header.DoubleFloatPixelData);
    this.headerLoaded = true;
    if (this.hasImages) {
      await core.imageLoader.loadAndCacheImage(imageId).catch((error) => (this.firstImageError = error));
    }
  }

  // Forgets a header read that failed for want of the server, so that loadHeader reads it again.
  forgetHeader() {
    this.headerLoaded = false;
    this.firstImageError = null;
  }

  // Applies what the loaded headers say (frame counts, instance numbers, positions) to the order and the
  // entries. Returns true when the stack changed.
  refreshFromHeaders() {
    let changed = false;
    for (const instance of this.instances) {
      const header = headerOf(imageIdForInstance(instance.sop, instance.frames > 1 ? 1 : 0));
      if (!header) continue;
      const frames = Math.max(1, numberOf(header.NumberOfFrames) ?? 1);
      const number = numberOf(header.InstanceNumber);
      if (frames !== instance.frames || number !== instance.instanceNumber) changed = true;
      instance.frames = frames;
      instance.instanceNumber = number;
      instance.position = positionOf(header);
    }
    const before = this.instances.map((i) => i.sop).join("\n");
    this.instances.sort(compareInstances);
    changed = changed || before !== this.instances.map((i) => i.sop).join("\n");
    if (changed) this.entries = entriesOf(this.instances);
    return changed;
  }
}

// The study's series from the JSON API's answers for its series and instances. Series Numbers are known once
// the series' first headers are read.
export function seriesOfStudy(seriesAnswer, instancesAnswer) {
  return seriesRecords(seriesAnswer, instancesAnswer).map(({ uid, modality, records }) => new Series(uid, modality, records));
}

// Patient and study values of the header behind an image id, through the loader's metadata providers.
export function describeImage(imageId) {
  const patient = core.metaData.get("patientModule", imageId) || {};
  const study = core.metaData.get("generalStudyModule", imageId) || {};
  const series = core.metaData.get("generalSeriesModule", imageId) || {};
  return { patient, study, series };
}
