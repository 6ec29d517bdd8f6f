// esbuild plugin: corrections to the published imaging packages (the DICOM image loader, its metadata reader,
// the DICOM reader dcmjs and the core's CPU rendering), applied while bundling. Each edit names the exact text
// it replaces and how often it occurs: when a package update changes that text the build fails, so nobody
// ships a fix that silently stopped applying or one that is no longer needed. Where a fix needs more
// than a line, the code is one of our modules under src/loader/, imported into the patched file.
//
// UPSTREAM.md lists these faults as they should be reported to the packages' maintainers.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const ours = (name) => JSON.stringify(path.join(here, "src/loader", name));

const fixes = [
  {
    // Colour conversion is decided from the frame's byte count, but the sizes for 4:2:2 and 4:2:0 subsampling
    // are swapped: an uncompressed YBR_FULL_422 frame (2 bytes a pixel) was taken for finished RGB and painted
    // black. Swapping the two tests back makes it convert.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/imageLoader/isColorConversionRequired.js",
    edits: [
      ["photometricInterpretation.endsWith('420')", "photometricInterpretation.endsWith('4:2:0')"],
      ["photometricInterpretation.endsWith('422')", "photometricInterpretation.endsWith('420')"],
      ["photometricInterpretation.endsWith('4:2:0')", "photometricInterpretation.endsWith('422')"],
    ],
  },
  {
    // The loader's set-up did not pass the worker manager's idle option on: decoder workers, and the garbage
    // of every frame they decoded (about 150 MB after a 300-slice stack), stayed for good. And a decoder
    // worker whose script could not be loaded was never noticed: its frames waited for ever (see the worker
    // manager's fix below).
    file: "@cornerstonejs/dicom-image-loader/dist/esm/init.js",
    imports: { watchWorker: "workers.js" },
    edits: [
      ["        maxWorkerInstances: maxWorkers,\n",
        "        maxWorkerInstances: maxWorkers,\n        autoTerminateOnIdle: options.autoTerminateOnIdle,\n"],
      ["    return instance;\n", "    return watchWorker(instance);\n"],
    ],
  },
  {
    // A decoded frame was copied once more into a typed array of the same type it already had.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/imageLoader/setPixelDataType.js",
    edits: [["        const typedArray = new TypedArray(imageFrame.pixelData);\n        imageFrame.pixelData = typedArray;\n",
      "        if (!(imageFrame.pixelData instanceof TypedArray)) {\n" +
      "            imageFrame.pixelData = new TypedArray(imageFrame.pixelData);\n        }\n"]],
  },
  {
    // An image whose file's pixel data has been let go (the viewer drops it once the image is decoded, see
    // src/lib/cornerstone.js) fetches the file again when it has to be decoded once more, instead of failing
    // with "no pixel data"; the header read again replaces the one without pixel data.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/imageLoader/wadouri/loadImage.js",
    edits: [
      ["import { Enums as MetadataEnums, utilities, logging, } from '@cornerstonejs/metadata';",
        "import { Enums as MetadataEnums, utilities, logging, metaData as metadataStore, } from '@cornerstonejs/metadata';"],
      ["        if (!natural) {\n",
        "        if (!natural || !metaData.getTyped(MetadataEnums.MetadataModules.COMPRESSED_FRAME_DATA, imageId, { frameIndex })) {\n"],
      ["            await addDicomPart10Instance(baseImageId, arrayBuffer);\n",
        "            metadataStore.clearQuery(NATURALIZED, baseImageId);\n            await addDicomPart10Instance(baseImageId, arrayBuffer);\n"],
    ],
  },
  {
    // Uncompressed frames: 1-bit data was handed on packed (eight pixels a byte: a white block and eight small
    // copies of a mask), 8-bit signed values were read unsigned, float pixel data was refused, 64-bit floats
    // were not read at all, and an odd-length frame kept the element's padding byte (a 3x3 RGB image
    // painted black).
    file: "@cornerstonejs/dicom-image-loader/dist/esm/shared/decoders/decodeLittleEndian.js",
    imports: { decodeNativeFrame: "pixels.js" },
    edits: [["async function decodeLittleEndian(imageFrame, pixelData) {\n", "async function decodeLittleEndian(imageFrame, pixelData) {\n    return decodeNativeFrame(imageFrame, pixelData);\n"]],
  },
  {
    // The frame the decoder gets says whether its pixel data is float (Float Pixel Data, Double Float Pixel
    // Data): the bit depth alone cannot tell 32-bit floats from 32-bit integers.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/imageLoader/getImageFrame.js",
    edits: [["        pixelData: undefined,\n", "        pixelData: undefined,\n" +
      "        floatPixelData: Boolean(metaData.get('naturalized', imageId)?.FloatPixelData),\n" +
      "        doubleFloatPixelData: Boolean(metaData.get('naturalized', imageId)?.DoubleFloatPixelData),\n"]],
  },
  {
    // RLE with 16-bit samples: only the first two segments were read, so 16-bit RGB came out as grey bars.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/shared/decoders/decodeRLE.js",
    imports: { decodeRLE16: "pixels.js" },
    edits: [["function decode16(imageFrame, pixelData) {\n", "function decode16(imageFrame, pixelData) {\n    return decodeRLE16(imageFrame, pixelData);\n"]],
  },
  {
    // Colour above 8 bits a sample was painted as if it were 8-bit (values clamped to 255): it is scaled to
    // 8-bit RGB as soon as it is decoded, YBR_FULL converted on the way.
    file: "@cornerstonejs/dicom-image-loader/dist/esm/decodeImageFrameWorker.js",
    imports: { colourFrameTo8Bit: "pixels.js" },
    edits: [["export function postProcessDecodedPixels(imageFrame, options, start, decodeConfig) {\n",
      "export function postProcessDecodedPixels(imageFrame, options, start, decodeConfig) {\n    colourFrameTo8Bit(imageFrame);\n"]],
  },
  {
    // Deflated Explicit VR Little Endian: the reader does not inflate, so the dataset read as garbage ("no
    // pixel data"). The file is inflated before it is read.
    file: "@cornerstonejs/metadata/dist/esm/utilities/metadataProvider/naturalizedHandlers.js",
    imports: { inflateDeflatedPart10: "part10.js" },
    edits: [["const arrayBuffer = await resolvePart10Input(part10);",
      "const arrayBuffer = await inflateDeflatedPart10(await resolvePart10Input(part10));"]],
  },
  {
    // Double Float Pixel Data (7FE0,0009) was not looked for, and frames are regrouped when the offset
    // table does not match the fragments (see src/loader/frames.js).
    file: "@cornerstonejs/metadata/dist/esm/utilities/metadataProvider/compressedFrameData.js",
    imports: { framesOfPixelData: "frames.js" },
    edits: [
      ["    'FloatPixelData',\n", "    'FloatPixelData',\n    'DoubleFloatPixelData',\n"],
      ["const PARAMAP_PIXEL_DATA_KEYS = ['FloatPixelData', ", "const PARAMAP_PIXEL_DATA_KEYS = ['FloatPixelData', 'DoubleFloatPixelData', "],
      ["    const pixelDataTag = getPixelDataFromNatural(natural);",
        "    const pixelDataTag = framesOfPixelData(getPixelDataFromNatural(natural), natural.NumberOfFrames);"],
    ],
  },
  {
    // The DICOM reader's uncompressed pixel data. 1-bit frames that do not end on a byte boundary were
    // unpacked with the bits in the wrong order (DICOM packs the first pixel into the lowest bit) and refused
    // when the element carried its padding byte; a multi-frame element of odd length (padded) was refused.
    // The padding now goes with the last frame, and the bits are taken lowest first.
    file: "dcmjs/build/dcmjs.es.js",
    edits: [
      ["if (!(length % numberOfFrames !== 0)) {", "if (!(length < frameLength * numberOfFrames)) {"],
      ["return this._emitSplitValues(frameLength);",
        "return this._emitSplitValues(frameNumber === numberOfFrames - 1 ? length - frameLength * frameNumber : frameLength);"],
      ["if (!(totalBytes !== length)) {", "if (!(length < totalBytes || length > totalBytes + 1)) {"],
      ["allPixelData = stream.readArrayBuffer(totalBytes);", "allPixelData = stream.readArrayBuffer(length);"],
      ["bitValue = sourceByte >> 7 - sourceBitIndex & 1;", "bitValue = sourceByte >> sourceBitIndex & 1;"],
      ["frameView[targetByteIndex] |= 1 << 7 - targetBitIndex;", "frameView[targetByteIndex] |= 1 << targetBitIndex;"],
    ],
  },
  {
    // Every image that failed to load also raised an uncaught promise rejection: the cache's bookkeeping
    // promise re-throws the failure and nobody waits for it. The caller still gets the failure through the
    // image's own promise.
    file: "@cornerstonejs/core/dist/esm/loaders/imageLoader.js",
    edits: [["        cache.putImageLoadObject(imageId, imageLoadObject);\n",
      "        cache.putImageLoadObject(imageId, imageLoadObject).catch(() => { });\n"]],
  },
  {
    // An image of a stack that failed to load: scrolling to it (the wheel, cine) raised an uncaught rejection,
    // and the viewport stayed "about to render" for good, so cine waited 30 ticks at each damaged frame
    // (0.7 frames/s). The failure is reported through IMAGE_LOAD_ERROR; the viewport is done with the image.
    file: "@cornerstonejs/core/dist/esm/RenderingEngine/StackViewport.js",
    edits: [
      ["this.setImageIdIndex(newTargetImageIdIndex);", "this.setImageIdIndex(newTargetImageIdIndex).catch(() => { });", 2],
      ["            function errorCallback(error, imageIdIndex, imageId) {\n",
        "            function errorCallback(error, imageIdIndex, imageId) {\n" +
        "                if (this.currentImageIdIndex === imageIdIndex) {\n" +
        "                    this.viewportStatus = ViewportStatus.RENDERED;\n" +
        "                }\n"],
    ],
  },
  {
    // The worker manager, with idle workers ended (see the loader's set-up above):
    // - A decoder failure (a damaged frame) was logged as a console error before being passed on to the
    //   caller, which reports it: the log becomes a warning.
    // - Once idle workers had been ended, the next worker was chosen among the first n slots, n being the
    //   number of workers still running: after the first idle pause every frame went to one restarted
    //   worker: one decoder instead of four for the next series. Every slot is considered now.
    // - A worker still on its first task could be ended as idle, and its frames then waited for ever; after
    //   any failed task, no idle worker was ended again. Only a worker without a task in hand is idle now.
    // - A worker that failed (its script could not be loaded: src/loader/workers.js) kept its tasks waiting
    //   for ever. They fail now, and the worker is ended, so that the next task starts a new one.
    file: "@cornerstonejs/core/dist/esm/webWorkerManager/webWorkerManager.js",
    imports: { nextWorkerSlot: "workers.js", answerOf: "workers.js" },
    edits: [
      ["registrationLog.error(`Error executing method '${methodName}' on worker '${workerName}':`, err);",
        "registrationLog.warn(`Error executing method '${methodName}' on worker '${workerName}':`, err);"],
      ["        const workerInstances = workerProperties.instances.filter((instance) => instance !== null);\n" +
        "        let minLoadIndex = 0;\n" +
        "        let minLoadValue = workerProperties.loadCounters[0] || 0;\n" +
        "        for (let i = 1; i < workerInstances.length; i++) {\n" +
        "            const currentLoadValue = workerProperties.loadCounters[i] || 0;\n" +
        "            if (currentLoadValue < minLoadValue) {\n" +
        "                minLoadIndex = i;\n" +
        "                minLoadValue = currentLoadValue;\n" +
        "            }\n" +
        "        }\n",
      "        const minLoadIndex = nextWorkerSlot(workerProperties.instances, workerProperties.loadCounters);\n"],
      ["const results = await api[methodName](args, ...finalCallbacks);",
        "const results = await answerOf(workerProperties, index, api[methodName](args, ...finalCallbacks), " +
        "() => this.terminateWorkerInstance(workerName, index));"],
      ["        if (workerProperties.processing) {\n            return;\n        }\n", ""],
      ["const isWorkerActive = lastActiveTime !== null && workerProperties.loadCounters[index] > 0;",
        "const isWorkerActive = workerProperties.loadCounters[index] > 0;"],
    ],
  },
  {
    // A measurement's text was styled through a style attribute, which a Content-Security-Policy without
    // 'unsafe-inline' styles refuses (and reports): the same declarations go through the element's CSSOM
    // style, which the policy allows.
    file: "@cornerstonejs/tools/dist/esm/drawingSvg/drawTextBox.js",
    edits: [["    textElement.setAttribute('style', combinedStyle);\n", "    textElement.style.cssText = combinedStyle;\n"]],
  },
  {
    // CPU rendering of grey images through a table indexed by stored value: fractional values (rescaled dose,
    // float pixel data) and value ranges of millions painted black or could not be painted. Those images are
    // painted value by value.
    file: "@cornerstonejs/core/dist/esm/RenderingEngine/helpers/cpuFallback/rendering/renderGrayscaleImage.js",
    imports: { paintsValueByValue: "greyRendering.js", paintValueByValue: "greyRendering.js" },
    edits: [["    if (viewport.modality === 'PT' && image.isPreScaled) {",
      "    if (paintsValueByValue(image, viewport)) {\n        paintValueByValue(image, viewport, renderCanvasData.data);\n    }\n" +
      "    else if (viewport.modality === 'PT' && image.isPreScaled) {"]],
  },
  {
    // The linear window function divided by zero for a window one value wide, which is the window of a flat
    // image: an all-zero MONOCHROME1 image was painted black instead of white.
    file: "@cornerstonejs/core/dist/esm/RenderingEngine/helpers/cpuFallback/rendering/getVOILut.js",
    imports: { linearWindow: "greyRendering.js" },
    edits: [["function generateLinearVOILUT(windowWidth, windowCenter) {\n",
      "function generateLinearVOILUT(windowWidth, windowCenter) {\n    return linearWindow(windowWidth, windowCenter);\n"]],
  },
];

