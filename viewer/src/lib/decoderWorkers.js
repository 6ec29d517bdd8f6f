// The DICOM image loader's decoder workers. Each one loads and compiles its own copy of the decoder code, which
// takes a good part of the time to the first image when the workers start with the loader: the viewer's page
// script starts them at once instead, so that happens while the main imaging code is still loading, and hands
// them to initCornerstone.

// One worker per spare core, at most four.
export const decoderWorkerCount = Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1));

// A new decoder worker. The worker script sits beside the scripts in the flat assets folder, where the loader
// itself looks for it.
export function newDecoderWorker() {
  return new Worker(new URL("./decodeImageFrameWorker.js", import.meta.url), { type: "module" });
}

export function startDecoderWorkers() {
  return Array.from({ length: decoderWorkerCount }, newDecoderWorker);
}
