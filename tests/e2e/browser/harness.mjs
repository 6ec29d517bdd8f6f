// Shared set-up for the browser tests: the built program started headless on a free loopback port with a
// private HOME, fixture files made by tests/fixtures/make-fixtures, and Debian's Chromium driven by
// playwright-core. Paths come from the environment CTest sets (see tests/e2e/CMakeLists.txt).
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const binDir = process.env.ZUV_BIN_DIR;
const viewerDir = process.env.ZUV_VIEWER_DIR;
const driverDir = process.env.ZUV_DRIVER_DIR;
const sourceDir = process.env.ZUV_SOURCE_DIR;
export const artifactsDir = process.env.ZUV_ARTIFACTS_DIR || path.join(os.tmpdir(), "zuvarin-artifacts");
if (!binDir || !viewerDir || !driverDir || !sourceDir) {
  throw new Error("run through ctest: ZUV_BIN_DIR, ZUV_VIEWER_DIR, ZUV_DRIVER_DIR, ZUV_SOURCE_DIR");
}

// playwright-core is the tests' own npm package (browser/package.json), installed by the build into the
// driver folder; no browser is downloaded: Debian's Chromium is used.
const { chromium } = createRequire(path.join(driverDir, "package.json"))("playwright-core");

// Folders made by temporaryFolder, removed when the test process exits (a home's files are 0600/0700 but
// owned by us, so removal needs no chmod).
const madeFolders = [];
process.on("exit", () => {
  for (const folder of madeFolders) fs.rmSync(folder, { recursive: true, force: true });
});

export function temporaryFolder(prefix = "zuv-e2e-") {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeFolders.push(folder);
  return folder;
}

// A port nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The built program, serving a private data root. stop() ends it with SIGTERM and waits.
export async function startZuvarin({ home = temporaryFolder("zuv-home-"), port } = {}) {
  port ??= await freePort();
  const child = spawn(path.join(binDir, "zuvarin"), ["--headless", "--no-browser", "--port", String(port)], {
    env: { ...process.env, HOME: home, DBUS_SYSTEM_BUS_ADDRESS: "unix:path=/nonexistent" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stdout.on("data", (chunk) => (log += chunk));
  child.stderr.on("data", (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`zuvarin exited early (${child.exitCode}):\n${log}`);
    try {
      const response = await fetch(url + "/api/studies");
      if (response.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error(`zuvarin did not answer within 30 s:\n${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return {
    url,
    home,
    port,
    log: () => log,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Uploads files (paths) in one multipart request; resolves to the JSON answer.
export async function upload(baseURL, files) {
  const form = new FormData();
  for (const file of files) form.append("files", new Blob([fs.readFileSync(file)]), path.basename(file));
  const response = await fetch(baseURL + "/upload/dicom", { method: "POST", body: form });
  return response.json();
}

// Runs tests/fixtures/make-fixtures into a fresh folder (once per process) and returns the folder.
let fixturesFolder = null;
export function fixtures() {
  if (!fixturesFolder) {
    fixturesFolder = temporaryFolder("zuv-fixtures-");
    execFileSync(path.join(sourceDir, "tests/fixtures/make-fixtures"), [fixturesFolder], { stdio: "inherit" });
  }
  return fixturesFolder;
}

// Headless Debian Chromium with the flags this machine needs (no background networking, no sandbox as root),
// and any further command-line arguments.
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: process.env.ZUV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--use-gl=angle",
      "--use-angle=swiftshader",
      "--enable-unsafe-swiftshader",
      ...args,
    ],
  });
}

// Saves a screenshot of the page under the artifacts folder; returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// True for a console message that reports something the page's content policy refused.
export function isContentPolicyViolation(text) {
  return /Content Security Policy/i.test(text);
}

// A page that fails the test on uncaught script errors and on anything its content policy refused (in the
// page or in its workers); both are collected in page.zuvErrors.
export async function newPage(browser, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...options });
  const page = await context.newPage();
  page.zuvErrors = [];
  page.on("pageerror", (error) => page.zuvErrors.push(error.message));
  const watch = (message) => {
    if (isContentPolicyViolation(message.text())) page.zuvErrors.push(message.text());
  };
  page.on("console", watch);
  page.on("worker", (worker) => worker.on("console", watch));
  return page;
}

// Runs tests/fixtures/make-image-fixtures into a fresh folder (once per process); resolves to the folder and
// its manifest.json (file path relative to the folder -> UIDs, transfer syntax, description).
let imageFixturesFolder = null;
export function imageFixtures() {
  if (!imageFixturesFolder) {
    imageFixturesFolder = temporaryFolder("zuv-image-fixtures-");
    execFileSync(path.join(sourceDir, "tests/fixtures/make-image-fixtures"), [imageFixturesFolder], { stdio: "inherit" });
  }
  const manifest = JSON.parse(fs.readFileSync(path.join(imageFixturesFolder, "manifest.json"), "utf8"));
  return { folder: imageFixturesFolder, manifest };
}
