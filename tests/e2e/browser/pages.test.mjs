// Every static page loads its bundled module and renders without script errors.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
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

// The packages esbuild says it bundled (the metafile the build wrote beside the bundle), by the folder of each
// input file: the innermost node_modules entry of its path, so nested copies count as packages of their own.
function bundledPackages() {
  const metafiles = JSON.parse(fs.readFileSync(path.join(process.env.ZUV_BIN_DIR, "..", "viewer", "metafile.json"), "utf8"));
  const viewerDir = process.env.ZUV_VIEWER_DIR;
  const packages = new Map();
  for (const meta of metafiles) {
    for (const input of Object.keys(meta.inputs)) {
      const match = /^(.*node_modules\/(?:@[^/]+\/)?[^/]+)\//.exec(input);
      if (!match) continue;
      const folder = path.join(viewerDir, match[1]);
      const manifest = JSON.parse(fs.readFileSync(path.join(folder, "package.json"), "utf8"));
      packages.set(`${manifest.name} ${manifest.version}`, folder);
    }
  }
  return packages;
}

test("licenses.html lists every bundled npm package with the licence text it ships", async () => {
  const page = await newPage(browser);
  await page.goto(`${server.url}/licenses.html`);
  assert.equal(await page.locator("main").count(), 1);
  const names = await page.locator("section h3").allTextContents();
  assert.ok(names.includes("DCMTK"));

  const expected = bundledPackages();
  for (const name of ["@cornerstonejs/dicom-image-loader", "dicom-parser"]) {
    assert.ok([...expected.keys()].some((key) => key.startsWith(name + " ")), `${name} not in the bundle`);
  }
  const sections = page.locator("section[data-package]");
  const listed = new Map();
  for (let i = 0; i < (await sections.count()); i++) {
    const section = sections.nth(i);
    const key = `${await section.getAttribute("data-package")} ${await section.getAttribute("data-version")}`;
    listed.set(key, await section.locator("pre").textContent());
    assert.equal(await section.locator("h3").textContent(), key);
  }
  assert.deepEqual([...listed.keys()].sort(), [...expected.keys()].sort());

  for (const [key, folder] of expected) {
    const files = fs.readdirSync(folder).filter((name) => /^(licen[cs]e|copying|notice)(\.|$|-)/i.test(name)).sort();
    const text = listed.get(key);
    if (files.length === 0) {
      assert.match(text, /ships no licence file/, key);
      continue;
    }
    for (const file of files) {
      const shipped = fs.readFileSync(path.join(folder, file), "utf8").trim();
      assert.ok(text.includes(shipped), `${key}: the text of ${file} is missing`);
    }
  }
  await page.context().close();
});

// The output scripts of the page bundle holding code of a package, by file name.
function scriptsWith(packageName) {
  const [pages] = JSON.parse(fs.readFileSync(path.join(process.env.ZUV_BIN_DIR, "..", "viewer", "metafile.json"), "utf8"));
  return Object.entries(pages.outputs)
    .filter(([, info]) => Object.keys(info.inputs).some((input) => input.includes(`node_modules/${packageName}/`)))
    .map(([output]) => path.basename(output));
}

test("viewer.html preloads the imaging code of its first image, not the tools loaded after it", async () => {
  const response = await fetch(`${server.url}/viewer.html`);
  assert.equal(response.status, 200);
  const html = await response.text();
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="\/assets\/([^"]+)">/g)].map((m) => m[1]);
  for (const name of preloaded) {
    const script = await fetch(`${server.url}/assets/${name}`);
    assert.equal(script.status, 200, name);
    assert.match(script.headers.get("content-type"), /javascript/, name);
  }
  const tools = scriptsWith("@cornerstonejs/tools");
  const core = scriptsWith("@cornerstonejs/core").filter((name) => !tools.includes(name));
  assert.ok(core.length > 0 && core.every((name) => preloaded.includes(name)), `${core} not all in ${preloaded}`);
  assert.ok(tools.length > 0);
  for (const name of tools) assert.ok(!preloaded.includes(name), `${name} (the tools) is preloaded`);
});
