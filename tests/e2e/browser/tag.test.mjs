// tag.html in headless Chromium: the attribute tree of an instance, parsed in the page from its file, with
// expandable sequences, a filter and an instance list; values that hold markup stay text; a stopped server
// gives a red message.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { imageFixtures, launchBrowser, newPage, screenshot, startZuvarin, upload } from "./harness.mjs";

const { folder, manifest } = imageFixtures();
const ct = (k) => manifest[`ct/slice-${String(k).padStart(2, "0")}.dcm`];
const markup = manifest["markup.dcm"];
const j2k = manifest["j2k.dcm"];

let server;
let browser;
before(async () => {
  server = await startZuvarin();
  const files = Object.keys(manifest)
    .filter((name) => name.startsWith("ct/") || name === "markup.dcm" || name === "j2k.dcm")
    .map((name) => path.join(folder, name));
  const answer = await upload(server.url, files);
  assert.equal(answer.savedCount, files.length, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openTags(query) {
  const page = await newPage(browser);
  const response = await page.goto(`${server.url}/tag.html?${new URLSearchParams(query)}`);
  assert.equal(response.status(), 200);
  await page.locator("#file-tags tr[data-depth]").first().waitFor();
  return page;
}

// The visible tree row of a tag at a depth, as { name, vr, length, value }.
async function row(page, tag, depth = 0) {
  const tr = page.locator(`#file-tags tr[data-depth="${depth}"]:not([hidden])`).filter({
    has: page.locator("td.tag-cell code", { hasText: tag }),
  });
  assert.equal(await tr.count(), 1, `one visible row ${tag} at depth ${depth}`);
  const cells = await tr.locator("td").allTextContents();
  return { name: cells[1], vr: cells[2], length: cells[3], value: cells[4] };
}

async function visibleTags(page) {
  return page.locator("#file-tags tr:not([hidden]) td.tag-cell code").allTextContents();
}

async function finish(page, name) {
  await screenshot(page, name);
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
}

test("the tree of the study's first instance shows its attributes read from the file", async () => {
  const page = await openTags({ study: ct(1).study });
  // Instance 1 comes first although its SOP Instance UID sorts last.
  assert.equal(await page.locator("#instance").inputValue(), ct(1).sop);
  assert.equal(await page.locator("#instance option").count(), 40);
  assert.deepEqual(await row(page, "(0010,0010)"), { name: "PatientName", vr: "PN", length: "8", value: "Test^CT" });
  assert.deepEqual(await row(page, "(0028,0030)"), { name: "PixelSpacing", vr: "DS", length: "8", value: "0.5\\0.5" });
  assert.equal((await row(page, "(0028,0103)")).value, "1");
  assert.equal((await row(page, "(0028,1052)")).value, "-1024");
  assert.equal((await row(page, "(0020,0013)")).value, "1");
  assert.equal((await row(page, "(0002,0010)")).value, "1.2.840.10008.1.2.1");
  assert.deepEqual(await row(page, "(7FE0,0010)"), { name: "PixelData", vr: "OW", length: "131072", value: "(131072 bytes)" });
  // The study-level dump from the index stays below the tree.
  await page.locator("#tags tr td code").first().waitFor();
  assert.match(await page.locator("#tag-status").textContent(), /Test\^CT/);
  assert.equal(await page.locator("main").count(), 1);
  assert.equal(await page.getByLabel("Filter", { exact: true }).count(), 1);
  assert.equal(await page.getByLabel("Instance", { exact: true }).count(), 1);
  await finish(page, "tag-ct");
});

// The values of the visible rows of a tag at a depth.
async function values(page, tag, depth) {
  const rows = page.locator(`#file-tags tr[data-depth="${depth}"]:not([hidden])`).filter({
    has: page.locator("td.tag-cell code", { hasText: tag }),
  });
  return rows.locator("td.value").allTextContents();
}

test("a sequence and its nested sequence open and close, by mouse and by keyboard", async () => {
  const page = await openTags({ study: ct(1).study });
  const sequence = page.getByRole("button", { name: "RequestAttributesSequence (0040,0275)" });
  assert.equal(await sequence.getAttribute("aria-expanded"), "false");
  assert.equal((await row(page, "(0040,0275)")).value, "2 items");
  assert.deepEqual(await values(page, "(0040,0009)", 2), []);

  // Opening a sequence shows its items with their attributes.
  await sequence.click();
  assert.equal(await sequence.getAttribute("aria-expanded"), "true");
  const items = page.locator('#file-tags tr[data-depth="1"]:not([hidden]) td:nth-child(2)');
  assert.deepEqual(await items.allTextContents(), ["Item 1", "Item 2"]);
  assert.deepEqual(await values(page, "(0040,0009)", 2), ["SPS-1-1", "SPS-1-2"]);

  // Keyboard only: Enter closes the second item; ArrowRight and ArrowLeft open and close the nested sequence.
  const item = page.getByRole("button", { name: "Item 2 (FFFE,E000)" });
  await item.focus();
  await page.keyboard.press("Enter");
  assert.equal(await item.getAttribute("aria-expanded"), "false");
  assert.deepEqual(await values(page, "(0040,0009)", 2), ["SPS-1-1"]);
  const nested = page.getByRole("button", { name: "ScheduledProtocolCodeSequence (0040,0008)" });
  await nested.focus();
  assert.deepEqual(await values(page, "(0008,0104)", 4), []);
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await row(page, "(0008,0104)", 4), { name: "CodeMeaning", vr: "LO", length: "16", value: "Test protocol 1" });
  await screenshot(page, "tag-sequence-open");

  await page.keyboard.press("ArrowLeft");
  assert.deepEqual(await values(page, "(0008,0104)", 4), []);
  await sequence.click();
  assert.deepEqual(await values(page, "(0040,0009)", 2), []);
  await finish(page, "tag-sequence-closed");
});

test("the filter keeps rows whose tag, name or value match, with the path to them", async () => {
  const page = await openTags({ study: ct(1).study });
  const all = (await visibleTags(page)).length;
  const filter = page.getByLabel("Filter", { exact: true });

  await filter.fill("protocol 1");
  assert.deepEqual(await visibleTags(page), ["(0040,0275)", "(FFFE,E000)", "(0040,0008)", "(FFFE,E000)", "(0008,0104)"]);
  assert.match(await page.locator("#file-status").textContent(), /^1 of \d+ attributes match/);

  await filter.fill("0028,0030");
  assert.deepEqual(await visibleTags(page), ["(0028,0030)"]);
  await filter.fill("pixelspacing");
  assert.deepEqual(await visibleTags(page), ["(0028,0030)"]);
  await filter.fill("HU");
  assert.deepEqual(await visibleTags(page), ["(0028,1054)"]);
  await screenshot(page, "tag-filter");

  await filter.fill("no such attribute here");
  assert.deepEqual(await visibleTags(page), []);
  assert.match(await page.locator("#file-status").textContent(), /No attribute matches/);

  await filter.fill("");
  // The emptied filter leaves open the sequences it opened.
  assert.ok((await visibleTags(page)).length > all);
  await page.getByRole("button", { name: "Collapse all" }).click();
  assert.equal((await visibleTags(page)).length, all);
  await finish(page, "tag-filter-cleared");
});

test("&sop= opens that instance; choosing another from the list switches to it", async () => {
  const page = await openTags({ study: ct(1).study, sop: ct(17).sop });
  assert.equal(await page.locator("#instance").inputValue(), ct(17).sop);
  assert.equal((await row(page, "(0020,0013)")).value, "17");
  assert.equal((await row(page, "(0008,0018)")).value, ct(17).sop);

  await page.getByLabel("Instance", { exact: true }).selectOption(ct(40).sop);
  await page.waitForFunction(() => {
    const cells = [...document.querySelectorAll("#file-tags tr:not([hidden])")]
      .find((tr) => tr.querySelector("code")?.textContent === "(0020,0013)")?.querySelectorAll("td");
    return cells?.[4]?.textContent === "40";
  });
  assert.equal(new URL(page.url()).searchParams.get("sop"), ct(40).sop);
  await page.goBack();
  await page.waitForFunction(() => document.getElementById("instance").selectedIndex === 16);
  await page.locator("#file-status", { hasText: "attributes" }).waitFor();
  assert.equal((await row(page, "(0020,0013)")).value, "17");

  // An instance of another study is refused.
  const other = await openPageExpectingNoTree({ study: ct(1).study, sop: markup.sop });
  assert.match(await other.locator("#file-tags").textContent(), /is not part of this study/);
  await finish(other, "tag-foreign-sop");
  await finish(page, "tag-instance-17");
});

async function openPageExpectingNoTree(query) {
  const page = await newPage(browser);
  await page.goto(`${server.url}/tag.html?${new URLSearchParams(query)}`);
  await page.locator("#file-tags td.empty").filter({ hasNotText: "Loading" }).waitFor();
  return page;
}

test("a compressed file shows its pixel data as fragments", async () => {
  const page = await openTags({ study: j2k.study });
  assert.equal((await row(page, "(0002,0010)")).value, "1.2.840.10008.1.2.4.90");
  const pixels = await row(page, "(7FE0,0010)");
  assert.equal(pixels.length, "undefined");
  assert.match(pixels.value, /^\(\d+ bytes, 1 fragment\)$/);
  await finish(page, "tag-j2k");
});

test("names, UIDs and nested values that hold markup stay text", async () => {
  const page = await openTags({ study: markup.study });
  const payload = "<img src=x onerror=window.zuvInjected=1>";
  assert.equal((await row(page, "(0010,0010)")).value, payload);
  assert.equal((await row(page, "(0008,1030)")).value, payload);
  assert.equal((await row(page, "(0020,000E)")).value, markup.series);
  await page.getByLabel("Filter", { exact: true }).fill("onerror");
  assert.equal((await row(page, "(0008,0104)", 4)).value, payload);
  await page.locator("#tags td", { hasText: "onerror" }).first().waitFor();
  assert.match(await page.locator("#tag-status").textContent(), /<img src=x onerror=/);
  await page.waitForLoadState("networkidle");
  assert.equal(await page.evaluate(() => window.zuvInjected), undefined);
  assert.equal(await page.locator("img").count(), 0);
  await finish(page, "tag-markup");
});

test("without a study the page says how to get one", async () => {
  const page = await newPage(browser);
  await page.goto(`${server.url}/tag.html`);
  await page.locator("#file-tags td.empty", { hasText: "No study given" }).waitFor();
  await finish(page, "tag-no-study");
});

test("with the server stopped, choosing an instance says so in red", async () => {
  const page = await openTags({ study: ct(1).study });
  assert.ok(await page.locator("#tag-error").isHidden());
  await server.stop();
  await page.getByLabel("Instance", { exact: true }).selectOption(ct(2).sop);
  const banner = page.locator("#tag-error");
  await banner.waitFor({ state: "visible" });
  assert.match(await banner.textContent(), /server cannot be reached/);
  assert.equal(await banner.getAttribute("role"), "alert");
  assert.equal(await banner.evaluate((node) => getComputedStyle(node).color), "rgb(176, 0, 32)");
  await finish(page, "tag-server-stopped");
});
