#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerResponse.h"
#include "platform/Error.h"

// A response whose whole body is held in memory: raw bytes, text, HTML, an HTML template or JSON.
class HttpServerDataResponse : public HttpServerResponse {
public:
    // The bytes with their content type; the length is known, so the body is not chunked.
    HttpServerDataResponse(std::string data, std::string contentType);

    // Raw bytes with a content type.
    static std::shared_ptr<HttpServerDataResponse> responseWithData(std::string data, std::string contentType);

    // Text as "text/plain; charset=utf-8" (ill-formed UTF-8 is replaced by U+FFFD).
    static std::shared_ptr<HttpServerDataResponse> responseWithText(std::string_view text);

    // HTML as "text/html; charset=utf-8" (ill-formed UTF-8 is replaced by U+FFFD).
    static std::shared_ptr<HttpServerDataResponse> responseWithHTML(std::string_view html);

    // An HTML template file with each "%key%" replaced by its value in one left-to-right pass (inserted
    // text is never rescanned; values go in as they are). nullptr when the file cannot be read or is
    // not UTF-8.
    static std::shared_ptr<HttpServerDataResponse> responseWithHTMLTemplate(
        const std::string& path, const std::map<std::string, std::string>& variables);

    // Compact JSON of an object or array (never throws: ill-formed UTF-8 in strings becomes U+FFFD).
    // nullptr for any other top-level value.
    static std::shared_ptr<HttpServerDataResponse> responseWithJSONObject(const nlohmann::json& object,
                                                                          std::string contentType = "application/json");

    // The whole body on the first call, then "" forever; never fails. A body that is not text is
    // handed over, not copied: data() is empty afterwards.
    std::optional<std::string> readData(Error* error) override;

    // Base text, a blank line, then a summary of the body.
    std::string description() const override;

    // The body (one that is not text only until it has been read).
    const std::string& data() const { return data_; }

private:
    std::string data_;
    bool done_ = false;
    // The size of a body handed over by readData.
    std::optional<size_t> handedOverSize_;
};

// An HTML error page for a status code, a message and optionally an underlying error. Every text on
// the page is HTML-escaped.
class HttpServerErrorResponse : public HttpServerDataResponse {
public:
    // The page for the status, an optional underlying error and a finished message.
    HttpServerErrorResponse(int statusCode, const Error* underlyingError, std::string_view message);

    // A 4xx page with a printf-style message.
    static std::shared_ptr<HttpServerErrorResponse> responseWithClientError(int statusCode, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // A 5xx page with a printf-style message.
    static std::shared_ptr<HttpServerErrorResponse> responseWithServerError(int statusCode, const char* format, ...)
        __attribute__((format(printf, 2, 3)));
    // A 4xx page naming an underlying error.
    static std::shared_ptr<HttpServerErrorResponse> responseWithClientError(int statusCode,
                                                                            const Error& underlyingError,
                                                                            const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // A 5xx page naming an underlying error.
    static std::shared_ptr<HttpServerErrorResponse> responseWithServerError(int statusCode,
                                                                            const Error& underlyingError,
                                                                            const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    // The page's HTML for the status, error line and message (already escaped inside).
    static std::string pageHTML(int statusCode, const Error* underlyingError, std::string_view message);
};
