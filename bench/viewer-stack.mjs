// bench/viewer part: viewer.html of one 300-slice 512x512 CT series (signed 16-bit, uncompressed, 150 MiB) on
// loopback. Prints the time from navigation to the first painted image (painted by the page script, before the
// imaging code has loaded), the time until the Cornerstone viewport has drawn it in turn, the time until the
// whole stack is in the image cache, the frame rate of scrolling through the loaded stack, and the memory of
// the page's renderer process once it has scrolled through the loaded stack, each as the median of a few runs
// in fresh browser contexts (and the first image again in a context that has opened the viewer before). With
// ZUV_BENCH_HOME set, the program serves the store under that home (bench/scale passes stores of 1,000 and
// 100,000 instances); the stack is added to it.
//
// Renderer memory: the page's renderer is the renderer process that Chromium's process list (CDP
// SystemInfo.getProcessInfo) gains when the page opens; its resident set (VmRSS) and proportional set size
// (Pss, which shares out pages used by several processes) are read from /proc/<pid>/status and smaps_rollup.
// The decoder workers run inside that process, so their memory is counted too.
import { startZuvarin, launchBrowser, newPage, upload, temporaryFolder } from "../tests/e2e/browser/harness.mjs";
import { writeCTStack } from "../tests/e2e/browser/viewer-stack.mjs";
import fs from "node:fs";

const slices = 300;
const runs = 3;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The process ids of Chromium's renderer processes.
async function rendererIds(cdp) {
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  return new Set(processInfo.filter((p) => p.type === "renderer").map((p) => p.id));
}

// Resident and proportional memory of a process, in MiB.
function processMemory(pid) {
  const kib = (text, field) => Number(text.match(new RegExp(field + ":\\s+(\\d+)"))[1]);
  const rss = kib(fs.readFileSync(`/proc/${pid}/status`, "utf8"), "VmRSS") / 1024;
  const pss = kib(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"), "Pss") / 1024;
  return { rss, pss };
}

// One opening of the viewer; with a context given, in that context (its HTTP and code caches warm). In a fresh
// context, the memory of the page's renderer is measured after the scroll.
async function oneRun(browser, cdp, url, studyUID, context) {
  const before = context ? null : await rendererIds(cdp);
  const page = context ? await context.newPage() : await newPage(browser);
  page.zuvErrors ??= [];
  await page.goto(`${url}/viewer.html?study=${encodeURIComponent(studyUID)}`);
  await page.waitForFunction(() => performance.getEntriesByName("zuv-stack-loaded").length > 0, null, { timeout: 120000 });
  const marks = await page.evaluate(() => ({
    first: performance.getEntriesByName("zuv-first-image")[0].startTime,
    viewport: performance.getEntriesByName("zuv-viewport-image")[0].startTime,
    loaded: performance.getEntriesByName("zuv-stack-loaded")[0].startTime,
  }));
  // Scroll: Arrow Down from the first image to the last, each step as soon as the previous image is painted
  // (the way a held key or a fast wheel moves through a loaded stack); the rate is images painted per second.
  const scroll = await page.evaluate(async (count) => {
    const host = document.querySelector("#viewport-1 .viewport-canvas");
    const overlay = document.querySelector("#viewport-1 .overlay.bottom-left");
    let painted = 0;
    let wake = null;
    host.addEventListener("CORNERSTONE_IMAGE_RENDERED", () => {
      painted++;
      if (wake) wake();
    });
    const start = performance.now();
    for (let i = 1; i < count; i++) {
      const rendered = new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 1000);
      });
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true, cancelable: true }));
      await rendered;
    }
    const seconds = (performance.now() - start) / 1000;
    return { painted, seconds, reachedEnd: overlay.textContent.includes(`Image ${count}/${count}`) };
  }, slices);
  let memory = null;
  if (before) {
    const pids = [...(await rendererIds(cdp))].filter((pid) => !before.has(pid));
    // The page's renderer is the largest new one (Chromium may start a spare renderer meanwhile).
    const measured = pids.map(processMemory).sort((a, b) => b.rss - a.rss);
    memory = measured[0] ?? null;
  }
  const errors = page.zuvErrors;
  if (context) await page.close();
  else await page.context().close();
  return { ...marks, ...scroll, errors, memory };
}

