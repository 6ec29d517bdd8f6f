// Turns what the user chose or dropped into a flat list of { file, path } to upload: every file under a dropped
// or chosen folder, whatever its name, except DICOMDIR (a CD's directory file, not an image; the server refuses it).

// Whether a file is a DICOMDIR, which is left out of uploads.
export function isDicomDir(name) {
  return String(name).toUpperCase() === "DICOMDIR";
}

function keep(list, skipped, file, path) {
  if (isDicomDir(file.name)) skipped.push(path);
  else list.push({ file, path });
}

// Files of an <input type="file"> (plain or webkitdirectory) or a list of File objects, sorted by path; path is
// the folder-relative path when there is one.
export function filesFromInput(fileList) {
  const files = [];
  const skipped = [];
  for (const file of fileList) keep(files, skipped, file, file.webkitRelativePath || file.name);
  // Pickers hand files over in no useful order; by path, the outcome reads like the folder.
  files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  return { files, skipped };
}

// Every entry of a directory: readEntries hands them out in chunks until it returns none.
function readAllEntries(directory) {
  const reader = directory.createReader();
  const entries = [];
  return new Promise((resolve, reject) => {
    const next = () =>
      reader.readEntries((chunk) => {
        if (chunk.length === 0) resolve(entries);
        else {
          entries.push(...chunk);
          next();
        }
      }, reject);
    next();
  });
}

function fileOfEntry(entry) {
  return new Promise((resolve, reject) => entry.file(resolve, reject));
}

// Walks file system entries (FileSystemFileEntry / FileSystemDirectoryEntry) depth first, folders in name order.
export async function filesFromEntries(entries) {
  const files = [];
  const skipped = [];
  const unreadable = [];
  const pending = [...entries].map((entry) => ({ entry, path: entry.name }));
  while (pending.length > 0) {
    const { entry, path } = pending.shift();
    try {
      if (entry.isDirectory) {
        const children = await readAllEntries(entry);
        children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
        pending.unshift(...children.map((child) => ({ entry: child, path: path + "/" + child.name })));
      } else if (entry.isFile) {
        keep(files, skipped, await fileOfEntry(entry), path);
      }
    } catch (error) {
      unreadable.push({ path, error: error && error.message ? error.message : "cannot be read" });
    }
  }
  return { files, skipped, unreadable };
}

// What a drop carries. The items must be taken during the drop event itself (the browser empties the data
// transfer afterwards), so this reads them synchronously and only then walks the folders.
export function filesFromDrop(dataTransfer) {
  const entries = [];
  const plain = [];
  const items = dataTransfer.items ? [...dataTransfer.items] : [];
  for (const item of items) {
    if (item.kind !== "file") continue;
    const entry = typeof item.webkitGetAsEntry === "function" ? item.webkitGetAsEntry() : null;
    if (entry) entries.push(entry);
    else {
      const file = item.getAsFile();
      if (file) plain.push(file);
    }
  }
  if (items.length === 0 && dataTransfer.files) plain.push(...dataTransfer.files);
  return filesFromEntries(entries).then((walked) => {
    const { files, skipped } = filesFromInput(plain);
    return {
      files: [...walked.files, ...files],
      skipped: [...walked.skipped, ...skipped],
      unreadable: walked.unreadable,
    };
  });
}
