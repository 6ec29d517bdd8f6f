#include "server/ResponseHeaders.h"

#include "httpserver/HttpServerText.h"

namespace {

// The media type of a response, lower-case and without parameters ("" when it has none).
std::string mediaType(const HttpServerResponse& response) {
    const std::optional<std::string>& type = response.contentType();
    if (!type) return {};
    return HttpServerLowercased(HttpServerTrimmedBlanks(HttpServerHeaderValueWithoutParameters(*type)));
}

}  // namespace

void addPageHeaders(HttpServerResponse& response) {
    const std::string type = mediaType(response);
    const bool html = type == "text/html";
    // A worker runs under the policy that comes with its own script, not under its page's: the image
    // decoders (and their WebAssembly) run in workers, so scripts carry the policy too.
    if (html || type == "text/javascript" || type == "application/javascript") {
        response.setValueForAdditionalHeader(std::string(kContentSecurityPolicy), "Content-Security-Policy");
    }
    if (!html) return;
    response.setValueForAdditionalHeader(std::string("DENY"), "X-Frame-Options");
    response.setValueForAdditionalHeader(std::string("no-referrer"), "Referrer-Policy");
}

void addPatientDataHeaders(HttpServerResponse& response) {
    response.setValueForAdditionalHeader(std::string(response.eTag() ? "private, no-cache" : "no-store"),
                                         "Cache-Control");
    addPageHeaders(response);
}
