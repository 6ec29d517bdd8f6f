// Cine: plays the active viewport's stack (or a multi-frame instance's frames) at a frame rate, through the
// tools' cine utilities.
import { utilities } from "@cornerstonejs/tools";

const { cine } = utilities;

export function isPlaying(element) {
  const state = cine.getToolState(element);
  return Boolean(state && state.intervalId !== undefined && state.intervalId !== null);
}

export function play(element, framesPerSecond) {
  cine.playClip(element, { framesPerSecond, loop: true });
}

export function stop(element) {
  cine.stopClip(element);
}
