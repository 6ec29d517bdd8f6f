// What the user does before the viewer's imaging code is ready: the first image may be on screen (./firstImage.js)
// well before the viewport can act on it. Keys, toolbar buttons and wheel steps are kept in order and handed to
// the viewer, which applies them once its first viewport shows the series. A mouse tool chosen meanwhile is
// chosen at once (primaryTool.js), so the toolbar shows it pressed. Window/level drags on the first image
// change it at once, and the window they leave is handed over too.
import { actionForKey } from "./keys.js";
import { followDrags, windowAfterDrag } from "./windowDrag.js";
import { primaryToolName, selectPrimaryTool } from "./primaryTool.js";

// Starts listening on the page and on the first viewport's element; painted resolves to the first image
// (firstImage.js) once it is on screen. take() stops and returns what came, in order: { action }, { step }
// (wheel: +1 or -1) or { window } (the window a drag left) entries.
export function keepEarlyInput(element, painted) {
  const queued = [];
  let preview = null;
  painted.then((shown) => (preview = shown));
  // Drags set the window while window/level is the tool the primary button will have.
  const stopDrags = followDrags(element, () => preview && primaryToolName() === "windowLevel", {
    onMove: (dx, dy) => preview.setWindow(windowAfterDrag(preview.window, dx, dy, preview.step)),
    onEnd: () => queued.push({ window: preview.window }),
  });
  const take = (action) => {
    if (action.startsWith("tool-")) selectPrimaryTool(action.slice("tool-".length));
    else queued.push({ action });
  };
  const onKey = (event) => {
    const action = actionForKey(event);
    if (!action) return;
    event.preventDefault();
    take(action);
  };
  const onClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-action]") : null;
    if (button) take(button.dataset.action);
  };
  const onWheel = (event) => {
    if (!(event.target instanceof Element) || !event.target.closest(".viewport") || event.deltaY === 0) return;
    event.preventDefault();
    queued.push({ step: Math.sign(event.deltaY) });
  };
  document.addEventListener("keydown", onKey);
  document.addEventListener("click", onClick);
  document.addEventListener("wheel", onWheel, { passive: false });
  return {
    take() {
      stopDrags();
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("click", onClick);
      document.removeEventListener("wheel", onWheel);
      return queued.splice(0);
    },
  };
}
