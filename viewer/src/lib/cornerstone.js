// Cornerstone set-up, done once per page: the rendering engine's libraries, the DICOM image loader with its
// decoder workers and codecs, and the tools. Images are whole Part 10 files fetched from the JSON API.
import * as core from "@cornerstonejs/core";
import * as tools from "@cornerstonejs/tools";
import dicomImageLoader from "@cornerstonejs/dicom-image-loader";

let ready = null;

// Resolves once Cornerstone can render; later calls share the first set-up.
export function initCornerstone() {
  if (!ready) {
    ready = (async () => {
      await core.init();
      dicomImageLoader.init({
        maxWebWorkers: Math.max(1, Math.min(4, (navigator.hardwareConcurrency || 2) - 1)),
        wasmBasePath: "/assets/wasm/",
      });
      tools.init();
    })();
  }
  return ready;
}

// The image id the loader understands for one stored instance.
export function imageIdForInstance(sopInstanceUID) {
  return "wadouri:" + new URL("/api/dicom?sop=" + encodeURIComponent(sopInstanceUID), location.href).href;
}

export { core, tools, dicomImageLoader };
