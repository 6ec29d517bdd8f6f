// Pixel decoding the image loader gets wrong or leaves out, put into its decoder worker by loader-fixes.mjs:
// uncompressed frames of every bit depth (1-bit packed, 8-bit signed, 32-bit, 32/64-bit float, padded odd
// lengths), 16-bit RLE with several samples per pixel, and 16-bit colour brought to the 8-bit RGB the
// viewport paints. Each function takes and returns the loader's image frame ({ rows, columns,
// samplesPerPixel, bitsAllocated, bitsStored, pixelRepresentation, photometricInterpretation,
// planarConfiguration, floatPixelData, doubleFloatPixelData, pixelData }).

// Bytes one uncompressed frame takes (rounded up for 1-bit data); 4:2:2 colour stores two samples a pixel.
export function frameByteLength({ rows, columns, samplesPerPixel, bitsAllocated, photometricInterpretation }) {
  const samples = /_422$/.test(photometricInterpretation ?? "") ? 2 : samplesPerPixel || 1;
  return Math.ceil((rows * columns * samples * bitsAllocated) / 8);
}

// Packed 1-bit values (the first pixel in the lowest bit of the first byte) as one byte per pixel, 0 or 1.
export function unpackBits(bytes, count) {
  const out = new Uint8Array(count);
  for (let i = 0; i < count; i++) out[i] = (bytes[i >> 3] >> (i & 7)) & 1;
  return out;
}

// A typed array of `count` values of type Type over bytes, copied when the bytes are not aligned for it.
function view(Type, bytes, count) {
  const offset = bytes.byteOffset;
  if (offset % Type.BYTES_PER_ELEMENT === 0) return new Type(bytes.buffer, offset, count);
  return new Type(bytes.buffer.slice(offset, offset + count * Type.BYTES_PER_ELEMENT));
}

// One uncompressed little-endian frame as typed values. The bytes may run past the frame (the element's
// padding byte, or the rest of a multi-frame element): only the frame's own values are taken.
export function decodeNativeFrame(imageFrame, pixelData) {
  const { rows, columns, bitsAllocated, pixelRepresentation } = imageFrame;
  const bytes = pixelData instanceof Uint8Array ? pixelData : new Uint8Array(pixelData.buffer, pixelData.byteOffset, pixelData.byteLength);
  const length = frameByteLength(imageFrame);
  if (bytes.length < length) {
    throw new Error(`the pixel data holds ${bytes.length} bytes where a frame needs ${length}`);
  }
  const count = (length * 8) / bitsAllocated;
  const signed = pixelRepresentation === 1;
  if (bitsAllocated === 1) imageFrame.pixelData = unpackBits(bytes, rows * columns * (imageFrame.samplesPerPixel || 1));
  else if (bitsAllocated === 8) imageFrame.pixelData = signed ? view(Int8Array, bytes, count) : bytes.subarray(0, count);
  else if (bitsAllocated === 16) imageFrame.pixelData = view(signed ? Int16Array : Uint16Array, bytes, count);
  else if (bitsAllocated === 32 && imageFrame.floatPixelData) imageFrame.pixelData = view(Float32Array, bytes, count);
  else if (bitsAllocated === 32) imageFrame.pixelData = view(signed ? Int32Array : Uint32Array, bytes, count);
  else if (bitsAllocated === 64 && imageFrame.doubleFloatPixelData) {
    // The viewport holds at most 32-bit floats.
    imageFrame.pixelData = Float32Array.from(view(Float64Array, bytes, count));
  } else throw new Error(`${bitsAllocated}-bit pixels are not supported`);
  return imageFrame;
}

// RLE Lossless with 16-bit samples: two segments (high byte, then low byte) per sample, so three samples make
// six segments. The loader reads only the first two; this reads them all, interleaving the samples unless the
// planar configuration keeps them by plane.
export function decodeRLE16(imageFrame, pixelData) {
  const { rows, columns, pixelRepresentation, planarConfiguration } = imageFrame;
  const samples = imageFrame.samplesPerPixel || 1;
  const pixels = rows * columns;
  const header = new DataView(pixelData.buffer, pixelData.byteOffset, 64);
  const data = new Int8Array(pixelData.buffer, pixelData.byteOffset, pixelData.byteLength);
  const segments = header.getUint32(0, true);
  if (segments !== samples * 2) throw new Error(`RLE data has ${segments} segments where ${samples * 2} are needed`);
  const out = new Uint8Array(pixels * samples * 2);
  for (let s = 0; s < segments; s++) {
    const sample = s >> 1;
    // Little endian output: the high byte (first segment of a sample) goes second.
    const byte = s % 2 === 0 ? 1 : 0;
    let start = header.getUint32(4 * (s + 1), true);
    const end = s + 1 < segments ? header.getUint32(4 * (s + 2), true) : data.length;
    let written = 0;
    const put = (value) => {
      const pixel = written++;
      const index = planarConfiguration === 1 ? sample * pixels + pixel : pixel * samples + sample;
      out[index * 2 + byte] = value;
    };
    while (start < end && written < pixels) {
      const n = data[start++];
      if (n >= 0) {
        for (let i = 0; i <= n && written < pixels; i++) put(data[start++]);
      } else if (n !== -128) {
        const value = data[start++];
        for (let i = 0; i <= -n && written < pixels; i++) put(value);
      }
    }
  }
  imageFrame.pixelData = pixelRepresentation === 1 ? new Int16Array(out.buffer) : new Uint16Array(out.buffer);
  return imageFrame;
}

// Colour with more than 8 bits a sample (RGB or YBR_FULL, interleaved or by plane) as 8-bit interleaved RGB,
// each sample scaled from its stored range: the viewport paints colour only at 8 bits. Other frames are left
// as they are.
export function colourFrameTo8Bit(imageFrame) {
  const { photometricInterpretation, bitsAllocated, rows, columns, planarConfiguration, pixelData } = imageFrame;
  if (bitsAllocated <= 8 || (photometricInterpretation !== "RGB" && photometricInterpretation !== "YBR_FULL")) return imageFrame;
  const bits = Math.min(imageFrame.bitsStored || bitsAllocated, 16);
  const top = 2 ** bits - 1;
  const half = 2 ** (bits - 1);
  const pixels = rows * columns;
  const out = new Uint8Array(pixels * 3);
  const scale = 255 / top;
  const clamp = (v) => (v < 0 ? 0 : v > 255 ? 255 : Math.round(v));
  for (let i = 0; i < pixels; i++) {
    const at = (sample) => pixelData[planarConfiguration === 1 ? sample * pixels + i : i * 3 + sample] & top;
    let r = at(0);
    let g = at(1);
    let b = at(2);
    if (photometricInterpretation === "YBR_FULL") {
      const y = r;
      const cb = g - half;
      const cr = b - half;
      r = y + 1.402 * cr;
      g = y - 0.344136 * cb - 0.714136 * cr;
      b = y + 1.772 * cb;
    }
    out[i * 3] = clamp(r * scale);
    out[i * 3 + 1] = clamp(g * scale);
    out[i * 3 + 2] = clamp(b * scale);
  }
  Object.assign(imageFrame, {
    pixelData: out,
    photometricInterpretation: "RGB",
    planarConfiguration: 0,
    bitsAllocated: 8,
    bitsStored: 8,
    highBit: 7,
    pixelRepresentation: 0,
  });
  return imageFrame;
}
