// The series panel: one button per series with a thumbnail, Series Number, Series Description, modality and
// image count. Click or Enter selects; with focus in the list, arrow keys move between series.
import { core } from "../lib/cornerstone.js";
import { el } from "../lib/dom.js";

// A thumbnail: the series' first image as the viewport paints it, drawn from the image the viewer has already
// loaded for the series' header (asking the server for one would fail, and log an error, for the colour and
// compressed images it does not render). A series without images, or whose first image failed, says so.
function thumbnail(series) {
  const box = el("div", null, { class: "thumb" });
  const first = series.entries[0];
  let text = null;
  if (!first) text = "No images";
  else if (!series.hasImages) text = "No image";
  else if (!series.headerLoaded || series.firstImageError) text = "No preview";
  if (text) {
    box.appendChild(el("span", text));
    return box;
  }
  const canvas = el("canvas", null, { width: 96, height: 96, "aria-hidden": "true" });
  box.appendChild(canvas);
  // Cornerstone sizes the canvas it draws into: draw off screen, then fit into the thumbnail.
  const drawn = document.createElement("canvas");
  core.utilities.loadImageToCanvas({ canvas: drawn, imageId: first.imageId, thumbnail: true, useCPURendering: true }).then(() => {
    const scale = Math.min(canvas.width / drawn.width, canvas.height / drawn.height);
    const w = drawn.width * scale;
    const h = drawn.height * scale;
    canvas.getContext("2d").drawImage(drawn, (canvas.width - w) / 2, (canvas.height - h) / 2, w, h);
  }, () => canvas.replaceWith(el("span", "No preview")));
  return box;
}

function describe(series) {
  const count = series.imageCount;
  return {
    title: (series.number !== null ? "Series " + series.number : "Series") + (series.description ? ": " + series.description : ""),
    detail: (series.modality || "?") + " · " + count + (count === 1 ? " image" : " images"),
  };
}

export class SeriesPanel {
  // list: the <ul> element; onSelect(series) is called on click or Enter.
  constructor(list, onSelect) {
    this.list = list;
    this.onSelect = onSelect;
    this.buttons = new Map();
    list.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
      const buttons = [...this.buttons.values()];
      const at = buttons.indexOf(document.activeElement);
      if (at < 0) return;
      event.preventDefault();
      event.stopPropagation();
      const next = buttons[Math.max(0, Math.min(buttons.length - 1, at + (event.key === "ArrowDown" ? 1 : -1)))];
      next.focus();
    });
  }

  // Draws the entries in the given order.
  render(seriesList) {
    this.list.replaceChildren();
    this.buttons.clear();
    for (const series of seriesList) {
      const item = el("li");
      const button = el("button", null, { type: "button", class: "series-entry", "aria-pressed": "false", "data-series": series.uid });
      const { title, detail } = describe(series);
      button.appendChild(thumbnail(series));
      const text = el("span", null, { class: "series-text" });
      text.appendChild(el("span", title, { class: "series-title" }));
      text.appendChild(el("span", detail, { class: "series-detail" }));
      button.appendChild(text);
      button.addEventListener("click", () => this.onSelect(series));
      item.appendChild(button);
      this.list.appendChild(item);
      this.buttons.set(series.uid, button);
    }
  }

  // Updates one entry's text after its header was read.
  refresh(series) {
    const button = this.buttons.get(series.uid);
    if (!button) return;
    const { title, detail } = describe(series);
    button.querySelector(".series-title").textContent = title;
    button.querySelector(".series-detail").textContent = detail;
  }

  // Marks the series shown in each viewport: the active one pressed.
  mark(activeUID, otherUID) {
    for (const [uid, button] of this.buttons) {
      button.setAttribute("aria-pressed", uid === activeUID ? "true" : "false");
      button.classList.toggle("shown-elsewhere", uid === otherUID && uid !== activeUID);
    }
  }
}
