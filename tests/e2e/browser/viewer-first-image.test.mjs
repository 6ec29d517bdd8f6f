// The viewer's first image before its imaging code has loaded: the page script paints an uncompressed
// monochrome first slice itself, with the file's stored window (else its pixel range), rescaled and, for
// MONOCHROME1, inverted; the Cornerstone viewport then draws the same pixels in the same place and the page
// script's canvas goes. Keys, buttons and wheel steps made meanwhile are applied once the viewer is ready, and a
// window/level drag changes the first image at once and carries over to the viewport. Colour and compressed
// first images are left to the viewer. The imaging code is held back here (its scripts are answered only when
// the test says so) to look at the page between.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, imageFixtures, temporaryFolder } from "./harness.mjs";
import { writeCTStack, ctPatternHU } from "./viewer-stack.mjs";
import {
  openViewer, overlay, waitForOverlay, pixelAt, assertPattern, expectedGrey, fittedGeometry, waitForPaint, drag,
  pixelsOfCanvas,
} from "./viewer-page.mjs";

let server;
let browser;
let ct;
let inverted;
let fixtureStudies;

before(async () => {
  const { folder, manifest } = imageFixtures();
  const files = Object.keys(manifest).filter((name) => name.startsWith("ct/")).sort();
  ct = manifest[files[0]];
  const others = ["rgb.dcm", "jpeg-lossless.dcm"];
  fixtureStudies = Object.fromEntries(others.map((name) => [name, manifest[name].study]));
  server = await startZuvarin();
  let answer = await upload(server.url, [...files, ...others].map((name) => `${folder}/${name}`));
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  // Signed values with a rescale intercept, shown inverted, and no stored window: the pixel range is the window.
  inverted = writeCTStack(temporaryFolder("zuv-viewer-mono1-"), { slices: 3, size: 128, study: "41", window: null,
    photometric: "MONOCHROME1", seriesDescription: "Inverted" });
  answer = await upload(server.url, inverted.files);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// The scripts viewer.html needs before its imaging code: its page module and what that imports statically.
function pageScripts() {
  const [pages] = JSON.parse(fs.readFileSync(path.join(process.env.ZUV_BIN_DIR, "..", "viewer", "metafile.json"), "utf8"));
  const byName = new Map(Object.entries(pages.outputs).map(([output, info]) => [path.basename(output), info]));
  const wanted = new Set(["viewer.js"]);
  const queue = ["viewer.js"];
  while (queue.length) {
    for (const { path: imported, kind } of byName.get(queue.shift())?.imports ?? []) {
      const name = path.basename(imported);
      if (kind === "import-statement" && !wanted.has(name)) {
        wanted.add(name);
        queue.push(name);
      }
    }
  }
  return wanted;
}

// Opens viewer.html with every other script held back; release() lets them through.
async function openHeld(studyUID) {
  const page = await newPage(browser);
  page.zuvRequests = [];
  page.on("request", (request) => page.zuvRequests.push(request.url()));
  const allowed = pageScripts();
  let release;
  const released = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/[^/?]+\.js(\?|$)/, async (route) => {
    if (!allowed.has(path.basename(new URL(route.request().url()).pathname))) await released;
    await route.continue().catch(() => {}); // the page may be closed meanwhile
  });
  await page.goto(`${server.url}/viewer.html?study=${encodeURIComponent(studyUID)}`);
  await page.locator("#viewport-1 canvas.viewport-preview").waitFor({ timeout: 30000 });
  return { page, release };
}

async function corners(page) {
  return Promise.all(["top-left", "top-right", "bottom-left", "bottom-right"].map((corner) => overlay(page, corner)));
}

// Waits until the viewer is ready and has drawn its own image; resolves to that image's pixels.
async function takeover(page) {
  await page.waitForSelector("body[data-ready='true']", { timeout: 60000 });
  await page.locator("#viewport-1 canvas.viewport-preview").waitFor({ state: "detached", timeout: 30000 });
  await waitForPaint(page);
  return pixelsOfCanvas(page, "#viewport-1 canvas.cornerstone-canvas");
}

// The two canvases show the same picture: same size, and no channel of any pixel more than 2 levels apart.
function assertSamePicture(first, final) {
  assert.equal(final.width, first.width);
  assert.equal(final.height, first.height);
  let worst = 0;
  let differing = 0;
  for (let i = 0; i < first.data.length; i++) {
    const d = Math.abs(first.data[i] - final.data[i]);
    if (d > worst) worst = d;
    if (d > 0) differing++;
  }
  assert.ok(worst <= 2, `the viewport's picture differs from the first one by up to ${worst} levels (${differing} values)`);
}

test("the first slice is painted from the file's stored window before the imaging code runs; the viewport then draws the same picture", async () => {
  const { page, release } = await openHeld(ct.study);
  const first = await pixelsOfCanvas(page, "#viewport-1 canvas.viewport-preview");
  assertPattern(first, 1);
  const texts = await corners(page);
  assert.equal(texts[0], "Test CT\nID PID-IMG-1");
  assert.match(texts[2], /^Series 2: CT axial 40 slices.*\nImage 1\/40$/);
  assert.match(texts[3], /^W 1000 L 0\nZoom \d+%$/);
  assert.equal(await page.locator("#viewport-1 canvas.cornerstone-canvas").count(), 0, "the viewport drew before its code ran");
  assert.ok(await page.evaluate(() => performance.getEntriesByName("zuv-first-image").length === 1));
  await screenshot(page, "viewer-first-image-page-script");

  release();
  const final = await takeover(page);
  assertSamePicture(first, final);
  assertPattern(final, 1);
  assert.deepEqual(await corners(page), texts);
  // The file fetched for the first image is the one the viewer's image loader uses.
  const fetched = page.zuvRequests.filter((url) => url.includes("/api/dicom?") && new URL(url).searchParams.get("sopUID") === ct.sop);
  assert.equal(fetched.length, 1, fetched.join(", "));
  await screenshot(page, "viewer-first-image-viewport");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("MONOCHROME1 with signed rescaled values and no stored window paints inverted over the pixel range", async () => {
  const { page, release } = await openHeld(inverted.studyUID);
  // The window is the slice's value range: -250 to 245 HU.
  const window = { width: 245 - -250 + 1, center: (-250 + 245 + 1) / 2 };
  const check = (pixels) => {
    const { left, top, scale } = fittedGeometry(pixels, 128);
    for (let by = 0; by < 4; by++) {
      for (let bx = 0; bx < 4; bx++) {
        const [x, y] = [bx * 32 + 16, by * 32 + 16];
        const [r, g, b] = pixelAt(pixels, left + (x + 0.5) * scale, top + (y + 0.5) * scale);
        const want = 255 - expectedGrey(ctPatternHU(1, x, y, 128), window);
        assert.ok(r === g && g === b && Math.abs(r - want) <= 3, `block ${bx},${by}: painted ${r},${g},${b}, expected ${want.toFixed(1)}`);
      }
    }
  };
  const first = await pixelsOfCanvas(page, "#viewport-1 canvas.viewport-preview");
  check(first);
  const texts = await corners(page);
  assert.match(texts[3], /^W 496 L -2\n/);
  await screenshot(page, "viewer-first-image-monochrome1");
  release();
  const final = await takeover(page);
  assertSamePicture(first, final);
  check(final);
  assert.deepEqual(await corners(page), texts);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("keys, buttons and wheel steps used while the first image waits for the viewer are applied in order", async () => {
  const { page, release } = await openHeld(ct.study);
  await page.locator("#viewport-1").focus();
  for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowDown");
  const box = await page.locator("#viewport-1").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 120);
  await page.mouse.wheel(0, -120);
  await page.mouse.wheel(0, 120);
  await page.getByRole("button", { name: "Lung" }).click();
  // Nothing moves yet: the page script's image stays the first slice.
  assert.match(await overlay(page, "bottom-left"), /Image 1\/40/);
  release();
  await page.waitForSelector("body[data-ready='true']", { timeout: 60000 });
  await waitForOverlay(page, "bottom-left", /Image 5\/40/);
  await waitForOverlay(page, "bottom-right", /W 1500 L -600/);
  assertPattern(await pixelsOfCanvas(page, "#viewport-1 canvas.cornerstone-canvas"), 5, { center: -600, width: 1500 });
  assert.equal(await page.locator("[data-action='tool-windowLevel']").getAttribute("aria-pressed"), "true");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a window/level drag on the first image changes it at once, and the viewport opens in that window", async () => {
  const { page, release } = await openHeld(ct.study);
  const box = await page.locator("#viewport-1").boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await drag(page, x, y, x - 60, y + 40);
  const text = await waitForOverlay(page, "bottom-right", /^W \d+ L -?\d+/);
  const [, width, center] = text.match(/^W (\d+) L (-?\d+)/).map(Number);
  assert.ok(width < 1000 && center > 0, `the drag left ${text}`);
  const first = await pixelsOfCanvas(page, "#viewport-1 canvas.viewport-preview");
  assertPattern(first, 1, { width, center });
  const texts = await corners(page);
  await screenshot(page, "viewer-first-image-dragged");
  release();
  const final = await takeover(page);
  assertSamePicture(first, final);
  assert.deepEqual(await corners(page), texts);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

// Opens viewer.html noting whether the page script's canvas ever appears, however briefly; resolves to that.
async function openWatchingForPreview(studyUID) {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    window.zuvPreviewSeen = false;
    new MutationObserver(() => {
      if (document.querySelector("canvas.viewport-preview")) window.zuvPreviewSeen = true;
    }).observe(document, { childList: true, subtree: true });
  });
  await openViewer(page, server.url, studyUID);
  await waitForPaint(page);
  const seen = await page.evaluate(() => window.zuvPreviewSeen);
  assert.ok(await page.evaluate(() => performance.getEntriesByName("zuv-first-image").length === 1));
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
  return seen;
}

test("colour and compressed first images are left to the viewer", async () => {
  assert.equal(await openWatchingForPreview(fixtureStudies["rgb.dcm"]), false, "rgb.dcm was painted by the page script");
  assert.equal(await openWatchingForPreview(fixtureStudies["jpeg-lossless.dcm"]), false,
    "jpeg-lossless.dcm was painted by the page script");
  assert.equal(await openWatchingForPreview(ct.study), true, "the uncompressed CT was not painted by the page script");
});
