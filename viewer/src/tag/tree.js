// The attribute tree as table rows: one row per attribute or sequence item, indented by depth, with a toggle
// button on every row that holds items or attributes. A filter keeps the rows whose tag, name or value holds
// the text, together with the rows on their path. Every text goes in as text (dom.js).
import { el, link } from "../lib/dom.js";

// Flattens nodes into entries in display order; each entry knows its parent and its direct children.
function flatten(nodes, depth, parent, into) {
  for (const node of nodes) {
    const entry = { node, depth, parent, children: [], expanded: false, row: null, toggle: null, search: searchText(node) };
    into.push(entry);
    if (parent) parent.children.push(entry);
    flatten(node.children, depth + 1, entry, into);
  }
  return into;
}

function searchText(node) {
  const bare = node.tag.replace(/[(),]/g, "");
  return `${node.tag} ${bare} ${bare.slice(0, 4)},${bare.slice(4)} ${node.name} ${node.value}`.toLowerCase();
}

function toggleLabel(entry) {
  return `${entry.node.name} ${entry.node.tag}`;
}

function makeRow(entry) {
  const { node, depth } = entry;
  const tr = el("tr", undefined, { "data-depth": depth });
  const tagCell = el("td", undefined, { class: "tag-cell" });
  tagCell.style.paddingLeft = `calc(${depth * 1.5}em + 10px)`;
  if (node.children.length > 0) {
    entry.toggle = el("button", "", {
      type: "button",
      class: "toggle",
      "aria-expanded": "false",
      "aria-label": toggleLabel(entry),
    });
    tagCell.appendChild(entry.toggle);
  } else {
    tagCell.appendChild(el("span", undefined, { class: "toggle-space", "aria-hidden": "true" }));
  }
  tagCell.appendChild(el("code", node.tag));
  tr.appendChild(tagCell);
  tr.appendChild(el("td", node.name, { class: node.vr === "" ? "item-name" : "" }));
  const vrCell = el("td");
  if (node.vr) vrCell.appendChild(link("vr.html#" + encodeURIComponent(node.vr), node.vr));
  tr.appendChild(vrCell);
  tr.appendChild(el("td", node.length, { class: "length" }));
  tr.appendChild(el("td", node.value, { class: "value" }));
  entry.row = tr;
  return tr;
}

// Fills tbody with the tree of nodes (see attributes.js). onChange(shown, matching, total) is called after
// every change of what is shown. Returns the tree's controls.
export function renderTree(tbody, nodes, onChange) {
  const entries = flatten(nodes, 0, null, []);
  const attributeCount = entries.filter((entry) => entry.node.vr !== "").length;
  let query = "";

  const fragment = document.createDocumentFragment();
  for (const entry of entries) fragment.appendChild(makeRow(entry));
  tbody.replaceChildren(fragment);

  function setExpanded(entry, expanded) {
    if (!entry.toggle) return;
    entry.expanded = expanded;
    entry.toggle.setAttribute("aria-expanded", String(expanded));
  }

  // Opening a sequence opens its items too: an item is only a frame around attributes.
  function toggle(entry, expanded) {
    setExpanded(entry, expanded);
    if (expanded && entry.node.vr === "SQ") for (const item of entry.children) setExpanded(item, true);
    update();
  }

  function update() {
    let matching = 0;
    let shown = 0;
    // Children follow their parent in entries, so a parent's state is known before its children's.
    const matches = new Map();
    for (let i = entries.length - 1; i >= 0; i--) {
      const entry = entries[i];
      const self = query !== "" && entry.search.includes(query);
      const below = entry.children.some((child) => matches.get(child).subtree);
      matches.set(entry, { self, subtree: self || below });
    }
    for (const entry of entries) {
      const parent = entry.parent;
      const state = matches.get(entry);
      entry.pathOpen = !parent || (parent.pathOpen && parent.expanded);
      entry.underMatch = parent ? parent.underMatch || matches.get(parent).self : false;
      const visible = entry.pathOpen && (query === "" || state.subtree || entry.underMatch);
      entry.row.hidden = !visible;
      entry.row.classList.toggle("match", state.self);
      if (visible) shown++;
      if (state.self) matching++;
    }
    onChange?.(shown, query === "" ? attributeCount : matching, attributeCount);
  }

  const byToggle = new Map(entries.filter((entry) => entry.toggle).map((entry) => [entry.toggle, entry]));
  tbody.addEventListener("click", (event) => {
    const entry = byToggle.get(event.target.closest("button.toggle"));
    if (entry) toggle(entry, !entry.expanded);
  });
  // Right opens and Left closes the focused row's toggle, as in tree views elsewhere.
  tbody.addEventListener("keydown", (event) => {
    const entry = byToggle.get(event.target);
    if (!entry || (event.key !== "ArrowRight" && event.key !== "ArrowLeft")) return;
    event.preventDefault();
    toggle(entry, event.key === "ArrowRight");
  });

  update();
  return {
    // Shows only rows whose tag, name or value holds text (any letter case), opening the paths to them.
    setFilter(text) {
      query = text.trim().toLowerCase();
      if (query !== "") {
        for (const entry of entries) {
          if (entry.search.includes(query)) {
            for (let up = entry.parent; up; up = up.parent) setExpanded(up, true);
          }
        }
      }
      update();
    },
    expandAll() {
      for (const entry of entries) setExpanded(entry, true);
      update();
    },
    collapseAll() {
      for (const entry of entries) setExpanded(entry, false);
      update();
    },
  };
}
