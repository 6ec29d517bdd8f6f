// Bundles the pages' scripts into the web root the program serves.
//
//   node build.mjs --out <htdocs folder> [--dictionary <DCMTK dicom.dic>] [--metafile <file>] [--packages <file>]
//
// Writes <out>/assets/*.js (one module per page, shared chunks, the image decoder's worker), the codecs'
// WebAssembly files under <out>/assets/wasm/, and <out>/licenses.html listing every npm package that ended up
// in the bundle with its licence text, and <out>/viewer.html from viewer.template.html; --metafile also writes
// esbuild's account of the bundle's inputs, --packages the licences page's list of packages as JSON. The other HTML pages and the style sheet are static files in
// resources/htdocs.
import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { dicomDictionaryPlugin, findDictionary } from "./dictionary.mjs";
import { checkLoaderFixesApplied, loaderFixes } from "./loader-fixes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArguments(argv) {
  const options = { out: null, minify: true, dictionary: null, metafile: null, packages: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--out") options.out = argv[++i];
    else if (argv[i] === "--no-minify") options.minify = false;
    else if (argv[i] === "--dictionary") options.dictionary = argv[++i];
    else if (argv[i] === "--metafile") options.metafile = argv[++i];
    else if (argv[i] === "--packages") options.packages = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.out) throw new Error("usage: node build.mjs --out <htdocs folder>");
  return options;
}

// The page modules: each HTML page loads exactly one of these as <script type="module">.
const pageEntries = fs
  .readdirSync(path.join(here, "src/pages"))
  .filter((name) => name.endsWith(".js"))
  .map((name) => path.join(here, "src/pages", name));

const loaderDist = path.join(here, "node_modules/@cornerstonejs/dicom-image-loader/dist/esm");

// The codecs' Emscripten glue has a Node.js branch that requires these; it never runs in a browser.
const nodeOnlyModules = {
  name: "node-only-modules",
  setup(build) {
    build.onResolve({ filter: /^(fs|path|crypto|worker_threads|module|url)$/ }, (args) => ({
      path: args.path,
      namespace: "node-only",
    }));
    build.onLoad({ filter: /.*/, namespace: "node-only" }, () => ({ contents: "export default {};" }));
  },
};

const common = {
  bundle: true,
  format: "esm",
  splitting: true,
  platform: "browser",
  target: ["es2022"],
  chunkNames: "chunk-[hash]",
  logLevel: "warning",
  metafile: true,
  legalComments: "none",
  plugins: [nodeOnlyModules, loaderFixes],
  define: { "process.env.NODE_ENV": '"production"' },
  // WebAssembly files are copied separately and located through the loader's wasmBasePath.
  loader: { ".wasm": "empty" },
};

// The codecs' WebAssembly binaries, under the names the decoders ask for.
const wasmFiles = [
  ["codec-openjpeg", "openjpegwasm_decode.wasm"],
  ["codec-charls", "charlswasm_decode.wasm"],
  ["codec-libjpeg-turbo-8bit", "libjpegturbowasm_decode.wasm"],
  ["codec-openjph", "openjphjs.wasm"],
  ["codec-libjxl", "jpegxlwasm_decode.wasm"],
];

function copyWasm(assets) {
  const target = path.join(assets, "wasm");
  fs.mkdirSync(target, { recursive: true });
  for (const [pkg, file] of wasmFiles) {
    const source = path.join(here, "node_modules/@cornerstonejs", pkg, "dist", file);
    if (fs.existsSync(source)) fs.copyFileSync(source, path.join(target, file));
    else {
      // Package layouts differ between codecs: look the file up anywhere in the package.
      const found = findFile(path.join(here, "node_modules/@cornerstonejs", pkg), file);
      if (!found) throw new Error(`codec file ${file} not found in @cornerstonejs/${pkg}`);
      fs.copyFileSync(found, path.join(target, file));
    }
  }
}

function findFile(folder, name) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) return full;
  }
  return null;
}

// The folders (under this folder, such as "node_modules/dcmjs/node_modules/gl-matrix") of the npm packages
// whose code ended up in the output, from esbuild's metafiles. A package nested in another's node_modules is
// a package of its own, often in another version.
function bundledPackages(metafiles) {
  const folders = new Set();
  for (const meta of metafiles) {
    for (const input of Object.keys(meta.inputs)) {
      const match = input.match(/^(?:.*\/)?node_modules\/(?:@[^/]+\/)?[^/]+(?=\/)/);
      if (match) folders.add(match[0]);
    }
  }
  return [...folders].sort();
}

function licenceText(folder) {
  const candidates = fs
    .readdirSync(folder)
    .filter((name) => /^(licen[cs]e|copying|notice)(\.|$|-)/i.test(name))
    .sort();
  return candidates.map((name) => fs.readFileSync(path.join(folder, name), "utf8").trim()).join("\n\n");
}

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// The packages to list, by name and version (the same package and version in two places is listed once),
// each with its licence, the licence text it ships (or a line saying it ships none) and its author.
function listedPackages(packageFolders) {
  const seen = new Set();
  const listed = [];
  const packages = packageFolders
    .map((packageFolder) => {
      const folder = path.join(here, packageFolder);
      return { folder, manifest: JSON.parse(fs.readFileSync(path.join(folder, "package.json"), "utf8")) };
    })
    .sort((a, b) => a.manifest.name.localeCompare(b.manifest.name) || a.manifest.version.localeCompare(b.manifest.version));
  for (const { folder, manifest } of packages) {
    const { name, version } = manifest;
    if (seen.has(`${name}@${version}`)) continue;
    seen.add(`${name}@${version}`);
    const licence = typeof manifest.license === "string" ? manifest.license : manifest.license?.type ?? "see text";
    const shipped = licenceText(folder);
    const text = shipped || `Licensed under ${licence}; the package ships no licence file.`;
    const author = typeof manifest.author === "string" ? manifest.author : manifest.author?.name ?? "";
    listed.push({ name, version, licence, text, shipsText: Boolean(shipped), author });
  }
  return listed;
}

