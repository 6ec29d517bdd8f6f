#include "httpserver/HttpServerErrors.h"

#include <zlib.h>

#include "httpserver/HttpServerGZip.h"

Error HttpServerError(std::string message) { return Error{kHttpServerErrorDomain, -1, std::move(message)}; }

Error HttpServerStatusError(int statusCode, std::string message) {
    return Error{kHttpServerErrorDomain, statusCode, std::move(message)};
}

namespace {
// A gzip body zlib cannot decode is the client's fault; running out of memory or a zlib that does not
// fit is the server's.
bool isUndecodableGZipError(const Error& error) {
    return error.domain == kZlibErrorDomain && (error.code == Z_DATA_ERROR || error.code == Z_BUF_ERROR ||
                                                error.code == Z_STREAM_ERROR || error.code == Z_NEED_DICT);
}
}  // namespace

int HttpServerStatusForBodyError(const Error& error) {
    if (error.domain == kHttpServerErrorDomain && error.code >= 400 && error.code <= 599) {
        return static_cast<int>(error.code);
    }
    if (isUndecodableGZipError(error)) return 400;
    return 500;
}

std::string HttpServerReasonForBodyError(const Error& error) {
    if (isUndecodableGZipError(error)) {
        return "Request body is not valid gzip data" + (error.message.empty() ? "" : " (" + error.message + ")");
    }
    return error.message;
}
