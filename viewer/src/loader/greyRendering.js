// Grey levels for the viewport's CPU rendering path (see loader-fixes.mjs). That path looks each stored value
// up in a table indexed by the value, which only works for whole numbers in a modest range: rescaled values
// (a Dose Grid Scaling, a fractional Rescale Slope), float pixel data and 32-bit values over millions of
// levels came out black. Such images are painted here value by value through the same window function.

// The largest value range painted through the table; wider ranges are painted directly.
const largestTable = 1 << 20;

// DICOM's linear window function (PS3.3 C.11.2.1.2) as grey levels 0..255. A window one value wide is a step
// at its lower edge: the table path divided by zero there and painted a flat image black.
export function linearWindow(width, center) {
  if (width <= 1) {
    const edge = center - 0.5;
    return (value) => (value <= edge ? 0 : 255);
  }
  return (value) => {
    const grey = ((value - (center - 0.5)) / (width - 1) + 0.5) * 255;
    return grey < 0 ? 0 : grey > 255 ? 255 : grey;
  };
}

// Whether an image needs painting value by value: its values are not whole numbers, or span too many levels
// for a table. Images with a VOI lookup table keep the table path.
export function paintsValueByValue(image, viewport) {
  if (viewport.voiLUT || viewport.modalityLUT) return false;
  const data = image.voxelManager.getScalarData();
  if (data instanceof Float32Array || data instanceof Float64Array) return true;
  return image.maxPixelValue - Math.min(image.minPixelValue, 0) > largestTable;
}

// Writes the grey level of every pixel into the alpha channel of the render canvas's RGBA data, as the table
// path does (the canvas is black underneath).
export function paintValueByValue(image, viewport, canvasData) {
  const data = image.voxelManager.getScalarData();
  const slope = image.isPreScaled ? 1 : image.slope ?? 1;
  const intercept = image.isPreScaled ? 0 : image.intercept ?? 0;
  if (viewport.voi.windowWidth === undefined || viewport.voi.windowCenter === undefined) {
    const low = image.minPixelValue * slope + intercept;
    const high = image.maxPixelValue * slope + intercept;
    viewport.voi.windowWidth = high - low;
    viewport.voi.windowCenter = (high + low) / 2;
  }
  const grey = linearWindow(viewport.voi.windowWidth, viewport.voi.windowCenter);
  const invert = viewport.invert;
  for (let i = 0, at = 3; i < data.length; i++, at += 4) {
    const level = grey(data[i] * slope + intercept);
    canvasData[at] = invert ? 255 - level : level;
  }
}