function writeLicensesPage(out, packages) {
  const sections = [];
  for (const { name, version, licence, text } of packages) {
    const id = "npm-" + `${name}-${version}`.replace(/[^A-Za-z0-9]+/g, "-");
    sections.push(`  <section aria-labelledby="${id}" data-package="${escapeHTML(name)}" data-version="${escapeHTML(version)}">
    <h3 id="${id}">${escapeHTML(name)} ${escapeHTML(version)}</h3>
    <p>Licence: ${escapeHTML(licence)}</p>
    <details><summary>Licence text of ${escapeHTML(name)}</summary><pre>${escapeHTML(text)}</pre></details>
  </section>`);
  }
  const template = fs.readFileSync(path.join(here, "licenses.template.html"), "utf8");
  const marker = "<!-- npm packages -->";
  if (!template.includes(marker)) throw new Error(`licenses.template.html lacks ${marker}`);
  fs.writeFileSync(path.join(out, "licenses.html"), template.replace(marker, () => sections.join("\n")));
}

// The output files (as /assets/ addresses) a page's first image needs: its module, what that imports and what
// its own dynamic import of the imaging code (the one the page script makes at once) brings in, statically.
// Imports made later (the tools, the codecs) are left out.
function firstScripts(meta, assets, pageModule) {
  const address = (output) => "/assets/" + path.relative(assets, path.resolve(here, output)).split(path.sep).join("/");
  const byAddress = new Map(Object.entries(meta.outputs).map(([output, info]) => [address(output), info]));
  const start = "/assets/" + pageModule;
  const imports = (at, kind) => (byAddress.get(at)?.imports ?? []).filter((i) => i.kind === kind).map((i) => address(i.path));
  const queue = [start, ...imports(start, "dynamic-import")];
  const wanted = new Set(queue);
  while (queue.length) {
    for (const next of imports(queue.shift(), "import-statement")) {
      if (!wanted.has(next)) {
        wanted.add(next);
        queue.push(next);
      }
    }
  }
  wanted.delete(start);
  return [...wanted].sort();
}

// viewer.html with a <link rel="modulepreload"> for each script of its first image: the browser fetches and
// compiles them while the page script starts, instead of finding them one import at a time. The chunks' names
// change with their content, which is why this page is written here rather than kept as a static file.
function writeViewerPage(out, assets, meta) {
  const template = fs.readFileSync(path.join(here, "viewer.template.html"), "utf8");
  const marker = "<!-- modulepreload -->";
  if (!template.includes(marker)) throw new Error(`viewer.template.html lacks ${marker}`);
  const links = firstScripts(meta, assets, "viewer.js").map((href) => `<link rel="modulepreload" href="${escapeHTML(href)}">`);
  fs.writeFileSync(path.join(out, "viewer.html"), template.replace(marker, () => links.join("\n  ")));
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const out = path.resolve(options.out);
  const assets = path.join(out, "assets");
  fs.mkdirSync(assets, { recursive: true });
  // Old chunks have hashed names: clear the generated scripts so stale ones never pile up.
  for (const name of fs.readdirSync(assets)) {
    if (name.endsWith(".js") || name.endsWith(".js.map")) fs.rmSync(path.join(assets, name));
  }

  // The tag page names attributes from the same DCMTK dictionary the program loads.
  const plugins = [...common.plugins, dicomDictionaryPlugin(findDictionary(options.dictionary))];
  const pages = await esbuild.build({ ...common, plugins, entryPoints: pageEntries, outdir: assets, minify: options.minify });
  // The loader starts its decoder workers with new URL("./decodeImageFrameWorker.js", import.meta.url): the
  // worker must sit beside the chunk that holds the loader, which is in the same flat assets folder.
  const worker = await esbuild.build({
    ...common,
    entryPoints: { decodeImageFrameWorker: path.join(loaderDist, "decodeImageFrameWorker.js") },
    outdir: assets,
    minify: options.minify,
  });
  checkLoaderFixesApplied();
  copyWasm(assets);
  writeViewerPage(out, assets, pages.metafile);
  const packages = listedPackages(bundledPackages([pages.metafile, worker.metafile]));
  writeLicensesPage(out, packages);
  // What went into the bundle, for the test that checks the licences page against it.
  if (options.metafile) fs.writeFileSync(options.metafile, JSON.stringify([pages.metafile, worker.metafile]));
  // The same list as the licences page, for the Debian package's copyright file.
  if (options.packages) fs.writeFileSync(options.packages, JSON.stringify(packages, null, 1) + "\n");
}

main().catch((error) => {
  console.error(`viewer build: ${error.message}`);
  process.exit(1);
});
