// Finds the first image of each study for its thumbnail. The study list carries no SOP Instance UID, so the
// instance list is asked: once for the whole store while it is small, or one study at a time (only for the rows
// being shown) when it is large, since the server builds the full list on every call.
import { apiRequest } from "../lib/api.js";

// Above this many instances in the store, instances are fetched per study.
const wholeStoreLimit = 20000;
// Per-study lookups running at once.
const perStudyConcurrency = 4;

// "First": the lowest Series UID (the order the series list uses), then the lowest instance number.
function isBefore(a, b) {
  if (a.seriesUID !== b.seriesUID) return String(a.seriesUID) < String(b.seriesUID);
  const na = parseInt(a.instanceNumber, 10);
  const nb = parseInt(b.instanceNumber, 10);
  if (Number.isFinite(na) && Number.isFinite(nb) && na !== nb) return na < nb;
  if (Number.isFinite(na) !== Number.isFinite(nb)) return Number.isFinite(na);
  return String(a.sopUID) < String(b.sopUID);
}

function firstPerStudy(instances) {
  const first = new Map();
  for (const instance of instances) {
    if (!instance || typeof instance.studyUID !== "string" || !instance.sopUID) continue;
    const current = first.get(instance.studyUID);
    if (!current || isBefore(instance, current)) first.set(instance.studyUID, instance);
  }
  return first;
}

export class FirstImages {
  constructor() {
    this.reset(0);
  }

  // Forgets what is known (after an upload); totalInstances is the store's instance count.
  reset(totalInstances) {
    this.wholeStore = totalInstances <= wholeStoreLimit;
    this.allPromise = null;
    this.perStudy = new Map();
    this.waiting = [];
    this.running = 0;
  }

  // Resolves to the SOP Instance UID of the study's first image, or "" when there is none or the lookup failed.
  sopFor(studyUID) {
    if (this.wholeStore) {
      if (!this.allPromise) {
        this.allPromise = apiRequest("GET", "/api/instances")
          .then((answer) => firstPerStudy(Array.isArray(answer.instances) ? answer.instances : []))
          .catch(() => {
            this.allPromise = null;
            return new Map();
          });
      }
      return this.allPromise.then((first) => (first.get(studyUID) || {}).sopUID || "");
    }
    if (!this.perStudy.has(studyUID)) {
      this.perStudy.set(
        studyUID,
        new Promise((resolve) => {
          this.waiting.push({ studyUID, resolve });
          this.pump();
        }),
      );
    }
    return this.perStudy.get(studyUID);
  }

  pump() {
    while (this.running < perStudyConcurrency && this.waiting.length > 0) {
      const { studyUID, resolve } = this.waiting.shift();
      this.running++;
      apiRequest("GET", "/api/instances?studyUID=" + encodeURIComponent(studyUID))
        .then((answer) => {
          const first = firstPerStudy(Array.isArray(answer.instances) ? answer.instances : []);
          resolve((first.get(studyUID) || {}).sopUID || "");
        })
        .catch(() => {
          this.perStudy.delete(studyUID);
          resolve("");
        })
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }
}

// The thumbnail URL of an instance, rendered by the server at up to maxPixel pixels.
export function thumbnailURL(sopUID, maxPixel) {
  return "/api/thumbnail?sopUID=" + encodeURIComponent(sopUID) + "&maxPixel=" + maxPixel;
}
