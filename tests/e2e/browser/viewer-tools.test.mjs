// The viewer's mouse tools: exactly one tool has the primary button, the one shown pressed. For every pair
// (from, to) of the six tools, switched by key and by toolbar button, a primary-button drag afterwards does
// what "to" does and nothing of what "from" did. The middle and right buttons keep panning and zooming
// whatever the primary tool is, and a tool chosen while the page is still starting is the one it gets.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, screenshot, upload, imageFixtures } from "./harness.mjs";
import { openViewer, waitForPaint } from "./viewer-page.mjs";

const tools = [
  { name: "windowLevel", key: "w", button: "W/L" },
  { name: "pan", key: "p", button: "Pan" },
  { name: "zoom", key: "z", button: "Zoom" },
  { name: "length", key: "l", button: "Length" },
  { name: "angle", key: "a", button: "Angle" },
  { name: "rectangle", key: "r", button: "Rectangle" },
];
const measurements = ["length", "angle", "rectangle"];

let server;
let browser;
let page;
let study;

before(async () => {
  const { folder, manifest } = imageFixtures();
  // One slice of the CT: a ramp that is white at the image's right edge and grey along its bottom.
  study = manifest["ct/slice-01.dcm"].study;
  server = await startZuvarin();
  const answer = await upload(server.url, [path.join(folder, "ct/slice-01.dcm")]);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
  page = await newPage(browser);
  await openViewer(page, server.url, study);
  await waitForPaint(page);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// What the viewport shows: the window and zoom lines, where the image's right and bottom edges are on the
// canvas (a pan moves them), how many measurements are listed (by kind) and how many shapes are drawn.
async function viewState() {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
    const canvas = document.querySelector("#viewport-1 canvas");
    const data = canvas.getContext("2d", { willReadFrequently: true }).getImageData(0, 0, canvas.width, canvas.height).data;
    const lit = (x, y) => data[(y * canvas.width + x) * 4] > 0;
    const midX = Math.floor(canvas.width / 2);
    const midY = Math.floor(canvas.height / 2);
    let right = -1;
    for (let x = 0; x < canvas.width; x++) if (lit(x, midY)) right = x;
    let bottom = -1;
    for (let y = 0; y < canvas.height; y++) if (lit(midX, y)) bottom = y;
    const [windowLine, zoomLine] = document.querySelector("#viewport-1 .overlay.bottom-right").innerText.split("\n");
    const svg = document.querySelector("#viewport-1 svg");
    resolve({
      window: windowLine,
      zoom: zoomLine,
      right,
      bottom,
      kinds: [...document.querySelectorAll("#measurements li[data-kind]")].map((li) => li.dataset.kind),
      shapes: svg ? [...svg.children].filter((node) => node.tagName !== "defs").length : 0,
    });
  }))));
}

async function choose(tool, how) {
  if (how === "key") {
    await page.locator("#viewport-1").focus();
    await page.keyboard.press(tool.key);
  } else {
    await page.getByRole("button", { name: tool.button, exact: true }).click();
  }
}

// A primary-button drag across the middle of the viewport. An angle then needs its third point: a click,
// which the tools take as one only after their double-click interval.
async function dragAcross(to) {
  const box = await page.locator("#viewport-1").boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.waitForTimeout(120);
  for (let i = 1; i <= 6; i++) await page.mouse.move(x + 10 * i, y + 7 * i);
  await page.mouse.up();
  if (to === "angle") {
    await page.mouse.move(x + 60, y - 40);
    await page.mouse.click(x + 60, y - 40);
  }
  // A measurement is listed once the tool has computed it.
  if (measurements.includes(to)) await page.locator(`#measurements li[data-kind='${to}']`).waitFor({ timeout: 3000 }).catch(() => {});
  // The tools hold a click for their double-click interval and finish with it some time after: a drag that
  // starts sooner is taken as part of it (a hand is not that quick).
  if (to === "angle") await page.waitForTimeout(600);
}

// What a drag did, from the states before and after it.
function effects(before, after) {
  const zoomed = before.zoom !== after.zoom;
  return {
    windowLevel: before.window !== after.window,
    zoom: zoomed,
    pan: !zoomed && (Math.abs(after.right - before.right) > 20 || Math.abs(after.bottom - before.bottom) > 20),
    length: after.kinds.includes("length"),
    angle: after.kinds.includes("angle"),
    rectangle: after.kinds.includes("rectangle"),
    drawn: after.shapes > 0,
  };
}

