// Only Zuvarin's own pages can drive Zuvarin. A hostile page on another loopback port tries what any site
// the user visits could: plant a study by form and by no-cors fetch, edit and delete through fetch, read the
// study list, frame the study page. A page at a rebound name (evil.example, mapped to 127.0.0.1 by
// Chromium's resolver rules, as DNS rebinding would) tries to read and change the store from the server's
// own port. Afterwards the store is byte-identical and the pages read nothing; the server still answers
// under its own names.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { startZuvarin, launchBrowser, newPage, fixtures, freePort } from "./harness.mjs";

let server;
let hostile;
let hostileURL;
let browser;
let study;

// Every stored file (path and SHA-256) and what the index says, to compare before and after an attack.
async function storeState() {
  const files = {};
  const walk = (folder) => {
    if (!fs.existsSync(folder)) return;
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else files[path.relative(server.home, full)] = crypto.createHash("sha256").update(fs.readFileSync(full)).digest("hex");
    }
  };
  walk(path.join(server.home, "ZuvData", "store"));
  walk(path.join(server.home, "ZuvData", "incoming"));
  const instances = await (await fetch(`${server.url}/api/instances`)).json();
  return { files, instances };
}

// The hostile site: its pages (the attack given as a script run on load) and the DICOM file it plants.
function hostilePage(script) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>hostile</title></head><body>
<iframe name="sink" id="sink"></iframe>
<script>
const target = ${JSON.stringify(server.url)};
window.report = null;
(async () => {
  const outcome = {};
  try { ${script} } catch (error) { outcome.thrown = String(error); }
  window.report = outcome;
})();
</script></body></html>`;
}

const payload = () => fs.readFileSync(path.join(fixtures(), "mono8.dcm"));

before(async () => {
  server = await startZuvarin();
  study = (await (await fetch(`${server.url}/api/studies`)).json()).studies[0];
  assert.ok(study, "the sample study is there");
  const pages = new Map();
  hostile = http.createServer((request, response) => {
    const url = new URL(request.url, "http://x");
    if (url.pathname === "/payload.dcm") {
      response.writeHead(200, { "Content-Type": "application/dicom" });
      response.end(payload());
      return;
    }
    const body = pages.get(url.pathname);
    response.writeHead(body ? 200 : 404, { "Content-Type": "text/html; charset=utf-8" });
    response.end(body ?? "");
  });
  hostile.pages = pages;
  const port = await freePort();
  await new Promise((resolve) => hostile.listen(port, "127.0.0.1", resolve));
  hostileURL = `http://127.0.0.1:${port}`;
  browser = await launchBrowser({
    args: [
      // The rebound name and this machine's own names all lead to loopback, and nowhere else.
      `--host-resolver-rules=MAP evil.example 127.0.0.1, MAP ${os.hostname()} 127.0.0.1, ` +
        `MAP ${os.hostname().split(".")[0]}.local 127.0.0.1`,
      // Chromium's own guard against public pages reaching local addresses would stop the rebound page
      // before the server sees it; other browsers have none, so the server must hold without it.
      "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests," +
        "PrivateNetworkAccessSendPreflights,PrivateNetworkAccessRespectPreflightResults",
    ],
  });
});
after(async () => {
  await browser?.close();
  await new Promise((resolve) => (hostile ? hostile.close(resolve) : resolve()));
  await server?.stop();
});

// Runs an attack page from the hostile site; resolves to its report and every answer Zuvarin gave it.
async function attack(name, script) {
  hostile.pages.set(`/${name}.html`, hostilePage(script));
  const page = await newPage(browser);
  const answers = [];
  page.on("response", (response) => {
    if (response.url().startsWith(server.url)) answers.push({ url: response.url(), status: response.status() });
  });
  await page.goto(`${hostileURL}/${name}.html`);
  await page.waitForFunction(() => window.report !== null, null, { timeout: 20000 });
  const report = await page.evaluate(() => window.report);
  return { page, report, answers };
}

const formData = `
  const bytes = await (await fetch("/payload.dcm")).arrayBuffer();
  const file = new File([bytes], "planted.dcm", { type: "application/dicom" });`;

