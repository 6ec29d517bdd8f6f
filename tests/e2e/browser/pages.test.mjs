// Every static page loads its bundled module and renders without script errors.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startZuvarin, launchBrowser, newPage, screenshot } from "./harness.mjs";

let server;
let browser;
before(async () => {
  server = await startZuvarin();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

for (const name of ["index", "vr", "licenses"]) {
  test(`${name}.html renders without script errors`, async () => {
    const page = await newPage(browser);
    const response = await page.goto(`${server.url}/${name}.html`);
    assert.equal(response.status(), 200);
    await page.waitForLoadState("networkidle");
    await screenshot(page, `page-${name}`);
    assert.deepEqual(page.zuvErrors, []);
    await page.context().close();
  });
}

test("licenses.html lists the bundled npm packages with their licence texts", async () => {
  const page = await newPage(browser);
  await page.goto(`${server.url}/licenses.html`);
  const names = await page.locator("section h3").allTextContents();
  for (const expected of ["@cornerstonejs/dicom-image-loader", "pako", "DCMTK"]) {
    assert.ok(names.some((n) => n.startsWith(expected)), `${expected} missing from ${names.join(", ")}`);
  }
  await page.context().close();
});
