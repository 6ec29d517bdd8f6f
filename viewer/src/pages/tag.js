// tag.html?study=UID: the attribute dump of a study's first instance.
import { Zuv } from "../lib/app.js";

async function loadTags() {
  const study = Zuv.param("study");
  const tbody = document.getElementById("tags");
  const status = document.getElementById("tag-status");
  if (!study) {
    Zuv.showEmpty(tbody, 4, "No study given. Open a study from the study list.");
    return;
  }
  document.getElementById("viewer-link").href = "viewer.html?study=" + encodeURIComponent(study);
  let answer;
  try {
    answer = await Zuv.api("/api/studies/tags?studyUID=" + encodeURIComponent(study));
  } catch (error) {
    Zuv.showEmpty(tbody, 4, "Could not load the attributes: " + error.message, true);
    return;
  }
  const info = answer.study || {};
  status.textContent = [info.patientName, info.patientID, Zuv.formatDate(info.studyDate), study]
    .filter((v) => v).join(" · ");
  const tags = Array.isArray(answer.tags) ? answer.tags : [];
  if (tags.length === 0) {
    Zuv.showEmpty(tbody, 4, "No attributes.");
    return;
  }
  tbody.replaceChildren();
  for (const row of tags) {
    const tr = Zuv.el("tr");
    const tagCell = Zuv.el("td");
    tagCell.appendChild(Zuv.el("code", row.tag));
    tr.appendChild(tagCell);
    tr.appendChild(Zuv.el("td", row.name));
    const vrCell = Zuv.el("td");
    vrCell.appendChild(Zuv.link("vr.html#" + encodeURIComponent(row.vr || ""), row.vr));
    tr.appendChild(vrCell);
    tr.appendChild(Zuv.el("td", row.value));
    tbody.appendChild(tr);
  }
}

loadTags();
