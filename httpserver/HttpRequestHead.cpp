/*
 * Implements the request head parser and the response head builder. parse takes bytes one at a
 * time into buffer_, checking line ends, the size cap and the line count as it goes, and hands the
 * whole block to parseHead once an empty line follows the request line. parseHead splits the block
 * into lines, checks the request line (fromTarget for the target, a fixed pattern for the version)
 * and each field, then records the body framing from HttpRequestHeadBodyFraming. fail makes the
 * outcome sticky, so every later parse call returns it. HttpResponseHead keeps its fields in
 * order, refuses values that could break a line, and serialize writes them after a status line
 * from HttpServerReasonPhrase.
 */
#include "httpserver/HttpRequestHead.h"

#include <algorithm>

#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerText.h"

namespace {

// HT and every byte from 0x20 up except DEL pass, so obs-text bytes 0x80-0xFF are allowed while
// CR, LF, NUL and the other control bytes are not.
bool isFieldValueCharacter(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7F);  // VCHAR, SP, HT and obs-text
}

// True for a request line of two words ("GET /path\r\n"): the HTTP/0.9 form, with no version.
bool isSimpleRequestLine(std::string_view line) {
    // The caller passes buffer_ with its CRLF still on. "GET /" gives a space at 3, a non-empty
    // rest "/", no second space and no "HTTP/" prefix, so it is true. "GET / HTTP/1.1" has a
    // second space, and "GET HTTP/1.1" has the prefix, so both are false and left to parseHead.
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    const size_t space = line.find(' ');
    return space != std::string_view::npos && space > 0 && space + 1 < line.size() &&
           line.find(' ', space + 1) == std::string_view::npos && !line.substr(space + 1).starts_with("HTTP/");
}

bool isSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSchemeCharacter(char c) {
    return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<HttpServerURL> HttpServerURL::fromTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    // Spaces, control bytes, bytes from 0x7F up and '#' (a fragment is never sent) make the whole
    // target invalid.
    for (unsigned char c : target) {
        if (c <= 0x20 || c >= 0x7F || c == '#') return std::nullopt;
    }
    HttpServerURL url;
    url.string = std::string(target);
    // The asterisk form keeps "*" as its path and has no query.
    if (target == "*") {
        url.path = "*";
        return url;
    }
    std::string_view rest = target;
    if (target.front() != '/') {
        // Absolute form ("http://host/p?q") or authority form ("host:443").
        size_t colon = 0;
        // The scheme must start with a letter, and the scan stops at the first character that
        // cannot be in a scheme. In authority form "host:443" the host is read as the scheme, and
        // the rest "443" has no "//", so the path is "/".
        if (!isSchemeStart(target.front())) return std::nullopt;
        while (colon < target.size() && isSchemeCharacter(target[colon])) ++colon;
        if (colon >= target.size() || target[colon] != ':') return std::nullopt;
        rest = target.substr(colon + 1);
        if (!rest.starts_with("//")) {
            url.path = "/";
            return url;
        }
        rest.remove_prefix(2);
        const size_t pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
    }
    const size_t question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    url.path = path.empty() ? "/" : std::string(path);
    // A bare "?" gives an empty query string, which differs from no query at all.
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    return url;
}

HttpRequestHeadParser::HttpRequestHeadParser() : HttpRequestHeadParser(Limits{}) {}

HttpRequestHeadParser::HttpRequestHeadParser(Limits limits) : limits_(limits) {}

// Once the status is Bad it never changes, because parse returns status_ whenever it is not
// NeedMore.
HttpRequestHeadStatus HttpRequestHeadParser::fail(int status, std::string reason) {
    status_ = HttpRequestHeadStatus::Bad;
    failureStatus_ = status;
    failureReason_ = std::move(reason);
    return status_;
}

