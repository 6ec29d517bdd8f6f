// Sends files to POST /upload/dicom in batches, so that one huge drop never becomes one giant request. Two batches
// are in flight at once: while the server ingests one, the next is on the wire (over a network that matters;
// three or more only make the requests wait on each other in the store). XMLHttpRequest, because fetch reports no
// upload progress.
import { answerErrorText } from "../lib/api.js";

export const defaultLimits = { maxFiles: 50, maxBytes: 64 * 1024 * 1024, concurrency: 2 };

// The size of an item's file, read once: for files from a folder picker Chromium asks the file system on each
// read of File.size (about half a millisecond), so sizes are taken only when needed and kept.
export function sizeOf(item) {
  if (item.size === undefined) item.size = item.file.size;
  return item.size;
}

// Where the batch that starts at items[start] ends (exclusive): at most maxFiles files and maxBytes bytes; a single
// file larger than maxBytes travels alone.
export function batchEnd(items, start, { maxFiles, maxBytes }) {
  let end = start;
  let bytes = 0;
  while (end < items.length && end - start < maxFiles) {
    const size = sizeOf(items[end]);
    if (end > start && bytes + size > maxBytes) break;
    bytes += size;
    end++;
  }
  return end;
}

// The name the server reports for a part sent under this name: it replaces path separators, ":" and control
// characters with "_".
export function serverFileName(name) {
  return String(name).replace(/[/\\:\u0000-\u001f\u007f]/g, "_");
}

// Pairs a batch's items with the server's per-file answer. Entries are matched by name, falling back to the order
// the parts were sent in (the server may shorten long names).
export function outcomesOfAnswer(items, answer) {
  const unmatched = new Map();
  items.forEach((item, index) => {
    const key = serverFileName(item.path);
    if (!unmatched.has(key)) unmatched.set(key, []);
    unmatched.get(key).push(index);
  });
  const taken = new Array(items.length).fill(false);
  const outcomes = new Array(items.length).fill(null);
  const leftovers = [];
  const entries = [
    ...(Array.isArray(answer.saved) ? answer.saved : []).map((entry) => ({ entry, stored: true })),
    ...(Array.isArray(answer.failed) ? answer.failed : []).map((entry) => ({ entry, stored: false })),
  ];
  for (const { entry, stored } of entries) {
    const candidates = unmatched.get(String(entry && entry.fileName)) || [];
    const index = candidates.shift();
    const outcome = {
      stored,
      error: stored ? "" : String((entry && entry.error) || "failed"),
      studyUID: stored && entry && typeof entry.studyUID === "string" ? entry.studyUID : "",
    };
    if (index === undefined) leftovers.push(outcome);
    else {
      taken[index] = true;
      outcomes[index] = outcome;
    }
  }
  for (let i = 0; i < items.length && leftovers.length > 0; i++) {
    if (!taken[i]) outcomes[i] = leftovers.shift();
  }
  return items.map((item, i) => ({
    path: item.path,
    ...(outcomes[i] || { stored: false, error: "the server reported nothing for this file", studyUID: "" }),
  }));
}

// One upload of many files. Batches are cut just before they are sent, so the first one leaves at once however
// many files there are. onChange() is called whenever progress or state changes.
export class UploadRun {
  constructor(items, { limits = defaultLimits, onChange = () => {} } = {}) {
    this.limits = { ...defaultLimits, ...limits };
    this.items = items;
    this.planned = 0;
    this.batches = [];
    this.totalFiles = items.length;
    // Known once every size has been read (in the background, a slice at a time).
    this.totalBytes = null;
    this.onChange = onChange;
    this.cancelled = false;
    this.finished = null;
    setTimeout(() => this.measureSizes(0), 0);
  }

  measureSizes(from) {
    const until = Math.min(this.items.length, from + 25);
    for (let i = from; i < until; i++) sizeOf(this.items[i]);
    if (until < this.items.length) setTimeout(() => this.measureSizes(until), 0);
    else {
      this.totalBytes = this.items.reduce((sum, item) => sum + item.size, 0);
      this.onChange();
    }
  }

  // Cuts the next batch off the files not yet in one; null when every file is in a batch.
  nextBatch(state) {
    if (this.planned >= this.items.length) return null;
    const end = batchEnd(this.items, this.planned, this.limits);
    const items = this.items.slice(this.planned, end);
    this.planned = end;
    const batch = {
      items,
      bytes: items.reduce((sum, item) => sum + item.size, 0),
      number: this.batches.length + 1,
      state,
      loaded: 0,
      total: 0,
      error: "",
      unreachable: false,
      xhr: null,
      outcomes: [],
    };
    this.batches.push(batch);
    return batch;
  }

