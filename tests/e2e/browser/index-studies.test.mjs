// The study browser's list in headless Chromium: search, sorting, Edit patient (checked in the stored file),
// Delete with its confirmation, keyboard use of both dialogs, markup in names and UIDs kept as text, and the
// banner when the server cannot be reached.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, screenshot, fixtures, temporaryFolder, upload } from "./harness.mjs";
import { copyWith, copyRoot, dicomString, apiJSON, listedStudies, columnTexts, rowOf, writeStudyCopies } from "./index-support.mjs";

let server;
let browser;
const hostile = {
  name: "<img src=x onerror=document.title='owned'>^Jane",
  id: "ID<b>7</b>",
  // DCMTK drops the blanks of a UID value; what is left still is markup.
  study: `${copyRoot}.9"><img src=x onerror=alert(1)>`,
};

before(async () => {
  const source = fixtures();
  const work = temporaryFolder("zuv-index-");
  const hostileFile = path.join(work, "hostile.dcm");
  copyWith(path.join(source, "mono8.dcm"), hostileFile, {
    "(0010,0010)": hostile.name,
    "(0010,0020)": hostile.id,
    "(0020,000d)": hostile.study,
    "(0020,000e)": `${copyRoot}.9.1`,
    "(0008,0018)": `${copyRoot}.9.1.1`,
    "(0008,0020)": "20240229",
  });
  server = await startZuvarin();
  const names = ["mono16.dcm", "rle.dcm", "mono8.dcm", "jpeg.dcm", "mono1.dcm", "multiframe.dcm", "rgb.dcm"];
  // Three studies of their own for the focus test, which edits them out of its search.
  const copies = writeStudyCopies(path.join(source, "mono8.dcm"), path.join(work, "focus"), 3, "focus");
  const answer = await upload(server.url, [...names.map((n) => path.join(source, n)), hostileFile, ...copies]);
  assert.equal(answer.failedCount, 0, JSON.stringify(answer.failed));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openIndex() {
  const page = await newPage(browser);
  const dialogs = [];
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss();
  });
  page.zuvDialogs = dialogs;
  page.zuvListings = 0;
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/api/studies") page.zuvListings++;
  });
  await page.goto(server.url + "/");
  await page.locator("#studies tr[data-study-uid]").first().waitFor();
  return page;
}

