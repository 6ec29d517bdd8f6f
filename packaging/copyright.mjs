// Writes the Debian package's copyright file in the machine-readable format
// (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/): Zuvarin itself under its LICENSE,
// then the web root's bundled scripts with the npm packages they hold, as the viewer build listed them
// for licenses.html (name, version, licence, the licence text each package ships).
//
//   node copyright.mjs --license LICENSE --packages packages.json --contact "Name <address>" --out FILE
import fs from "node:fs";

function parseArguments(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, "");
    if (!["license", "packages", "contact", "out"].includes(name) || i + 1 >= argv.length) {
      throw new Error(`unknown or incomplete argument ${argv[i]}`);
    }
    options[name] = argv[i + 1];
  }
  for (const name of ["license", "packages", "contact", "out"]) {
    if (!options[name]) throw new Error(`--${name} is missing`);
  }
  return options;
}

// Text as the continuation lines of a field: each line indented by one blank, empty lines as " .".
function continuation(text) {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/\t/g, "        ")
    .split("\n")
    .map((line) => (line.trim() === "" ? " ." : " " + line.trimEnd()))
    .join("\n");
}

// An SPDX expression ("(MIT AND Zlib)", "(WTFPL OR MIT)") in the copyright format's notation, and the
// licence names it is made of. Anything that is not an expression becomes a name of its own.
function expression(licence, packageName) {
  const simple = /^[A-Za-z0-9.+\-() ]+$/.test(licence) && !/^see text$/i.test(licence);
  if (!simple) {
    const name = "other-" + packageName.replace(/[^A-Za-z0-9]+/g, "-").replace(/^-|-$/g, "");
    return { text: name, names: [name] };
  }
  const names = licence
    .replace(/[()]/g, " ")
    .split(/\s+(?:AND|OR|WITH)\s+|\s+/)
    .filter(Boolean);
  let text = licence.replace(/\s+AND\s+/g, " and ").replace(/\s+OR\s+/g, " or ").replace(/\s+WITH\s+/g, " with ");
  if (names.length > 1 && !text.startsWith("(")) text = `(${text})`;
  return { text, names };
}

// The holders named by the "Copyright ..." lines of a licence text, without the word and the sign.
function copyrightHolders(text) {
  const holders = [];
  for (const line of text.split(/\r?\n/)) {
    // "Copyright (c) 2020 Name", "© 2020 Name", "(c) 2020 Name"; not a clause such as "(c) You must retain".
    const match = /^\s*(?:copyright\b|©|\(c\)(?=\s*\d))\s*(.*)$/i.exec(line);
    if (!match) continue;
    const holder = match[1].replace(/^(?:\(c\)|©)\s*/i, "").trim();
    // "Copyright notice", "copyright holders" and the like are the licence's own words, not a holder.
    if (!holder || /^(notice|holders?|owner|and |statement|license|licence)/i.test(holder)) continue;
    holders.push(holder);
  }
  return holders;
}

// Licences whose full text Debian ships in /usr/share/common-licenses, with the file's name there.
const commonLicenses = new Map([
  ["Apache-2.0", "Apache-2.0"],
  ["GPL-2.0-only", "GPL-2"],
  ["GPL-2.0-or-later", "GPL-2"],
  ["GPL-3.0-only", "GPL-3"],
  ["GPL-3.0-or-later", "GPL-3"],
  ["LGPL-2.1-only", "LGPL-2.1"],
  ["LGPL-2.1-or-later", "LGPL-2.1"],
  ["LGPL-3.0-only", "LGPL-3"],
  ["LGPL-3.0-or-later", "LGPL-3"],
  ["MPL-2.0", "MPL-2.0"],
]);

function main() {
  const options = parseArguments(process.argv.slice(2));
  const packages = JSON.parse(fs.readFileSync(options.packages, "utf8"));
  // Zuvarin's own MIT text: the licence body without its title and copyright line.
  const ownText = fs
    .readFileSync(options.license, "utf8")
    .split("\n")
    .filter((line) => !/^(MIT License|Copyright )/.test(line))
    .join("\n")
    .trim();
  const ownHolder = /Copyright \(c\) (.*)/.exec(fs.readFileSync(options.license, "utf8"))?.[1] ?? "The Zuvarin developers";

  const holders = [];
  const expressions = [];
  const byName = new Map([["MIT", []]]);
  for (const pkg of packages) {
    const { text, names } = expression(pkg.licence, pkg.name);
    if (!expressions.includes(text)) expressions.push(text);
    const found = copyrightHolders(pkg.text);
    if (found.length === 0) found.push(pkg.author ? `${pkg.author} (the author of ${pkg.name})` : `the authors of ${pkg.name}`);
    for (const holder of found) if (!holders.includes(holder)) holders.push(holder);
    for (const name of names) {
      if (!byName.has(name)) byName.set(name, []);
      byName.get(name).push(pkg);
    }
  }

  const paragraphs = [];
  paragraphs.push(
    [
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
      "Upstream-Name: Zuvarin",
      `Upstream-Contact: ${options.contact}`,
    ].join("\n"),
  );
  paragraphs.push(["Files: *", `Copyright: ${ownHolder}`, "License: MIT"].join("\n"));
  const listing = packages.map((pkg) => `${pkg.name} ${pkg.version} (${pkg.licence})`).join("\n");
  paragraphs.push(
    [
      "Files: usr/share/zuvarin/htdocs/assets/*",
      `Copyright: ${holders[0] ?? ownHolder}`,
      ...holders.slice(1).map((holder) => ` ${holder}`),
      `License: ${expressions.join(" and ")}`,
      "Comment: The web pages' scripts and the codecs' WebAssembly files bundle these",
      continuation(
        "npm packages (name, version, licence), listed with their licence texts on the\n" +
          "page licenses.html too:\n\n" +
          listing +
          "\n\nThe attribute names the tag page shows are taken from DCMTK's data dictionary\n" +
          "(OFFIS e.V.); see /usr/share/doc/libdcmtk17/copyright.",
      ),
    ].join("\n"),
  );

  for (const [name, users] of [...byName].sort(([a], [b]) => (a === "MIT" ? -1 : b === "MIT" ? 1 : a.localeCompare(b)))) {
    let body;
    if (name === "MIT") {
      body = ownText;
      if (users.length) body += "\n\nThe bundled npm packages under this licence, each with the text it ships:";
    } else if (commonLicenses.has(name)) {
      body =
        `On Debian systems, the complete text of this licence can be found in\n/usr/share/common-licenses/${commonLicenses.get(name)}.` +
        `\n\nThe bundled npm packages under it: ${users.map((pkg) => `${pkg.name} ${pkg.version}`).join(", ")}.`;
      paragraphs.push(`License: ${name}\n${continuation(body)}`);
      continue;
    } else {
      body = "The bundled npm packages under this licence, each with the text it ships:";
    }
    for (const pkg of users) body += `\n\n${pkg.name} ${pkg.version}:\n\n${pkg.text}`;
    paragraphs.push(`License: ${name}\n${continuation(body)}`);
  }
  fs.writeFileSync(options.out, paragraphs.join("\n\n") + "\n");
}

try {
  main();
} catch (error) {
  console.error(`copyright: ${error.message}`);
  process.exit(1);
}
