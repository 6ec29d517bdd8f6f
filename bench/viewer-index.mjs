// Study browser benchmark (run through bench/viewer-index): how long index.html takes to show its first rows with
// a store of many studies, and how long a folder of many files takes to upload through the page's folder picker
// against the same files sent by curl in one request. Figures are printed side by side.
//
//   node bench/viewer-index.mjs --store HOME --files FOLDER [--loads N] [--rounds N]
//
// HOME holds a ZuvData store (made by ingest_bench); FOLDER the files to upload (made by write_instances).
// The paths of the built program come from the environment as for the browser tests (ZUV_BIN_DIR ...).
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, temporaryFolder } from "../tests/e2e/browser/harness.mjs";

function parseArguments(argv) {
  const options = { store: null, files: null, loads: 9, rounds: 3 };
  for (let i = 0; i < argv.length; i += 2) {
    const value = argv[i + 1];
    if (argv[i] === "--store") options.store = value;
    else if (argv[i] === "--files") options.files = value;
    else if (argv[i] === "--loads") options.loads = Number(value);
    else if (argv[i] === "--rounds") options.rounds = Number(value);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.store || !options.files) throw new Error("usage: viewer-index.mjs --store HOME --files FOLDER");
  return options;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function figures(values, unit, digits = 0) {
  const f = (v) => v.toFixed(digits) + " " + unit;
  return `median ${f(median(values))}  (min ${f(Math.min(...values))}, max ${f(Math.max(...values))}, ${values.length} runs)`;
}

function filesUnder(folder) {
  const out = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) out.push(...filesUnder(full));
    else out.push(full);
  }
  return out.sort();
}

