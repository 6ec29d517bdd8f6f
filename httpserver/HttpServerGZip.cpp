#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerGZip.h"
#include "httpserver/HttpServerLength.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <zlib.h>

namespace {

// Output block size of both stages: each zlib call writes into a buffer of this size, which is
// handed on when full.
constexpr size_t kBlockSize = 256 * 1024;
// Window bits for a 32 KiB window with gzip framing (not zlib or raw deflate).
constexpr int kGZipWindowBits = 15 + 16;

Error zlibError(int code) {
    const char* text = zError(code);
    return Error{kZlibErrorDomain, code, text ? text : ""};
}

}  // namespace

// ---- pass-through bases

HttpServerBodyDecoder::HttpServerBodyDecoder(HttpServerRequest& request, HttpServerBodyWriter& writer)
    : request_(request), writer_(writer) {}

bool HttpServerBodyDecoder::open(Error* error) { return writer_.open(error); }

bool HttpServerBodyDecoder::writeData(std::string_view data, Error* error) { return writer_.writeData(data, error); }

bool HttpServerBodyDecoder::close(Error* error) { return writer_.close(error); }

HttpServerBodyEncoder::HttpServerBodyEncoder(HttpServerResponse& response, HttpServerBodyReader& reader)
    : response_(response), reader_(reader) {}

bool HttpServerBodyEncoder::open(Error* error) { return reader_.open(error); }

std::optional<std::string> HttpServerBodyEncoder::readData(Error* error) { return reader_.readData(error); }

void HttpServerBodyEncoder::close() { reader_.close(); }

// ---- gzip decoder

struct HttpServerGZipDecoder::Stream {
    z_stream z{};
    std::string block = std::string(kBlockSize, '\0');  // output buffer, reused for every call
};

HttpServerGZipDecoder::HttpServerGZipDecoder(HttpServerRequest& request, HttpServerBodyWriter& writer)
    : HttpServerBodyDecoder(request, writer) {}

HttpServerGZipDecoder::~HttpServerGZipDecoder() {
    if (stream_) inflateEnd(&stream_->z);
}

bool HttpServerGZipDecoder::open(Error* error) {
    auto stream = std::make_unique<Stream>();
    const int result = inflateInit2(&stream->z, kGZipWindowBits);
    if (result != Z_OK) {
        setError(error, zlibError(result));
        return false;
    }
    stream_ = std::move(stream);
    finished_ = false;
    compressedBytes_ = 0;
    decodedBytes_ = 0;
    if (!HttpServerBodyDecoder::open(error)) {
        inflateEnd(&stream_->z);
        stream_.reset();
        return false;
    }
    return true;
}

bool HttpServerGZipDecoder::writeData(std::string_view data, Error* error) {
    if (!stream_) {
        setError(error, zlibError(Z_STREAM_ERROR));
        return false;
    }
    compressedBytes_ += data.size();
    z_stream& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string& block = stream_->block;
    while (z.avail_in > 0) {
        if (finished_) {
            // More bytes after a complete member: the next member of a concatenated stream.
            inflateReset(&z);
            finished_ = false;
        }
        z.next_out = reinterpret_cast<Bytef*>(block.data());
        z.avail_out = static_cast<uInt>(block.size());
        const uInt inputBefore = z.avail_in;
        const int result = inflate(&z, Z_NO_FLUSH);
        const size_t produced = block.size() - z.avail_out;
        if (result == Z_STREAM_END) {
            finished_ = true;
        } else if (result == Z_BUF_ERROR && produced == 0 && z.avail_in == inputBefore) {
            break;  // no progress possible: zlib wants more input
        } else if (result != Z_OK) {
            setError(error, zlibError(result));
            return false;
        }
        if (produced > 0) {
            if (!deliver(std::string_view(block.data(), produced), error)) return false;
        }
        // A full block may leave output pending inside zlib even with no input left.
        while (z.avail_in == 0 && z.avail_out == 0 && !finished_) {
            z.next_out = reinterpret_cast<Bytef*>(block.data());
            z.avail_out = static_cast<uInt>(block.size());
            const int more = inflate(&z, Z_NO_FLUSH);
            const size_t extra = block.size() - z.avail_out;
            if (more == Z_STREAM_END)
                finished_ = true;
            else if (more != Z_OK && more != Z_BUF_ERROR) {
                setError(error, zlibError(more));
                return false;
            }
            if (extra > 0 && !deliver(std::string_view(block.data(), extra), error)) return false;
            if (extra == 0) break;
        }
    }
    return true;
}

bool HttpServerGZipDecoder::deliver(std::string_view block, Error* error) {
    // A small body that inflates to gigabytes would fill the disk (or memory) of whatever keeps it.
    const uint64_t byRatio =
        compressedBytes_ > UINT64_MAX / kMaximumExpansion ? UINT64_MAX : compressedBytes_ * kMaximumExpansion;
    const uint64_t bound = std::min(byRatio, request_.maximumDecodedBodySize());
    if (block.size() > bound || decodedBytes_ > bound - block.size()) {
        setError(error, HttpServerStatusError(
                            413, "Compressed request body decodes to more than " + std::to_string(bound) + " bytes"));
        return false;
    }
    decodedBytes_ += block.size();
    return writer_.writeData(block, error);
}