// The text of a patched file: each edit applied where its text occurs (exactly once, or as many times as the
// edit's third value says), our modules imported.
function patched(fix, text, file) {
  for (const [from, to, times = 1] of fix.edits) {
    const found = text.split(from).length - 1;
    if (found !== times) {
      throw new Error(`loader fix for ${file}: expected text ${JSON.stringify(from)} ${times} time(s), found ${found}; ` +
        "the package changed: check the fix");
    }
    text = text.split(from).join(to);
  }
  const modules = new Map();
  for (const [name, module] of Object.entries(fix.imports ?? {})) modules.set(module, [...(modules.get(module) ?? []), name]);
  const imports = [...modules].map(([module, names]) => `import { ${names.join(", ")} } from ${ours(module)};\n`).join("");
  return imports + text;
}

// The files patched so far, over every build that uses the plugin.
const applied = new Set();

export const loaderFixes = {
  name: "loader-fixes",
  setup(build) {
    for (const fix of fixes) {
      const filter = new RegExp("/node_modules/" + fix.file.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&") + "$");
      build.onLoad({ filter }, (args) => {
        applied.add(fix.file);
        return { contents: patched(fix, fs.readFileSync(args.path, "utf8"), fix.file), loader: "js", resolveDir: path.dirname(args.path) };
      });
    }
  },
};

// Throws when a fix's file was in none of the builds: the package moved or renamed it, and the fix must be
// looked at. Called once every build is done.
export function checkLoaderFixesApplied() {
  const missing = fixes.filter((fix) => !applied.has(fix.file));
  if (missing.length > 0) throw new Error("loader fixes matched no bundled file: " + missing.map((fix) => fix.file).join(", "));
}