async function main() {
  const folder = temporaryFolder("zuv-bench-viewer-");
  const made = Date.now();
  const { files, studyUID } = writeCTStack(folder, { slices, size: 512, study: "300" });
  const bytes = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
  console.log(`viewer: ${slices} slices of 512x512 signed 16-bit CT, ${(bytes / 1048576).toFixed(0)} MiB, written in ${Date.now() - made} ms`);
  const server = await startZuvarin(process.env.ZUV_BENCH_HOME ? { home: process.env.ZUV_BENCH_HOME } : {});
  let browser;
  try {
    for (let i = 0; i < files.length; i += 50) {
      const answer = await upload(server.url, files.slice(i, i + 50));
      if (answer.failedCount) throw new Error("upload failed: " + JSON.stringify(answer.failed));
    }
    browser = await launchBrowser();
    const cdp = await browser.newBrowserCDPSession();
    const results = [];
    for (let i = 0; i < runs; i++) results.push(await oneRun(browser, cdp, server.url, studyUID));
    // Opened again in a context that has opened the viewer before, as a user coming back from the study list.
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    await oneRun(browser, cdp, server.url, studyUID, context);
    const warm = [];
    for (let i = 0; i < runs; i++) warm.push(await oneRun(browser, cdp, server.url, studyUID, context));
    await context.close();
    for (const r of [...results, ...warm]) {
      if (!r.reachedEnd) console.log("viewer: warning: scrolling did not reach the last image");
      if (r.errors.length) console.log("viewer: page errors: " + r.errors.join("; "));
    }
    const first = median(results.map((r) => r.first));
    const loaded = median(results.map((r) => r.loaded));
    const viewport = median(results.map((r) => r.viewport));
    const fps = median(results.map((r) => (slices - 1) / r.seconds));
    const row = (what, value, target, ok) => console.log(`  ${what.padEnd(34)} ${value.padStart(10)}   target ${target.padEnd(10)} ${ok ? "met" : "MISSED"}`);
    console.log(`viewer.html, one 300-slice stack (median of ${runs} runs, fresh browser context each):`);
    row("first image painted", `${first.toFixed(0)} ms`, "< 500 ms", first < 500);
    const warmFirst = median(warm.map((r) => r.first));
    row("first image painted, scripts cached", `${warmFirst.toFixed(0)} ms`, "< 500 ms", warmFirst < 500);
    console.log(`  ${"first image drawn by the viewport".padEnd(34)} ${`${viewport.toFixed(0)} ms`.padStart(10)}   (the page script's image is replaced)`);
    row("whole stack loaded", `${(loaded / 1000).toFixed(2)} s`, "< 5 s", loaded < 5000);
    row("scrolling through the stack", `${fps.toFixed(1)} fps`, ">= 30 fps", fps >= 30);
    const measured = results.filter((r) => r.memory);
    if (measured.length) {
      const rss = median(measured.map((r) => r.memory.rss));
      const pss = median(measured.map((r) => r.memory.pss));
      row("renderer memory after the stack", `${rss.toFixed(0)} MiB`, "< 800 MB", rss * 1.048576 < 800);
      console.log(`  ${"  (proportional set size)".padEnd(34)} ${`${pss.toFixed(0)} MiB`.padStart(10)}   for ${(bytes / 1048576).toFixed(0)} MiB of files`);
    } else {
      console.log("viewer: warning: the page's renderer process was not found; no memory figure");
    }
    console.log("  runs: " + [...results, ...warm].map((r) => `first ${r.first.toFixed(0)} ms, viewport ${r.viewport.toFixed(0)} ms, loaded ${r.loaded.toFixed(0)} ms, ` +
      `${slices - 1} steps, ${r.painted} paints in ${r.seconds.toFixed(2)} s` + (r.memory ? `, renderer ${r.memory.rss.toFixed(0)} MiB` : "")).join(" | "));
  } finally {
    await browser?.close();
    await server.stop();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error("bench/viewer-stack: " + error.message);
  process.exit(1);
});
