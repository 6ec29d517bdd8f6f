// The study as the viewer sees it: series read from the JSON API, each a stack of image ids in instance order,
// with the descriptive values (series number and description, patient, study) taken from the DICOM headers the
// image loader fetches.
import { apiGet } from "../lib/api.js";
import { core, dicomImageLoader, dicomURL, imageIdForInstance } from "../lib/cornerstone.js";

// A whole number, or null.
function integer(value) {
  const n = parseInt(value, 10);
  return Number.isNaN(n) ? null : n;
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

// Instance order of a stack: Instance Number, then position along the slice normal (when the headers are
// loaded), then SOP Instance UID so the order is stable.
function compareInstances(a, b) {
  const na = a.instanceNumber ?? Number.MAX_SAFE_INTEGER;
  const nb = b.instanceNumber ?? Number.MAX_SAFE_INTEGER;
  if (na !== nb) return na - nb;
  if (a.position !== null && b.position !== null && a.position !== b.position) return a.position - b.position;
  return a.sop < b.sop ? -1 : a.sop > b.sop ? 1 : 0;
}

// The parsed header of an instance when the loader holds it, else undefined.
export function loadedDataSet(sop) {
  return dicomImageLoader.wadouri.dataSetCacheManager.get(dicomURL(sop));
}

// Fetches (once) and parses an instance's file through the image loader's data set cache.
export function loadDataSet(sop) {
  return dicomImageLoader.wadouri.dataSetCacheManager.load(dicomURL(sop));
}

// Position of an instance along its slice normal, from the loaded header; null when unknown.
function positionOf(dataSet) {
  const ipp = dataSet.string("x00200032");
  const iop = dataSet.string("x00200037");
  if (!ipp || !iop) return null;
  const p = ipp.split("\\").map(Number);
  const o = iop.split("\\").map(Number);
  if (p.length !== 3 || o.length !== 6 || [...p, ...o].some(Number.isNaN)) return null;
  const normal = [o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]];
  return p[0] * normal[0] + p[1] * normal[1] + p[2] * normal[2];
}

export class Series {
  constructor(uid, modality, records) {
    this.uid = uid;
    this.modality = modality;
    this.number = null;
    this.description = "";
    this.headerLoaded = false;
    this.instances = records.map((r) => ({
      sop: String(r.sopUID ?? ""),
      instanceNumber: integer(r.instanceNumber),
      frames: Math.max(1, integer(r.numberOfFrames) ?? 1),
      position: null,
    }));
    this.instances.sort(compareInstances);
    this.entries = entriesOf(this.instances);
  }

  get imageIds() {
    return this.entries.map((e) => e.imageId);
  }

  // Number of images (frames of every instance).
  get imageCount() {
    return this.entries.length;
  }

  // Reads the first instance's header: series number and description, and the instance's frame count.
  async loadHeader() {
    if (this.headerLoaded || this.instances.length === 0) return;
    const dataSet = await loadDataSet(this.instances[0].sop);
    this.number = integer(dataSet.string("x00200011"));
    this.description = dataSet.string("x0008103e") || "";
    this.modality = dataSet.string("x00080060") || this.modality;
    this.headerLoaded = true;
    this.refreshFromHeaders();
  }

  // Applies what the loaded headers say (frame counts, instance numbers, positions) to the order and the
  // entries. Returns true when the stack changed.
  refreshFromHeaders() {
    let changed = false;
    for (const instance of this.instances) {
      const dataSet = loadedDataSet(instance.sop);
      if (!dataSet) continue;
      const frames = Math.max(1, integer(dataSet.string("x00280008")) ?? 1);
      const number = integer(dataSet.string("x00200013"));
      const position = positionOf(dataSet);
      if (frames !== instance.frames || number !== instance.instanceNumber || position !== instance.position) {
        changed = changed || frames !== instance.frames || number !== instance.instanceNumber;
        instance.frames = frames;
        instance.instanceNumber = number;
        instance.position = position;
      }
    }
    const before = this.instances.map((i) => i.sop).join("\n");
    this.instances.sort(compareInstances);
    changed = changed || before !== this.instances.map((i) => i.sop).join("\n");
    if (changed) this.entries = entriesOf(this.instances);
    return changed;
  }
}

// Reads the study's series and instances from the JSON API; resolves to Series objects ordered by Series
// Number once their first headers are read (series without a number last, then by UID).
export async function loadStudy(studyUID) {
  const query = "?studyUID=" + encodeURIComponent(studyUID);
  const [seriesAnswer, instancesAnswer] = await Promise.all([
    apiGet("/api/series" + query),
    apiGet("/api/instances" + query),
  ]);
  const instances = instancesAnswer.instances || [];
  return (seriesAnswer.series || []).map((summary) => {
    const uid = String(summary.seriesUID ?? "");
    return new Series(uid, String(summary.modality ?? ""), instances.filter((i) => String(i.seriesUID) === uid));
  });
}

// Orders series by Series Number (unknown last), then by UID.
export function sortSeries(list) {
  return list.sort((a, b) => {
    const na = a.number ?? Number.MAX_SAFE_INTEGER;
    const nb = b.number ?? Number.MAX_SAFE_INTEGER;
    return na !== nb ? na - nb : a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0;
  });
}

// Patient and study values of the header behind an image id, through the loader's metadata providers.
export function describeImage(imageId) {
  const patient = core.metaData.get("patientModule", imageId) || {};
  const study = core.metaData.get("generalStudyModule", imageId) || {};
  const series = core.metaData.get("generalSeriesModule", imageId) || {};
  return { patient, study, series };
}
