#pragma once

// Checks run on one fuzz input by the libFuzzer targets and by the corpus replay test. Each returns ""
// when every invariant holds, else a description of the broken one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

#include "httpserver/HttpRequestHead.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerGZip.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerMultiPartFormRequest.h"
#include "httpserver/HttpServerRequest.h"
#include "platform/FileSystem.h"

namespace fuzzchecks {

// Outcome of a head parse fed in pieces.
struct HeadOutcome {
    HttpRequestHeadStatus status = HttpRequestHeadStatus::NeedMore;
    size_t headLength = 0;  // bytes of the input that belong to the head (Complete)
    int failureStatus = 0;
    HttpRequestHead head;
};

inline HeadOutcome parseHead(std::string_view input, size_t pieceSize) {
    HeadOutcome outcome;
    HttpRequestHeadParser parser;
    size_t offset = 0;
    while (offset < input.size()) {
        const std::string_view piece = input.substr(offset, pieceSize);
        size_t consumed = 0;
        outcome.status = parser.parse(piece, consumed);
        if (outcome.status == HttpRequestHeadStatus::Complete) {
            outcome.headLength = offset + consumed;
            outcome.head = parser.takeHead();
            return outcome;
        }
        if (outcome.status == HttpRequestHeadStatus::Bad) {
            outcome.failureStatus = parser.failureStatus();
            return outcome;
        }
        offset += piece.size();
    }
    return outcome;
}

// The head parser gives the same outcome however the input is split; a complete head's fields are
// well-formed and the request built from it derives its facts without trouble.
inline std::string checkRequestHead(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    const size_t pieceSize = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const HeadOutcome whole = parseHead(input, input.size() + 1);
    const HeadOutcome pieces = parseHead(input, pieceSize);
    if (whole.status != pieces.status) return "status depends on how the input is split";
    if (whole.status == HttpRequestHeadStatus::Bad) {
        if (whole.failureStatus != pieces.failureStatus) return "failure status depends on the split";
        if (whole.failureStatus != 400 && whole.failureStatus != 431 && whole.failureStatus != 505) {
            return "unexpected failure status";
        }
        return {};
    }
    if (whole.status != HttpRequestHeadStatus::Complete) return {};
    if (whole.headLength != pieces.headLength || whole.headLength > input.size()) return "head length differs";
    if (whole.head.headers != pieces.head.headers || whole.head.target != pieces.head.target) return "head differs";
    if (!HttpServerIsToken(whole.head.method)) return "method is not a token";
    for (const auto& [name, value] : whole.head.headers) {
        if (!HttpServerIsToken(name) || !HttpServerIsValidHeaderValue(value)) return "header not well-formed";
    }
    const auto url = HttpServerURL::fromTarget(whole.head.target);
    if (!url) return "complete head with an invalid target";
    const auto framing = HttpRequestHeadBodyFraming(whole.head.headers);
    const auto path = HttpServerPercentUnescapedString(url->path);
    const auto query = url->query ? HttpServerDecodeFormString(*url->query) : HttpServerArguments();
    auto request = HttpServerRequest::make(whole.head.method, *url, whole.head.headers, path.value_or("/"), query);
    if (framing.errorStatus == 0 && !request) return "usable framing but no request";
    if (request) {
        if (framing.kind == HttpRequestBodyFraming::Length && request->contentLength() != framing.length) {
            return "content length differs from framing";
        }
        if (request->hasBody() != (framing.kind != HttpRequestBodyFraming::None)) return "body presence differs";
        const auto range = request->byteRange();
        if (range.location != kHttpServerMax && range.length != kHttpServerMax &&
            range.location > kHttpServerMax - range.length) {
            return "byte range overflows";
        }
        (void)request->description();
    }
    HttpResponseHead response(200);
    for (const auto& [name, value] : whole.head.headers) response.setHeader(name, value);
    const std::string serialized = response.serialize();
    if (serialized.find('\0') != std::string::npos) return "NUL in a serialized response head";
    return {};
}

// Summary of a multipart parse: success, then each part's name, type, file name and content.
inline std::string multipartSummary(std::string_view body, size_t chunkSize, std::string* problem) {
    auto url = HttpServerURL::fromTarget("/upload");
    auto request = HttpServerRequest::make<HttpServerMultiPartFormRequest>(
        "POST", *url,
        HttpServerHeaders{{"Content-Type", "multipart/form-data; boundary=XyZ"}, {"Transfer-Encoding", "chunked"}},
        "/upload", HttpServerArguments());
    std::string summary;
    Error error;
    request->prepareForWriting();
    bool ok = request->performOpen(&error);
    for (size_t offset = 0; ok && offset < body.size(); offset += chunkSize) {
        ok = request->performWriteData(body.substr(offset, chunkSize), &error);
    }
    ok = ok && request->performClose(&error);
    summary += ok ? "ok\n" : "failed\n";
    for (const auto& argument : request->arguments()) {
        summary += "A " + argument->controlName() + "|" + argument->contentType() + "|" + argument->data() + "\n";
    }
    for (const auto& file : request->files()) {
        std::string content;
        if (FILE* f = std::fopen(file->temporaryPath().c_str(), "rb")) {
            char buffer[65536];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
            std::fclose(f);
        } else if (problem) {
            *problem = "a file part has no file";
        }
        summary +=
            "F " + file->controlName() + "|" + file->contentType() + "|" + file->fileName() + "|" + content + "\n";
    }
    return summary;
}

inline size_t privateFolderEntries() {
    size_t count = 0;
    if (DIR* dir = ::opendir(privateTemporaryFolder().c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// The multipart parse of a body does not depend on how the body is chunked, and leaves no temporary
// file behind once the request is gone.
inline std::string checkMultipart(const uint8_t* data, size_t size) {
    if (size == 0) return {};
    const size_t chunkSize = 1 + data[0] % 97;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string problem;
    const std::string whole = multipartSummary(body, body.size() + 1, &problem);
    const std::string chunked = multipartSummary(body, chunkSize, &problem);
    if (!problem.empty()) return problem;
    if (whole != chunked) return "result depends on chunking";
    if (privateFolderEntries() != 0) return "temporary files left behind";
    return {};
}

// A request that counts what its gzip decoder hands on.
class DecodedBodyCounter : public HttpServerRequest {
public:
    DecodedBodyCounter()
        : HttpServerRequest("POST", *HttpServerURL::fromTarget("/"),
                            HttpServerHeaders{{"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, "/",
                            HttpServerArguments()) {}
    bool writeData(std::string_view data, Error*) override {
        if (data.empty() || data.size() > 256 * 1024) oversizedBlock = true;
        body.append(data);
        return true;
    }
    std::string body;
    bool oversizedBlock = false;
};

// Outcome of decoding a gzip body fed in pieces.
struct GZipOutcome {
    bool ok = false;
    std::string body;
    std::string problem;
};

inline GZipOutcome decodeGZip(std::string_view compressed, size_t pieceSize, uint64_t cap) {
    GZipOutcome outcome;
    auto request = std::make_shared<DecodedBodyCounter>();
    request->setMaximumDecodedBodySize(cap);
    request->prepareForWriting();
    Error error;
    bool ok = request->performOpen(&error);
    size_t fed = 0;
    while (ok && fed < compressed.size()) {
        const std::string_view piece = compressed.substr(fed, pieceSize);
        fed += piece.size();
        ok = request->performWriteData(piece, &error);
        // Never more than a hundred times what was taken so far, nor more than the cap.
        if (request->body.size() > fed * HttpServerGZipDecoder::kMaximumExpansion || request->body.size() > cap) {
            outcome.problem = "decoded beyond its bounds";
        }
    }
    ok = ok && request->performClose(&error);
    if (!ok && error.domain != kZlibErrorDomain && HttpServerStatusForBodyError(error) != 413) {
        outcome.problem = "unexpected failure " + error.domain + " " + std::to_string(error.code);
    }
    if (request->oversizedBlock) outcome.problem = "an empty block or one over 256 KiB";
    outcome.ok = ok;
    outcome.body = std::move(request->body);
    return outcome;
}

// The gzip decoder stays within its bounds however the body is split, and two splits that both
// succeed decode the same bytes. The first byte picks the piece size, the second the cap.
inline std::string checkGZip(const uint8_t* data, size_t size) {
    if (size < 2) return {};
    const size_t pieceSize = 1 + data[0] % 251;
    const uint64_t cap = data[1] < 128 ? (uint64_t(1) << 32) : uint64_t(data[1]) * 4096;
    const std::string_view compressed(reinterpret_cast<const char*>(data) + 2, size - 2);
    const GZipOutcome whole = decodeGZip(compressed, compressed.size() + 1, cap);
    const GZipOutcome pieces = decodeGZip(compressed, pieceSize, cap);
    if (!whole.problem.empty()) return whole.problem;
    if (!pieces.problem.empty()) return pieces.problem;
    if (whole.ok && pieces.ok && whole.body != pieces.body) return "decoded bytes depend on the split";
    return {};
}

// Keeps the parsers' log lines out of the fuzzers' output.
inline void silenceServerLog() {
    HttpServerSetBuiltInLogger([](int, const std::string&) {});
}

}  // namespace fuzzchecks
