// Background loading of a whole stack into Cornerstone's image cache, through the image load pool's prefetch
// queue so the image on screen (interaction requests) always goes first. Reports progress as images arrive.
import { core } from "../lib/cornerstone.js";

const { imageLoader, imageLoadPoolManager, Enums } = core;

// Starts loading every image id; onProgress(done, total, failed) after each one. Returns { cancel, done }:
// cancel() skips what has not started, done resolves when every request has settled.
export function preloadStack(imageIds, onProgress) {
  let cancelled = false;
  let done = 0;
  let failed = 0;
  const total = imageIds.length;
  let finish;
  const finished = new Promise((resolve) => (finish = resolve));
  if (total === 0) finish();
  const settle = (ok) => {
    done++;
    if (!ok) failed++;
    if (!cancelled) onProgress(done, total, failed);
    if (done === total) finish();
  };
  imageIds.forEach((imageId, index) => {
    const request = () => {
      if (cancelled) {
        settle(true);
        return Promise.resolve();
      }
      return imageLoader
        .loadAndCacheImage(imageId, { priority: index, requestType: Enums.RequestType.Prefetch })
        .then(() => settle(true), () => settle(false));
    };
    imageLoadPoolManager.addRequest(request, Enums.RequestType.Prefetch, { imageId }, index);
  });
  return {
    // Requests still queued end at once without loading (the queue is shared with the other viewport).
    cancel() {
      cancelled = true;
    },
    done: finished,
  };
}