HttpRequestHeadStatus HttpRequestHeadParser::parse(std::string_view bytes, size_t& consumed) {
    consumed = 0;
    if (status_ != HttpRequestHeadStatus::NeedMore) return status_;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // The check comes before the count goes up, so at most maxHeadBytes bytes are taken. With
        // the default of 65536, byte 65537 fails with 431. Empty lines before the request line
        // count too, although they are cleared from buffer_.
        if (totalHeadBytes_ >= limits_.maxHeadBytes) {
            return fail(431, "Request head larger than " + std::to_string(limits_.maxHeadBytes) + " bytes");
        }
        ++totalHeadBytes_;
        // A CR is stored as it comes, so the next byte must be its LF. This keeps every CR in
        // buffer_ directly followed by an LF, which parseHead relies on when it splits lines.
        if (!buffer_.empty() && buffer_.back() == '\r' && c != '\n') return fail(400, "CR without LF in request head");
        if (c == '\n') {
            if (buffer_.empty() || buffer_.back() != '\r') return fail(400, "LF without CR in request head");
            buffer_ += c;
            // A line of exactly two bytes is CRLF alone, an empty line.
            if (buffer_.size() - lineStart_ == 2) {
                if (lineStart_ == 0) {
                    // One empty line before the request line is ignored (RFC 9112 section 2.2); a
                    // second is a head with nothing in it.
                    if (++leadingEmptyLines_ > 1) return fail(400, "Empty request head");
                    buffer_.clear();
                    continue;
                }
                // Only the bytes up to and including this LF belong to the head; the rest of this
                // call's bytes are body for the caller.
                consumed = i + 1;
                return parseHead(buffer_);
            }
            ++lineCount_;
            if (lineCount_ == 1 && isSimpleRequestLine(buffer_)) {
                // "GET /" with no version: an HTTP/0.9 client waits for an answer without sending an
                // empty line, so it is refused now rather than when the head timeout runs out.
                return fail(400, "HTTP/0.9 requests are not supported");
            }
            // The limit allows the request line plus maxFieldCount field lines. With the default
            // 128, a 129th field line makes lineCount_ 130 and fails.
            if (lineCount_ > 1 + limits_.maxFieldCount) {
                return fail(431, "More than " + std::to_string(limits_.maxFieldCount) + " header fields");
            }
            lineStart_ = buffer_.size();
            continue;
        }
        // NUL is refused at once; other control bytes are only checked in parseHead.
        if (c == '\0') return fail(400, "NUL in request head");
        buffer_ += c;
    }
    consumed = bytes.size();
    return status_;
}

