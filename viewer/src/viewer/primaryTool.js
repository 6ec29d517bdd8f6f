// The tool the primary mouse button has. Every way of choosing one (its key, its toolbar button, or either of
// them pressed while the page is still starting) goes through selectPrimaryTool, so the tool shown pressed
// is always the one the button has. Once the mouse tools have loaded, the viewer hands in the function that
// binds the button (bindPrimaryTool); before that, window/level drags are handled by the page itself.
// No imaging code: the page script uses this too.

const chosen = { name: "windowLevel", bind: null };

// The primary tool's name: windowLevel, pan, zoom, length, angle or rectangle.
export function primaryToolName() {
  return chosen.name;
}

// Chooses the primary tool: the toolbar shows it pressed (and only it), and the button gets it once the tools
// can take it.
export function selectPrimaryTool(name) {
  chosen.name = name;
  for (const button of document.querySelectorAll("[data-action^='tool-']")) {
    button.setAttribute("aria-pressed", button.dataset.action === "tool-" + name ? "true" : "false");
  }
  if (chosen.bind) chosen.bind(name);
}

// From now on, bind(name) gives the primary button to the chosen tool; it is called at once with the tool
// chosen so far.
export function bindPrimaryTool(bind) {
  chosen.bind = bind;
  bind(chosen.name);
}
