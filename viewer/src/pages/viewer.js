// viewer.html?study=UID: the series of one study with a thumbnail per instance.
import { el, formatDate, link, param } from "../lib/dom.js";
import { apiGet } from "../lib/api.js";

function instanceTile(instance) {
  const sop = instance.sopUID === undefined ? "" : String(instance.sopUID);
  const tile = el("div", null, { class: "instance" });
  const image = el("img", null, { alt: "Instance " + (instance.instanceNumber || ""), loading: "lazy" });
  image.addEventListener("error", () => {
    image.replaceWith(el("div", "No preview", { class: "no-preview" }));
  });
  image.src = "/api/thumbnail?sopUID=" + encodeURIComponent(sop) + "&maxPixel=160";
  tile.appendChild(image);
  const caption = el("div", null, { class: "caption" });
  caption.appendChild(el("div", "Instance " + (instance.instanceNumber || "?") +
    (instance.numberOfFrames && instance.numberOfFrames !== "1" ? " (" + instance.numberOfFrames + " frames)" : "")));
  caption.appendChild(link("/api/dicom?sopUID=" + encodeURIComponent(sop), "Download DICOM"));
  tile.appendChild(caption);
  return tile;
}

function instanceNumber(instance) {
  const n = parseInt(instance.instanceNumber, 10);
  return Number.isNaN(n) ? Number.MAX_SAFE_INTEGER : n;
}

async function loadViewer() {
  const study = param("study");
  const title = document.getElementById("study-title");
  const container = document.getElementById("series");
  const status = document.getElementById("viewer-status");
  if (!study) {
    status.textContent = "No study given. Open a study from the study list.";
    return;
  }
  title.textContent = study;
  document.getElementById("tags-link").href = "tag.html?study=" + encodeURIComponent(study);
  let series, instances;
  try {
    series = (await apiGet("/api/series?studyUID=" + encodeURIComponent(study))).series || [];
    instances = (await apiGet("/api/instances?studyUID=" + encodeURIComponent(study))).instances || [];
  } catch (error) {
    status.textContent = "Could not load the study: " + error.message;
    status.classList.add("error");
    return;
  }
  if (series.length === 0) {
    status.textContent = "This study has no series in the store.";
    return;
  }
  const first = instances[0] || {};
  status.textContent = [first.patientName, first.patientID, formatDate(first.studyDate)]
    .filter((v) => v).join(" · ");
  container.replaceChildren();
  for (const entry of series) {
    const uid = entry.seriesUID === undefined ? "" : String(entry.seriesUID);
    const section = el("section", null, { class: "series" });
    const heading = el("h3");
    heading.appendChild(document.createTextNode((entry.modality || "Series") + " · " +
      (entry.instanceCount === undefined ? 0 : entry.instanceCount) + " image(s) · "));
    heading.appendChild(el("code", uid));
    section.appendChild(heading);
    const strip = el("div", null, { class: "strip" });
    const members = instances.filter((i) => String(i.seriesUID) === uid)
      .sort((a, b) => instanceNumber(a) - instanceNumber(b));
    for (const instance of members) strip.appendChild(instanceTile(instance));
    section.appendChild(strip);
    container.appendChild(section);
  }
}

loadViewer();
