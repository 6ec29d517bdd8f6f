// Window/level by dragging with the primary button, the way the tools' window/level tool does it: moving
// right widens the window, moving down raises its centre, by a step that grows with the image's value range
// (one value per pixel up to a range of 1024). The viewer uses this before the tools have loaded: on the page
// script's first image and, until the tools arrive, on the viewport.

// The step per CSS pixel for an image whose values span range.
export function dragStep(range) {
  const ratio = range / 1024;
  if (!Number.isFinite(ratio)) return 1024;
  return ratio > 1 ? Math.round(ratio) : ratio;
}

// The window after a movement of (dx, dy) CSS pixels.
export function windowAfterDrag({ width, center }, dx, dy, step) {
  return { width: Math.max(1, width + dx * step), center: center + dy * step };
}

// Follows primary-button drags that start in element while accept(event) holds: onStart() when one starts,
// onMove(dx, dy) for each movement (CSS pixels since the previous one), onEnd() when the button is released.
// Returns a function that stops following.
export function followDrags(element, accept, { onStart = () => {}, onMove, onEnd = () => {} }) {
  let last = null;
  const move = (event) => {
    if (!last) return;
    const dx = event.clientX - last.x;
    const dy = event.clientY - last.y;
    last = { x: event.clientX, y: event.clientY };
    if (dx || dy) onMove(dx, dy);
  };
  const up = () => {
    if (!last) return;
    last = null;
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    onEnd();
  };
  const down = (event) => {
    if (event.button !== 0 || last || !accept(event)) return;
    last = { x: event.clientX, y: event.clientY };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    onStart();
  };
  element.addEventListener("pointerdown", down);
  return () => {
    element.removeEventListener("pointerdown", down);
    up();
  };
}
