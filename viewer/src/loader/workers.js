// The image decoders' web workers as Cornerstone's worker manager keeps them (see loader-fixes.mjs): which
// worker takes the next frame, and what becomes of a frame whose worker fails.

// The slot of the worker for the next task. instances: the workers, null where an idle one has been ended;
// loads: the tasks each has in hand. An idle live worker goes first (it needs no start), then an empty slot
// (a new worker, decoding beside the busy ones), then the least busy worker.
export function nextWorkerSlot(instances, loads) {
  let best = 0;
  let bestRank = Infinity;
  instances.forEach((instance, index) => {
    const load = loads[index] || 0;
    const rank = instance === null ? 0.5 : load;
    if (rank < bestRank) {
      best = index;
      bestRank = rank;
    }
  });
  return best;
}

// Per worker: a promise that rejects when the worker fails; and the workers that have failed.
const failures = new WeakMap();
const failed = new WeakSet();

// Watches a new decoder worker: when its script cannot be loaded (the server gone, the file missing) or an
// error escapes it, every task it has or gets fails at once. Without this, its tasks would wait for ever for
// an answer.
export function watchWorker(worker) {
  const failure = new Promise((resolve, reject) => {
    worker.addEventListener("error", (event) => {
      event.preventDefault();
      failed.add(worker);
      reject(new Error(event.message ? "the image decoder stopped: " + event.message
        : "the image decoder could not be started: its script could not be loaded"));
    }, { once: true });
  });
  failure.catch(() => {});
  failures.set(worker, failure);
  return worker;
}

// The answer of a task given to the worker in slot index of a worker type's properties (nativeWorkers), or
// that worker's failure, whichever comes first. A failed worker is ended (end()), so that the next task
// starts a new one.
export async function answerOf(properties, index, task, end) {
  const worker = properties.nativeWorkers[index];
  try {
    return await Promise.race([task, failures.get(worker) ?? task]);
  } catch (error) {
    if (failed.has(worker) && properties.nativeWorkers[index] === worker) end();
    throw error;
  }
}
