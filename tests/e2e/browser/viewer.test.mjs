// The image viewer (viewer.html) in headless Chromium against the built program: a 40-slice signed 16-bit CT
// stack with a known pattern paints with the file's window, steps by wheel and keys, changes window/level by
// drag and preset, and measures lengths in millimetres.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, temporaryFolder } from "./harness.mjs";
import { writeCTStack, ctPatternHU, ctWindow, ctPixelSpacing } from "./viewer-fixtures.mjs";
import {
  openViewer, overlay, waitForOverlay, canvasPixels, pixelAt, differingPixels, fittedGeometry, waitForPaint, drag,
} from "./viewer-page.mjs";

const size = 256;
let server;
let browser;
let ct;

before(async () => {
  ct = writeCTStack(temporaryFolder("zuv-viewer-ct-"), { slices: 40, size });
  server = await startZuvarin();
  const answer = await upload(server.url, ct.files);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// The grey level DICOM's linear window function gives a Hounsfield value (0..255).
function expectedGrey(hu, { center, width } = ctWindow) {
  const y = ((hu - (center - 0.5)) / (width - 1) + 0.5) * 255;
  return Math.max(0, Math.min(255, y));
}

// Checks the painted grey level at the centre of each of the 16 pattern blocks of slice k.
function assertPattern(pixels, slice, window = ctWindow, tolerance = 3) {
  const { left, top, scale } = fittedGeometry(pixels, size);
  const block = size / 4;
  for (let by = 0; by < 4; by++) {
    for (let bx = 0; bx < 4; bx++) {
      const ix = bx * block + block / 2;
      const iy = by * block + block / 2;
      const [r, g, b] = pixelAt(pixels, left + ix * scale, top + iy * scale);
      const want = expectedGrey(ctPatternHU(slice, ix, iy, size), window);
      assert.ok(r === g && g === b, `block ${bx},${by} of slice ${slice} is not grey: ${r},${g},${b}`);
      assert.ok(Math.abs(r - want) <= tolerance,
        `block ${bx},${by} of slice ${slice}: painted ${r}, the window gives ${want.toFixed(1)}`);
    }
  }
}

async function openCT() {
  const page = await newPage(browser);
  await openViewer(page, server.url, ct.studyUID);
  await waitForPaint(page);
  return page;
}

test("the first slice paints with the file's stored window and the corner overlays", async () => {
  const page = await openCT();
  await waitForOverlay(page, "bottom-left", /Image 1\/40/);
  assertPattern(await canvasPixels(page), 1);
  assert.match(await overlay(page, "top-left"), /Test Stack[\s\S]*ID PID-STACK/);
  assert.match(await overlay(page, "top-right"), /2024-06-11[\s\S]*Known pattern/);
  assert.match(await overlay(page, "bottom-left"), /Series 3: Axial pattern/);
  assert.match(await overlay(page, "bottom-right"), /W 400 L 40[\s\S]*Zoom \d+%/);
  const entry = page.locator("#series-list .series-entry");
  assert.equal(await entry.count(), 1);
  assert.match(await entry.innerText(), /Series 3: Axial pattern[\s\S]*CT · 40 images/);
  await page.waitForSelector(`body[data-stack-loaded]`, { timeout: 60000 });
  assert.match(await page.locator("#preload-label").innerText(), /All 40 images loaded/);
  const download = page.locator("#download");
  assert.equal(await download.getAttribute("download"), `${ct.seriesUID}.1.dcm`);
  await screenshot(page, "viewer-ct-first-slice");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("the wheel and the keys step through the stack in instance order", async () => {
  const page = await openCT();
  const first = await canvasPixels(page);
  const box = await page.locator("#viewport-1").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let i = 0; i < 4; i++) {
    await page.mouse.wheel(0, 120);
    await waitForOverlay(page, "bottom-left", new RegExp(`Image ${i + 2}/40`));
  }
  assertPattern(await canvasPixels(page), 5);
  await page.locator("#viewport-1").focus();
  for (let i = 0; i < 7; i++) await page.keyboard.press("ArrowDown");
  await waitForOverlay(page, "bottom-left", /Image 12\/40/);
  await page.keyboard.press("ArrowUp");
  await waitForOverlay(page, "bottom-left", /Image 11\/40/);
  const eleventh = await canvasPixels(page);
  assertPattern(eleventh, 11);
  assert.ok(differingPixels(first, eleventh) > 1000, "slice 11 looks like slice 1");
  await page.keyboard.press("PageDown");
  await waitForOverlay(page, "bottom-left", /Image 21\/40/);
  await page.keyboard.press("End");
  await waitForOverlay(page, "bottom-left", /Image 40\/40/);
  assertPattern(await canvasPixels(page), 40);
  assert.equal(await page.locator("#image-slider").inputValue(), "40");
  await page.locator("#image-slider").fill("17");
  await waitForOverlay(page, "bottom-left", /Image 17\/40/);
  assert.equal(await page.locator("#download").getAttribute("download"), `${ct.seriesUID}.17.dcm`);
  await screenshot(page, "viewer-ct-slice-17");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("dragging changes window/level and a preset sets its values", async () => {
  const page = await openCT();
  const before = await canvasPixels(page);
  const box = await page.locator("#viewport-1").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await drag(page, x, y, x + 80, y + 50);
  const text = await waitForOverlay(page, "bottom-right", /W \d+ L -?\d+/);
  assert.doesNotMatch(text, /W 400 L 40\b/, "the drag left the window as stored");
  const dragged = await canvasPixels(page);
  assert.ok(differingPixels(before, dragged) > 1000, "the drag changed no pixels");
  await screenshot(page, "viewer-ct-dragged-window");

  await page.getByRole("button", { name: "Lung" }).click();
  await waitForOverlay(page, "bottom-right", /W 1500 L -600/);
  assertPattern(await canvasPixels(page), 1, { center: -600, width: 1500 });
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("4");
  await waitForOverlay(page, "bottom-right", /W 80 L 40/);
  await page.keyboard.press("1");
  await waitForOverlay(page, "bottom-right", /W 400 L 40/);
  assertPattern(await canvasPixels(page), 1);
  await page.keyboard.press("i");
  await page.waitForTimeout(200);
  const inverted = await canvasPixels(page);
  const { left, top, scale } = fittedGeometry(inverted, size);
  const [grey] = pixelAt(inverted, left + (size * 7) / 8 * scale, top + (size * 7) / 8 * scale);
  assert.ok(Math.abs(grey - (255 - expectedGrey(ctPatternHU(1, 224, 224, size)))) <= 3, `inverted grey ${grey}`);
  await screenshot(page, "viewer-ct-inverted");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a length measurement reads millimetres from the pixel spacing", async () => {
  const page = await openCT();
  await page.getByRole("button", { name: "Length" }).click();
  const pixels = await canvasPixels(page);
  const { left, top, scale } = fittedGeometry(pixels, size);
  const box = await page.locator("#viewport-1 canvas").boundingBox();
  // From image pixel (40, 60) to (200, 180): 160 by 120 pixels, 200 pixels long, at 0.5 mm per pixel.
  const at = (ix, iy) => [box.x + (left + ix * scale) * (box.width / pixels.width), box.y + (top + iy * scale) * (box.height / pixels.height)];
  const [x1, y1] = at(40, 60);
  const [x2, y2] = at(200, 180);
  await drag(page, x1, y1, x2, y2);
  const item = page.locator("#measurements li[data-kind='length']");
  await item.waitFor({ timeout: 10000 });
  await page.waitForTimeout(500);
  await screenshot(page, "viewer-ct-length");
  const [, value, unit] = (await item.innerText()).match(/Length ([\d.]+) (\S+)/);
  assert.equal(unit, "mm");
  const expected = 200 * ctPixelSpacing;
  assert.ok(Math.abs(Number(value) - expected) <= expected * 0.02, `length ${value} mm, expected about ${expected}`);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});
