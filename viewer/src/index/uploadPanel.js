// The upload part of index.html: the progress bar with its Cancel button while files are sent, then the outcome
// of every file (stored, or failed with the server's reason), with Retry for batches that did not get through.
import { countText, el, formatBytes, formatCount } from "../lib/dom.js";
import { UploadRun } from "./uploadQueue.js";
import { uploadFailureText } from "./uploadErrors.js";

// How many per-file lines the outcome lists at most (the counts always cover every file).
const listedOutcomes = 1000;

export class UploadPanel {
  // elements: the page's upload elements by id; onSettled(run): called after each run or retry ends;
  // onUnreachable(run): a batch found the server gone; limits(): the batch limits for a new upload (see
  // uploadQueue.js; missing ones take the defaults).
  constructor({ onSettled, onUnreachable, limits }) {
    const $ = (id) => document.getElementById(id);
    this.progressBox = $("upload-progress");
    this.bar = $("upload-bar");
    this.progressText = $("upload-progress-text");
    this.cancelButton = $("upload-cancel");
    this.outcomeBox = $("upload-outcome");
    this.summary = $("upload-summary");
    this.retryButton = $("upload-retry");
    this.showButton = $("upload-show-marked");
    this.failedList = $("upload-failed");
    this.storedBox = $("upload-stored");
    this.storedSummary = $("upload-stored-summary");
    this.storedList = $("upload-stored-list");
    this.pickers = [$("choose-files"), $("choose-folder")];
    this.onSettled = onSettled;
    this.onUnreachable = onUnreachable;
    this.limits = limits;
    this.run = null;
    this.skipped = [];
    this.unreadable = [];
    this.cancelButton.addEventListener("click", () => this.run && this.run.cancel());
    this.retryButton.addEventListener("click", () => this.retry());
  }

  get busy() {
    return Boolean(this.run && this.run.sending);
  }

  // Starts sending a collection ({ files, skipped, unreadable } from fileSources.js).
  async upload({ files, skipped = [], unreadable = [] }) {
    if (this.busy) return;
    this.skipped = skipped;
    this.unreadable = unreadable;
    if (files.length === 0) {
      this.run = null;
      this.showOutcome();
      return;
    }
    this.run = new UploadRun(files, { limits: this.limits ? this.limits() : {}, onChange: () => this.showProgress() });
    await this.go(() => this.run.start());
  }

  async retry() {
    if (!this.run || this.busy) return;
    await this.go(() => this.run.retry());
  }

  async go(send) {
    const run = this.run;
    this.outcomeBox.hidden = true;
    this.progressBox.hidden = false;
    this.cancelButton.hidden = false;
    for (const picker of this.pickers) picker.disabled = true;
    this.cancelButton.focus();
    await send();
    for (const picker of this.pickers) picker.disabled = false;
    const hadFocus = document.activeElement === this.cancelButton;
    this.cancelButton.hidden = true;
    this.showOutcome();
    // Keyboard users were on Cancel, which is gone now: take them to the outcome.
    if (hadFocus || document.activeElement === document.body) this.summary.focus();
    if (run.batches.some((b) => b.state === "failed" && b.unreachable)) this.onUnreachable(run);
    await this.onSettled(run);
  }

  showProgress() {
    const run = this.run;
    const p = run.progress();
    const percent = Math.round(p.fraction * 100);
    this.bar.value = percent;
    this.bar.setAttribute("aria-valuetext", percent + " %");
    const total = p.totalBytes === null ? "" : " of " + formatBytes(p.totalBytes);
    let text = formatBytes(p.bytesSent) + total + " sent · " + formatCount(p.filesDone) + " of " + formatCount(p.totalFiles) + " files done";
    if (run.cancelled) text += " · cancelled";
    else if (!run.sending) text += p.filesDone === p.totalFiles ? " · finished" : " · stopped";
    this.progressText.textContent = text;
  }

  showOutcome() {
    const run = this.run;
    const outcomes = run ? run.outcomes() : [];
    const stored = outcomes.filter((o) => o.stored);
    const failed = outcomes.filter((o) => !o.stored);
    const retryable = run ? run.retryable : [];
    const unsent = retryable.reduce((sum, b) => sum + b.items.length, 0);

    const parts = [];
    parts.push(countText(stored.length, "file", "files") + " stored");
    parts.push(formatCount(failed.length) + " failed");
    if (unsent > 0) parts.push(formatCount(unsent) + " not sent");
    if (this.skipped.length > 0) parts.push(formatCount(this.skipped.length) + " DICOMDIR skipped");
    if (this.unreadable.length > 0) parts.push(formatCount(this.unreadable.length) + " could not be read");
    this.summary.textContent = parts.join(", ") + ".";
    this.summary.classList.toggle("error", failed.length > 0 || unsent > 0 || this.unreadable.length > 0);

    this.retryButton.hidden = unsent === 0;
    this.retryButton.textContent = "Retry " + countText(unsent, "file", "files") + " not sent";

    const lines = [];
    for (const batch of retryable) {
      const first = batch.items[0].path;
      const what = batch.items.length === 1 ? first : formatCount(batch.items.length) + " files from " + first;
      lines.push(["batch", "Not sent: " + what + " — " + (batch.state === "cancelled" ? "cancelled" : batch.error)]);
    }
    for (const item of this.unreadable) lines.push(["file", item.path, { text: "could not be read: " + item.error, detail: "" }]);
    for (const outcome of failed) lines.push(["file", outcome.path, uploadFailureText(outcome.error)]);
    this.failedList.replaceChildren();
    for (const line of lines.slice(0, listedOutcomes)) {
      const li = el("li");
      if (line[0] === "batch") li.textContent = line[1];
      else {
        li.appendChild(el("span", line[1], { class: "path" }));
        li.appendChild(document.createTextNode(": " + line[2].text));
        // The toolkit's own words, for whoever looks into the file.
        if (line[2].detail) li.appendChild(el("span", " (" + line[2].detail + ")", { class: "detail" }));
      }
      this.failedList.appendChild(li);
    }
    if (lines.length > listedOutcomes) this.failedList.appendChild(el("li", "… and " + formatCount(lines.length - listedOutcomes) + " more"));
    this.failedList.hidden = lines.length === 0;

    this.storedBox.hidden = stored.length === 0;
    this.storedSummary.textContent = "Stored files (" + formatCount(stored.length) + ")";
    this.storedList.replaceChildren();
    for (const outcome of stored.slice(0, listedOutcomes)) this.storedList.appendChild(el("li", outcome.path));
    if (stored.length > listedOutcomes) this.storedList.appendChild(el("li", "… and " + formatCount(stored.length - listedOutcomes) + " more"));
    this.outcomeBox.hidden = false;
  }

  // Studies the last run stored files into.
  storedStudyUIDs() {
    const uids = new Set();
    if (this.run) for (const outcome of this.run.outcomes()) if (outcome.stored && outcome.studyUID) uids.add(outcome.studyUID);
    return uids;
  }

  // Shows the "show only these studies" toggle for count marked studies.
  offerMarkedFilter(count, onToggle) {
    this.showButton.hidden = count === 0;
    this.showButton.setAttribute("aria-pressed", "false");
    this.showButton.textContent = "Show only the " + countText(count, "study", "studies") + " uploaded";
    this.showButton.onclick = () => {
      const only = this.showButton.getAttribute("aria-pressed") !== "true";
      this.showButton.setAttribute("aria-pressed", String(only));
      onToggle(only);
    };
  }
}