HttpRequestHeadStatus HttpRequestHeadParser::parseHead(std::string_view block) {
    // block: lines each ending in CRLF, the last one empty.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < block.size()) {
        // Every CR is followed by LF (parse refuses anything else) and the block ends in CRLF, so
        // each find succeeds.
        const size_t end = block.find("\r\n", start);
        lines.push_back(block.substr(start, end - start));
        start = end + 2;
    }
    // The block needs at least a request line and the closing empty line.
    if (lines.size() < 2 || !lines.back().empty()) return fail(400, "Incomplete request head");
    lines.pop_back();

    // Request line: method SP request-target SP HTTP-version.
    const std::string_view requestLine = lines.front();
    const size_t firstSpace = requestLine.find(' ');
    if (firstSpace == std::string_view::npos) return fail(400, "Malformed request line");
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    // Exactly two spaces are allowed. "GET  / HTTP/1.1" finds a third space and is malformed.
    if (secondSpace == std::string_view::npos || requestLine.find(' ', secondSpace + 1) != std::string_view::npos) {
        return fail(400, "Malformed request line");
    }
    const std::string_view method = requestLine.substr(0, firstSpace);
    const std::string_view target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(secondSpace + 1);
    if (!HttpServerIsToken(method)) return fail(400, "Invalid request method");
    if (!HttpServerURL::fromTarget(target)) return fail(400, "Invalid request target");
    // Only the 8-character form "HTTP/d.d" passes. "HTTP/2.0" passes here but gets 505 below, and
    // "HTTP/1.10" fails here.
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return fail(400, "Invalid HTTP version");
    }
    head_.method = std::string(method);
    head_.target = std::string(target);
    head_.versionMajor = version[5] - '0';
    head_.versionMinor = version[7] - '0';
    if (head_.versionMajor != 1) return fail(505, "Unsupported HTTP version");

    bool sawHost = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // front() always has a character: parse ends the block at the first empty line, so no
        // field line in between is empty.
        if (line.front() == ' ' || line.front() == '\t') return fail(400, "Folded header line");
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fail(400, "Header line without colon");
        const std::string_view name = line.substr(0, colon);
        if (!HttpServerIsToken(name)) return fail(400, "Invalid header name");
        const std::string_view value = HttpServerTrimmedBlanks(line.substr(colon + 1));
        if (!std::all_of(value.begin(), value.end(),
                         [](char c) { return isFieldValueCharacter(static_cast<unsigned char>(c)); })) {
            return fail(400, "Invalid header value");
        }
        // Every field line counts, duplicates included, even when its value is later merged.
        ++head_.fieldCount;
        if (HttpServerEqualsIgnoringCase(name, "Host")) {
            if (sawHost) return fail(400, "Several Host headers");
            sawHost = true;
        }
        // This lookup comes before the Content-Length branch, so that branch can compare a new
        // length with the one already stored.
        auto existing = head_.headers.find(name);
        if (HttpServerEqualsIgnoringCase(name, "Content-Length")) {
            // One number per field: a list ("5, 5") is refused like any other trailing text.
            const auto length = HttpServerParseContentLength(value);
            if (!length) return fail(400, "Invalid Content-Length");
            // Stored lengths are kept in normalized decimal, so "5" and "05" agree and are kept as
            // "5", while "5" and "6" are a conflict.
            if (existing != head_.headers.end() && HttpServerParseContentLength(existing->second) != length) {
                return fail(400, "Conflicting Content-Length headers");
            }
            head_.headers[std::string(name)] = std::to_string(*length);
            continue;
        }
        if (existing == head_.headers.end()) {
            head_.headers.emplace(std::string(name), std::string(value));
        } else {
            // A repeated field keeps its first name and appends its value after ", ".
            existing->second += ", ";
            existing->second += value;
        }
    }
    // Framing errors do not make the head Bad. The head still completes, and the connection
    // answers errorStatus from bodyFraming.
    head_.bodyFraming = HttpRequestHeadBodyFraming(head_.headers);
    // The HTTP/1.0 rule applies only when no framing error has been recorded yet.
    if (head_.bodyFraming.errorStatus == 0 && head_.versionMinor == 0 &&
        head_.bodyFraming.kind == HttpRequestBodyFraming::Chunked) {
        // HTTP/1.0 has no transfer codings: such framing cannot be trusted (RFC 9112 section 6.1).
        head_.bodyFraming.errorStatus = 400;
        head_.bodyFraming.errorReason = "Transfer-Encoding in an HTTP/1.0 request";
    }
    status_ = HttpRequestHeadStatus::Complete;
    return status_;
}

