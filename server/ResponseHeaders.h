#pragma once

#include <memory>

#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerResponse.h"

// The headers the web service adds to its answers so that other web sites can neither frame its pages,
// run script in them, nor find patient data in a cache. (Every answer of the server also carries
// "X-Content-Type-Options: nosniff", set by the HTTP server itself.)

// The pages' content policy: the viewer's own origin only, WebAssembly compiled for the image codecs,
// decoding workers from the origin or from blob: URLs, images from data: and blob: URLs, and no
// framing. No inline script and no <style> element. Style attributes are allowed, and only they:
// Cornerstone's measurement tools write the style of their text labels as an attribute (user-select,
// pointer-events, the drop shadow), and an attribute's style can run no script.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; style-src 'self'; "
    "style-src-attr 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; font-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// An HTML page's headers: the content policy, "X-Frame-Options: DENY" and "Referrer-Policy: no-referrer";
// a script's: the content policy (a worker started from it runs under it). Other answers are left as
// they are.
void addPageHeaders(HttpServerResponse& response);

// Headers of an answer that holds patient data (the JSON API, the study list, DICOM files,
// thumbnails): "Cache-Control: no-store", or "private, no-cache" when it has an entity tag the
// viewer's re-reads can revalidate with; and the page headers when it is HTML.
void addPatientDataHeaders(HttpServerResponse& response);

// handler, with addPatientDataHeaders applied to every answer it gives.
template <class Req>
HttpServer::TypedProcessBlock<Req> patientDataRoute(HttpServer::TypedProcessBlock<Req> handler) {
    return [handler = std::move(handler)](Req& request) -> std::shared_ptr<HttpServerResponse> {
        std::shared_ptr<HttpServerResponse> response = handler(request);
        if (response) addPatientDataHeaders(*response);
        return response;
    };
}
