// index.html, the study browser: uploads (file and folder pickers, drag and drop), the study list with search,
// sorting and thumbnails, and per study Open, Attributes, Edit patient and Delete.
import { apiRequest } from "../lib/api.js";
import { countText, displayPersonName } from "../lib/dom.js";
import { hideUnreachableBanner, showUnreachableBanner } from "../lib/banner.js";
import { studyFromSummary, studyWith } from "../index/studies.js";
import { FirstImages } from "../index/firstImages.js";
import { StudyTable } from "../index/studyTable.js";
import { UploadPanel } from "../index/uploadPanel.js";
import { filesFromDrop, filesFromInput } from "../index/fileSources.js";
import { confirmDelete, editPatient } from "../index/dialogs.js";

const $ = (id) => document.getElementById(id);
const status = $("studies-status");
const notice = $("study-notice");
const firstImages = new FirstImages();

function serverGone() {
  showUnreachableBanner(async () => {
    if (await loadStudies()) hideUnreachableBanner();
    else serverGone();
  });
}

const table = new StudyTable({
  table: $("study-table"),
  status,
  firstImages,
  actions: { edit: editStudy, remove: deleteStudy },
});

// The first listing is preloaded by index.html while this script loads; later ones are fetched afresh.
let preloaded = true;

// Loads the study list; resolves to whether it worked.
async function loadStudies() {
  let answer;
  const cache = preloaded ? "default" : "no-store";
  preloaded = false;
  try {
    answer = await apiRequest("GET", "/api/studies", undefined, { cache });
  } catch (error) {
    status.textContent = "The study list could not be loaded: " + error.message;
    status.classList.add("error");
    if (!table.loaded) table.showMessage("The study list could not be loaded.", true);
    if (error.unreachable) serverGone();
    return false;
  }
  hideUnreachableBanner();
  const studies = (Array.isArray(answer.studies) ? answer.studies : []).map(studyFromSummary);
  firstImages.reset(studies.reduce((sum, s) => sum + s.instanceCount, 0));
  table.setStudies(studies);
  return true;
}

// Focus after an action on a study's row: the same action's button of the row, or, when the row has left
// the list (deleted, or edited out of the search), the next row's (else the previous row's), or the search.
function focusAfter(uid, action, neighbour) {
  const row = table.rowOf(uid) || (neighbour ? table.rowOf(neighbour) : null);
  (row ? row.querySelector(`button[data-action="${action}"]`) : $("search")).focus();
}

async function editStudy(study) {
  notice.textContent = "";
  const neighbour = table.neighbourOf(study.uid);
  const changed = await editPatient(study, { onUnreachable: serverGone });
  if (Object.keys(changed).length > 0) {
    const updated = studyWith(study, changed);
    table.replaceStudy(updated);
    notice.textContent = "Patient changed: " + (displayPersonName(updated.patientName) || "(no name)") + ", ID " + (updated.patientID || "(none)") + ".";
  }
  focusAfter(study.uid, "edit", neighbour);
}

async function deleteStudy(study, button) {
  notice.textContent = "";
  const result = await confirmDelete(study, { onUnreachable: serverGone });
  if (!result) {
    button.focus();
    return;
  }
  // Focus moves to the row that takes the deleted one's place, or to the search box.
  const neighbour = table.neighbourOf(study.uid);
  table.removeStudy(study.uid);
  const deleted = Number(result.deletedInstances) || 0;
  notice.textContent = "Deleted the study of " + (study.displayName || "an unnamed patient") + " (" + countText(deleted, "image", "images") + ").";
  focusAfter(study.uid, "remove", neighbour);
}

// After an upload: reload the list and mark the studies the files went into.
async function afterUpload() {
  const known = new Set(table.byUID.keys());
  const touched = panel.storedStudyUIDs();
  await loadStudies();
  const marks = new Map();
  for (const uid of touched) if (table.byUID.has(uid)) marks.set(uid, known.has(uid) ? "updated" : "new");
  table.mark(marks);
  panel.offerMarkedFilter(marks.size, (only) => table.showOnlyMarked(only));
}

// Batch limits can be set on the upload section of index.html (data-batch-files, data-batch-bytes,
// data-batch-concurrency); what is not set there takes the defaults of uploadQueue.js.
function batchLimits() {
  const data = $("upload-section").dataset;
  const limits = {};
  for (const [name, key] of [["batchFiles", "maxFiles"], ["batchBytes", "maxBytes"], ["batchConcurrency", "concurrency"]]) {
    const n = parseInt(data[name], 10);
    if (n > 0) limits[key] = n;
  }
  return limits;
}

const panel = new UploadPanel({ onSettled: afterUpload, onUnreachable: serverGone, limits: batchLimits });

function startUpload(collection) {
  if (panel.busy) {
    notice.textContent = "An upload is running; wait for it to finish or cancel it first.";
    return;
  }
  panel.upload(collection);
}

// File and folder pickers.
const fileInput = $("file-input");
const folderInput = $("folder-input");
$("choose-files").addEventListener("click", () => fileInput.click());
$("choose-folder").addEventListener("click", () => folderInput.click());
for (const input of [fileInput, folderInput]) {
  input.addEventListener("change", () => {
    const collection = filesFromInput(input.files);
    // Clearing the input lets the same files be chosen again; the upload keeps its own references to them.
    input.value = "";
    startUpload(collection);
  });
}

// Drag and drop of files and folders anywhere on the page.
function carriesFiles(event) {
  return event.dataTransfer && [...event.dataTransfer.types].includes("Files");
}
let dragDepth = 0;
document.addEventListener("dragenter", (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  dragDepth++;
  document.body.classList.add("dragging");
});
document.addEventListener("dragover", (event) => {
  if (!carriesFiles(event)) return;
  event.preventDefault();
  event.dataTransfer.dropEffect = "copy";
});
document.addEventListener("dragleave", () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (dragDepth === 0) document.body.classList.remove("dragging");
});
document.addEventListener("drop", (event) => {
  dragDepth = 0;
  document.body.classList.remove("dragging");
  // Dropped text (into the search box, say) is left to the browser.
  if (!carriesFiles(event)) return;
  event.preventDefault();
  filesFromDrop(event.dataTransfer).then(startUpload);
});

// Search as one types, and a manual refresh.
$("search").addEventListener("input", (event) => table.setQuery(event.target.value));
$("refresh").addEventListener("click", async () => {
  notice.textContent = "";
  await loadStudies();
});

loadStudies();
