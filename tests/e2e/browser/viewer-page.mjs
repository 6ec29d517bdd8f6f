// Helpers shared by the image viewer's browser tests and its benchmark: open viewer.html of a study, read the
// corner overlays, and read back the pixels the viewport painted.
import assert from "node:assert/strict";

// Opens viewer.html?study=UID and waits until the first image is on screen.
export async function openViewer(page, baseURL, studyUID, { timeout = 60000 } = {}) {
  await page.goto(`${baseURL}/viewer.html?study=${encodeURIComponent(studyUID)}`);
  await page.waitForSelector("body[data-ready='true']", { timeout });
  await waitForOverlay(page, "bottom-left", /Image \d+\//, { timeout });
}

// The text of one corner overlay of a viewport (1 or 2).
export function overlay(page, corner, viewport = 1) {
  return page.locator(`#viewport-${viewport} .overlay.${corner}`).innerText();
}

// Waits until a corner overlay matches pattern; returns its text.
export async function waitForOverlay(page, corner, pattern, { viewport = 1, timeout = 30000 } = {}) {
  const deadline = Date.now() + timeout;
  let text = "";
  while (Date.now() < deadline) {
    text = await overlay(page, corner, viewport).catch(() => "");
    if (pattern.test(text)) return text;
    await page.waitForTimeout(50);
  }
  assert.fail(`overlay ${corner} of viewport ${viewport} never matched ${pattern}; it says ${JSON.stringify(text)}`);
}

// The painted canvas of a viewport: { width, height, data } with RGBA bytes, read in the page after the
// next two animation frames (the viewport renders on the frame after a change).
export function canvasPixels(page, viewport = 1) {
  return pixelsOfCanvas(page, `#viewport-${viewport} canvas`);
}

// The first canvas matching selector: { width, height, data (Uint8ClampedArray, RGBA) }, after the next two
// animation frames. The bytes come back as a typed array, which the driver passes in one piece: as an array
// of numbers a canvas of 2.5 million values took 5-13 s to pass.
export async function pixelsOfCanvas(page, selector) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  return page.evaluate((s) => {
    const canvas = document.querySelector(s);
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const { width, height } = canvas;
    return { width, height, data: context.getImageData(0, 0, width, height).data };
  }, selector);
}

// Reads the canvas until check(pixels) holds (a change may take a few frames to paint); returns the pixels.
export async function waitForPixels(page, check, what, { viewport = 1, timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const pixels = await canvasPixels(page, viewport);
    if (check(pixels)) return pixels;
    if (Date.now() > deadline) assert.fail(what);
  }
}

// The pixel at canvas position (x, y) as [r, g, b].
export function pixelAt(pixels, x, y) {
  const i = (Math.round(y) * pixels.width + Math.round(x)) * 4;
  return Array.from(pixels.data.subarray(i, i + 3));
}

// Counts pixels that differ between two readings of the same canvas.
export function differingPixels(a, b) {
  let count = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2]) count++;
  }
  return count;
}

// Where an image of size x size pixels lies on the canvas when fitted: { left, top, scale } in canvas pixels.
export function fittedGeometry(pixels, size) {
  const scale = Math.min(pixels.width, pixels.height) / size;
  return { left: (pixels.width - size * scale) / 2, top: (pixels.height - size * scale) / 2, scale };
}

// Waits until the page has painted something other than black in viewport n.
export async function waitForPaint(page, viewport = 1, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    const lit = await page.evaluate((n) => {
      const canvas = document.querySelector(`#viewport-${n} canvas`);
      if (!canvas || canvas.width === 0) return 0;
      const data = canvas.getContext("2d", { willReadFrequently: true }).getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i] + data[i + 1] + data[i + 2] > 30) count++;
      return count;
    }, viewport);
    if (lit > 100) return lit;
    await page.waitForTimeout(50);
  }
  assert.fail(`viewport ${viewport} stayed blank`);
}

// Shows the image of viewport 1 (columns x rows) at 1:1 on a canvas whose size leaves the same whole number of
// pixels on either side, so each image pixel lands on exactly one canvas pixel: the canvas is made at least
// 360 x 300 CSS pixels (the page's device pixel ratio is 1), then the 1:1 button is pressed.
export async function actualSizeImage(page, columns, rows) {
  const width = columns + 2 * Math.max(0, Math.ceil((360 - columns) / 2));
  const height = rows + 2 * Math.max(0, Math.ceil((300 - rows) / 2));
  await page.evaluate(([w, h]) => {
    // The viewport has a 2-pixel border round its canvas.
    const box = document.querySelector(".viewports");
    box.style.width = w + 4 + "px";
    box.style.height = h + 4 + "px";
    box.style.minHeight = "0";
    window.dispatchEvent(new Event("resize"));
  }, [width, height]);
  await page.waitForFunction(([w, h]) => {
    const canvas = document.querySelector("#viewport-1 canvas");
    return canvas && canvas.width === w && canvas.height === h;
  }, [width, height]);
  await page.locator("[data-action='actual-size']").click();
  await waitForOverlay(page, "bottom-right", /Zoom 100%/);
}

// A mouse drag with the primary button from (x1, y1) to (x2, y2) in steps. The tools tell a click from the
// start of a drag by a short pause, so the button is held still first.
export async function drag(page, x1, y1, x2, y2, steps = 10) {
  await page.mouse.move(x1, y1);
  await page.mouse.down();
  await page.waitForTimeout(400);
  for (let i = 1; i <= steps; i++) await page.mouse.move(x1 + ((x2 - x1) * i) / steps, y1 + ((y2 - y1) * i) / steps);
  await page.mouse.up();
}

// The CT series of tests/fixtures/make-image-fixtures (256x256) and the monochrome copies made from its first
// slice: stored window 1000/0.
export const storedWindow = { center: 0, width: 1000 };

// Hounsfield value of the fixture's pattern at column x, row y of slice k (see make-image-fixtures).
export function patternHU(k, x, y) {
  if (y < 16) return -2000 - 1024;
  const left = 16 + 4 * (k - 1);
  if (y >= 112 && y < 144 && x >= left && x < left + 32) return 2024 - 1024;
  return 8 * x - 1024;
}

// The grey level DICOM's linear window function gives a Hounsfield value (0..255).
export function expectedGrey(hu, { center, width } = storedWindow) {
  const y = ((hu - (center - 0.5)) / (width - 1) + 0.5) * 255;
  return Math.max(0, Math.min(255, y));
}

// Checks painted grey levels of slice k: the padding rows, points along the ramp, the square and the ramp
// right beside it. The tolerance is 3 grey levels plus one Hounsfield unit's worth (narrow windows are steep).
export function assertPattern(pixels, k, window = storedWindow) {
  const tolerance = 3 + 255 / (window.width - 1);
  const { left, top, scale } = fittedGeometry(pixels, 256);
  const square = 16 + 4 * (k - 1);
  const points = [[128, 8], [square + 16, 128], [square + 48, 128], [square - 8, 120]];
  for (let x = 36; x < 256; x += 24) points.push([x, 60], [x, 200]);
  for (const [ix, iy] of points) {
    const [r, g, b] = pixelAt(pixels, left + (ix + 0.5) * scale, top + (iy + 0.5) * scale);
    const want = expectedGrey(patternHU(k, ix, iy), window);
    assert.ok(r === g && g === b, `pixel ${ix},${iy} of slice ${k} is not grey: ${r},${g},${b}`);
    assert.ok(Math.abs(r - want) <= tolerance, `pixel ${ix},${iy} of slice ${k}: painted ${r}, the window gives ${want.toFixed(1)}`);
  }
}