bool HttpServerGZipDecoder::close(Error* error) {
    const bool complete = stream_ && finished_;
    if (stream_) {
        inflateEnd(&stream_->z);
        stream_.reset();
    }
    if (!complete) {
        // The body ended inside a member: what was decoded is not the whole body.
        Error ignored;
        HttpServerBodyDecoder::close(&ignored);
        setError(error, zlibError(Z_BUF_ERROR));
        return false;
    }
    return HttpServerBodyDecoder::close(error);
}

// ---- gzip encoder

struct HttpServerGZipEncoder::Stream {
    z_stream z{};
    std::string block = std::string(kBlockSize, '\0');  // output buffer, reused for every call
};

HttpServerGZipEncoder::HttpServerGZipEncoder(HttpServerResponse& response, HttpServerBodyReader& reader)
    : HttpServerBodyEncoder(response, reader) {
    // The compressed length is not known in advance: the body goes out chunked.
    response_.setContentLength(kHttpServerMax);
    response_.setValueForAdditionalHeader(std::string("gzip"), "Content-Encoding");
}

HttpServerGZipEncoder::~HttpServerGZipEncoder() {
    if (stream_) deflateEnd(&stream_->z);
}

bool HttpServerGZipEncoder::open(Error* error) {
    auto stream = std::make_unique<Stream>();
    const int result =
        deflateInit2(&stream->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGZipWindowBits, 8, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        setError(error, zlibError(result));
        return false;
    }
    stream_ = std::move(stream);
    if (!HttpServerBodyEncoder::open(error)) {
        deflateEnd(&stream_->z);
        stream_.reset();
        return false;
    }
    return true;
}

void HttpServerGZipEncoder::close() {
    if (stream_) {
        deflateEnd(&stream_->z);
        stream_.reset();
    }
    HttpServerBodyEncoder::close();
}

void HttpServerGZipEncoder::feed(std::string block) {
    if (block.empty()) inputEnded_ = true;
    input_ = std::move(block);
    stream_->z.next_in = reinterpret_cast<Bytef*>(input_.data());
    stream_->z.avail_in = static_cast<uInt>(input_.size());
}

std::optional<std::string> HttpServerGZipEncoder::produce(bool& failed, Error* error) {
    failed = false;
    if (finished_) return std::string();
    if (!stream_) {
        failed = true;
        setError(error, zlibError(Z_STREAM_ERROR));
        return std::nullopt;
    }
    z_stream& z = stream_->z;
    if (z.avail_in == 0 && !inputEnded_) return std::nullopt;
    std::string& block = stream_->block;
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    const int result = deflate(&z, inputEnded_ ? Z_FINISH : Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
        finished_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
        failed = true;
        setError(error, zlibError(result));
        return std::nullopt;
    }
    const size_t produced = block.size() - z.avail_out;
    if (produced == 0) {
        if (finished_) return std::string();  // cannot happen: the trailer is never empty
        return std::nullopt;                  // zlib keeps the input buffered: read on
    }
    return std::string(block.data(), produced);
}

std::optional<std::string> HttpServerGZipEncoder::readData(Error* error) {
    for (;;) {
        bool failed = false;
        std::optional<std::string> block = produce(failed, error);
        if (block || failed) return block;
        std::optional<std::string> input = reader_.readData(error);
        if (!input) return std::nullopt;
        feed(std::move(*input));
    }
}

bool HttpServerGZipEncoder::implementsAsyncRead() const { return reader_.implementsAsyncRead(); }

void HttpServerGZipEncoder::asyncReadData(HttpServerBodyReadCompletion completion) {
    if (!reader_.implementsAsyncRead()) {
        Error error;
        std::optional<std::string> block = readData(&error);
        completion(std::move(block), error);
        return;
    }
    pump(std::move(completion));
}

void HttpServerGZipEncoder::pump(HttpServerBodyReadCompletion completion) {
    // Rounds whose input arrives synchronously run in this loop, not by recursion, so a stream of
    // tiny pieces cannot deepen the stack.
    struct Round {
        std::atomic<int> phase{0};  // 0 waiting, 1 the caller returned first, 2 the input came first
        std::optional<std::string> data;
        Error error;
    };
    for (;;) {
        bool failed = false;
        Error error;
        std::optional<std::string> block = produce(failed, &error);
        if (block || failed) {
            completion(std::move(block), error);
            return;
        }
        auto round = std::make_shared<Round>();
        reader_.asyncReadData([this, round, completion](std::optional<std::string> data, const Error& error) {
            round->data = std::move(data);
            round->error = error;
            if (round->phase.exchange(2) != 1) return;  // pump's loop continues with it
            // The input arrived after pump returned: go on from here.
            if (!round->data) {
                completion(std::nullopt, round->error);
                return;
            }
            feed(std::move(*round->data));
            pump(completion);
        });
        if (round->phase.exchange(1) != 2) return;  // the completion will continue
        if (!round->data) {
            completion(std::nullopt, round->error);
            return;
        }
        feed(std::move(*round->data));
    }
}
