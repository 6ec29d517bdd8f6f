// Whether the server still answers: a failed image or API request is either the server gone or the file.

// True when the server answers anything at all (a small static file: no store work, no error logged). Not
// the favicon: browsers, extensions and test drivers treat /favicon.ico requests apart (a Playwright page with
// request interception fails every one of them), and the viewer would take that for the server gone.
export async function isServerReachable() {
  try {
    await fetch("/assets/style.css", { cache: "no-store", method: "HEAD" });
    return true;
  } catch {
    return false;
  }
}
