// Shared helpers for the Zuvarin pages. Values that come from the server are always put into the page as
// text (textContent), never as markup, so a patient name or UID can never inject HTML or script.

const Zuv = {
  // Makes an element with optional text content and attributes.
  el(tag, text, attrs) {
    const node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (attrs) {
      for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
    }
    return node;
  },

  // A link element whose target and text are both set as plain values.
  link(href, text, attrs) {
    const a = Zuv.el("a", text, attrs);
    a.href = href;
    return a;
  },

  // Fetches a JSON API route; resolves to the parsed answer, rejects with a readable message.
  async api(path) {
    const response = await fetch(path, { cache: "no-store" });
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      throw new Error("HTTP " + response.status + ": the answer is not JSON");
    }
    if (!response.ok || !body || body.error) {
      const detail = body && body.detail ? " (" + body.detail + ")" : "";
      throw new Error((body && body.error ? body.error : "HTTP " + response.status) + detail);
    }
    return body;
  },

  // A query parameter of this page's URL, or "".
  param(name) {
    return new URLSearchParams(window.location.search).get(name) || "";
  },

  // "20240131" -> "2024/01/31"; anything else unchanged.
  formatDate(value) {
    const text = value === undefined || value === null ? "" : String(value);
    return text.length === 8 ? text.slice(0, 4) + "/" + text.slice(4, 6) + "/" + text.slice(6) : text;
  },

  // Replaces a table body's rows with one row that spans every column and shows text.
  showEmpty(tbody, columns, text, isError) {
    tbody.replaceChildren();
    const td = Zuv.el("td", text, { colspan: columns });
    td.className = isError ? "empty error" : "empty";
    const tr = Zuv.el("tr");
    tr.appendChild(td);
    tbody.appendChild(tr);
  },
};

export { Zuv };
