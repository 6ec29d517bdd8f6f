// Why a file was not stored, in words for the person uploading. The server reports the DICOM toolkit's own
// text (DCMTK's "I/O suspension or premature end of stream" for a truncated file); that text is kept as the
// detail beside the plain words. Texts already plain (the server's "not a DICOM file") stand as they are.
const plainReasons = [
  [/premature end of stream/i, "the file ends early (truncated)"],
  [/^invalid stream$/i, "the file is not DICOM, or its beginning is damaged"],
  [/file meta ?information (header )?missing/i, "the file has no DICOM header (file meta information)"],
  [/corrupted data|parse error|invalid tag|invalid vr|unknown vr|delimitation item|surrounding item|too many bytes requested/i,
    "the file is damaged: its DICOM structure is broken"],
  [/no space left/i, "the disk is full"],
  [/permission denied/i, "the store could not write the file (permission denied)"],
  [/^sqlite/i, "the store's index could not record the file"],
];

// { text, detail }: the reason in plain words, and the toolkit's text when the words replace it ("" when not).
export function uploadFailureText(reason) {
  const raw = String(reason ?? "").trim() || "failed";
  const known = plainReasons.find(([pattern]) => pattern.test(raw));
  return known ? { text: known[1], detail: raw } : { text: raw, detail: "" };
}
