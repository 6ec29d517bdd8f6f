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
  return new Error(answerErrorText(response.status, body));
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

// A failed JSON API request. unreachable: no answer came (server stopped, network down); otherwise status is the
// HTTP status and error/detail are the answer's own "error" and "detail" texts.
export class ApiError extends Error {
  constructor(message, { status = 0, error = "", detail = "", unreachable = false } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.error = error;
    this.detail = detail;
    this.unreachable = unreachable;
  }
}

// The readable text of an error answer: "error (detail)", or the HTTP status when the answer says nothing.
export function answerErrorText(status, body) {
  const error = body && typeof body.error === "string" && body.error ? body.error : "HTTP " + status;
  const detail = body && typeof body.detail === "string" && body.detail ? " (" + body.detail + ")" : "";
  return error + detail;
}

// Sends a request to a JSON API route (method GET, DELETE, PATCH...; jsonBody sent as application/json when given)
// and resolves to the parsed answer. Rejects with an ApiError. options.cache: the fetch cache mode ("no-store"
// unless given; "default" lets a page take the answer of a <link rel="preload"> of the same URL).
export async function apiRequest(method, path, jsonBody, options = {}) {
  const init = { method, cache: options.cache || "no-store" };
  if (jsonBody !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(jsonBody);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch (e) {
    throw new ApiError("The server cannot be reached", { unreachable: true });
  }
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    // An answer that is not JSON (a proxy's page, a truncated body) is reported by its status.
  }
  if (!response.ok || !body || typeof body !== "object" || body.error) {
    throw new ApiError(answerErrorText(response.status, body), {
      status: response.status,
      error: body && typeof body.error === "string" ? body.error : "",
      detail: body && typeof body.detail === "string" ? body.detail : "",
    });
  }
  return body;
}