for (const how of ["key", "button"]) {
  test(`switching tools by ${how}: a drag does what the new tool does, nothing of the old one`, async () => {
    const failures = [];
    for (const from of tools) {
      for (const to of tools) {
        if (from === to) continue;
        // A fresh view: stored window, fitted, no measurements.
        await page.locator("#viewport-1").focus();
        await page.keyboard.press("0");
        await page.keyboard.press("Delete");
        await choose(from, how);
        await choose(to, how);
        const pressed = await page.locator("[data-action^='tool-'][aria-pressed='true']").allInnerTexts();
        if (pressed.join() !== to.button) failures.push(`${from.name} -> ${to.name}: shown pressed ${pressed.join(", ")}`);
        const before = await viewState();
        await dragAcross(to.name);
        const after = await viewState();
        const done = effects(before, after);
        const wanted = { windowLevel: false, pan: false, zoom: false, length: false, angle: false, rectangle: false, drawn: false };
        wanted[to.name] = true;
        if (measurements.includes(to.name)) wanted.drawn = true;
        const wrong = Object.keys(wanted).filter((effect) => done[effect] !== wanted[effect]);
        if (wrong.length) {
          failures.push(`${from.name} -> ${to.name}: ${wrong.map((e) => (done[e] ? "did " : "did not ") + e).join(", ")} ` +
            `(${JSON.stringify(before)} -> ${JSON.stringify(after)})`);
        }
      }
    }
    await screenshot(page, `viewer-tools-${how}`);
    assert.deepEqual(failures, []);
    assert.deepEqual(page.zuvErrors, []);
  });
}

test("the middle button pans and the right button zooms whatever the primary tool", async () => {
  for (const tool of tools) {
    await page.locator("#viewport-1").focus();
    await page.keyboard.press("0");
    await page.keyboard.press("Delete");
    await choose(tool, "key");
    const box = await page.locator("#viewport-1").boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    for (const [button, effect] of [["middle", "pan"], ["right", "zoom"]]) {
      const before = await viewState();
      await page.mouse.move(x, y);
      await page.mouse.down({ button });
      for (let i = 1; i <= 6; i++) await page.mouse.move(x + 10 * i, y + 7 * i);
      await page.mouse.up({ button });
      const done = effects(before, await viewState());
      assert.ok(done[effect], `${button} button with ${tool.name}: no ${effect}`);
      assert.ok(!done.windowLevel && !done.drawn, `${button} button with ${tool.name}: ${JSON.stringify(done)}`);
      await page.keyboard.press("0");
    }
  }
  assert.deepEqual(page.zuvErrors, []);
});

test("a tool chosen while the viewer starts is pressed and has the primary button", async () => {
  const early = await newPage(browser);
  // The page script and what it preloads come at once; the imaging code only once Pan has been chosen by key
  // and is shown pressed.
  const html = await (await fetch(`${server.url}/viewer.html`)).text();
  const pageScripts = new Set(["/assets/viewer.js", ...[...html.matchAll(/<link rel="modulepreload" href="([^"]+)"/g)].map((m) => m[1])]);
  await early.route("**/assets/*.js", async (route) => {
    if (!pageScripts.has(new URL(route.request().url()).pathname)) {
      await early.waitForFunction(() => document.querySelector("[data-action='tool-pan']")?.getAttribute("aria-pressed") === "true");
    }
    await route.continue();
  });
  await early.goto(`${server.url}/viewer.html?study=${encodeURIComponent(study)}`);
  await early.locator("body").press("p");
  await early.waitForSelector("body[data-ready='true']");
  assert.deepEqual(await early.locator("[data-action^='tool-'][aria-pressed='true']").allInnerTexts(), ["Pan"]);
  page = early;
  await waitForPaint(page);
  const before = await viewState();
  await dragAcross("pan");
  const done = effects(before, await viewState());
  assert.ok(done.pan && !done.windowLevel && !done.zoom, JSON.stringify(done));
  assert.deepEqual(early.zuvErrors, []);
});
