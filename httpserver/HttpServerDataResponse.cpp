/*
 * Builds responses whose whole body is held in memory: raw bytes, UTF-8 text or HTML, an HTML file
 * with %key% markers filled in, serialized JSON, and generated HTML error pages. Each factory
 * leads to the constructor, which fixes the content type and the content length from the bytes it
 * receives. readData() hands the body to the sender once, keeping textual bodies for description()
 * and moving other bodies out so that only their size is remembered. The variadic error factories
 * format the message and build an HttpServerErrorResponse, whose page escapes the message and any
 * underlying error.
 */
#include "httpserver/HttpServerDataResponse.h"

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <utility>

#include "httpserver/HttpServerCharsets.h"
#include "httpserver/HttpServerEscaping.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// Fills "%key%" markers in one left-to-right pass; unknown markers stay as they are.
std::string filledTemplate(std::string_view text, const std::map<std::string, std::string>& variables) {
    std::string out;
    out.reserve(text.size());
    size_t position = 0;
    while (true) {
        const size_t open = text.find('%', position);
        if (open == std::string_view::npos) {
            out.append(text.substr(position));
            break;
        }
        out.append(text.substr(position, open - position));
        // A '%' with no second '%' after it is copied with the rest of the text as it stands.
        const size_t closing = text.find('%', open + 1);
        if (closing == std::string_view::npos) {
            out.append(text.substr(open));
            break;
        }
        // The key is everything between the two '%'. For "5% of %name%" with name=Bob, the key "
        // of " is unknown, so one "%" is kept and the scan restarts at index 2; the next pair
        // gives "name", producing "5% of Bob".
        auto it = variables.find(std::string(text.substr(open + 1, closing - open - 1)));
        if (it != variables.end()) {
            // Values are inserted as given and are not scanned again for markers.
            out += it->second;
            position = closing + 1;
        } else {
            // Not a marker: keep the "%" and look again from the next one, which may open a marker.
            out += '%';
            position = open + 1;
        }
    }
    return out;
}

}  // namespace

HttpServerDataResponse::HttpServerDataResponse(std::string data, std::string contentType) : data_(std::move(data)) {
    setContentType(std::move(contentType));
    // The length is taken here from the bytes given; readData() later empties data_ without
    // changing it.
    setContentLength(data_.size());
}

std::shared_ptr<HttpServerDataResponse> HttpServerDataResponse::responseWithData(std::string data,
                                                                                 std::string contentType) {
    return std::make_shared<HttpServerDataResponse>(std::move(data), std::move(contentType));
}

std::shared_ptr<HttpServerDataResponse> HttpServerDataResponse::responseWithText(std::string_view text) {
    return responseWithData(utf8WithReplacements(text), "text/plain; charset=utf-8");
}

std::shared_ptr<HttpServerDataResponse> HttpServerDataResponse::responseWithHTML(std::string_view html) {
    return responseWithData(utf8WithReplacements(html), "text/html; charset=utf-8");
}

std::shared_ptr<HttpServerDataResponse> HttpServerDataResponse::responseWithHTMLTemplate(
    const std::string& path, const std::map<std::string, std::string>& variables) {
    const std::optional<std::string> text = readWholeFile(path);
    // An unreadable file or text that is not valid UTF-8 yields nullptr rather than an error page.
    if (!text || !isValidUTF8(*text)) return nullptr;
    return responseWithHTML(filledTemplate(*text, variables));
}

std::shared_ptr<HttpServerDataResponse> HttpServerDataResponse::responseWithJSONObject(const nlohmann::json& object,
                                                                                       std::string contentType) {
    // Only an object or array produces a response; a scalar returns nullptr.
    if (!object.is_object() && !object.is_array()) return nullptr;
    return responseWithData(jsonString(object), std::move(contentType));
}

std::optional<std::string> HttpServerDataResponse::readData(Error*) {
    // The body is delivered in one piece; every later call returns an empty string.
    if (done_) return std::string();
    done_ = true;
    // A text stays here, as the description shows it; any other body is handed over rather than
    // copied (a megabyte copied per request costs more than sending it), and only its size stays.
    if (HttpServerIsTextualContentType(contentType().value_or(""))) return data_;
    handedOverSize_ = data_.size();
    // Leaves data_ empty, and records its size first so description() can still report it.
    return std::exchange(data_, std::string());
}

std::string HttpServerDataResponse::description() const {
    // Once the body has been handed over only its byte count is known, shown for example as
    // "<1048576 bytes>".
    const std::string summary = handedOverSize_ ? "<" + std::to_string(*handedOverSize_) + " bytes>"
                                                : HttpServerDataSummary(data_, contentType().value_or(""));
    return HttpServerResponse::description() + "\n\n" + summary;
}

HttpServerErrorResponse::HttpServerErrorResponse(int statusCode, const Error* underlyingError, std::string_view message)
    : HttpServerDataResponse(utf8WithReplacements(pageHTML(statusCode, underlyingError, message)),
                             "text/html; charset=utf-8") {
    // The base constructor sets the page and type; the status code is applied afterwards.
    setStatusCode(statusCode);
}

std::string HttpServerErrorResponse::pageHTML(int statusCode, const Error* underlyingError, std::string_view message) {
    const std::string title = "HTTP Error " + std::to_string(statusCode);
    std::string errorLine;
    // Without an underlying error, the h3 element is left empty.
    if (underlyingError) {
        errorLine = "[" + HttpServerHTMLEscapedString(underlyingError->domain) + "] " +
                    HttpServerHTMLEscapedString(underlyingError->message) + " (" +
                    std::to_string(underlyingError->code) + ")";
    }
    // The title is built only from the number, so only the message and the error fields go through
    // HTML escaping.
    return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
           "</title></head><body><h1>" + title + ": " + HttpServerHTMLEscapedString(message) + "</h1><h3>" + errorLine +
           "</h3></body></html>";
}

namespace {

// The error page for a printf-style message (args consumed), with or without an underlying error.
std::shared_ptr<HttpServerErrorResponse> errorResponse(int statusCode, const Error* underlyingError, const char* format,
                                                       va_list args) {
    // The caller starts and ends args around this call; the format is consumed once here.
    return std::make_shared<HttpServerErrorResponse>(statusCode, underlyingError, formattedString(format, args));
}

}  // namespace

std::shared_ptr<HttpServerErrorResponse> HttpServerErrorResponse::responseWithClientError(int statusCode,
                                                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    // No underlying error: the page shows only the title and the formatted message.
    auto response = errorResponse(statusCode, nullptr, format, args);
    va_end(args);
    return response;
}

std::shared_ptr<HttpServerErrorResponse> HttpServerErrorResponse::responseWithServerError(int statusCode,
                                                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Built the same way as the client form; the status code is used exactly as the caller passes
    // it.
    auto response = errorResponse(statusCode, nullptr, format, args);
    va_end(args);
    return response;
}

std::shared_ptr<HttpServerErrorResponse> HttpServerErrorResponse::responseWithClientError(int statusCode,
                                                                                          const Error& underlyingError,
                                                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The error's domain, message and code appear on the page's second line.
    auto response = errorResponse(statusCode, &underlyingError, format, args);
    va_end(args);
    return response;
}

std::shared_ptr<HttpServerErrorResponse> HttpServerErrorResponse::responseWithServerError(int statusCode,
                                                                                          const Error& underlyingError,
                                                                                          const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Built the same way as the client form with an underlying error; the status code is taken as
    // given.
    auto response = errorResponse(statusCode, &underlyingError, format, args);
    va_end(args);
    return response;
}
