// The image viewer (viewer.html) in headless Chromium against the built program, with the CT series of
// tests/fixtures/make-image-fixtures (40 slices, signed 16-bit, a ramp and a square that moves with the slice):
// the first slice paints with the file's window, the wheel and keys step, a drag and presets change
// window/level, and a length reads millimetres.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, imageFixtures } from "./harness.mjs";
import {
  openViewer, overlay, waitForOverlay, canvasPixels, pixelAt, differingPixels, fittedGeometry, waitForPaint, drag, waitForPixels,
  patternHU, expectedGrey, assertPattern,
} from "./viewer-page.mjs";

const size = 256;
const pixelSpacing = 0.5;
let server;
let browser;
let ct;

before(async () => {
  const { folder, manifest } = imageFixtures();
  const files = Object.keys(manifest).filter((name) => name.startsWith("ct/")).sort();
  assert.equal(files.length, 40);
  ct = { ...manifest[files[0]], files: files.map((name) => `${folder}/${name}`) };
  server = await startZuvarin();
  const answer = await upload(server.url, ct.files);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openCT() {
  const page = await newPage(browser);
  await openViewer(page, server.url, ct.study);
  await waitForPaint(page);
  return page;
}

test("the first slice paints with the file's stored window and the corner overlays", async () => {
  const page = await openCT();
  await waitForOverlay(page, "bottom-left", /Image 1\/40/);
  assertPattern(await canvasPixels(page), 1);
  assert.match(await overlay(page, "top-left"), /^Test CT\nID PID-IMG-1$/);
  assert.match(await overlay(page, "top-right"), /^2024\/06\/10\nTest study 1$/);
  assert.match(await overlay(page, "bottom-left"), /^Series 2: CT axial 40 slices.*\nImage 1\/40$/);
  assert.match(await overlay(page, "bottom-right"), /^W 1000 L 0\nZoom \d+%$/);
  const entry = page.locator("#series-list .series-entry");
  assert.equal(await entry.count(), 1);
  assert.match(await entry.innerText(), /Series 2: CT axial 40 slices[\s\S]*CT · 40 images/);
  await page.waitForSelector(`body[data-stack-loaded]`, { timeout: 60000 });
  assert.match(await page.locator("#preload-label").innerText(), /All 40 images loaded/);
  const download = page.locator("#download");
  assert.equal(await download.getAttribute("download"), `${ct.sop}.dcm`);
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
  // Slice K's SOP Instance UID ends in 41-K: the stack follows Instance Number, not the UIDs.
  assert.equal(await page.locator("#download").getAttribute("download"), `${ct.series}.24.dcm`);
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
  assert.doesNotMatch(text, /W 1000 L 0\b/, "the drag left the window as stored");
  const dragged = await canvasPixels(page);
  assert.ok(differingPixels(before, dragged) > 1000, "the drag changed no pixels");
  await screenshot(page, "viewer-ct-dragged-window");

  await page.getByRole("button", { name: "Lung" }).click();
  await waitForOverlay(page, "bottom-right", /W 1500 L -600/);
  assertPattern(await canvasPixels(page), 1, { center: -600, width: 1500 });
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("4");
  await waitForOverlay(page, "bottom-right", /W 80 L 40/);
  assertPattern(await canvasPixels(page), 1, { center: 40, width: 80 });
  await page.keyboard.press("1");
  await waitForOverlay(page, "bottom-right", /W 400 L 40/);
  assertPattern(await canvasPixels(page), 1, { center: 40, width: 400 });
  await page.keyboard.press("0");
  await waitForOverlay(page, "bottom-right", /W 1000 L 0/);
  await page.keyboard.press("i");
  const inverted = await canvasPixels(page);
  const { left, top, scale } = fittedGeometry(inverted, size);
  const [grey] = pixelAt(inverted, left + 100.5 * scale, top + 200.5 * scale);
  assert.ok(Math.abs(grey - (255 - expectedGrey(patternHU(1, 100, 200)))) <= 3, `inverted grey ${grey}`);
  await screenshot(page, "viewer-ct-inverted");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("view actions: 1:1, fit, zoom, rotate, flip and reset", async () => {
  const page = await openCT();
  await page.locator("#viewport-1").focus();
  const fitted = await waitForOverlay(page, "bottom-right", /Zoom \d+%/);
  const original = await canvasPixels(page);
  await page.keyboard.press("o");
  await waitForOverlay(page, "bottom-right", /Zoom 100%/);
  const fittedText = new RegExp("^" + fitted.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$");
  await page.keyboard.press("f");
  await waitForOverlay(page, "bottom-right", fittedText);
  await page.getByRole("button", { name: "Zoom" }).click();
  const box = await page.locator("#viewport-1").boundingBox();
  await drag(page, box.x + box.width / 2, box.y + box.height / 2, box.x + box.width / 2, box.y + box.height / 2 - 120);
  assert.notEqual(await overlay(page, "bottom-right"), fitted, "the zoom drag changed nothing");
  await page.keyboard.press("0");
  await waitForOverlay(page, "bottom-right", fittedText);
  // Rotating a quarter turn moves the square (left part of rows 112-143) to the top; flipping moves it right.
  const squareIsAt = (pixels, ix, iy) => {
    const { left, top, scale } = fittedGeometry(pixels, size);
    return pixelAt(pixels, left + (ix + 0.5) * scale, top + (iy + 0.5) * scale)[0] === 255;
  };
  assert.ok(squareIsAt(original, 30, 128));
  await page.keyboard.press("t");
  await waitForPixels(page, (p) => squareIsAt(p, 127, 30) && !squareIsAt(p, 30, 128), "rotation did not move the square up");
  await screenshot(page, "viewer-ct-rotated");
  await page.keyboard.press("0");
  await page.keyboard.press("h");
  // Mirrored, the ramp is white on the left and black on the right, and the square sits at the right.
  await waitForPixels(page, (p) => squareIsAt(p, 255 - 30, 128) && squareIsAt(p, 30, 60) && !squareIsAt(p, 255 - 30, 60),
    "flip did not mirror the image");
  await screenshot(page, "viewer-ct-flipped");
  await page.keyboard.press("0");
  await waitForPixels(page, (p) => differingPixels(original, p) === 0, "reset did not restore the view");
  await screenshot(page, "viewer-ct-view-actions");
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
  const expected = 200 * pixelSpacing;
  assert.ok(Math.abs(Number(value) - expected) <= expected * 0.02, `length ${value} mm, expected about ${expected}`);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a rectangle inside the uniform square reads its mean, SD and area; an angle reads degrees", async () => {
  const page = await openCT();
  const pixels = await canvasPixels(page);
  const { left, top, scale } = fittedGeometry(pixels, size);
  const box = await page.locator("#viewport-1 canvas").boundingBox();
  const at = (ix, iy) => [box.x + (left + ix * scale) * (box.width / pixels.width), box.y + (top + iy * scale) * (box.height / pixels.height)];
  // Slice 1's square holds HU 1000 at columns 16-47, rows 112-143; the rectangle spans 24 by 24 pixels inside it.
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("r");
  await drag(page, ...at(20, 116), ...at(44, 140));
  const item = page.locator("#measurements li[data-kind='rectangle']");
  await item.waitFor({ timeout: 10000 });
  await page.waitForTimeout(500);
  const text = await item.innerText();
  const [, mean, sd, area] = text.match(/mean (-?[\d.]+).*SD ([\d.]+).*area ([\d.]+) mm/);
  assert.ok(Math.abs(Number(mean) - 1000) < 0.5, text);
  assert.ok(Number(sd) < 0.5, text);
  const expectedArea = (24 * pixelSpacing) ** 2;
  assert.ok(Math.abs(Number(area) - expectedArea) <= expectedArea * 0.05, `${text}: expected about ${expectedArea} mm²`);

  // A right angle: from (150, 60) to the vertex (150, 200) to (220, 200).
  await page.keyboard.press("a");
  const vertex = at(150, 200);
  const start = at(150, 60);
  const end = at(220, 200);
  await page.mouse.click(...start);
  await page.mouse.click(...vertex);
  await page.mouse.click(...end);
  const angle = page.locator("#measurements li[data-kind='angle']");
  await angle.waitFor({ timeout: 10000 });
  await page.waitForTimeout(500);
  const [, degrees] = (await angle.innerText()).match(/Angle ([\d.]+)°/);
  assert.ok(Math.abs(Number(degrees) - 90) <= 1.5, `angle ${degrees}`);
  await screenshot(page, "viewer-ct-rectangle-angle");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});
