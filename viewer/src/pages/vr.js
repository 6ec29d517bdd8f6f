// vr.html: the DICOM value representations, from data/vr.json.
import { Zuv } from "../lib/app.js";

async function loadValueRepresentations() {
  const tbody = document.getElementById("vrs");
  let list;
  try {
    const response = await fetch("/data/vr.json");
    if (!response.ok) throw new Error("HTTP " + response.status);
    list = await response.json();
  } catch (error) {
    Zuv.showEmpty(tbody, 3, "Could not load the table: " + error.message, true);
    return;
  }
  tbody.replaceChildren();
  for (const entry of list) {
    const tr = Zuv.el("tr", null, { id: entry.vr });
    const code = Zuv.el("td");
    code.appendChild(Zuv.el("code", entry.vr));
    tr.appendChild(code);
    tr.appendChild(Zuv.el("td", entry.name));
    tr.appendChild(Zuv.el("td", entry.description));
    tbody.appendChild(tr);
  }
  if (window.location.hash) {
    const target = document.getElementById(decodeURIComponent(window.location.hash.slice(1)));
    if (target) target.scrollIntoView();
  }
}

loadValueRepresentations();
