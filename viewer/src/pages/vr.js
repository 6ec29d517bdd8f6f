// vr.html: the DICOM value representations, from data/vr.json.
import { el, showEmpty } from "../lib/dom.js";

async function loadValueRepresentations() {
  const tbody = document.getElementById("vrs");
  let list;
  try {
    const response = await fetch("/data/vr.json");
    if (!response.ok) throw new Error("HTTP " + response.status);
    list = await response.json();
  } catch (error) {
    showEmpty(tbody, 3, "Could not load the table: " + error.message, true);
    return;
  }
  tbody.replaceChildren();
  for (const entry of list) {
    const tr = el("tr", null, { id: entry.vr });
    const code = el("td");
    code.appendChild(el("code", entry.vr));
    tr.appendChild(code);
    tr.appendChild(el("td", entry.name));
    tr.appendChild(el("td", entry.description));
    tbody.appendChild(tr);
  }
  if (window.location.hash) {
    const target = document.getElementById(decodeURIComponent(window.location.hash.slice(1)));
    if (target) target.scrollIntoView();
  }
}

loadValueRepresentations();
