// Text-only DOM building for the pages. Values that come from the server or from a file always go into the
// page as text (textContent, setAttribute), never as markup, so a patient name or UID cannot inject HTML.

// An element with optional text content and attributes.
export function el(tag, text, attrs) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (attrs) {
    for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  }
  return node;
}

// A link whose target and text are both set as plain values.
export function link(href, text, attrs) {
  const a = el("a", text, attrs);
  a.href = href;
  return a;
}

// A query parameter of this page's URL, or "".
export function param(name) {
  return new URLSearchParams(window.location.search).get(name) || "";
}

// A DICOM date for reading, the one way every page shows dates: "20240131", the old ACR-NEMA form
// "2024.01.31" and a parsed { year, month, day } all read "2024/01/31"; anything else is shown as it is.
export function formatDate(value) {
  if (value && typeof value === "object" && value.year) {
    return [String(value.year).padStart(4, "0"), String(value.month).padStart(2, "0"), String(value.day).padStart(2, "0")].join("/");
  }
  const text = value === undefined || value === null ? "" : String(value);
  const parts = text.trim().match(/^(\d{4})\.?(\d{2})\.?(\d{2})$/);
  return parts ? parts.slice(1).join("/") : text;
}

// Replaces a table body's rows with one row that spans every column and shows text.
export function showEmpty(tbody, columns, text, isError) {
  tbody.replaceChildren();
  const td = el("td", text, { colspan: columns });
  td.className = isError ? "empty error" : "empty";
  const tr = el("tr");
  tr.appendChild(td);
  tbody.appendChild(tr);
}

// A DICOM person name for reading: the component separator "^" shown as a space, runs of blanks collapsed.
// "Doe^Jane^^Dr" -> "Doe Jane Dr".
export function displayPersonName(value) {
  const text = value === undefined || value === null ? "" : String(value);
  return text.replace(/\^/g, " ").replace(/\s+/g, " ").trim();
}

const countFormat = new Intl.NumberFormat("en-US");

// A count with thousands separators: 10000 -> "10,000".
export function formatCount(value) {
  const n = Number(value);
  return Number.isFinite(n) ? countFormat.format(n) : "0";
}

// A byte count for people: 1536 -> "1.5 KB", 3.2e6 -> "3.2 MB".
export function formatBytes(bytes) {
  const units = ["bytes", "KB", "MB", "GB", "TB"];
  let value = Math.max(0, Number(bytes) || 0);
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return unit === 0 ? value + " bytes" : value.toFixed(value < 10 ? 1 : 0) + " " + units[unit];
}

// A count with its noun: (1, "image", "images") -> "1 image", (2500, ...) -> "2,500 images".
export function countText(value, singular, plural) {
  return formatCount(value) + " " + (Number(value) === 1 ? singular : plural);
}