test("search narrows the list as one types; the column buttons sort it", async () => {
  const page = await openIndex();
  const all = (await listedStudies(server.url)).length;
  // The listing index.html preloads is the one the script uses: the page asks for it once.
  await page.waitForLoadState("networkidle");
  assert.equal(page.zuvListings, 1);
  assert.equal(await page.locator("#studies tr[data-study-uid]").count(), all);
  assert.equal(await page.locator("#studies-status").textContent(), `${all} studies`);

  const search = page.locator("#search");
  const counts = [];
  for (const prefix of ["t", "te", "test mono", "test mono1"]) {
    await search.fill(prefix);
    counts.push(await page.locator("#studies tr[data-study-uid]").count());
  }
  // "test mono1" matches Test^Mono1 and Test^Mono16 (the "^" reads as a blank).
  assert.deepEqual(await columnTexts(page, 2), ["Test Mono16", "Test Mono1"]);
  assert.ok(counts.every((n, i) => i === 0 || n <= counts[i - 1]), `counts did not narrow: ${counts}`);
  assert.equal(await page.locator("#studies-status").textContent(), `2 of ${all} studies`);
  await screenshot(page, "index-search");

  for (const [query, names] of [
    ["2024/03/15", ["Test Mono16"]],
    ["20230707", ["Test Mono1"]],
    ["pid-rgb", ["Test Rgb"]],
    ["cr", ["Test Mono1"]],
    ["no such patient", []],
  ]) {
    await search.fill(query);
    assert.deepEqual(await columnTexts(page, 2), names, query);
  }
  assert.equal(await page.locator("#studies td.empty").textContent(), "No study matches the search.");
  await search.fill("");

  // Sorting by date: ascending on the first press, descending on the second.
  const dateButton = page.locator('th button[data-sort="date"]');
  await dateButton.click();
  const ascending = await columnTexts(page, 4);
  assert.deepEqual(ascending, [...ascending].sort());
  assert.equal(await dateButton.evaluate((b) => b.parentElement.getAttribute("aria-sort")), "ascending");
  await screenshot(page, "index-sorted-by-date");
  await dateButton.click();
  const descending = await columnTexts(page, 4);
  assert.deepEqual(descending, [...ascending].reverse());
  assert.equal(await dateButton.evaluate((b) => b.parentElement.getAttribute("aria-sort")), "descending");

  // Images, by keyboard: the column button is reachable and works with Enter.
  await page.locator('th button[data-sort="images"]').focus();
  await page.keyboard.press("Enter");
  const images = (await columnTexts(page, 7)).map(Number);
  assert.deepEqual(images, [...images].sort((a, b) => a - b));
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("Edit patient shows the API's error next to the field, then changes the name in the list and in the files", async () => {
  const page = await openIndex();
  const row = rowOf(page, "Test Mono8");
  const uid = await row.getAttribute("data-study-uid");
  await row.locator('button[data-action="edit"]').click();
  const dialog = page.locator("#edit-dialog");
  await dialog.waitFor({ state: "visible" });
  assert.equal(await page.locator("#edit-patient-name").inputValue(), "Test^Mono8");
  assert.equal(await page.locator("#edit-patient-id").inputValue(), "PID-8");
  // Focus stays in the dialog however often Tab is pressed.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.getElementById("edit-dialog").contains(document.activeElement)), true);
  }

  // A value with the DICOM value separator is refused before it is sent.
  await page.locator("#edit-patient-name").fill("Bad\\Name");
  await page.locator("#edit-save").click();
  const nameError = page.locator("#edit-patient-name-error");
  await nameError.waitFor({ state: "visible" });
  assert.equal(await nameError.textContent(), 'A patient name cannot contain "\\" (it separates DICOM values).');

  // A value the server refuses: its error shows beside the name field, and nothing is changed.
  await page.locator("#edit-patient-name").fill("   ");
  await page.locator("#edit-save").click();
  await page.waitForFunction(() => document.getElementById("edit-patient-name-error").textContent.includes("required"));
  const refused = await fetch(server.url + "/api/studies/patient-name", {
    method: "PATCH",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ studyUID: uid, patientName: "   " }),
  }).then((r) => r.json());
  assert.equal(await nameError.textContent(), refused.error + (refused.detail ? ` (${refused.detail})` : ""));
  assert.equal(await page.locator("#edit-patient-name").getAttribute("aria-invalid"), "true");
  assert.equal(await page.locator("#edit-patient-id-error").isVisible(), false);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "edit-patient-name");
  assert.equal((await listedStudies(server.url)).find((s) => s.studyUID === uid).patientName, "Test^Mono8");
  await screenshot(page, "index-edit-error");

  await page.locator("#edit-patient-name").fill("Doe^Jane");
  await page.locator("#edit-patient-id").fill("  NEW-ID-8 ");
  await page.locator("#edit-save").click();
  await dialog.waitFor({ state: "hidden" });
  await page.waitForFunction((uid) => document.activeElement.closest("tr")?.dataset.studyUid === uid, uid);
  const edited = page.locator(`#studies tr[data-study-uid="${uid}"]`);
  assert.equal(await edited.locator("td.name").textContent(), "Doe Jane");
  assert.equal(await edited.locator("td:nth-child(3)").textContent(), "NEW-ID-8");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.action), "edit");

  // The API lists the new values, and every downloaded file of the study carries them.
  const study = (await listedStudies(server.url)).find((s) => s.studyUID === uid);
  assert.equal(study.patientName, "Doe^Jane");
  assert.equal(study.patientID, "NEW-ID-8");
  const instances = (await apiJSON(server.url, "/api/instances?studyUID=" + encodeURIComponent(uid))).instances;
  assert.equal(instances.length, 2);
  for (const instance of instances) {
    const bytes = await fetch(server.url + "/api/dicom?sopUID=" + encodeURIComponent(instance.sopUID)).then((r) => r.arrayBuffer());
    assert.equal(dicomString(bytes, "x00100010"), "Doe^Jane");
    assert.equal(dicomString(bytes, "x00100020"), "NEW-ID-8");
  }

  // Escape closes the dialog without changing anything.
  await edited.locator('button[data-action="edit"]').click();
  await page.locator("#edit-patient-name").fill("Someone^Else");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await edited.locator("td.name").textContent(), "Doe Jane");
  assert.equal((await listedStudies(server.url)).find((s) => s.studyUID === uid).patientName, "Doe^Jane");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("a row edited out of the search hands the focus to the next row, or to the search box", async () => {
  const page = await openIndex();
  const search = page.locator("#search");
  await search.fill("synthetic^focus");
  const rows = page.locator("#studies tr[data-study-uid]");
  assert.equal(await rows.count(), 3);
  const second = await rows.nth(1).getAttribute("data-study-uid");
  const edit = async (row, field, value) => {
    await row.locator('button[data-action="edit"]').click();
    await page.locator(field).fill(value);
    await page.locator("#edit-save").click();
    await page.locator("#edit-dialog").waitFor({ state: "hidden" });
  };
  // The first row leaves the search: the row that followed it has the focus, on the same action.
  await edit(rows.first(), "#edit-patient-name", "Moved^Away");
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await rows.count(), 2);
  assert.deepEqual(await page.evaluate(() => [document.activeElement.closest("tr")?.dataset.studyUid, document.activeElement.dataset.action]),
    [second, "edit"]);
  // The only row of a search leaves it: the search box has the focus.
  await search.fill(await page.locator(`#studies tr[data-study-uid="${second}"] td:nth-child(3)`).textContent());
  assert.equal(await rows.count(), 1);
  await edit(rows.first(), "#edit-patient-id", "MOVED-ID");
  await page.waitForFunction(() => document.activeElement !== document.body);
  assert.equal(await page.evaluate(() => document.activeElement.id), "search");
  assert.equal(await page.locator("#studies td.empty").textContent(), "No study matches the search.");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("from 1024 pixels up the list needs no sideways scrolling and every row's actions are in view", async () => {
  const page = await openIndex();
  for (const width of [1024, 1280, 1920]) {
    await page.setViewportSize({ width, height: 900 });
    const { scrollWidth, clientWidth, hidden } = await page.evaluate(() => {
      const root = document.documentElement;
      const hidden = [];
      for (const row of document.querySelectorAll("#studies tr[data-study-uid]")) {
        for (const action of row.querySelectorAll("td.actions a, td.actions button")) {
          const box = action.getBoundingClientRect();
          if (box.width === 0 || box.left < 0 || box.right > root.clientWidth) hidden.push(action.textContent);
        }
      }
      return { scrollWidth: root.scrollWidth, clientWidth: root.clientWidth, hidden };
    });
    assert.equal(scrollWidth, clientWidth, `${width} px: the page is ${scrollWidth} px wide`);
    assert.deepEqual(hidden, [], `${width} px: actions out of view`);
    if (width === 1024) await screenshot(page, "index-1024");
  }
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("Delete asks first, naming the patient and the image count; cancelling changes nothing", async () => {
  const page = await openIndex();
  const row = rowOf(page, "Test Mono16");
  const uid = await row.getAttribute("data-study-uid");
  const dialog = page.locator("#delete-dialog");

  // By keyboard: Enter on Delete opens the dialog with the focus on Cancel; Escape closes it.
  await row.locator('button[data-action="remove"]').focus();
  await page.keyboard.press("Enter");
  await dialog.waitFor({ state: "visible" });
  assert.equal(await page.locator("#delete-question").textContent(), "Delete the study of Test Mono16 (ID PID-16) with 2 images?");
  assert.equal(await page.evaluate(() => document.activeElement.id), "delete-cancel");
  await screenshot(page, "index-delete-confirm");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  await row.locator('button[data-action="remove"]').click();
  await page.locator("#delete-cancel").click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await row.count(), 1);
  assert.ok((await listedStudies(server.url)).some((s) => s.studyUID === uid));

  // Confirmed with the keyboard: Tab from Cancel to Delete, then Enter.
  await row.locator('button[data-action="remove"]').click();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "delete-confirm");
  await page.keyboard.press("Enter");
  await page.locator(`#studies tr[data-study-uid="${uid}"]`).waitFor({ state: "detached" });
  assert.equal(await page.locator("#study-notice").textContent(), "Deleted the study of Test Mono16 (2 images).");
  assert.ok(!(await listedStudies(server.url)).some((s) => s.studyUID === uid));
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("markup in names and UIDs stays text; the links carry the UID encoded", async () => {
  const page = await openIndex();
  const studies = await listedStudies(server.url);
  const study = studies.find((s) => s.patientID === hostile.id);
  assert.ok(study, "the hostile study is listed");
  const row = page.locator("#studies tr[data-study-uid]").filter({ has: page.locator("td", { hasText: hostile.id }) });
  assert.equal(await row.getAttribute("data-study-uid"), study.studyUID);
  assert.equal(await row.locator("td.name").textContent(), hostile.name.replace("^", " "));
  assert.equal(await row.locator("td:nth-child(4)").textContent(), "2024/02/29");
  const open = await row.locator("a", { hasText: "Open" }).getAttribute("href");
  assert.equal(open, "viewer.html?study=" + encodeURIComponent(study.studyUID));
  // No element came from the values: the only images are thumbnails, nothing ran.
  await page.waitForTimeout(500);
  assert.equal(await page.locator("#studies img:not(td.thumb img)").count(), 0);
  assert.equal(await page.locator("#studies b").count(), 0);
  assert.equal(await page.title(), "Zuvarin");
  assert.deepEqual(page.zuvDialogs, []);

  // The dialogs show them as text too.
  await row.locator('button[data-action="remove"]').click();
  assert.match(await page.locator("#delete-question").textContent(), /^Delete the study of <img src=x onerror=document\.title='owned'> Jane \(ID ID<b>7<\/b>\) with 1 image\?$/);
  assert.equal(await page.locator("#delete-dialog img, #delete-dialog b").count(), 0);
  await page.keyboard.press("Escape");
  await screenshot(page, "index-inert-markup");
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});

test("with the server stopped a banner says so in red, and Retry brings the list back", async () => {
  const home = temporaryFolder("zuv-home-");
  let own = await startZuvarin({ home });
  const page = await newPage(browser);
  await page.goto(own.url + "/");
  await page.locator("#studies tr[data-study-uid]").first().waitFor();
  const rows = await page.locator("#studies tr[data-study-uid]").count();
  await own.stop();

  await page.locator("#refresh").click();
  const banner = page.locator(".banner");
  await banner.waitFor({ state: "visible" });
  assert.equal(await banner.getAttribute("role"), "alert");
  assert.match(await banner.textContent(), /The server cannot be reached/);
  assert.equal(await banner.evaluate((b) => getComputedStyle(b).backgroundColor), "rgb(176, 0, 32)");
  const status = page.locator("#studies-status");
  assert.equal(await status.textContent(), "The study list could not be loaded: The server cannot be reached");
  assert.equal(await status.evaluate((s) => getComputedStyle(s).color), "rgb(176, 0, 32)");
  await screenshot(page, "index-server-unreachable");

  // Retry while still stopped keeps the banner; once the server is back, Retry hides it and reloads the rows.
  await banner.locator("button").click();
  await page.waitForFunction(() => !document.querySelector(".banner button").disabled);
  assert.equal(await banner.isVisible(), true);
  own = await startZuvarin({ home, port: own.port });
  await banner.locator("button").click();
  await banner.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#studies tr[data-study-uid]").count(), rows);
  assert.match(await status.textContent(), /^\d+ stud(y|ies)$/);
  await own.stop();
  assert.deepEqual(page.zuvErrors, []);
  await page.context().close();
});