// Milliseconds from navigation start until the first study row is in the page, measured in the page itself.
async function firstRowsTime(browser, url) {
  const page = await newPage(browser);
  await page.addInitScript(() => {
    new MutationObserver((_, observer) => {
      if (document.querySelector("#studies tr[data-study-uid]")) {
        window.zuvFirstRows = performance.now();
        observer.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await page.goto(url + "/");
  await page.waitForFunction(() => window.zuvFirstRows !== undefined, null, { timeout: 60000 });
  const result = await page.evaluate(() => ({
    firstRows: window.zuvFirstRows,
    studiesStart: performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/studies"))?.requestStart,
    studiesEnd: performance.getEntriesByType("resource").find((e) => e.name.endsWith("/api/studies"))?.responseEnd,
    scriptEnd: performance.getEntriesByType("resource").find((e) => e.name.endsWith("/assets/index.js"))?.responseEnd,
    rows: document.querySelectorAll("#studies tr[data-study-uid]").length,
    status: document.getElementById("studies-status").textContent,
  }));
  await page.context().close();
  return result;
}

function curlSeconds(args) {
  const started = process.hrtime.bigint();
  const run = spawnSync("curl", args, { encoding: "utf8", maxBuffer: 256 * 1024 * 1024 });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (run.status !== 0) throw new Error(`curl failed: ${run.stderr}`);
  return { seconds, body: run.stdout };
}

// Uploads the folder through the page's folder picker into a fresh store, with concurrency batches in flight;
// seconds until the outcome shows.
async function pageUpload(browser, folder, fileCount, concurrency) {
  const server = await startZuvarin();
  try {
    const page = await newPage(browser);
    let requests = 0;
    page.on("request", (request) => {
      if (request.url().endsWith("/upload/dicom")) requests++;
    });
    await page.goto(server.url + "/");
    await page.locator("#studies tr[data-study-uid]").first().waitFor();
    if (concurrency) await page.evaluate((n) => (document.getElementById("upload-section").dataset.batchConcurrency = n), concurrency);
    const started = process.hrtime.bigint();
    await page.setInputFiles("#folder-input", folder);
    await page.locator("#upload-outcome").waitFor({ state: "visible", timeout: 600000 });
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    const summary = await page.locator("#upload-summary").textContent();
    if (!summary.startsWith(`${fileCount.toLocaleString("en-US")} files stored, 0 failed`)) throw new Error(`page upload: ${summary}`);
    await page.context().close();
    return { seconds, requests };
  } finally {
    await server.stop();
  }
}

// Uploads the same files with curl in one multipart request into a fresh store.
async function curlUpload(files) {
  const server = await startZuvarin();
  try {
    const config = path.join(temporaryFolder("zuv-curl-"), "form.cfg");
    fs.writeFileSync(config, files.map((f) => `form = "files=@${f}"`).join("\n") + "\n");
    const { seconds, body } = curlSeconds(["-sS", "-K", config, server.url + "/upload/dicom"]);
    const answer = JSON.parse(body);
    if (answer.savedCount !== files.length) throw new Error(`curl upload: ${body.slice(0, 300)}`);
    return { seconds };
  } finally {
    await server.stop();
  }
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const browser = await launchBrowser();
  try {
    // First rows with the big store.
    const server = await startZuvarin({ home: options.store });
    let studies;
    try {
      if (options.loads === 0) throw new Error("skip");
      const listing = curlSeconds(["-sS", server.url + "/api/studies"]);
      studies = JSON.parse(listing.body).studies.length;
      const curlTimes = [];
      for (let i = 0; i < options.loads; i++) curlTimes.push(curlSeconds(["-sS", "-o", "/dev/null", server.url + "/api/studies"]).seconds * 1000);
      await firstRowsTime(browser, server.url); // warms the page's files and the index connection
      const pageTimes = [];
      const phases = { scriptEnd: [], studiesStart: [], studiesEnd: [] };
      let last;
      for (let i = 0; i < options.loads; i++) {
        last = await firstRowsTime(browser, server.url);
        pageTimes.push(last.firstRows);
        for (const key of Object.keys(phases)) phases[key].push(last[key] ?? NaN);
      }
      console.log(`index.html first rows, ${studies.toLocaleString("en-US")} studies in the store (target < 300 ms):`);
      console.log(`  page, navigation start to first rows   ${figures(pageTimes, "ms")}   [${last.rows} rows, "${last.status}"]`);
      console.log(`  curl GET /api/studies (the list alone)  ${figures(curlTimes, "ms")}`);
      console.log(`  in the page (medians): index.js loaded at ${median(phases.scriptEnd).toFixed(0)} ms, /api/studies asked at ${median(phases.studiesStart).toFixed(0)} ms and answered at ${median(phases.studiesEnd).toFixed(0)} ms`);
    } catch (error) {
      if (error.message !== "skip") throw error;
    } finally {
      await server.stop();
    }

    if (options.rounds === 0) return;
    // Folder upload: page (batches) against curl (one request), alternating, each into a fresh store.
    const files = filesUnder(options.files);
    const bytes = files.reduce((sum, f) => sum + fs.statSync(f).size, 0);
    // The page's default (2 batches in flight) and the alternatives, interleaved with curl so that load from
    // elsewhere on the machine spreads over all of them.
    const variants = [0, 1, 3];
    const pageRuns = new Map(variants.map((v) => [v, []]));
    const curlRuns = [];
    let requests = 0;
    for (let round = 0; round < options.rounds; round++) {
      curlRuns.push((await curlUpload(files)).seconds);
      for (const concurrency of variants) {
        const run = await pageUpload(browser, options.files, files.length, concurrency);
        pageRuns.get(concurrency).push(run.seconds);
        requests = run.requests;
      }
    }
    console.log(`folder upload, ${files.length.toLocaleString("en-US")} files, ${(bytes / 1e6).toFixed(1)} MB, fresh store each run (target: page within 1.2x of curl):`);
    console.log(`  curl, one multipart request                   ${figures(curlRuns, "s", 2)}`);
    for (const concurrency of variants) {
      const label = concurrency ? `${concurrency} in flight` : "default (2 in flight)";
      const ratio = median(pageRuns.get(concurrency)) / median(curlRuns);
      console.log(`  page, ${requests} batches, ${label.padEnd(22)} ${figures(pageRuns.get(concurrency), "s", 2)}   ${ratio.toFixed(2)}x curl`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || error.message);
  process.exit(1);
});
