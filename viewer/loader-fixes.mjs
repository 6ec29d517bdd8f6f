// esbuild plugin: corrections to the published DICOM image loader, applied while bundling. Each one names the
// exact text it replaces and fails the build when that text is gone, so an update of the package shows at once
// whether the fix is still needed.
import fs from "node:fs";

const fixes = [
  {
    // The loader decides whether a decoded frame still needs colour conversion from its byte count, but its
    // sizes for 4:2:2 and 4:2:0 subsampling are swapped: an uncompressed YBR_FULL_422 frame (2 bytes per pixel)
    // was taken for finished RGB and painted black. Swapping the two tests back makes it convert.
    file: /@cornerstonejs\/dicom-image-loader\/dist\/esm\/imageLoader\/isColorConversionRequired\.js$/,
    apply: (text) => text.replace("endsWith('420')", "endsWith('4:2:0')")
      .replace("endsWith('422')", "endsWith('420')")
      .replace("endsWith('4:2:0')", "endsWith('422')"),
  },
];

export const loaderFixes = {
  name: "loader-fixes",
  setup(build) {
    for (const fix of fixes) {
      build.onLoad({ filter: fix.file }, (args) => {
        const text = fs.readFileSync(args.path, "utf8");
        const fixed = fix.apply(text);
        if (fixed === text) throw new Error(`loader fix for ${args.path} no longer applies: check the package`);
        return { contents: fixed, loader: "js" };
      });
    }
  },
};
