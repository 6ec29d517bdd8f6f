// The tag page's file reading, outside the browser: its modules bundled as the build bundles them (with the
// dictionary compiled from DCMTK's dicom.dic) and run on real files in every transfer syntax DCMTK writes,
// in several character sets, and on damaged files.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { Duplex } from "node:stream";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";
import { fixtures, imageFixtures, temporaryFolder } from "./harness.mjs";

// Browsers inflate a deflated data set with DecompressionStream("deflate-raw"); Node.js learnt that format
// only in version 21 (Debian 12 has 18): here the page's code gets one made from zlib.
try {
  new DecompressionStream("deflate-raw");
} catch {
  const Native = globalThis.DecompressionStream;
  globalThis.DecompressionStream = function DecompressionStream(format) {
    return format === "deflate-raw" ? Duplex.toWeb(zlib.createInflateRaw()) : new Native(format);
  };
}

const viewerDir = process.env.ZUV_VIEWER_DIR;
const dictionaryFile = path.join(process.env.ZUV_BIN_DIR, "resources", "dicom.dic");
const work = temporaryFolder("zuv-tag-modules-");

let lookup;
let implicitVR;
let readAttributes;
before(async () => {
  const esbuild = createRequire(path.join(viewerDir, "package.json"))("esbuild");
  const { dicomDictionaryPlugin } = await import(pathToFileURL(path.join(viewerDir, "dictionary.mjs")));
  await esbuild.build({
    entryPoints: [path.join(viewerDir, "src/tag/attributes.js"), path.join(viewerDir, "src/tag/dictionary.js")],
    bundle: true,
    format: "esm",
    platform: "browser",
    outdir: work,
    outExtension: { ".js": ".mjs" },
    plugins: [dicomDictionaryPlugin(dictionaryFile)],
    logLevel: "error",
  });
  ({ readAttributes } = await import(pathToFileURL(path.join(work, "attributes.mjs"))));
  ({ lookup, implicitVR } = await import(pathToFileURL(path.join(work, "dictionary.mjs"))));
});

test("names and VRs come from DCMTK's dictionary, repeating groups and private ranges included", () => {
  const cases = [
    ["x00100010", "PN", "PatientName"],
    ["x7fe00010", "px", "PixelData"],
    ["x00280106", "xs", "SmallestImagePixelValue"],
    ["x60023000", "ox", "OverlayData"],
    ["x00203104", "CS", "SourceImageIDs (retired)"],
    ["x00190010", "LO", "PrivateCreator"],
    ["x00080000", "UL", "GenericGroupLength"],
    ["x00191234", "", ""],
  ];
  for (const [tag, vr, name] of cases) assert.deepEqual(lookup(tag), { vr, name }, tag);
  // A range without a restriction letter holds even numbers only, as DCMTK reads it.
  assert.equal(lookup("x60033000").name, "");
  assert.equal(lookup("x00203105").name, "");
  // Files without explicit VRs get real VRs in place of DCMTK's placeholders.
  assert.equal(implicitVR("x7fe00010"), "OW");
  assert.equal(implicitVR("x00280106"), "US");
  assert.equal(implicitVR("x00100010"), "PN");
  assert.equal(implicitVR("xfffee000"), undefined);
});

async function attributesOf(file) {
  return readAttributes(new Uint8Array(fs.readFileSync(file)));
}

function find(nodes, tag) {
  return nodes.find((node) => node.tag === tag);
}

// The parts of a tree that must not depend on how the file is encoded.
function essentials(attributes) {
  const sequence = find(attributes, "(0040,0275)");
  return {
    patientName: find(attributes, "(0010,0010)").value,
    rows: find(attributes, "(0028,0010)").value,
    sequence: sequence.vr,
    items: sequence.children.map((item) => item.children.map((node) => `${node.tag} ${node.name} ${node.vr} ${node.value}`)),
    nested: find(sequence.children[0].children, "(0040,0008)").children[0].children.map((node) => node.value),
    pixels: find(attributes, "(7FE0,0010)").value,
  };
}

test("every transfer syntax DCMTK writes gives the same tree", async () => {
  const source = path.join(imageFixtures().folder, "markup.dcm");
  const expected = essentials((await attributesOf(source)).attributes);
  assert.equal(expected.rows, "96");
  assert.equal(expected.pixels, "(12288 bytes)");
  assert.deepEqual(expected.nested, ["ZUV17", "99ZUV", "<img src=x onerror=window.zuvInjected=1>"]);
  const encodings = [
    ["implicit", ["+ti"], "1.2.840.10008.1.2"],
    ["big-endian", ["+tb"], "1.2.840.10008.1.2.2"],
    ["deflated", ["+td"], "1.2.840.10008.1.2.1.99"],
    ["no-meta-header", ["-F", "+ti"], null],
  ];
  for (const [name, options, syntax] of encodings) {
    const file = path.join(work, `${name}.dcm`);
    execFileSync("dcmconv", ["-q", ...options, source, file]);
    const { attributes, warning } = await attributesOf(file);
    assert.equal(warning, "", name);
    assert.deepEqual(essentials(attributes), expected, name);
    assert.equal(find(attributes, "(0002,0010)")?.value ?? null, syntax, name);
  }
});

test("text values follow the Specific Character Set, inherited by sequence items", async () => {
  const latin1 = await attributesOf(path.join(fixtures(), "latin1.dcm"));
  assert.equal(find(latin1.attributes, "(0010,0010)").value, "Müller^Jörg");

  const dump = path.join(work, "utf8.dump");
  const file = path.join(work, "utf8.dcm");
  fs.writeFileSync(dump, [
    "(0008,0005) CS [ISO_IR 192]",
    "(0008,0016) UI =SecondaryCaptureImageStorage",
    "(0008,0018) UI [1.2.826.0.1.3680043.10.1137.3.1.1.1]",
    "(0010,0010) PN [Ærøskøbing^Zoë=山田^太郎]",
    "(0040,0275) SQ (Sequence)",
    "  (fffe,e000) na (Item)",
    "    (0040,0007) LO [Schädel ohne KM]",
    "  (fffe,e00d) na (ItemDelimitationItem)",
    "(fffe,e0dd) na (SequenceDelimitationItem)",
  ].join("\n") + "\n");
  execFileSync("dump2dcm", ["-q", "--write-xfer-little", dump, file]);
  const { attributes } = await attributesOf(file);
  assert.equal(find(attributes, "(0010,0010)").value, "Ærøskøbing^Zoë=山田^太郎");
  const item = find(attributes, "(0040,0275)").children[0];
  assert.equal(find(item.children, "(0040,0007)").value, "Schädel ohne KM");
});

test("a damaged file shows what was read before the damage; a file that is not DICOM is refused", async () => {
  const truncated = await attributesOf(path.join(fixtures(), "truncated.dcm"));
  assert.match(truncated.warning, /damaged or ends early/);
  assert.equal(find(truncated.attributes, "(0010,0010)").value, "Test^Mono16");
  for (const name of ["text.dcm", "empty.dcm"]) {
    await assert.rejects(attributesOf(path.join(fixtures(), name)), /could not be read as DICOM/, name);
  }
});
