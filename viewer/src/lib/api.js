// The JSON API the pages read. Failures reject with an Error whose message is readable as it stands.

async function send(path) {
  try {
    return await fetch(path, { cache: "no-store" });
  } catch (e) {
    throw new Error("The server cannot be reached");
  }
}

// The Error for a failure answer: its JSON "error" (and "detail") when it has one, else the status.
function answerError(response, body) {
  const detail = body && body.detail ? " (" + body.detail + ")" : "";
  return new Error((body && body.error ? body.error : "HTTP " + response.status) + detail);
}

// Fetches a JSON API route; resolves to the parsed answer.
export async function apiGet(path) {
  const response = await send(path);
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    throw new Error("HTTP " + response.status + ": the answer is not JSON");
  }
  if (!response.ok || !body || body.error) throw answerError(response, body);
  return body;
}

// Fetches a route that answers with a file (such as "/api/dicom"); resolves to its bytes.
export async function apiGetBytes(path) {
  const response = await send(path);
  if (!response.ok) {
    let body = null;
    try {
      body = await response.json();
    } catch (e) {
      // not JSON: the status says enough
    }
    throw answerError(response, body);
  }
  try {
    return new Uint8Array(await response.arrayBuffer());
  } catch (e) {
    throw new Error("The server cannot be reached");
  }
}

// The address of one stored instance's Part 10 file.
export function dicomFileURL(sopInstanceUID) {
  return new URL("/api/dicom?sopUID=" + encodeURIComponent(sopInstanceUID), location.href).href;
}
