// index.html: the study table and the upload form.
import { el, formatDate, link, showEmpty } from "../lib/dom.js";
import { apiGet } from "../lib/api.js";

// The study table of index.html.
async function loadStudies() {
  const tbody = document.getElementById("studies");
  if (!tbody) return;
  const status = document.getElementById("studies-status");
  let answer;
  try {
    answer = await apiGet("/api/studies");
  } catch (error) {
    showEmpty(tbody, 8, "Could not load the studies: " + error.message, true);
    return;
  }
  const studies = Array.isArray(answer.studies) ? answer.studies : [];
  if (status) status.textContent = studies.length === 1 ? "1 study" : studies.length + " studies";
  if (studies.length === 0) {
    showEmpty(tbody, 8, "No studies yet. Upload DICOM files above.");
    return;
  }
  tbody.replaceChildren();
  for (const study of studies) {
    const uid = study.studyUID === undefined ? "" : String(study.studyUID);
    const tr = el("tr");
    tr.appendChild(el("td", study.patientID));
    tr.appendChild(el("td", study.patientName));
    tr.appendChild(el("td", formatDate(study.studyDate)));
    tr.appendChild(el("td", study.modalitiesInStudy));
    tr.appendChild(el("td", study.seriesCount === undefined ? 0 : study.seriesCount));
    tr.appendChild(el("td", study.instanceCount === undefined ? 0 : study.instanceCount));
    const uidCell = el("td");
    uidCell.appendChild(el("code", uid));
    tr.appendChild(uidCell);
    const open = el("td");
    open.appendChild(link("viewer.html?study=" + encodeURIComponent(uid), "Viewer", { target: "_blank", rel: "noopener noreferrer" }));
    open.appendChild(document.createTextNode(" · "));
    open.appendChild(link("tag.html?study=" + encodeURIComponent(uid), "Tags", { target: "_blank", rel: "noopener noreferrer" }));
    tr.appendChild(open);
    tbody.appendChild(tr);
  }
}

// The upload form of index.html: every chosen file goes in one multipart POST.
function setUpUpload() {
  const form = document.getElementById("upload-form");
  if (!form) return;
  const input = document.getElementById("upload-files");
  const button = document.getElementById("upload-button");
  const result = document.getElementById("upload-result");
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    if (!input.files || input.files.length === 0) {
      result.textContent = "Choose one or more DICOM files first.";
      return;
    }
    const data = new FormData();
    for (const file of input.files) data.append("files", file, file.name);
    button.disabled = true;
    result.textContent = "Uploading " + input.files.length + " file(s)…";
    try {
      const response = await fetch("/upload/dicom", { method: "POST", body: data });
      const body = await response.json();
      if (body.error) {
        result.textContent = "Upload failed: " + body.error + (body.detail ? " (" + body.detail + ")" : "");
      } else {
        result.replaceChildren(el("span", "Stored " + body.savedCount + ", failed " + body.failedCount + "."));
        for (const failure of body.failed || []) {
          result.appendChild(el("div", failure.fileName + ": " + failure.error, { class: "error" }));
        }
      }
    } catch (error) {
      result.textContent = "Upload failed: " + error.message;
    } finally {
      button.disabled = false;
      form.reset();
      loadStudies();
    }
  });
}

setUpUpload();
loadStudies();
