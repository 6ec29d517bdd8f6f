// Cornerstone set-up, done once per page: the rendering engine's libraries and the DICOM image loader with its
// decoder workers and codecs. Images are whole Part 10 files fetched from the JSON API. The tools (mouse
// interaction, measurements, cine) are a large library of their own that painting an image does not need:
// the viewer loads them separately (viewer/tools.js), once its first image is on screen.
import * as core from "@cornerstonejs/core";
import dicomImageLoader from "@cornerstonejs/dicom-image-loader";
import { dicomFileURL } from "./api.js";

let ready = null;

// Resolves once Cornerstone can render; later calls share the first set-up. Pages that draw images pass
// { cpu: true } to render on the CPU: Cornerstone's WebGL path needs float or norm16 textures, which software
// GL (headless browsers, machines without a GPU driver) may lack, while the CPU path paints the same pixels
// everywhere and is fast enough for 2D stacks.
//
// The image decoders run in web workers started here, from /assets/decodeImageFrameWorker.js (beside the
// loader's chunk). A worker whose script cannot be fetched fails its images (see src/loader/workers.js): the
// set-up asks for the script first, beside the core's own set-up, and fails (to be tried again) when that
// fails, so that a viewer started while the server is gone waits for it instead.
export function initCornerstone({ cpu = false } = {}) {
  if (!ready) {
    ready = (async () => {
      const workerScript = fetch("/assets/decodeImageFrameWorker.js", { method: "HEAD" });
      workerScript.catch(() => {}); // awaited below, after the core's own set-up
      await core.init();
      if (cpu) core.setUseCPURendering(true);
      const worker = await workerScript;
      if (!worker.ok) throw new Error("the image decoder could not be loaded (HTTP " + worker.status + ")");
      dicomImageLoader.init({
        maxWebWorkers: Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)),
        wasmBasePath: "/assets/wasm/",
        // Idle decoders go, with the garbage of what they decoded; the next image starts one again.
        autoTerminateOnIdle: { enabled: true, idleTimeThreshold: 2000 },
      });
      core.eventTarget.addEventListener(core.Enums.Events.IMAGE_CACHE_IMAGE_ADDED, releaseDecodedPixelData);
    })();
    ready.catch(() => (ready = null));
  }
  return ready;
}

// A file's pixel data stays in its header as the loader read it. Once a single-frame file's image is decoded
// into the image cache, that copy only doubles what a stack takes (150 MB more for 300 CT slices): it is let
// go. Should the image leave the cache, the loader fetches the file again (see loader-fixes.mjs). A
// multi-frame file keeps its pixel data for the frames still to come.
function releaseDecodedPixelData(event) {
  const imageId = event.detail?.image?.imageId;
  const header = imageId ? core.metaData.get("naturalized", imageId) : null;
  if (!header || (Number(header.NumberOfFrames) || 1) > 1) return;
  delete header.PixelData;
  delete header.FloatPixelData;
  delete header.DoubleFloatPixelData;
}

// The address of one stored instance's Part 10 file.
export const dicomURL = dicomFileURL;

// The image id the loader understands for one stored instance; frame (1-based) picks one frame of a
// multi-frame instance.
export function imageIdForInstance(sopInstanceUID, frame) {
  return "wadouri:" + dicomURL(sopInstanceUID) + (frame ? "&frame=" + frame : "");
}

// Hands the loader a stored instance's file that the page has already fetched, so that loading its images
// does not fetch it again (the loader keeps the files it fetched itself the same way).
export function adoptFile(sopInstanceUID, bytes) {
  return dicomImageLoader.prefetchPart10Instance(imageIdForInstance(sopInstanceUID), bytes);
}

export { core, dicomImageLoader };
