// What the user does before the viewer's imaging code is ready: the first image may be on screen (./firstImage.js)
// well before the viewport can act on it. Keys, toolbar buttons and wheel steps are kept in order and handed to
// the viewer, which applies them once its first viewport shows the series.
import { actionForKey } from "./keys.js";

// Starts listening; take() stops and returns what came, as { action } or { step } (wheel: +1 or -1) entries.
export function keepEarlyInput() {
  const queued = [];
  const onKey = (event) => {
    const action = actionForKey(event);
    if (!action) return;
    event.preventDefault();
    queued.push({ action });
  };
  const onClick = (event) => {
    const button = event.target instanceof Element ? event.target.closest("button[data-action]") : null;
    if (button) queued.push({ action: button.dataset.action });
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
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("click", onClick);
      document.removeEventListener("wheel", onWheel);
      return queued.splice(0);
    },
  };
}
