// Whether the server still answers: a failed image or API request is either the server gone or the file.

// True when the server answers anything at all (a small static file: no store work, no error logged).
export async function isServerReachable() {
  try {
    await fetch("/favicon.ico", { cache: "no-store", method: "HEAD" });
    return true;
  } catch {
    return false;
  }
}
