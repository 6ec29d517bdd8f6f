// The study browser's uploads in headless Chromium: a nested folder through the folder picker (several batches,
// progress, per-file outcome, new studies marked with thumbnails, more rows on scroll), a dropped folder walked
// through its directory entries, Cancel and Retry of batches that did not get through.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, screenshot, fixtures, temporaryFolder, upload } from "./harness.mjs";
import { writeStudyCopies, listedStudies, uploadSummary, rowOf } from "./index-support.mjs";

let server;
let browser;
let cd;
const cdFixtures = ["mono16.dcm", "mono8.dcm", "mono1.dcm", "multiframe.dcm", "jpeg.dcm", "rle.dcm", "rgb.dcm"];
const syntheticCount = 110;

before(async () => {
  const source = fixtures();
  // A CD-like folder, nested two levels: CD/DICOMDIR, CD/README.txt (not DICOM), CD/DICOM/ST000001/<fixtures>,
  // CD/DICOM/ST000002/IM00001... (generated studies, names without an extension).
  cd = path.join(temporaryFolder("zuv-cd-"), "CD");
  const st1 = path.join(cd, "DICOM", "ST000001");
  fs.mkdirSync(st1, { recursive: true });
  cdFixtures.forEach((name, i) => fs.copyFileSync(path.join(source, name), path.join(st1, `IM${String(i + 1).padStart(5, "0")}`)));
  writeStudyCopies(path.join(source, "mono8.dcm"), path.join(cd, "DICOM", "ST000002"), syntheticCount, "1");
  fs.copyFileSync(path.join(source, "text.dcm"), path.join(cd, "README.txt"));
  fs.copyFileSync(path.join(source, "mono8.dcm"), path.join(cd, "DICOMDIR"));
  server = await startZuvarin();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

test("a nested folder chosen with the folder picker uploads in batches and lists every file's outcome", async () => {
  const page = await newPage(browser);
  const uploads = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/upload/dicom")) uploads.push(request);
  });
  const barValues = [];
  await page.goto(server.url + "/");
  await page.locator("#studies tr[data-study-uid]").first().waitFor();
  await screenshot(page, "index-initial");
  const before = new Set((await listedStudies(server.url)).map((s) => s.studyUID));

  await page.evaluate(() => {
    window.zuvBarValues = [];
    new MutationObserver(() => window.zuvBarValues.push(document.getElementById("upload-bar").value)).observe(
      document.getElementById("upload-progress-text"), { childList: true, characterData: true, subtree: true });
  });
  await page.setInputFiles("#folder-input", cd);
  const summary = await uploadSummary(page);
  barValues.push(...(await page.evaluate(() => window.zuvBarValues)));

  const files = cdFixtures.length + syntheticCount;
  assert.equal(summary, `${files} files stored, 1 failed, 1 DICOMDIR skipped.`);
  assert.ok(uploads.length >= 3, `expected several batches, saw ${uploads.length} requests`);
  assert.ok(uploads.every((r) => r.method() === "POST"));
  assert.equal(await page.locator("#upload-bar").evaluate((bar) => bar.value), 100);
  assert.ok(barValues.some((v) => v > 0 && v < 100), `no progress between 0 and 100: ${barValues.join(",")}`);
  assert.match(await page.locator("#upload-progress-text").textContent(), new RegExp(`${files + 1} of ${files + 1} files done`));

  // The non-DICOM file is listed as failed with the server's own reason, in red.
  const expected = await upload(server.url, [path.join(cd, "README.txt")]);
  const reason = expected.failed[0].error;
  const failed = page.locator("#upload-failed li");
  assert.equal(await failed.count(), 1);
  assert.equal(await failed.first().textContent(), `CD/README.txt: ${reason}`);
  assert.equal(await failed.first().evaluate((li) => getComputedStyle(li).color), "rgb(176, 0, 32)");
  await page.locator("#upload-stored summary").click();
  assert.ok((await page.locator("#upload-stored-list li").allTextContents()).includes("CD/DICOM/ST000001/IM00001"));

  // Every new study is listed and marked; the first rows show their thumbnails, and 100 rows come at once.
  const studies = await listedStudies(server.url);
  const added = studies.filter((s) => !before.has(s.studyUID));
  assert.equal(added.length, 5 + syntheticCount);
  assert.equal(await page.locator("#studies tr[data-study-uid]").count(), 100);
  const mono16 = rowOf(page, "Test Mono16");
  assert.equal(await mono16.locator(".badge").textContent(), "New");
  assert.equal(await mono16.locator("td:nth-child(7)").textContent(), "2");
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll("#studies td.thumb img")].slice(0, 5);
    return imgs.length === 5 && imgs.every((img) => img.complete && img.naturalWidth > 0);
  });
  await screenshot(page, "index-upload-outcome");

  // The rest of the rows come as the list is scrolled to its end.
  await page.locator("#studies tr.more").scrollIntoViewIfNeeded();
  await page.waitForFunction((n) => document.querySelectorAll("#studies tr[data-study-uid]").length === n, studies.length);
  assert.equal(await page.locator("#studies tr.more").count(), 0);
  assert.equal(await page.locator("#studies tr.marked").count(), added.length);

  // "Show only the uploaded studies" narrows the list to them.
  await page.locator("#upload-show-marked").click();
  assert.equal(await page.locator("#studies tr[data-study-uid]").count(), 100);
  assert.match(await page.locator("#studies-status").textContent(), new RegExp(`^${added.length} of ${studies.length} studies`));
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a dropped folder is walked through its directory entries; DICOMDIR is skipped", async () => {
  const page = await newPage(browser);
  await page.goto(server.url + "/");
  await page.locator("#studies tr[data-study-uid]").first().waitFor();
  const source = fixtures();
  const tree = {
    name: "Dropped",
    children: [
      { name: "DICOMDIR", bytes: [...fs.readFileSync(path.join(source, "mono8.dcm"))] },
      { name: "A", children: [{ name: "B", children: [{ name: "latin", bytes: [...fs.readFileSync(path.join(source, "latin1.dcm"))] }] }] },
      { name: "notes.txt", bytes: [...Buffer.from("not an image\n")] },
    ],
  };
  // Chromium gives synthetic drops no file system entries, so entries of the same shape as
  // FileSystemDirectoryEntry and FileSystemFileEntry are handed to the page's drop handler; readEntries hands
  // out one entry per call, as real readers hand out chunks.
  await page.evaluate((tree) => {
    const entryOf = (node) =>
      node.children
        ? {
            name: node.name, isDirectory: true, isFile: false,
            createReader() {
              const left = node.children.map(entryOf);
              return { readEntries: (ok) => setTimeout(() => ok(left.length ? [left.shift()] : []), 0) };
            },
          }
        : {
            name: node.name, isDirectory: false, isFile: true,
            file: (ok) => ok(new File([new Uint8Array(node.bytes)], node.name)),
          };
    const item = { kind: "file", webkitGetAsEntry: () => entryOf(tree), getAsFile: () => null };
    const event = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "dataTransfer", { value: { items: [item], files: [], types: ["Files"] } });
    document.querySelector("main").dispatchEvent(event);
  }, tree);
  assert.equal(await uploadSummary(page), "1 file stored, 1 failed, 1 DICOMDIR skipped.");
  assert.match(await page.locator("#upload-failed li").textContent(), /^Dropped\/notes\.txt: .+/);
  assert.deepEqual(await page.locator("#upload-stored-list li").allTextContents(), ["Dropped/A/B/latin"]);
  const latin = rowOf(page, "Müller Jörg");
  assert.equal(await latin.locator(".badge").textContent(), "New");

  // Plain dropped files (no entries) go too, and dragging files over the page shows where to drop.
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["plain text"], "plain.txt"));
    document.body.dispatchEvent(new DragEvent("dragenter", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  assert.equal(await page.locator(".drop-overlay").isVisible(), true);
  await screenshot(page, "index-drag-over");
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(["plain text"], "plain.txt"));
    document.body.dispatchEvent(new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.getElementById("upload-summary").textContent.startsWith("0 files stored, 1 failed"));
  assert.equal(await page.locator(".drop-overlay").isVisible(), false);
  assert.match(await page.locator("#upload-failed li").textContent(), /^plain\.txt: .+/);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("Cancel stops an upload and Retry sends the batches that did not get through, without choosing again", async () => {
  const page = await newPage(browser);
  await page.goto(server.url + "/");
  await page.locator("#studies tr[data-study-uid]").first().waitFor();
  const files = ["mono8.dcm", "mono1.dcm"].map((name) => path.join(fixtures(), name));
  await upload(server.url, [files[1]]);

  // The first request is held back, so the upload is in flight when Cancel is pressed.
  let releaseHeld;
  const held = new Promise((resolve) => (releaseHeld = resolve));
  await page.route("**/upload/dicom", async (route) => {
    await held;
    await route.abort().catch(() => {});
  });
  await page.setInputFiles("#file-input", files);
  await page.locator("#upload-progress").waitFor({ state: "visible" });
  await screenshot(page, "index-upload-in-progress");
  assert.equal(await page.locator("#upload-cancel").evaluate((b) => b === document.activeElement), true);
  await page.keyboard.press("Enter");
  assert.equal(await uploadSummary(page), "0 files stored, 0 failed, 2 not sent.");
  assert.match(await page.locator("#upload-failed li").textContent(), /cancelled$/);
  releaseHeld();

  // A batch that finds no server stays retryable.
  await page.unroute("**/upload/dicom");
  await page.route("**/upload/dicom", (route) => route.abort("connectionrefused"));
  await page.locator("#upload-retry").click();
  await page.waitForFunction(() => document.getElementById("upload-failed").textContent.includes("cannot be reached"));
  assert.match(await page.locator("#upload-summary").textContent(), /^0 files stored, 0 failed, 2 not sent\.$/);
  await screenshot(page, "index-upload-not-sent");

  await page.unroute("**/upload/dicom");
  await page.locator("#upload-retry").click();
  await page.waitForFunction(() => document.getElementById("upload-summary").textContent.startsWith("2 files stored, 0 failed."));
  assert.equal(await page.locator("#upload-retry").isVisible(), false);
  assert.equal(await page.locator(".banner").isVisible(), false);
  assert.equal(await rowOf(page, "Test Mono1").locator(".badge").textContent(), "Updated");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a file that ends early is reported in plain words, with the toolkit's own text beside them", async () => {
  const work = temporaryFolder("zuv-truncated-");
  const truncated = path.join(work, "half.dcm");
  fs.writeFileSync(truncated, fs.readFileSync(path.join(fixtures(), "mono16.dcm")).subarray(0, 4000));
  const page = await newPage(browser);
  await page.goto(server.url + "/");
  await page.setInputFiles("#file-input", truncated);
  assert.equal(await uploadSummary(page), "0 files stored, 1 failed.");
  const line = page.locator("#upload-failed li");
  assert.equal(await line.textContent(), "half.dcm: the file ends early (truncated) (I/O suspension or premature end of stream)");
  assert.equal(await line.locator(".detail").textContent(), " (I/O suspension or premature end of stream)");
  await screenshot(page, "index-upload-truncated");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});
