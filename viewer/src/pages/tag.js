// tag.html?study=UID: the attribute dump of a study's first instance.
import { el, formatDate, link, param, showEmpty } from "../lib/dom.js";
import { apiGet } from "../lib/api.js";

async function loadTags() {
  const study = param("study");
  const tbody = document.getElementById("tags");
  const status = document.getElementById("tag-status");
  if (!study) {
    showEmpty(tbody, 4, "No study given. Open a study from the study list.");
    return;
  }
  document.getElementById("viewer-link").href = "viewer.html?study=" + encodeURIComponent(study);
  let answer;
  try {
    answer = await apiGet("/api/studies/tags?studyUID=" + encodeURIComponent(study));
  } catch (error) {
    showEmpty(tbody, 4, "Could not load the attributes: " + error.message, true);
    return;
  }
  const info = answer.study || {};
  status.textContent = [info.patientName, info.patientID, formatDate(info.studyDate), study]
    .filter((v) => v).join(" · ");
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

loadTags();
