// The study list's data: StudySummary records from the JSON API turned into rows that filter and sort quickly.
// No DOM here, so the filtering and ordering rules stay easy to read and to test.
import { displayPersonName, formatDate } from "../lib/dom.js";

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// One study of the list. The values shown and searched are derived on first use: a listing of tens of thousands
// of studies is turned into rows quickly, and only the rows shown (or searched) pay for their text.
class Study {
  constructor(fields) {
    this.uid = fields.uid;
    this.patientName = fields.patientName;
    this.patientID = fields.patientID;
    this.studyDate = fields.studyDate;
    this.modalities = fields.modalities;
    this.seriesCount = fields.seriesCount;
    this.instanceCount = fields.instanceCount;
  }

  // The name for reading ("^" as blanks).
  get displayName() {
    if (this.shownName === undefined) this.shownName = displayPersonName(this.patientName);
    return this.shownName;
  }

  // The date for reading ("2024/01/31").
  get dateText() {
    if (this.shownDate === undefined) this.shownDate = formatDate(this.studyDate);
    return this.shownDate;
  }

  // Every searchable form of the values, lower-cased.
  get haystack() {
    if (this.searchText === undefined) {
      this.searchText = [
        this.displayName,
        this.patientName,
        this.patientID,
        this.studyDate,
        this.dateText,
        this.dateText.replace(/\//g, "-"),
        this.modalities,
      ]
        .join("\n")
        .toLowerCase();
    }
    return this.searchText;
  }
}

// A study from one StudySummary.
export function studyFromSummary(summary) {
  return new Study({
    uid: text(summary.studyUID),
    patientName: text(summary.patientName),
    patientID: text(summary.patientID),
    studyDate: text(summary.studyDate),
    modalities: text(summary.modalitiesInStudy),
    seriesCount: count(summary.seriesCount),
    instanceCount: count(summary.instanceCount),
  });
}

// The study with changed fields (after an edit).
export function studyWith(study, changes) {
  return new Study({ ...study, ...changes });
}

// The studies matching a search text: every blank-separated word must occur in the name, ID, date or modality
// (letter case ignored). An empty search keeps all.
export function filterStudies(studies, query) {
  const words = String(query || "")
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w);
  if (words.length === 0) return studies;
  return studies.filter((study) => words.every((word) => study.haystack.includes(word)));
}

// Sortable columns: the value each compares by.
export const sortKeys = {
  name: (s) => s.displayName,
  id: (s) => s.patientID,
  // Dates sort by their digits: the old form "1993.04.30" among "19930430" and the rest.
  date: (s) => (/^\d{4}\.?\d{2}\.?\d{2}$/.test(s.studyDate) ? s.studyDate.replace(/\./g, "") : s.studyDate),
  modality: (s) => s.modalities,
  series: (s) => s.seriesCount,
  images: (s) => s.instanceCount,
};

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

// A sorted copy of studies by a key of sortKeys, ascending or descending. Empty texts go last either way, and
// equal values keep the server's order (newest date first), so the order is stable.
export function sortStudies(studies, key, descending) {
  const value = sortKeys[key];
  if (!value) return studies;
  const indexed = studies.map((study, index) => ({ study, index, v: value(study) }));
  const direction = descending ? -1 : 1;
  indexed.sort((a, b) => {
    let order;
    if (typeof a.v === "number") order = (a.v - b.v) * direction;
    else if (a.v === "" || b.v === "") order = (a.v === "") - (b.v === "");
    else order = collator.compare(a.v, b.v) * direction;
    return order || a.index - b.index;
  });
  return indexed.map((entry) => entry.study);
}
