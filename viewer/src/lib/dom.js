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

// "20240131" -> "2024/01/31"; anything else unchanged.
export function formatDate(value) {
  const text = value === undefined || value === null ? "" : String(value);
  return text.length === 8 ? text.slice(0, 4) + "/" + text.slice(4, 6) + "/" + text.slice(6) : text;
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