std::optional<uint64_t> HttpServerParseContentLength(std::string_view value) {
    value = HttpServerTrimmedBlanks(value);
    // At most 19 digits means result*10 cannot overflow uint64 (19 nines is below 2^64). The
    // INT64_MAX check then caps the value at 9223372036854775807. Signs, an empty value and inner
    // blanks all fail.
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t result = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    if (result > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return result;
}

HttpRequestBodyFraming HttpRequestHeadBodyFraming(const HttpServerHeaders& headers) {
    HttpRequestBodyFraming framing;
    const auto lengthHeader = headers.find("Content-Length");
    const auto encodingHeader = headers.find("Transfer-Encoding");
    const bool hasEncoding =
        encodingHeader != headers.end() && !HttpServerTrimmedBlanks(encodingHeader->second).empty();
    const bool chunked =
        hasEncoding && HttpServerCanonicalHeaderValue(HttpServerTrimmedBlanks(encodingHeader->second)) == "chunked";
    framing.unsupportedTransferEncoding = hasEncoding && !chunked;
    if (lengthHeader != headers.end()) {
        framing.contentLength = HttpServerParseContentLength(lengthHeader->second);
        // A valid Content-Length is still marked invalid when chunked framing comes with it.
        framing.invalidContentLength = !framing.contentLength || chunked;
    }
    // Transfer-Encoding decides first: with Content-Length as well the answer is 400, even when
    // the coding is unsupported, and only without it does an unsupported coding give 501.
    if (hasEncoding) {
        if (lengthHeader != headers.end()) {
            framing.errorStatus = 400;
            framing.errorReason = "Content-Length together with Transfer-Encoding";
        } else if (!chunked) {
            framing.errorStatus = 501;
            framing.errorReason = "Unsupported Transfer-Encoding (only \"chunked\" is supported)";
        } else {
            framing.kind = HttpRequestBodyFraming::Chunked;
        }
        return framing;
    }
    // Without either header the kind stays None with length 0.
    if (lengthHeader != headers.end()) {
        if (!framing.contentLength) {
            framing.errorStatus = 400;
            framing.errorReason = "Invalid Content-Length";
        } else {
            framing.kind = HttpRequestBodyFraming::Length;
            framing.length = *framing.contentLength;
        }
    }
    return framing;
}

bool HttpServerIsValidHeaderValue(std::string_view value) {
    // The explicit length 3 puts NUL into the set; a plain literal would end the set before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const char* HttpServerReasonPhrase(int statusCode) {
    switch (statusCode) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: break;
    }
    // Codes without a phrase of their own get their class, so 299 gives "Success" and 600-999,
    // which the constructor accepts, gives "Unknown".
    if (statusCode >= 100 && statusCode < 200) return "Informational";
    if (statusCode >= 200 && statusCode < 300) return "Success";
    if (statusCode >= 300 && statusCode < 400) return "Redirection";
    if (statusCode >= 400 && statusCode < 500) return "Client Error";
    if (statusCode >= 500 && statusCode < 600) return "Server Error";
    return "Unknown";
}

HttpResponseHead::HttpResponseHead(int statusCode) : statusCode_(statusCode) {
    // 99 or 1000, for example, is logged and written as 500.
    if (statusCode_ < 100 || statusCode_ > 999) {
        HTTP_SERVER_LOG_ERROR("Invalid response status code %i: answering 500", statusCode);
        statusCode_ = 500;
    }
}

bool HttpResponseHead::setHeader(std::string_view name, std::string_view value) {
    if (!HttpServerIsToken(name) || !HttpServerIsValidHeaderValue(value)) {
        HTTP_SERVER_LOG_ERROR("Refusing invalid response header \"%.*s: %.*s\"", static_cast<int>(name.size()),
                              name.data(), static_cast<int>(value.size()), value.data());
        if (HttpServerEqualsIgnoringCase(name, "Content-Length") ||
            HttpServerEqualsIgnoringCase(name, "Transfer-Encoding")) {
            refusedFramingHeader_ = true;
        }
        // A name that is not a token can never have been stored, since setHeader refuses it, so
        // only a valid name with a bad value can drop an earlier field.
        if (HttpServerIsToken(name)) removeHeader(name);
        return false;
    }
    // setHeader never adds a second field of the same name, so at most one matches. Replacing it
    // keeps its place and the name's case from when it was first set.
    for (auto& field : fields_) {
        if (HttpServerEqualsIgnoringCase(field.first, name)) {
            field.second = std::string(value);
            return true;
        }
    }
    fields_.emplace_back(std::string(name), std::string(value));
    return true;
}

void HttpResponseHead::removeHeader(std::string_view name) {
    // Every field matching the name, ignoring case, is removed.
    std::erase_if(fields_, [&](const auto& field) { return HttpServerEqualsIgnoringCase(field.first, name); });
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    for (const auto& field : fields_) {
        if (HttpServerEqualsIgnoringCase(field.first, name)) return field.second;
    }
    return std::nullopt;
}

std::string HttpResponseHead::serialize() const {
    // The status line always says HTTP/1.1, whatever version the request used. Each field stays on
    // one line because setHeader refused CR, LF and NUL.
    std::string out = "HTTP/1.1 " + std::to_string(statusCode_) + " " + HttpServerReasonPhrase(statusCode_) + "\r\n";
    for (const auto& [name, value] : fields_) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}
