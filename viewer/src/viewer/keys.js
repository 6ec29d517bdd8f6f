// The viewer's keyboard: one key per action (the toolbar's buttons show them in their titles). The page
// script uses it too, to keep keys pressed before the imaging code has loaded.
export const keys = {
  ArrowUp: "previous", ArrowLeft: "previous", ArrowDown: "next", ArrowRight: "next",
  PageUp: "page-up", PageDown: "page-down", Home: "first", End: "last",
  w: "tool-windowLevel", p: "tool-pan", z: "tool-zoom", l: "tool-length", a: "tool-angle", r: "tool-rectangle",
  1: "preset-soft", 2: "preset-lung", 3: "preset-bone", 4: "preset-brain",
  f: "fit", o: "actual-size", i: "invert", t: "rotate", h: "flip-horizontal", v: "flip-vertical", 0: "reset",
  " ": "cine", "+": "faster", "-": "slower", g: "layout", e: "other-viewport",
  "]": "next-series", "[": "previous-series", d: "download", Delete: "clear-measurements",
};

// The action a keydown event asks for, or null (keys typed into a field, with a modifier, or pressing a
// focused button are left to the browser).
export function actionForKey(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return null;
  const target = event.target;
  if (target instanceof HTMLInputElement || target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement) {
    return null;
  }
  // Space and Enter on a focused button press that button.
  if ((event.key === " " || event.key === "Enter") && target instanceof HTMLButtonElement) return null;
  return keys[event.key] ?? keys[event.key.toLowerCase()] ?? null;
}
