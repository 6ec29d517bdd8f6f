// The study table: filtered and sorted in memory, rendered a page of rows at a time (more as the user scrolls
// towards the end), so a store of tens of thousands of studies shows its first rows at once. Row elements are
// kept per study, so sorting, searching and scrolling back never reload a thumbnail.
import { countText, el, formatCount, link } from "../lib/dom.js";
import { filterStudies, sortStudies } from "./studies.js";
import { thumbnailURL } from "./firstImages.js";

const pageSize = 100;
const columnCount = 8;
const thumbnailPixels = 112;

export class StudyTable {
  // table: the <table>; status: the element that tells how many studies there are; firstImages: a FirstImages;
  // actions: { edit(study, button), remove(study, button) }.
  constructor({ table, status, firstImages, actions }) {
    this.table = table;
    this.tbody = table.tBodies[0];
    this.status = status;
    this.firstImages = firstImages;
    this.actions = actions;
    this.studies = [];
    this.byUID = new Map();
    this.rows = new Map();
    this.view = [];
    this.shown = 0;
    this.query = "";
    // The server lists the newest study first: that is the date column, descending.
    this.sortKey = "date";
    this.descending = true;
    this.marks = new Map();
    this.onlyMarked = false;
    this.loaded = false;

    this.moreObserver = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) this.showMore();
    }, { rootMargin: "600px 0px" });
    this.thumbObserver = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        this.thumbObserver.unobserve(entry.target);
        this.loadThumbnail(entry.target);
      }
    }, { rootMargin: "300px 0px" });

    for (const button of table.tHead.querySelectorAll("button[data-sort]")) {
      button.addEventListener("click", () => this.sortBy(button.dataset.sort));
    }
    this.tbody.addEventListener("click", (event) => {
      const button = event.target.closest("button[data-action]");
      if (!button) return;
      const more = button.dataset.action === "more";
      if (more) {
        this.showMore();
        return;
      }
      const study = this.byUID.get(button.closest("tr").dataset.studyUid);
      if (study) this.actions[button.dataset.action](study, button);
    });
    this.updateSortHeaders();
  }

  // Replaces every study (a fresh listing from the server).
  setStudies(studies) {
    this.studies = studies;
    this.byUID = new Map(studies.map((study) => [study.uid, study]));
    this.rows = new Map();
    this.loaded = true;
    this.refreshView();
  }

  // Filters by a search text (see filterStudies).
  setQuery(query) {
    this.query = query;
    this.refreshView();
  }

  // Sorts by a column; the same column again turns the order round.
  sortBy(key) {
    if (this.sortKey === key) this.descending = !this.descending;
    else {
      this.sortKey = key;
      this.descending = false;
    }
    this.updateSortHeaders();
    this.refreshView();
  }

  // Marks studies as "new" or "updated" (uid -> kind) until the next call.
  mark(marks) {
    for (const uid of [...this.marks.keys(), ...marks.keys()]) this.rows.delete(uid);
    this.marks = marks;
    this.onlyMarked = false;
    this.refreshView();
  }

  // Shows only the marked studies, or all again.
  showOnlyMarked(only) {
    this.onlyMarked = only;
    this.refreshView();
  }

  // Puts a changed study in place of its row.
  replaceStudy(study) {
    const index = this.studies.findIndex((s) => s.uid === study.uid);
    if (index < 0) return;
    this.studies[index] = study;
    this.byUID.set(study.uid, study);
    this.rows.delete(study.uid);
    this.refreshView(true);
  }

  // Removes a study's row.
  removeStudy(uid) {
    this.studies = this.studies.filter((s) => s.uid !== uid);
    this.byUID.delete(uid);
    this.rows.delete(uid);
    this.refreshView(true);
  }

  // The row of a study when it is rendered.
  rowOf(uid) {
    const row = this.rows.get(uid);
    return row && row.isConnected ? row : null;
  }

  // The study whose row follows a study's row (else the one before it), or "" when there is none: where
  // the focus goes when that row leaves the list.
  neighbourOf(uid) {
    const row = this.rowOf(uid);
    const study = (tr) => (tr && tr.dataset.studyUid ? tr.dataset.studyUid : "");
    return row ? study(row.nextElementSibling) || study(row.previousElementSibling) : "";
  }

  // Shows a message in place of the rows (nothing loaded yet, or loading failed before any rows came).
  showMessage(text, isError) {
    const td = el("td", text, { colspan: columnCount });
    td.className = isError ? "empty error" : "empty";
    const tr = el("tr");
    tr.appendChild(td);
    this.tbody.replaceChildren(tr);
  }

  refreshView(keepShown) {
    let list = this.studies;
    if (this.onlyMarked) list = list.filter((s) => this.marks.has(s.uid));
    list = filterStudies(list, this.query);
    // The server's order is the date column descending; re-sorting it is needless work on a fresh listing.
    if (!(this.sortKey === "date" && this.descending)) list = sortStudies(list, this.sortKey, this.descending);
    this.view = list;
    const wanted = keepShown ? Math.max(this.shown, pageSize) : pageSize;
    this.shown = 0;
    this.tbody.replaceChildren();
    if (this.loaded && list.length === 0) {
      this.showMessage(this.studies.length === 0 ? "No studies yet. Upload DICOM files above." : "No study matches the search.");
    } else {
      this.appendRows(Math.min(wanted, list.length));
    }
    this.updateStatus();
  }

  showMore() {
    if (this.shown < this.view.length) {
      this.appendRows(Math.min(this.shown + pageSize, this.view.length));
      this.updateStatus();
    }
  }

  appendRows(until) {
    const old = this.tbody.querySelector("tr.more");
    if (old) {
      this.moreObserver.unobserve(old);
      old.remove();
    }
    const fragment = document.createDocumentFragment();
    for (let i = this.shown; i < until; i++) fragment.appendChild(this.rowFor(this.view[i]));
    this.shown = until;
    const left = this.view.length - this.shown;
    if (left > 0) {
      const tr = el("tr", null, { class: "more" });
      const td = el("td", null, { colspan: columnCount });
      td.appendChild(el("button", "Show " + Math.min(pageSize, left) + " more (" + formatCount(left) + " not shown)", { type: "button", "data-action": "more", class: "secondary" }));
      tr.appendChild(td);
      fragment.appendChild(tr);
      this.moreObserver.observe(tr);
    }
    this.tbody.appendChild(fragment);
  }

  rowFor(study) {
    let tr = this.rows.get(study.uid);
    if (!tr) {
      tr = this.buildRow(study);
      this.rows.set(study.uid, tr);
    }
    return tr;
  }

  buildRow(study) {
    const tr = el("tr");
    tr.dataset.studyUid = study.uid;
    const kind = this.marks.get(study.uid);
    if (kind) tr.className = "marked";

    const thumb = el("td", null, { class: "thumb" });
    thumb.appendChild(el("span", null, { class: "thumb-placeholder", "aria-hidden": "true" }));
    thumb.dataset.studyUid = study.uid;
    tr.appendChild(thumb);
    this.thumbObserver.observe(thumb);

    const name = el("td", null, { class: "name" });
    name.appendChild(el("span", study.displayName || "(no name)", study.displayName ? undefined : { class: "missing" }));
    if (kind) name.appendChild(el("span", kind === "new" ? "New" : "Updated", { class: "badge" }));
    tr.appendChild(name);
    tr.appendChild(el("td", study.patientID));
    tr.appendChild(el("td", study.dateText, { class: "date" }));
    tr.appendChild(el("td", study.modalities));
    tr.appendChild(el("td", formatCount(study.seriesCount), { class: "number" }));
    tr.appendChild(el("td", formatCount(study.instanceCount), { class: "number" }));

    const who = study.displayName || study.patientID || "this study";
    // The links and the buttons are two groups, which go on two lines where the window is narrow.
    const actions = el("td", null, { class: "actions" });
    const links = el("span", null, { class: "action-group" });
    links.appendChild(link("viewer.html?study=" + encodeURIComponent(study.uid), "Open", { "aria-label": "Open the study of " + who + " in the viewer" }));
    links.appendChild(link("tag.html?study=" + encodeURIComponent(study.uid), "Attributes", { "aria-label": "Attributes of the study of " + who }));
    const buttons = el("span", null, { class: "action-group" });
    buttons.appendChild(el("button", "Edit patient", { type: "button", "data-action": "edit", class: "secondary", "aria-label": "Edit patient " + who }));
    buttons.appendChild(el("button", "Delete", { type: "button", "data-action": "remove", class: "danger", "aria-label": "Delete the study of " + who }));
    actions.append(links, buttons);
    tr.appendChild(actions);
    return tr;
  }

  async loadThumbnail(cell) {
    const uid = cell.dataset.studyUid;
    const sop = await this.firstImages.sopFor(uid);
    if (!cell.isConnected && !this.rows.has(uid)) return;
    if (!sop) {
      cell.replaceChildren(el("span", "No image", { class: "thumb-placeholder none" }));
      return;
    }
    const img = el("img", null, { alt: "", width: 56, height: 56, decoding: "async" });
    img.addEventListener("error", () => cell.replaceChildren(el("span", "No preview", { class: "thumb-placeholder none" })));
    img.src = thumbnailURL(sop, thumbnailPixels);
    cell.replaceChildren(img);
  }

  updateSortHeaders() {
    for (const button of this.table.tHead.querySelectorAll("button[data-sort]")) {
      const th = button.closest("th");
      if (button.dataset.sort === this.sortKey) th.setAttribute("aria-sort", this.descending ? "descending" : "ascending");
      else th.removeAttribute("aria-sort");
    }
  }

  updateStatus() {
    if (!this.loaded) return;
    const total = this.studies.length;
    let text = countText(total, "study", "studies");
    if (this.view.length !== total) text = formatCount(this.view.length) + " of " + text;
    if (this.shown < this.view.length) text += ", first " + formatCount(this.shown) + " shown";
    this.status.textContent = text;
    this.status.classList.remove("error");
  }
}
