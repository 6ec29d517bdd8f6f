// Build-time source of the attribute names the tag page shows: DCMTK's data dictionary (dicom.dic, the file
// the program itself loads) turned into a compact module, so the names are never typed in by hand and always
// match the DCMTK the program is built with. Pages import it as "dicom-dictionary".
import fs from "node:fs";

// Where Debian and source builds of DCMTK put the dictionary, for runs of build.mjs without --dictionary.
const defaultLocations = ["/usr/share/libdcmtk17/dicom.dic", "/usr/share/dcmtk/dicom.dic", "/usr/local/share/dcmtk/dicom.dic"];

export function findDictionary(given) {
  const found = given ? [given] : defaultLocations.filter((file) => fs.existsSync(file));
  if (found.length === 0 || !fs.existsSync(found[0])) {
    throw new Error(`DCMTK's dicom.dic not found (looked at ${given || defaultLocations.join(", ")})`);
  }
  return found[0];
}

// "6000-60FF" or "0009-o-FFFF" or "0010": [low, high, parity] with parity 0 any, 1 odd, 2 even. A range without
// a restriction letter holds only even numbers, as in DCMTK.
function parseRange(text) {
  const match = /^([0-9A-Fa-f]{4})(?:-(?:([oeu])-)?([0-9A-Fa-f]{4}))?$/.exec(text);
  if (!match) return null;
  const low = parseInt(match[1], 16);
  if (!match[3]) return [low, low, 0];
  const parity = { o: 1, e: 2, u: 0 }[match[2] ?? "e"];
  return [low, parseInt(match[3], 16), parity];
}

// The dictionary as { exact: {"ggggeeee": "VR Name"}, ranges: [[gLow, gHigh, gParity, eLow, eHigh, eParity, VR, Name]] }.
// Entries with a private creator ("(0019,\"GEMS_ACQU_01\",10)") are left out: the tag page names private
// attributes by their creator instead.
export function parseDictionary(text) {
  const exact = {};
  const ranges = [];
  for (const line of text.split("\n")) {
    if (line.startsWith("#") || line.trim() === "") continue;
    const [tag, vr, keyword] = line.split("\t");
    const match = /^\(([^,]+),([^,]+)\)$/.exec(tag ?? "");
    if (!match || !vr || !keyword) continue;
    const group = parseRange(match[1]);
    const element = parseRange(match[2]);
    if (!group || !element) continue;
    const name = keyword.startsWith("RETIRED_") ? `${keyword.slice(8)} (retired)` : keyword;
    if (group[0] === group[1] && element[0] === element[1]) {
      const key = (match[1] + match[2]).toUpperCase();
      exact[key] ??= `${vr} ${name}`;
    } else {
      ranges.push([...group, ...element, vr, name]);
    }
  }
  return { exact, ranges };
}

// esbuild plugin: import dictionary from "dicom-dictionary" yields parseDictionary's result for the given file.
export function dicomDictionaryPlugin(file) {
  return {
    name: "dicom-dictionary",
    setup(build) {
      build.onResolve({ filter: /^dicom-dictionary$/ }, () => ({ path: file, namespace: "dicom-dictionary" }));
      build.onLoad({ filter: /.*/, namespace: "dicom-dictionary" }, (args) => ({
        contents: `export default ${JSON.stringify(parseDictionary(fs.readFileSync(args.path, "latin1")))};`,
        loader: "js",
        watchFiles: [args.path],
      }));
    },
  };
}
