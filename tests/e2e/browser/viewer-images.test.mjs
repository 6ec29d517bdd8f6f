// The image viewer with every kind of image the fixtures hold: compressed monochrome copies paint the same
// pixels as their source, colour stays colour, a multi-frame instance plays in cine, markup in names and UIDs
// stays text; two series side by side; and a page whose server stops says so.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, imageFixtures, temporaryFolder } from "./harness.mjs";
import { writeCTStack } from "./viewer-stack.mjs";
import {
  openViewer, overlay, waitForOverlay, canvasPixels, pixelAt, fittedGeometry, waitForPaint, assertPattern,
} from "./viewer-page.mjs";

let server;
let browser;
let fixtures;

before(async () => {
  fixtures = imageFixtures();
  const files = Object.keys(fixtures.manifest).filter((name) => !name.startsWith("ct/"));
  server = await startZuvarin();
  const answer = await upload(server.url, files.map((name) => `${fixtures.folder}/${name}`));
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openFixture(name) {
  const page = await newPage(browser);
  await openViewer(page, server.url, fixtures.manifest[name].study);
  await waitForPaint(page);
  return page;
}

async function assertNoViewportMessage(page) {
  assert.equal(await page.locator("#viewport-1 .viewport-message").isVisible(), false,
    await page.locator("#viewport-1 .viewport-message").innerText().catch(() => ""));
}

// The pixel at image position (x, y) of a fitted image of the given size.
function imagePixel(pixels, width, height, x, y) {
  const scale = Math.min(pixels.width / width, pixels.height / height);
  const left = (pixels.width - width * scale) / 2;
  const top = (pixels.height - height * scale) / 2;
  return pixelAt(pixels, left + (x + 0.5) * scale, top + (y + 0.5) * scale);
}

function assertColour(actual, expected, tolerance, what) {
  const close = actual.every((v, i) => Math.abs(v - expected[i]) <= tolerance);
  assert.ok(close, `${what}: painted ${actual.join(",")}, expected about ${expected.join(",")}`);
}

// Lossless copies of the CT's first slice decode to the same pattern in the stored window.
for (const name of ["rle.dcm", "jpeg-lossless.dcm", "jpegls.dcm", "j2k.dcm"]) {
  test(`${name} (${"lossless copy"}) paints the pattern of its source`, async () => {
    const page = await openFixture(name);
    await assertNoViewportMessage(page);
    assertPattern(await canvasPixels(page), 1);
    await screenshot(page, `viewer-${name.replace(".dcm", "")}`);
    assert.deepEqual(page.zuvErrors, []);
    await page.context().close();
  });
}

// The red, green, blue and white bands of the colour fixtures (128x64); lossy copies get a wider tolerance.
const bandFixtures = [
  ["rgb.dcm", 2], ["ybr-full.dcm", 6], ["ybr-full-422.dcm", 6], ["rle-rgb.dcm", 2],
  ["jpeg-baseline-rgb.dcm", 40], ["j2k-rgb.dcm", 2],
];
for (const [name, tolerance] of bandFixtures) {
  test(`${name} stays colour: red, green, blue and white bands`, async () => {
    const page = await openFixture(name);
    await assertNoViewportMessage(page);
    const pixels = await canvasPixels(page);
    const bands = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
    bands.forEach((colour, i) => assertColour(imagePixel(pixels, 128, 64, 32 * i + 16, 32), colour, tolerance, `${name} band ${i}`));
    await screenshot(page, `viewer-${name.replace(".dcm", "")}`);
    assert.deepEqual(page.zuvErrors, []);
    await page.context().close();
  });
}

test("palette colour maps indices through its lookup tables", async () => {
  const page = await openFixture("palette.dcm");
  await assertNoViewportMessage(page);
  const pixels = await canvasPixels(page);
  // Index 2x at column x: red i, green 255 - i, blue 255 below index 128.
  for (const x of [16, 48, 80, 112]) {
    const i = 2 * x;
    assertColour(imagePixel(pixels, 128, 64, x, 32), [i, 255 - i, i < 128 ? 255 : 0], 6, `palette column ${x}`);
  }
  await screenshot(page, "viewer-palette");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

for (const name of ["jpeg-baseline.dcm", "jpegls-near.dcm"]) {
  test(`${name} paints its 8-bit ramp`, async () => {
    const page = await openFixture(name);
    await assertNoViewportMessage(page);
    const pixels = await canvasPixels(page);
    // Value 2x at column x; the window is the file's pixel range, so the ramp stays a ramp from dark to light.
    const greys = [8, 40, 72, 104, 120].map((x) => imagePixel(pixels, 128, 96, x, 48));
    for (const [r, g, b] of greys) assert.ok(r === g && g === b, `not grey: ${r},${g},${b}`);
    for (let i = 1; i < greys.length; i++) assert.ok(greys[i][0] > greys[i - 1][0] + 20, `no ramp: ${greys.map((p) => p[0])}`);
    await screenshot(page, `viewer-${name.replace(".dcm", "")}`);
    assert.deepEqual(page.zuvErrors, []);
    await page.context().close();
  });
}

test("a multi-frame instance steps through its frames and plays in cine", async () => {
  const page = await openFixture("multiframe.dcm");
  await waitForOverlay(page, "bottom-left", /Image 1\/1\nFrame 1\/10/);
  const first = await canvasPixels(page);
  // Frame F has a white bar at columns 12F to 12F+7.
  assert.equal(imagePixel(first, 128, 96, 4, 48)[0], 255);
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("ArrowDown");
  await waitForOverlay(page, "bottom-left", /Frame 2\/10/);
  assert.equal(imagePixel(await canvasPixels(page), 128, 96, 16, 48)[0], 255);
  await page.keyboard.press("Home");
  await waitForOverlay(page, "bottom-left", /Frame 1\/10/);
  await page.locator("#cine-fps").fill("20");
  await page.locator("#viewport-1").focus();
  await page.keyboard.press(" ");
  await page.getByRole("button", { name: "Stop" }).waitFor();
  const seen = new Set();
  const deadline = Date.now() + 15000;
  while (seen.size < 4 && Date.now() < deadline) {
    const match = (await overlay(page, "bottom-left")).match(/Frame (\d+)\/10/);
    if (match) seen.add(match[1]);
    await page.waitForTimeout(30);
  }
  assert.ok(seen.size >= 4, `cine showed frames ${[...seen]}`);
  await screenshot(page, "viewer-multiframe-cine");
  await page.keyboard.press(" ");
  await page.getByRole("button", { name: "Play" }).waitFor();
  const stopped = await overlay(page, "bottom-left");
  await page.waitForTimeout(400);
  assert.equal(await overlay(page, "bottom-left"), stopped, "cine went on after stop");
  // The canvas shows the frame the corner names, wherever cine stopped (Frame 1 again after a wrap too).
  const shown = Number(stopped.match(/Frame (\d+)\/10/)[1]);
  assert.equal(imagePixel(await canvasPixels(page), 128, 96, 12 * (shown - 1) + 4, 48)[0], 255, stopped);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a damaged frame says so, and cine and End go past it at their pace", async () => {
  const page = await newPage(browser);
  const consoleErrors = [];
  page.on("console", (message) => message.type() === "error" && consoleErrors.push(message.text()));
  await openViewer(page, server.url, fixtures.manifest["broken-frame.dcm"].study);
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("ArrowDown");
  await waitForOverlay(page, "bottom-left", /Frame 2\/4/);
  const message = page.locator("#viewport-1 .viewport-message");
  await message.waitFor({ state: "visible" });
  assert.equal(await message.innerText(), "Frame 2 could not be decoded: Not a JPEG file.");
  // The frame before it does not stay on screen under the message.
  assert.equal(await page.locator("#viewport-1 .viewport-canvas").evaluate((node) => getComputedStyle(node).visibility), "hidden");
  await screenshot(page, "viewer-damaged-frame");
  await page.keyboard.press("End");
  await waitForOverlay(page, "bottom-left", /Frame 4\/4/);
  await message.waitFor({ state: "hidden" });
  await waitForPaint(page);
  await page.keyboard.press("Home");
  await page.locator("#cine-fps").fill("20");
  await page.locator("#viewport-1").focus();
  await page.keyboard.press(" ");
  // The corner is read in the page at every animation frame, so a frame shown for one cine step is seen
  // however slowly this process is scheduled.
  const seen = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const frames = [];
        const start = performance.now();
        const sample = () => {
          const corner = document.querySelector("#viewport-1 .overlay.bottom-left");
          frames.push(corner?.innerText.match(/Frame (\d+)\/4/)?.[1]);
          if (performance.now() - start < 2000) requestAnimationFrame(sample);
          else resolve(frames);
        };
        requestAnimationFrame(sample);
      }),
  );
  await page.keyboard.press(" ");
  const steps = seen.filter((frame, i) => i > 0 && frame !== seen[i - 1]).length;
  // At 20 frames/s, 2 s give about 40 steps; waiting at the damaged frame gave fewer than 5.
  assert.ok(steps >= 12, `cine made ${steps} steps in 2 s: ${seen.join("")}`);
  // Cine goes round past the damaged frame. That frame's corner is written when its load fails, which under
  // load may come after the next step: frames 1, 3 and 4 are what is certain to be painted.
  assert.ok(["1", "3", "4"].every((frame) => seen.includes(frame)), `cine showed frames ${[...new Set(seen)]}`);
  assert.deepEqual(page.zuvErrors, []);
  assert.deepEqual(consoleErrors, []);
  await page.context().close();
});

test("markup in names, descriptions and UIDs is shown as text", async () => {
  const markup = "<img src=x onerror=window.zuvInjected=1>";
  const page = await openFixture("markup.dcm");
  assert.equal(await overlay(page, "top-right"), "2024/06/10\n" + markup);
  // "=" separates a person name's alphabetic, ideographic and phonetic groups: the alphabetic one is shown.
  assert.equal(await overlay(page, "top-left"), "<img src\nID PID-IMG-17");
  assert.match(await overlay(page, "bottom-left"), /<img src=x onerror=window\.zuvInjected=1>/);
  assert.match(await page.locator("#series-list").innerText(), /<img src=x onerror=window\.zuvInjected=1>/);
  assert.equal(await page.locator("img[src='x']").count(), 0);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.zuvInjected), undefined);
  await screenshot(page, "viewer-markup");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("an instance that cannot be decoded says so in the viewport", async () => {
  const page = await newPage(browser);
  // MPEG-2 video: a transfer syntax the store accepts but no codec of the page decodes.
  const { files, studyUID } = writeCTStack(temporaryFolder("zuv-viewer-mpeg-"),
    { slices: 1, size: 64, study: "77", transferSyntax: "1.2.840.10008.1.2.4.100" });
  const answer = await upload(server.url, files);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  await page.goto(`${server.url}/viewer.html?study=${encodeURIComponent(studyUID)}`);
  const message = page.locator("#viewport-1 .viewport-message");
  await message.waitFor({ state: "visible", timeout: 30000 });
  assert.equal(await message.innerText(),
    "Image 1 could not be decoded: the viewer has no decoder for its transfer syntax 1.2.840.10008.1.2.4.100 (MPEG-2 video).");
  await screenshot(page, "viewer-undecodable");
  await page.context().close();
});

test("after an idle pause decoders start again side by side; one that cannot start says so", async () => {
  const folder = temporaryFolder("zuv-viewer-decoders-");
  let studyUID;
  for (const [seriesNumber, seriesDescription] of [[3, "First"], [4, "Second"], [5, "Third"]]) {
    ({ studyUID } = writeCTStack(folder, { slices: 10, size: 64, study: "79", seriesNumber, seriesDescription }));
  }
  const answer = await upload(server.url, fs.readdirSync(folder).map((name) => path.join(folder, name)));
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  const page = await newPage(browser);
  let running = 0;
  let started = 0;
  page.on("worker", (worker) => {
    running++;
    started++;
    worker.on("close", () => running--);
  });
  // Idle decoders are ended after a few seconds: waits for that.
  const decodersEnded = async () => {
    for (const deadline = Date.now() + 15000; running > 0 && Date.now() < deadline;) await page.waitForTimeout(100);
    assert.equal(running, 0, "the idle decoders were not ended");
  };
  await openViewer(page, server.url, studyUID);
  await page.waitForSelector("body[data-stack-loaded]");
  await decodersEnded();

  // The next series' images need decoders again: more than one starts, as at first.
  started = 0;
  const series = page.locator("#series-list .series-entry");
  const loaded = await page.evaluate(() => document.body.dataset.stackLoaded);
  await series.nth(1).click();
  await page.waitForFunction((uid) => document.body.dataset.stackLoaded !== uid, loaded);
  assert.ok(started > 1, `${started} decoder(s) started for a series of 10 images`);
  await decodersEnded();

  // A decoder whose script cannot be loaded fails its images at once, and says why.
  await page.route("**/assets/decodeImageFrameWorker.js", (route) => route.fulfill({ status: 404, body: "" }));
  await series.nth(2).click();
  await waitForOverlay(page, "bottom-left", /Series 5: Third\nImage 1\/10/);
  await page.locator("#viewport-1").focus();
  await page.keyboard.press("ArrowDown");
  const message = page.locator("#viewport-1 .viewport-message");
  await message.waitFor({ state: "visible", timeout: 15000 });
  assert.equal(await message.innerText(),
    "Image 2 could not be decoded: the image decoder could not be started: its script could not be loaded.");
  assert.equal(await page.locator(".banner").isVisible(), false);
  // Once the script can be had again, the next image starts a new decoder.
  await page.unroute("**/assets/decodeImageFrameWorker.js");
  await page.keyboard.press("ArrowDown");
  await waitForOverlay(page, "bottom-left", /Image 3\/10/);
  await message.waitFor({ state: "hidden" });
  await waitForPaint(page);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("1x2 compares two series; with the server stopped a red banner says so, and the series loads once it is back", async () => {
  const folder = temporaryFolder("zuv-viewer-two-");
  const a = writeCTStack(folder, { slices: 20, size: 128, study: "5", seriesNumber: 3, seriesDescription: "First" });
  const b = writeCTStack(folder, { slices: 20, size: 128, study: "5", seriesNumber: 4, seriesDescription: "Second" });
  const c = writeCTStack(folder, { slices: 20, size: 128, study: "5", seriesNumber: 5, seriesDescription: "Third" });
  const own = await startZuvarin();
  try {
    await upload(own.url, [...a.files, ...b.files, ...c.files]);
    const page = await newPage(browser);
    await openViewer(page, own.url, a.studyUID);
    await page.waitForSelector("body[data-stack-loaded]");
    assert.deepEqual(await page.locator("#series-list .series-title").allInnerTexts(), ["Series 3: First", "Series 4: Second", "Series 5: Third"]);
    await page.getByRole("button", { name: "1x2" }).click();
    await waitForOverlay(page, "bottom-left", /Series 4: Second\nImage 1\/20/, { viewport: 2 });
    await waitForPaint(page, 2);
    assert.match(await overlay(page, "bottom-left", 1), /Series 3: First/);
    await screenshot(page, "viewer-two-up");

    await own.stop();
    // The third series is not loaded beyond its first header: showing it needs the server.
    await page.locator("#viewport-2").click();
    await page.keyboard.press("]");
    const banner = page.locator(".banner");
    await banner.waitFor({ state: "visible", timeout: 30000 });
    assert.equal(await banner.getAttribute("role"), "alert");
    assert.match(await banner.innerText(), /The server cannot be reached/);
    assert.equal(await banner.getByRole("button", { name: "Retry" }).count(), 1);
    assert.equal(await banner.evaluate((node) => getComputedStyle(node).backgroundColor), "rgb(176, 0, 32)");
    await screenshot(page, "viewer-server-stopped");

    // Back on the same port: the third series loads in the second viewport without a reload.
    const again = await startZuvarin({ home: own.home, port: own.port });
    try {
      await banner.waitFor({ state: "hidden", timeout: 30000 });
      await waitForOverlay(page, "bottom-left", /Series 5: Third\nImage 1\/20/, { viewport: 2 });
      await waitForPaint(page, 2);
      assert.equal(await page.locator("#viewport-2 .viewport-message").isVisible(), false);
    } finally {
      await again.stop();
    }
    await page.context().close();
  } finally {
    await own.stop();
  }
});

test("the server stopped while the viewer starts: the banner, then the study once it is back, without a reload", async () => {
  const { files, studyUID } = writeCTStack(temporaryFolder("zuv-viewer-startup-"), { slices: 10, size: 128, study: "78" });
  const own = await startZuvarin();
  let again = null;
  try {
    assert.equal((await upload(own.url, files)).failedCount, 0);
    const page = await newPage(browser);
    let navigations = 0;
    page.on("framenavigated", (frame) => frame === page.mainFrame() && navigations++);
    // The study's first request is held until the server has stopped, so it fails.
    let stopped;
    const serverStopped = new Promise((resolve) => (stopped = resolve));
    await page.route("**/api/series?*", async (route) => {
      await serverStopped;
      await route.continue().catch(() => {});
    }, { times: 1 });
    await page.goto(`${own.url}/viewer.html?study=${encodeURIComponent(studyUID)}`);
    await own.stop();
    stopped();
    const banner = page.locator(".banner");
    await banner.waitFor({ state: "visible", timeout: 30000 });
    assert.match(await banner.innerText(), /The server cannot be reached/);
    await screenshot(page, "viewer-startup-server-stopped");
    again = await startZuvarin({ home: own.home, port: own.port });
    await page.waitForSelector("body[data-ready='true']", { timeout: 30000 });
    await waitForOverlay(page, "bottom-left", /Image 1\/10/);
    await waitForPaint(page);
    assert.equal(await banner.isVisible(), false);
    assert.match(await page.locator("#preload-label").innerText({ timeout: 30000 }), /images|Image/);
    await page.waitForSelector("body[data-stack-loaded]", { timeout: 30000 });
    assert.equal(navigations, 1, "the page was loaded again");
    assert.deepEqual(page.zuvErrors, []);
    await screenshot(page, "viewer-startup-server-back");
    await page.context().close();
  } finally {
    await own.stop();
    await again?.stop();
  }
});