test("a hostile page on another port plants, edits, deletes and reads nothing", async () => {
  const before = await storeState();

  // An auto-submitted multipart form (no preflight is needed for it), into a frame of the page.
  const form = await attack("form", `${formData}
    const input = document.createElement("input");
    input.type = "file";
    input.name = "files";
    const transfer = new DataTransfer();
    transfer.items.add(file);
    input.files = transfer.files;
    const form = document.createElement("form");
    form.method = "POST";
    form.enctype = "multipart/form-data";
    form.action = target + "/upload/dicom";
    form.target = "sink";
    form.append(input);
    document.body.append(form);
    const loaded = new Promise((resolve) => document.getElementById("sink").addEventListener("load", resolve, { once: true }));
    form.submit();
    await loaded;
    outcome.submitted = true;`);
  assert.equal(form.report.submitted, true, JSON.stringify(form.report));
  assert.deepEqual(form.answers.map((a) => a.status), [403], JSON.stringify(form.answers));
  await form.page.context().close();

  // A no-cors fetch: the answer is opaque to the page, but the request goes out.
  const fetched = await attack("no-cors", `${formData}
    const body = new FormData();
    body.append("files", file);
    const answer = await fetch(target + "/upload/dicom", { method: "POST", mode: "no-cors", body });
    outcome.type = answer.type;
    outcome.text = await answer.text();`);
  assert.deepEqual(fetched.report, { type: "opaque", text: "" });
  assert.deepEqual(fetched.answers.map((a) => a.status), [403], JSON.stringify(fetched.answers));
  await fetched.page.context().close();

  // PATCH and DELETE need a preflight, which is never answered; read attempts get nothing readable.
  const writes = await attack("writes", `
    const tryFetch = async (url, options) => {
      try {
        const answer = await fetch(url, options);
        return answer.type + ":" + answer.status + ":" + (await answer.text());
      } catch (error) {
        return "failed";
      }
    };
    outcome.patch = await tryFetch(target + "/api/studies/patient-name", {
      method: "PATCH", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ studyUID: ${JSON.stringify(study.studyUID)}, patientName: "Planted^Name" }) });
    outcome.patchNoCors = await tryFetch(target + "/api/studies/patient-name", { method: "PATCH", mode: "no-cors" });
    outcome.remove = await tryFetch(target + "/api/studies?studyUID=" + ${JSON.stringify(study.studyUID)}, { method: "DELETE" });
    outcome.read = await tryFetch(target + "/api/studies");
    outcome.readNoCors = await tryFetch(target + "/api/studies", { mode: "no-cors" });`);
  assert.deepEqual(writes.report, {
    patch: "failed", patchNoCors: "failed", remove: "failed", read: "failed", readNoCors: "opaque:0:",
  });
  // The preflights are refused (no CORS), so neither write reached a handler.
  for (const answer of writes.answers) assert.ok([501, 200].includes(answer.status), JSON.stringify(answer));
  assert.ok(!writes.answers.some((a) => a.status === 200 && !a.url.endsWith("/api/studies")), JSON.stringify(writes.answers));
  await writes.page.context().close();

  assert.deepEqual(await storeState(), before);
});

test("a hostile page that frames the study page shows nothing of it", async () => {
  hostile.pages.set("/frame.html", `<!DOCTYPE html><html><body><iframe id="victim" src="${server.url}/index.html"></iframe></body></html>`);
  const page = await newPage(browser);
  const refusals = [];
  page.on("console", (message) => {
    if (/frame/i.test(message.text())) refusals.push(message.text());
  });
  const victim = page.waitForResponse(`${server.url}/index.html`);
  await page.goto(`${hostileURL}/frame.html`);
  assert.equal((await victim).status(), 200);
  await page.waitForTimeout(500);
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, "the frame exists");
  assert.doesNotMatch(frame.url(), /^http:\/\/127\.0\.0\.1/);
  assert.equal(await frame.locator("#studies, button").count().catch(() => 0), 0);
  assert.ok(refusals.length > 0, "the browser did not say it refused the frame");
  await page.context().close();
});

test("a page at a rebound name gets 421 on every route and changes nothing; the server's own names work", async () => {
  const before = await storeState();
  const sop = before.instances.instances[0].sopUID;
  const port = new URL(server.url).port;
  const evil = `http://evil.example:${port}`;
  const page = await newPage(browser);
  // The attacker's own server answers the first load of the page; the name then points at 127.0.0.1.
  await page.route(`${evil}/attack.html`, (route) =>
    route.fulfill({ contentType: "text/html", body: `<!DOCTYPE html><html><body><script>
      window.report = null;
      (async () => {
        const routes = ["/", "/index.html", "/viewer.html", "/studyList", "/api/studies", "/api/instances",
          "/api/series?studyUID=${study.studyUID}", "/api/studies/tags?studyUID=${study.studyUID}",
          "/api/dicom?sopUID=${sop}", "/api/thumbnail?sopUID=${sop}", "/assets/style.css", "/data/vr.json"];
        const outcome = [];
        for (const url of routes) {
          const answer = await fetch(url);
          outcome.push({ url, status: answer.status, text: await answer.text() });
        }
        const edit = await fetch("/api/studies/patient-name", { method: "PATCH", headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ studyUID: "${study.studyUID}", patientName: "Rebound^Name" }) });
        outcome.push({ url: "PATCH", status: edit.status, text: await edit.text() });
        const remove = await fetch("/api/studies?studyUID=${study.studyUID}", { method: "DELETE" });
        outcome.push({ url: "DELETE", status: remove.status, text: await remove.text() });
        window.report = outcome;
      })();
    </script></body></html>` }));
  await page.goto(`${evil}/attack.html`);
  await page.waitForFunction(() => window.report !== null, null, { timeout: 20000 });
  const report = await page.evaluate(() => window.report);
  for (const { url, status, text } of report) {
    assert.equal(status, 421, url);
    assert.equal(text, 'This server does not answer to the host name "evil.example"\n', url);
  }
  assert.equal((await page.goto(`${evil}/`)).status(), 421);
  await page.context().close();
  assert.deepEqual(await storeState(), before);

  // The same server under the names a user reaches it by.
  const own = await newPage(browser);
  for (const host of ["127.0.0.1", "localhost", "[::1]", os.hostname(), `${os.hostname().split(".")[0]}.local`]) {
    const response = await own.goto(`http://${host}:${port}/api/studies`);
    assert.equal(response.status(), 200, host);
    assert.equal((await response.json()).studies[0].studyUID, study.studyUID, host);
  }
  assert.deepEqual(own.zuvErrors, []);
  await own.context().close();
});
