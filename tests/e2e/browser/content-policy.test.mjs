// The pages under the content policy the server sends: every page, the compressed series (JPEG 2000 and
// JPEG-LS, decoded by WebAssembly in workers) and the measurement tools run without a single refusal; the
// policy is really in force (inline script never runs, and the codecs stop without 'wasm-unsafe-eval');
// the plain study list opens a study from its row through its script file.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startZuvarin, launchBrowser, newPage, upload, imageFixtures, isContentPolicyViolation } from "./harness.mjs";
import { openViewer, waitForPaint, canvasPixels, fittedGeometry, drag } from "./viewer-page.mjs";

let server;
let browser;
let fixtures;

before(async () => {
  fixtures = imageFixtures();
  server = await startZuvarin();
  const answer = await upload(server.url, ["j2k.dcm", "jpegls.dcm"].map((name) => `${fixtures.folder}/${name}`));
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

const study = (name) => fixtures.manifest[name].study;

test("every page loads under its policy without a refusal", async () => {
  const targets = ["/", "/index.html", `/tag.html?study=${study("j2k.dcm")}`, "/vr.html", "/licenses.html", "/studyList"];
  for (const target of targets) {
    const page = await newPage(browser);
    const response = await page.goto(server.url + target);
    assert.equal(response.status(), 200, target);
    const headers = response.headers();
    assert.match(headers["content-security-policy"], /frame-ancestors 'none'/, target);
    assert.equal(headers["x-frame-options"], "DENY", target);
    assert.equal(headers["referrer-policy"], "no-referrer", target);
    assert.equal(headers["x-content-type-options"], "nosniff", target);
    await page.waitForLoadState("networkidle");
    assert.deepEqual(page.zuvErrors, [], target);
    await page.context().close();
  }
});

for (const name of ["j2k.dcm", "jpegls.dcm"]) {
  test(`${name} decodes and paints, and a length is drawn on it, without a refusal`, async () => {
    const page = await newPage(browser);
    await openViewer(page, server.url, study(name));
    await waitForPaint(page);
    assert.equal(await page.locator("#viewport-1 .viewport-message").isVisible(), false);
    // The measurement tools draw into the page (SVG, styles): none of it may need inline style or script.
    await page.getByRole("button", { name: "Length" }).click();
    const pixels = await canvasPixels(page);
    const { left, top, scale } = fittedGeometry(pixels, 256);
    const box = await page.locator("#viewport-1 canvas").boundingBox();
    const at = (ix, iy) => [
      box.x + (left + ix * scale) * (box.width / pixels.width),
      box.y + (top + iy * scale) * (box.height / pixels.height),
    ];
    await drag(page, ...at(40, 60), ...at(200, 180));
    await page.locator("#measurements li[data-kind='length']").waitFor({ timeout: 10000 });
    await page.waitForTimeout(300);
    assert.deepEqual(page.zuvErrors, []);
    await page.context().close();
  });
}

test("the policy is in force: inline script, handlers and style elements never apply", async () => {
  const page = await newPage(browser);
  await page.goto(`${server.url}/index.html`);
  await page.waitForLoadState("networkidle");
  await page.evaluate(() => {
    document.body.insertAdjacentHTML("beforeend", `<img src="/missing.png" onerror="window.zuvInline = 1">`);
    const script = document.createElement("script");
    script.textContent = "window.zuvInline = 2";
    document.body.append(script);
    const style = document.createElement("style");
    style.textContent = "h1 { visibility: hidden }";
    document.head.append(style);
  });
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => window.zuvInline), undefined);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector("h1")).visibility), "visible");
  assert.equal(page.zuvErrors.filter(isContentPolicyViolation).length, 3, page.zuvErrors.join("\n"));
  await page.context().close();
});

test("without 'wasm-unsafe-eval' the codecs' workers cannot compile their WebAssembly", async () => {
  // The same pages and scripts with that one source taken out of the policy: the decoders, which run under
  // the policy sent with the worker's script, must fail. This shows the source is needed and that the
  // workers are under the policy at all.
  const page = await newPage(browser);
  await page.route(`${server.url}/**`, async (route) => {
    const response = await route.fetch();
    const headers = response.headers();
    if (headers["content-security-policy"]) {
      headers["content-security-policy"] = headers["content-security-policy"].replace(" 'wasm-unsafe-eval'", "");
    }
    await route.fulfill({ response, headers });
  });
  await page.goto(`${server.url}/viewer.html?study=${encodeURIComponent(study("j2k.dcm"))}`);
  // The viewer says so in the viewport as a decode failure: the server is there, so no banner.
  const message = page.locator("#viewport-1 .viewport-message");
  await message.waitFor({ state: "visible", timeout: 30000 });
  assert.match(await message.innerText(),
    /^Image 1 could not be decoded: its decoder could not be started \(the page's content policy/);
  assert.equal(await page.locator(".banner").isVisible(), false);
  assert.ok(page.zuvErrors.some((text) => /WebAssembly/.test(text) && isContentPolicyViolation(text)), page.zuvErrors.join("\n"));
  await page.context().close();
});

test("a row of the plain study list opens its study in a new tab, and its link opens just one", async () => {
  const page = await newPage(browser);
  await page.goto(`${server.url}/studyList`);
  const row = page.locator("tbody tr[data-href]").first();
  const href = await row.getAttribute("data-href");
  assert.match(href, /^\/viewer\.html\?study=/);
  const [fromRow] = await Promise.all([page.context().waitForEvent("page"), row.locator("td").first().click()]);
  // A tab opened with "noopener" is announced before its first navigation has committed (its address is
  // still empty then): wait for the address rather than for a load state.
  await fromRow.waitForURL((url) => url.pathname + url.search === href, { waitUntil: "domcontentloaded", timeout: 10000 });
  await fromRow.close();

  const popups = [];
  page.context().on("page", (popup) => popups.push(popup));
  await row.getByRole("link", { name: "Open" }).click();
  await page.waitForTimeout(1000);
  assert.equal(popups.length, 1);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});
