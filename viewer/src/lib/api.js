// The JSON API the pages read. Failures reject with an Error whose message is readable as it stands.

// Fetches a JSON API route; resolves to the parsed answer.
export async function apiGet(path) {
  let response;
  try {
    response = await fetch(path, { cache: "no-store" });
  } catch (e) {
    throw new Error("The server cannot be reached");
  }
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    throw new Error("HTTP " + response.status + ": the answer is not JSON");
  }
  if (!response.ok || !body || body.error) {
    const detail = body && body.detail ? " (" + body.detail + ")" : "";
    throw new Error((body && body.error ? body.error : "HTTP " + response.status) + detail);
  }
  return body;
}

// The address of one stored instance's Part 10 file.
export function dicomFileURL(sopInstanceUID) {
  return new URL("/api/dicom?sopUID=" + encodeURIComponent(sopInstanceUID), location.href).href;
}
