// The order of a study's series and of a series' instances, from the JSON API's records and the headers. No
// imaging code: the page script uses it too, to find the image the viewer opens with before that code loads.

// A whole number, or null.
export function integer(value) {
  const n = parseInt(value, 10);
  return Number.isNaN(n) ? null : n;
}

// A number from a header value that may be a number, a string or a one-element array; null when none.
export function numberOf(value) {
  if (Array.isArray(value)) value = value[0];
  const n = typeof value === "number" ? value : parseFloat(value);
  return Number.isFinite(n) ? n : null;
}

// The instances of one series as the JSON API lists them, in stack order: { sop, instanceNumber, frames,
// position } each.
export function instancesOf(records) {
  const instances = records.map((r) => ({
    sop: String(r.sopUID ?? ""),
    instanceNumber: integer(r.instanceNumber),
    frames: Math.max(1, integer(r.numberOfFrames) ?? 1),
    position: null,
  }));
  return instances.sort(compareInstances);
}

// Instance order of a stack: Instance Number, then position along the slice normal (when the headers are
// read), then SOP Instance UID so the order is stable.
export function compareInstances(a, b) {
  const na = a.instanceNumber ?? Number.MAX_SAFE_INTEGER;
  const nb = b.instanceNumber ?? Number.MAX_SAFE_INTEGER;
  if (na !== nb) return na - nb;
  if (a.position !== null && b.position !== null && a.position !== b.position) return a.position - b.position;
  return a.sop < b.sop ? -1 : a.sop > b.sop ? 1 : 0;
}

// The study's series from the JSON API's answers: { uid, modality, records } each, in the API's order.
export function seriesRecords(seriesAnswer, instancesAnswer) {
  const instances = instancesAnswer.instances || [];
  return (seriesAnswer.series || []).map((summary) => {
    const uid = String(summary.seriesUID ?? "");
    return { uid, modality: String(summary.modality ?? ""), records: instances.filter((i) => String(i.seriesUID) === uid) };
  });
}

// Orders series ({ uid, number } each) by Series Number (unknown last), then by UID.
export function sortSeries(list) {
  return list.sort((a, b) => {
    const na = a.number ?? Number.MAX_SAFE_INTEGER;
    const nb = b.number ?? Number.MAX_SAFE_INTEGER;
    return na !== nb ? na - nb : a.uid < b.uid ? -1 : a.uid > b.uid ? 1 : 0;
  });
}
