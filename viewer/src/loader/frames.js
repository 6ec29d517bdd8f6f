// The frames of encapsulated pixel data, as the loader's metadata hands them out (see loader-fixes.mjs).
// The DICOM reader groups fragments into frames by the Basic Offset Table; a table that does not match the
// items (written as if odd-length items had been padded, say) merges two frames into one and leaves the last
// frame missing. When the grouping does not give one entry per frame but there are exactly as many
// fragments as frames, each fragment is a frame.

// pixelData: the naturalized Pixel Data (an array with one entry per frame as read, each an array of
// fragments or one buffer); frames: the Number of Frames. Returns the entries to use, one per frame.
export function framesOfPixelData(pixelData, frames) {
  const count = Number(frames) || 1;
  if (!Array.isArray(pixelData) || pixelData.length === count || !pixelData.every(Array.isArray)) return pixelData;
  const fragments = pixelData.flat();
  return fragments.length === count ? fragments.map((fragment) => [fragment]) : pixelData;
}