  // Sends every file; resolves when nothing is queued or sending any more.
  start() {
    this.cancelled = false;
    this.finished = new Promise((resolve) => {
      this.resolveFinished = resolve;
    });
    this.pump();
    return this.finished;
  }

  // Sends the batches that failed or were cancelled again, with the same files.
  retry() {
    for (const batch of this.batches) {
      if (batch.state === "failed" || batch.state === "cancelled") {
        Object.assign(batch, { state: "queued", loaded: 0, total: 0, error: "", unreachable: false });
      }
    }
    return this.start();
  }

  // Stops sending: batches on the wire are aborted, the rest is not sent. All can be sent later by retry().
  cancel() {
    this.cancelled = true;
    for (const batch of this.batches) {
      if (batch.state === "queued") batch.state = "cancelled";
      else if (batch.state === "sending") batch.xhr.abort();
    }
    while (this.nextBatch("cancelled"));
    this.settle();
  }

  get sending() {
    return this.batches.some((b) => b.state === "sending" || b.state === "queued") || (!this.cancelled && this.planned < this.items.length);
  }

  // Batches that can be sent again.
  get retryable() {
    return this.batches.filter((b) => b.state === "failed" || b.state === "cancelled");
  }

  // Bytes sent, files whose outcome is known, and a fraction for the progress bar that reaches 1 only when every
  // answer is in (a batch on the wire counts up to 95 % of its files, by the share of its bytes sent).
  progress() {
    let bytesSent = 0;
    let weighted = 0;
    let filesDone = 0;
    for (const batch of this.batches) {
      if (batch.state === "done") {
        bytesSent += batch.bytes;
        filesDone += batch.items.length;
      } else if (batch.state === "sending" && batch.total > 0) {
        const part = Math.min(1, batch.loaded / batch.total);
        bytesSent += batch.bytes * part;
        weighted += batch.items.length * part * 0.95;
      }
    }
    const fraction = this.totalFiles > 0 ? (filesDone + weighted) / this.totalFiles : 1;
    return { bytesSent, totalBytes: this.totalBytes, filesDone, totalFiles: this.totalFiles, fraction: filesDone === this.totalFiles ? 1 : Math.min(fraction, 0.999) };
  }

  // Every file's outcome so far: { path, stored, error, studyUID } for the files of answered batches.
  outcomes() {
    return this.batches.flatMap((batch) => batch.outcomes);
  }

  pump() {
    if (!this.cancelled) {
      const inFlight = this.batches.filter((b) => b.state === "sending").length;
      for (let free = this.limits.concurrency - inFlight; free > 0; free--) {
        const batch = this.batches.find((b) => b.state === "queued") || this.nextBatch("queued");
        if (!batch) break;
        this.send(batch);
      }
    }
    this.settle();
  }

  settle() {
    this.onChange();
    if (!this.sending && this.resolveFinished) {
      const resolve = this.resolveFinished;
      this.resolveFinished = null;
      resolve();
    }
  }

  send(batch) {
    const form = new FormData();
    for (const item of batch.items) form.append("files", item.file, item.path);
    const xhr = new XMLHttpRequest();
    batch.xhr = xhr;
    batch.state = "sending";
    batch.outcomes = [];
    xhr.open("POST", "/upload/dicom");
    xhr.responseType = "json";
    xhr.upload.addEventListener("progress", (event) => {
      batch.loaded = event.loaded;
      batch.total = event.lengthComputable ? event.total : batch.bytes;
      this.onChange();
    });
    const fail = (error, unreachable) => {
      batch.state = "failed";
      batch.error = error;
      batch.unreachable = unreachable;
    };
    xhr.addEventListener("load", () => {
      const answer = xhr.response;
      if ((xhr.status === 200 || xhr.status === 207) && answer && typeof answer === "object") {
        batch.state = "done";
        batch.outcomes = outcomesOfAnswer(batch.items, answer);
      } else {
        fail(answerErrorText(xhr.status, answer), false);
      }
    });
    xhr.addEventListener("error", () => fail("The server cannot be reached", true));
    xhr.addEventListener("timeout", () => fail("The server did not answer in time", false));
    xhr.addEventListener("abort", () => {
      batch.state = "cancelled";
    });
    xhr.addEventListener("loadend", () => {
      batch.xhr = null;
      this.pump();
    });
    xhr.send(form);
  }
}
