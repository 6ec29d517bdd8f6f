// tag.html?study=UID[&sop=UID]: the full attribute tree of one instance of the study, parsed here from its
// file, with a filter; below it the study-level attribute dump the index keeps.
import { el, formatDate, link, param, showEmpty } from "../lib/dom.js";
import { apiGet, apiGetBytes } from "../lib/api.js";
import { readAttributes } from "../tag/attributes.js";
import { renderTree } from "../tag/tree.js";

const study = param("study");
const errorBanner = document.getElementById("tag-error");
const fileTags = document.getElementById("file-tags");
const fileStatus = document.getElementById("file-status");
const instanceSelect = document.getElementById("instance");
const filterInput = document.getElementById("filter");

let tree = null;
// Each load gets a number; answers of an older load than the newest are dropped.
let loadNumber = 0;

// The red message at the top of the page; "" hides it.
function showProblem(text) {
  errorBanner.textContent = text;
  errorBanner.hidden = text === "";
}

function problemText(what, error) {
  return error.message === "The server cannot be reached"
    ? `The server cannot be reached: ${what} could not be loaded. Check that Zuvarin is running, then reload the page.`
    : `${what[0].toUpperCase()}${what.slice(1)} could not be loaded: ${error.message}`;
}

async function loadStudyDump() {
  const tbody = document.getElementById("tags");
  const status = document.getElementById("tag-status");
  let answer;
  try {
    answer = await apiGet("/api/studies/tags?studyUID=" + encodeURIComponent(study));
  } catch (error) {
    showEmpty(tbody, 4, "Could not load the attributes: " + error.message, true);
    if (error.message === "The server cannot be reached") showProblem(problemText("the study", error));
    return;
  }
  const info = answer.study || {};
  status.textContent = [info.patientName, info.patientID, formatDate(info.studyDate), study]
    .filter((v) => v).join(" · ");
  if (info.patientName) document.title = `Zuvarin Attributes · ${info.patientName}`;
  const tags = Array.isArray(answer.tags) ? answer.tags : [];
  if (tags.length === 0) {
    showEmpty(tbody, 4, "No attributes.");
    return;
  }
  tbody.replaceChildren();
  for (const row of tags) {
    const tr = el("tr");
    const tagCell = el("td");
    tagCell.appendChild(el("code", row.tag));
    tr.appendChild(tagCell);
    tr.appendChild(el("td", row.name));
    const vrCell = el("td");
    vrCell.appendChild(link("vr.html#" + encodeURIComponent(row.vr || ""), row.vr));
    tr.appendChild(vrCell);
    tr.appendChild(el("td", row.value));
    tbody.appendChild(tr);
  }
}

function byNumberThenText(a, b) {
  const na = parseFloat(a);
  const nb = parseFloat(b);
  if (Number.isFinite(na) && Number.isFinite(nb) && na !== nb) return na - nb;
  return String(a ?? "").localeCompare(String(b ?? ""));
}

// The study's instances, series by series, each series in instance order.
async function loadInstances() {
  const answer = await apiGet("/api/instances?studyUID=" + encodeURIComponent(study));
  const instances = Array.isArray(answer.instances) ? answer.instances : [];
  const series = [...new Set(instances.map((instance) => instance.seriesUID))].sort();
  instances.sort((a, b) =>
    series.indexOf(a.seriesUID) - series.indexOf(b.seriesUID) ||
    byNumberThenText(a.instanceNumber, b.instanceNumber) ||
    String(a.sopUID).localeCompare(String(b.sopUID)));
  instanceSelect.replaceChildren();
  for (const instance of instances) {
    const frames = parseInt(instance.numberOfFrames, 10) > 1 ? `, ${instance.numberOfFrames} frames` : "";
    const label = `Series ${series.indexOf(instance.seriesUID) + 1} (${instance.modality || "no modality"}), ` +
      `instance ${instance.instanceNumber || "?"}${frames} · ${instance.sopUID}`;
    instanceSelect.appendChild(el("option", label, { value: instance.sopUID }));
  }
  instanceSelect.disabled = instances.length === 0;
  return instances;
}

async function loadFile(sop) {
  const number = ++loadNumber;
  fileStatus.textContent = "Loading the file…";
  let result;
  try {
    const bytes = await apiGetBytes("/api/dicom?sopUID=" + encodeURIComponent(sop));
    if (number !== loadNumber) return;
    fileStatus.textContent = `Reading ${bytes.length} bytes…`;
    result = await readAttributes(bytes);
  } catch (error) {
    if (number !== loadNumber) return;
    tree = null;
    fileStatus.textContent = "";
    showEmpty(fileTags, 5, "Could not show the attributes: " + error.message, true);
    if (error.message === "The server cannot be reached") showProblem(problemText("the file", error));
    return;
  }
  if (number !== loadNumber) return;
  showProblem("");
  tree = renderTree(fileTags, result.attributes, (shown, matching, total) => {
    const filter = filterInput.value.trim();
    const counts = filter === ""
      ? `${total} attributes`
      : matching === 0 ? `No attribute matches “${filter}”.` : `${matching} of ${total} attributes match “${filter}”.`;
    fileStatus.textContent = result.warning ? `${counts} ${result.warning}` : counts;
  });
  tree.setFilter(filterInput.value);
}

function selectInstance(sop, { remember }) {
  instanceSelect.value = sop;
  if (remember) {
    const url = new URL(window.location.href);
    url.searchParams.set("sop", sop);
    history.pushState({ sop }, "", url);
  }
  loadFile(sop);
}

async function start() {
  if (!study) {
    showEmpty(document.getElementById("tags"), 4, "No study given. Open a study from the study list.");
    showEmpty(fileTags, 5, "No study given. Open a study from the study list.");
    instanceSelect.replaceChildren(el("option", "No study"));
    return;
  }
  document.getElementById("viewer-link").href = "viewer.html?study=" + encodeURIComponent(study);
  filterInput.addEventListener("input", () => tree?.setFilter(filterInput.value));
  document.getElementById("expand-all").addEventListener("click", () => tree?.expandAll());
  document.getElementById("collapse-all").addEventListener("click", () => tree?.collapseAll());
  instanceSelect.addEventListener("change", () => selectInstance(instanceSelect.value, { remember: true }));
  window.addEventListener("popstate", () => {
    const sop = param("sop") || instanceSelect.options[0]?.value;
    if (sop) selectInstance(sop, { remember: false });
  });

  loadStudyDump();
  let instances;
  try {
    instances = await loadInstances();
  } catch (error) {
    instanceSelect.replaceChildren(el("option", "No instances"));
    showEmpty(fileTags, 5, "Could not list the study's instances: " + error.message, true);
    if (error.message === "The server cannot be reached") showProblem(problemText("the study's instances", error));
    return;
  }
  if (instances.length === 0) {
    showEmpty(fileTags, 5, "This study has no stored instances.");
    return;
  }
  const wanted = param("sop");
  if (wanted && !instances.some((instance) => instance.sopUID === wanted)) {
    showEmpty(fileTags, 5, `The instance ${wanted} is not part of this study. Choose one from the list.`, true);
    instanceSelect.selectedIndex = -1;
    return;
  }
  selectInstance(wanted || instances[0].sopUID, { remember: false });
}

start();
