// Sends files to POST /upload/dicom in batches, so that one huge drop never becomes one giant request, with a few
// batches in flight at once (the server ingests each request's files one after the other, so parallel requests
// keep it busy while the next batch is on the wire). XMLHttpRequest, because fetch reports no upload progress.
import { answerErrorText } from "../lib/api.js";

export const defaultLimits = { maxFiles: 50, maxBytes: 64 * 1024 * 1024, concurrency: 3 };

// Splits items ({ file, path }) into batches of at most maxFiles files and maxBytes bytes; a single file larger
// than maxBytes travels alone.
export function planBatches(items, { maxFiles, maxBytes }) {
  const batches = [];
  let current = null;
  for (const item of items) {
    const size = item.file.size;
    if (!current || current.items.length >= maxFiles || (current.items.length > 0 && current.bytes + size > maxBytes)) {
      current = { items: [], bytes: 0 };
      batches.push(current);
    }
    current.items.push(item);
    current.bytes += size;
  }
  return batches;
}

// The name the server reports for a part sent under this name: it replaces path separators, ":" and control
// characters with "_".
export function serverFileName(name) {
  return String(name).replace(/[\/\\:\u0000-\u001f\u007f]/g, "_");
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

// One upload of many files. onChange() is called whenever progress or state changes.
export class UploadRun {
  constructor(items, { limits = defaultLimits, onChange = () => {} } = {}) {
    this.limits = { ...defaultLimits, ...limits };
    this.batches = planBatches(items, this.limits).map((batch, index) => ({
      ...batch,
      number: index + 1,
      state: "queued",
      loaded: 0,
      total: 0,
      error: "",
      unreachable: false,
      xhr: null,
      outcomes: [],
    }));
    this.totalFiles = items.length;
    this.totalBytes = items.reduce((sum, item) => sum + item.file.size, 0);
    this.onChange = onChange;
    this.cancelled = false;
    this.finished = null;
  }

  // Sends every queued batch; resolves when none is queued or sending any more.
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

  // Stops sending: batches on the wire are aborted, queued ones are not sent. Both can be sent later by retry().
  cancel() {
    this.cancelled = true;
    for (const batch of this.batches) {
      if (batch.state === "queued") batch.state = "cancelled";
      else if (batch.state === "sending") batch.xhr.abort();
    }
    this.settle();
  }

  get sending() {
    return this.batches.some((b) => b.state === "sending" || b.state === "queued");
  }

  // Batches that can be sent again.
  get retryable() {
    return this.batches.filter((b) => b.state === "failed" || b.state === "cancelled");
  }

  // Bytes sent, files whose outcome is known, and a fraction for the progress bar that reaches 1 only when every
  // answer is in (a batch on the wire counts up to 95 % of its bytes).
  progress() {
    let bytesSent = 0;
    let weighted = 0;
    let filesDone = 0;
    for (const batch of this.batches) {
      if (batch.state === "done") {
        bytesSent += batch.bytes;
        weighted += batch.bytes;
        filesDone += batch.items.length;
      } else if (batch.state === "sending" && batch.total > 0) {
        const part = Math.min(1, batch.loaded / batch.total);
        bytesSent += batch.bytes * part;
        weighted += batch.bytes * part * 0.95;
      }
    }
    const fraction = this.totalBytes > 0 ? weighted / this.totalBytes : this.totalFiles > 0 ? filesDone / this.totalFiles : 1;
    return { bytesSent, totalBytes: this.totalBytes, filesDone, totalFiles: this.totalFiles, fraction: filesDone === this.totalFiles ? 1 : Math.min(fraction, 0.999) };
  }

  // Every file's outcome so far: { path, stored, error, studyUID } for the files of answered batches.
  outcomes() {
    return this.batches.flatMap((batch) => batch.outcomes);
  }

  pump() {
    if (!this.cancelled) {
      const inFlight = this.batches.filter((b) => b.state === "sending").length;
      let free = this.limits.concurrency - inFlight;
      for (const batch of this.batches) {
        if (free <= 0) break;
        if (batch.state === "queued") {
          this.send(batch);
          free--;
        }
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
