// HttpServerConnection: construction, lifetime, the reading primitives, the request head, the choice
// of handler and the request body. Processing, responses and the end of a request are in
// HttpServerConnectionResponse.cpp.

#include "httpserver/HttpServerConnection.h"

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>
#include <asio/read.hpp>

#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerErrors.h"
#include "httpserver/HttpServerEscaping.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerNetwork.h"
#include "httpserver/HttpServerRequestPolicy.h"
#include "httpserver/HttpServerText.h"

namespace {
// One read while the head arrives; body blocks are at most 256 KiB.
constexpr size_t kHeadReadSize = 16 * 1024;
// Body reads ask for at most this many bytes. A 300 KiB Content-Length body with nothing preloaded
// asks for 256 KiB first and then for whatever is left. Each read may return fewer bytes than it
// asks for.
constexpr size_t kBodyBlockSize = 256 * 1024;

// Written only after the Expect check, the body open and the preflight have all passed. The body
// read begins only once this write has succeeded.
const std::string kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";
}  // namespace

// Initializers run in declaration order, which the header keeps. socket_ is moved in before
// deadlines_ and socketNumber_ read its executor and descriptor, and configuration_ is set before
// parser_ reads its limits.
HttpServerConnection::HttpServerConnection(HttpServerConnectionInit init)
    : core_(std::move(init.core)),
      configuration_(std::move(init.configuration)),
      socket_(std::move(init.socket)),
      deadlines_(HttpServerConnectionDeadlines::of(socket_.get_executor())),
      socketNumber_(socket_.native_handle()),
      localAddressData_(std::move(init.localAddressData)),
      remoteAddressData_(std::move(init.remoteAddressData)),
      parser_(
          HttpRequestHeadParser::Limits{configuration_->maxRequestHeadSize, configuration_->maxRequestHeaderFields}) {
    // Links the deadline entry back to this connection. The deadlines class, a friend, can then
    // call deadlinePassed when the armed time comes.
    deadline_.connection = this;
}

// Unlinks the deadline entry before the object goes, so the loop's deadlines never keep a pointer
// to a destroyed connection.
HttpServerConnection::~HttpServerConnection() { deadlines_.disarm(deadline_); }

std::shared_ptr<HttpServerConnection> HttpServerConnection::create(const HttpServerConnectionFactory& factory,
                                                                   HttpServerConnectionInit init) {
    // The core is copied before init is moved into the factory. This keeps it reachable for the
    // refusal path below.
    std::shared_ptr<HttpServer::Core> core = init.core;
    std::unique_ptr<HttpServerConnection> made =
        factory ? factory(std::move(init)) : std::make_unique<HttpServerConnection>(std::move(init));
    // A factory that returns null ends the connection before it ever existed. Nothing else will
    // call didEndConnection for it, so it is called here.
    if (!made) {
        // The factory refused: the socket it was given is gone; the count still needs its end.
        core->didEndConnection();
        return nullptr;
    }
    // The end steps call virtual hooks, so they run before destruction, from the deleter.
    return std::shared_ptr<HttpServerConnection>(made.release(), [](HttpServerConnection* connection) {
        std::unique_ptr<HttpServerConnection> owned(connection);
        owned->end();
    });
}

void HttpServerConnection::begin(std::shared_ptr<HttpServerConnection> connection) {
    // All setup runs on the socket's executor, so it never races the connection's other steps. The
    // captured reference keeps the connection alive until the first read takes its own.
    asio::post(connection->socket_.get_executor(), [connection] {
        connection->liveEntry_.connection = connection;
        connection->liveEntry_.fd = connection->socketNumber_;
        connection->core_->liveConnections.add(connection->liveEntry_);
        connection->liveLinked_ = true;
        // When open() refuses, opened_ stays false, so end() skips the close hook. Dropping this
        // lambda's reference is then the last one, and the connection ends.
        if (!connection->open()) return;  // nothing pending: the connection ends without a close hook
        connection->opened_ = true;
        // One deadline covers the whole head. readHead never re-arms it, so every head block must
        // arrive within requestHeadTimeout counted from here.
        connection->armTimer(connection->configuration_->requestHeadTimeout);
        connection->readHead();
    });
}

void HttpServerConnection::end() {
    // The connection leaves the live list before the socket closes. This keeps the list from
    // handing out a descriptor that is already closed.
    disarmTimer();
    // Out of the list before the descriptor closes (the list is used to shut sockets down).
    if (liveLinked_) core_->liveConnections.remove(liveEntry_);
    liveLinked_ = false;
    if (socket_.is_open()) {
        std::error_code error;
        socket_.close(error);
        // A failed close is only logged; the end steps go on regardless.
        if (error) {
            HTTP_SERVER_LOG_ERROR("Failed closing socket %i for connection: %s (%i)", socketNumber_,
                                  error.message().c_str(), error.value());
        }
    }
    // The close hook runs only for connections whose open() accepted them.
    if (opened_) close();
    core_->didEndConnection();
    // The response and request are released here, while the rest of the connection still exists.
    response_.reset();
    request_.reset();
}

std::string HttpServerConnection::localAddressString() const {
    return HttpServerStringFromSocketAddress(localAddressData_, true);
}

std::string HttpServerConnection::remoteAddressString() const {
    return HttpServerStringFromSocketAddress(remoteAddressData_, true);
}

bool HttpServerConnection::isUsingIPv6() const {
    // Fewer bytes than a family field means the family cannot be read, so the answer is false.
    // Otherwise the bytes are copied into a zeroed sockaddr_storage, cut to its size, and its
    // family is compared.
    if (localAddressData_.size() < sizeof(sa_family_t)) return false;
    sockaddr_storage storage{};
    std::memcpy(&storage, localAddressData_.data(), std::min(localAddressData_.size(), sizeof(storage)));
    return storage.ss_family == AF_INET6;
}

// ---- Hooks

bool HttpServerConnection::open() { return true; }

// totalBytesRead_ also decides behaviour. handleHeadBlock closes a silent client without an answer
// when it is 0. An override that skips this base call changes that.
void HttpServerConnection::didReadBytes(const char*, size_t length) { totalBytesRead_ += length; }

void HttpServerConnection::didWriteBytes(const char*, size_t length) { totalBytesWritten_ += length; }

std::optional<HttpServerURL> HttpServerConnection::rewriteRequestURL(const HttpServerURL& url, const std::string&,
                                                                     const HttpServerHeaders&) {
    // Returning nullopt from an override makes buildRequest answer with a bare 500.
    return url;
}

// ---- Timers

void HttpServerConnection::armTimer(std::chrono::milliseconds timeout) {
    // The deadline is absolute on the steady clock, so arming again replaces the earlier time
    // rather than adding to it.
    deadlines_.arm(deadline_, std::chrono::steady_clock::now() + timeout, socket_.get_executor());
}

void HttpServerConnection::deadlinePassed() {
    // timedOut_ is set before the cancel. The aborted read's completion in readData then sees it
    // and reports false instead of logging an error.
    timedOut_ = true;
    std::error_code ignored;
    socket_.cancel(ignored);
}

void HttpServerConnection::armBodyTimer(size_t bytesArrived) {
    const auto now = std::chrono::steady_clock::now();
    // bodyBytesArrived_ accumulates over the whole body, so the rate is the average since
    // bodyStart_, not since the last block.
    bodyBytesArrived_ += bytesArrived;
    std::chrono::milliseconds timeout = configuration_->bodyReadTimeout;
    bodyRateDeadline_ = std::chrono::steady_clock::time_point::max();
    // A minimum rate of 0 turns the rate check off. bodyRateDeadline_ then stays at the maximum,
    // so bodyTooSlow() is always false.
    if (configuration_->minimumBodyRate > 0) {
        // The moment the average since the body began falls under the minimum rate, never before the
        // grace period ends. A sender trickling a byte a minute would otherwise keep its place forever.
        const auto earned = std::chrono::milliseconds(std::min<uint64_t>(
            bodyBytesArrived_ / configuration_->minimumBodyRate * 1000 +
                bodyBytesArrived_ % configuration_->minimumBodyRate * 1000 / configuration_->minimumBodyRate,
            uint64_t(1) << 40));
        // With a 10 s grace period, 2500 ms earned still gives bodyStart_ + 10 s. Only once the
        // earned time exceeds the grace period does the deadline move past it.
        bodyRateDeadline_ =
            bodyStart_ + std::max<std::chrono::milliseconds>(configuration_->bodyRateGracePeriod, earned);
        // Rounded up: a timer that fired a fraction early would not count as the rate deadline.
        const auto untilRate = std::chrono::ceil<std::chrono::milliseconds>(bodyRateDeadline_ - now);
        // The nearer of the two deadlines wins. At bodyStart_ + 4 s with a 30 s read timeout,
        // untilRate is 6000 ms, so the timer is armed for 6000 ms. A rate deadline already past
        // gives a negative value, which is clamped to 0 and fires at once.
        timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, untilRate));
    }
    armTimer(timeout);
}

// Compared against now. Because untilRate was rounded up, a timer armed for the rate deadline
// fires at or after it, and this test then holds.
bool HttpServerConnection::bodyTooSlow() const { return std::chrono::steady_clock::now() >= bodyRateDeadline_; }

void HttpServerConnection::disarmTimer() { deadlines_.disarm(deadline_); }

// ---- Reading

void HttpServerConnection::readData(std::string& buffer, size_t maxLength, Completion completion) {
    // The buffer grows by maxLength so the socket writes straight into it. The completion shrinks
    // it back to the bytes received. The buffer is captured by reference and must outlive the
    // read; the callers pass readBuffer_, and the self capture keeps it alive.
    const size_t oldSize = buffer.size();
    buffer.resize(oldSize + maxLength);
    socket_.async_read_some(asio::buffer(buffer.data() + oldSize, maxLength),
                            [self = shared_from_this(), &buffer, oldSize, completion = std::move(completion)](
                                const std::error_code& error, size_t length) {
                                buffer.resize(oldSize + length);
                                // A deadline or an eviction is tested before the error code. A
                                // read cancelled for either reason therefore reports false without
                                // an error line.
                                if (self->timedOut_ || self->evicted_) {
                                    completion(false);  // the deadline passed; the caller decides what follows
                                    return;
                                }
                                // End of stream is not logged as an error. It comes with zero
                                // bytes and is handled by the next test.
                                if (error && error != asio::error::eof) {
                                    HTTP_SERVER_LOG_ERROR("Error while reading from socket %i: %s (%i)",
                                                          self->socketNumber_, error.message().c_str(), error.value());
                                    completion(false);
                                    return;
                                }
                                if (length == 0) {
                                    // The log level depends on whether the client had sent
                                    // anything at all on this connection.
                                    if (self->totalBytesRead_ > 0) {
                                        HTTP_SERVER_LOG_ERROR("No more data available on socket %i",
                                                              self->socketNumber_);
                                    } else {
                                        HTTP_SERVER_LOG_WARNING("No data received from socket %i", self->socketNumber_);
                                    }
                                    completion(false);
                                    return;
                                }
                                // The hook sees only the bytes this read added, not the whole
                                // buffer.
                                self->didReadBytes(buffer.data() + oldSize, length);
                                completion(true);
                            });
}

void HttpServerConnection::readHead() {
    // Each head read starts on an empty buffer. The parser is handed only the newest block, and
    // consumed counts within that block.
    readBuffer_.clear();
    readData(readBuffer_, kHeadReadSize, [self = shared_from_this()](bool success) { self->handleHeadBlock(success); });
}

void HttpServerConnection::closeWhileAwaitingHead() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        // A head completed meanwhile makes the connection a real request, and one already being
        // answered (a refused head) finishes its answer: either stays.
        if (self->headComplete_ || self->statusCode_ != 0 || self->evicted_) return;
        self->evicted_ = true;
        std::error_code ignored;
        // Cancelling completes the pending head read with failure. handleHeadBlock then sees
        // evicted_ and returns without answering, and with no work pending the connection ends.
        self->socket_.cancel(ignored);
    });
}

void HttpServerConnection::handleHeadBlock(bool success) {
    if (evicted_) {
        // Nothing is answered: the client never completed a request.
        HTTP_SERVER_LOG_VERBOSE("Closed socket %i without a complete request head to admit a new connection",
                                socketNumber_);
        return;
    }
    if (!success) {
        if (timedOut_) {
            // timedOut_ is cleared before answering, because readData checks it on every
            // completion of the I/O that follows.
            timedOut_ = false;
            // A client that sent no bytes before the deadline gets no 408; the connection simply
            // ends.
            if (totalBytesRead_ == 0) return;  // a client that never spoke is simply closed
            HTTP_SERVER_LOG_ERROR("Timed out reading request headers from socket %i", socketNumber_);
            refuse(408, "Timed out waiting for the request head");
            return;
        }
        // The client closed its side (or the read failed): it may still read an answer.
        refuse(400,
               totalBytesRead_ == 0 ? "No request received" : "Connection closed before the request head was complete");
        return;
    }
    size_t consumed = 0;
    switch (parser_.parse(readBuffer_, consumed)) {
        // NeedMore issues another read under the same head deadline.
        case HttpRequestHeadStatus::NeedMore: readHead(); return;
        case HttpRequestHeadStatus::Bad:
            HTTP_SERVER_LOG_ERROR("Failed parsing request headers from socket %i", socketNumber_);
            refuse(parser_.failureStatus(), parser_.failureReason());
            return;
        case HttpRequestHeadStatus::Complete: break;
    }
    disarmTimer();
    // From here on closeWhileAwaitingHead leaves the connection alone, and the live entry stops
    // counting it as waiting for a head.
    headComplete_ = true;
    liveEntry_.awaitingHead = false;
    // Bytes of the last block past the head are the start of the body.
    std::string initialBody = readBuffer_.substr(consumed);
    readBuffer_.clear();
    buildRequest(parser_.takeHead(), std::move(initialBody));
}

void HttpServerConnection::buildRequest(HttpRequestHead head, std::string initialBody) {
    http10_ = head.versionMajor == 1 && head.versionMinor == 0;
    // headRequest_ keeps the client's real method, so the answer carries no body even when HEAD is
    // served as GET.
    headRequest_ = head.method == "HEAD";
    std::string method = head.method;
    if (configuration_->mapHEADToGET && method == "HEAD") {
        virtualHEAD_ = true;
        method = "GET";
    }
    // Host, and the origin of writes: checked before anything else looks at the request.
    if (configuration_->requestPolicy) {
        // The policy sees the raw head before URL parsing, rewriting or handler matching.
        if (std::optional<HttpServerRefusal> refusal = configuration_->requestPolicy->check(head)) {
            HTTP_SERVER_LOG_WARNING("Refused request on socket %i (%i): %s", socketNumber_, refusal->statusCode,
                                    refusal->reason.c_str());
            refuse(refusal->statusCode, std::move(refusal->reason));
            return;
        }
    }
    std::optional<HttpServerURL> url = HttpServerURL::fromTarget(head.target);
    if (!url) {
        refuse(400, "Invalid request target");
        return;
    }
    url = rewriteRequestURL(*url, method, head.headers);
    if (!url) {
        // No request exists yet, so the bare head is written without one.
        abortRequest(nullptr, 500);
        return;
    }
    // A path that does not unescape (bad escape, NUL, invalid UTF-8) is the client's fault.
    std::optional<std::string> path = HttpServerPercentUnescapedString(url->path.empty() ? "/" : url->path);
    if (!path) {
        refuse(400, "Invalid percent escape, NUL or invalid UTF-8 in the request path");
        return;
    }
    HttpServerArguments query = url->query ? HttpServerDecodeFormString(*url->query) : HttpServerArguments{};

    // Body framing was decided with the head, before any handler is asked, so a bad Content-Length or
    // an unknown Transfer-Encoding gets its own answer rather than "no handler".
    const HttpRequestBodyFraming& framing = head.bodyFraming;
    if (framing.errorStatus != 0) {
        // A request is still built from the head, so request_ is set while the framing refusal is
        // written.
        request_ = std::make_shared<HttpServerRequest>(method, *url, head.headers, *path, query, framing);
        refuse(framing.errorStatus, framing.errorReason);
        return;
    }

    try {
        // Handlers are asked in configuration order, and the first match block that returns a
        // request wins. An exception from any of them answers 500.
        for (const std::shared_ptr<const HttpServerHandler>& handler : *configuration_->handlers) {
            std::shared_ptr<HttpServerRequest> request =
                handler->matchBlock()(method, *url, head.headers, *path, query);
            if (request) {
                handler_ = handler;
                request_ = std::move(request);
                break;
            }
        }
    } catch (const std::exception& exception) {
        HTTP_SERVER_LOG_ERROR("Failed matching request on socket %i: %s", socketNumber_, exception.what());
        handler_.reset();
        request_ = std::make_shared<HttpServerRequest>(method, *url, head.headers, *path, query, framing);
        abortRequest(request_, 500);
        return;
    }
    // No handler matched, so the answer is 501.
    if (!request_) {
        handler_.reset();
        request_ = std::make_shared<HttpServerRequest>(method, *url, head.headers, *path, query, framing);
        abortRequest(request_, 501);
        return;
    }
    request_->setLocalAddressData(localAddressData_);
    request_->setRemoteAddressData(remoteAddressData_);
    request_->setMaximumInMemoryBodySize(configuration_->maxInMemoryBodySize);

    // A request without a body goes straight to processing, with no body timer.
    if (!request_->hasBody()) {
        requestFullyRead_ = true;
        startProcessingRequest();
        return;
    }
    request_->setMaximumDecodedBodySize(configuration_->maxDecodedBodySize);
    request_->setInMemoryBodyBudget(configuration_->inMemoryBodyBudget);
    request_->prepareForWriting();

    // With Content-Length 10 and 25 bytes already read, 10 are kept and 15 dropped. This also
    // guarantees initialBody never exceeds the length readBodyWithLength subtracts from.
    if (!request_->usesChunkedTransferEncoding() && initialBody.size() > request_->contentLength()) {
        // Bytes after the body (a pipelined request) are not part of it: dropped, as after the
        // answer, since one connection serves one request.
        initialBody.resize(static_cast<size_t>(request_->contentLength()));
    }
    const std::string* expect = request_->header("Expect");
    // Any Expect value other than 100-continue is refused, compared without regard to case. A
    // request with no Expect header skips both this check and the interim response.
    if (expect && !HttpServerEqualsIgnoringCase(*expect, "100-continue")) {
        HTTP_SERVER_LOG_ERROR("Unsupported 'Expect' / 'Content-Length' header combination on socket %i", socketNumber_);
        refuse(417, "Unsupported Expect (only \"100-continue\" is supported)");
        return;
    }
    // The body's size, coding and the memory it needs are checked when it opens: a body that will be
    // refused is refused before the client is asked to send it.
    if (!openRequestBody()) return;
    auto readBody = [self = shared_from_this()](std::string initial) {
        // The rate clock starts when body reading starts, after any 100 Continue. Bytes that
        // arrived with the head count toward it.
        self->bodyStart_ = std::chrono::steady_clock::now();
        self->armBodyTimer(initial.size());
        if (self->request_->usesChunkedTransferEncoding()) {
            self->readChunkedBody(std::move(initial));
        } else {
            self->readBodyWithLength(self->request_->contentLength(), std::move(initial));
        }
    };
    if (expect) {
        // Authentication too comes before "100 Continue"; a refusal answers without the body.
        preflightDone_ = true;
        if (std::shared_ptr<HttpServerResponse> refusal = preflightRequest(request_)) {
            Error ignored;
            // The body was already opened, so it is closed before the refusal is answered.
            request_->performClose(&ignored);
            finishProcessingRequest(std::move(refusal));
            return;
        }
        // The interim response is written under the response write timeout. If the write fails,
        // nothing follows and the connection ends when its references go.
        armTimer(configuration_->responseWriteTimeout);
        writeData(kContinueHead, [readBody, initial = std::move(initialBody)](bool success) mutable {
            if (success) readBody(std::move(initial));
        });
        return;
    }
    readBody(std::move(initialBody));
}

bool HttpServerConnection::openRequestBody() {
    Error error;
    if (request_->performOpen(&error)) return true;
    HTTP_SERVER_LOG_ERROR("Failed opening request body for socket %i: %s", socketNumber_, error.description().c_str());
    // Opening failures are answered with the status HttpServerStatusForBodyError chooses.
    refuseForBodyError(error);
    return false;
}

void HttpServerConnection::failBodyWrite(const Error& error) {
    HTTP_SERVER_LOG_ERROR("Failed writing request body on socket %i: %s", socketNumber_, error.description().c_str());
    const int status = HttpServerStatusForBodyError(error);
    // A 500 gets an empty reason, which makes refuse write the bare head.
    finishBody(false, status, status == 500 ? std::string() : HttpServerReasonForBodyError(error));
}

void HttpServerConnection::refuseForBodyError(const Error& error) {
    const int status = HttpServerStatusForBodyError(error);
    // A failure of the server's own (a full disk, no memory) is not explained to the client.
    refuse(status, status == 500 ? std::string() : HttpServerReasonForBodyError(error));
}

void HttpServerConnection::readBodyWithLength(uint64_t length, std::string initialData) {
    if (!initialData.empty()) {
        Error error;
        if (!request_->performWriteData(initialData, &error)) {
            failBodyWrite(error);
            return;
        }
        length -= initialData.size();
    }
    if (length > 0) {
        readRemainingBody(length);
    } else {
        finishBody(true, 0);
    }
}

void HttpServerConnection::readRemainingBody(uint64_t remaining) {
    readBuffer_.clear();
    // The read never asks for more than is left, so no byte of a following request is taken into
    // the body.
    const size_t blockSize = static_cast<size_t>(std::min<uint64_t>(remaining, kBodyBlockSize));
    readData(readBuffer_, blockSize, [self = shared_from_this(), remaining](bool success) {
        if (!success) {
            self->finishBody(false, 400, "Connection closed before the request body was complete");
            return;
        }
        // Each block that arrives moves the deadline, and the rate check then includes it.
        self->armBodyTimer(self->readBuffer_.size());  // progress: the deadline moves on
        Error error;
        if (!self->request_->performWriteData(self->readBuffer_, &error)) {
            self->failBodyWrite(error);
            return;
        }
        // readBuffer_ holds at most blockSize, which is at most remaining, so left cannot wrap.
        const uint64_t left = remaining - self->readBuffer_.size();
        if (left > 0) {
            self->readRemainingBody(left);
        } else {
            self->finishBody(true, 0);
        }
    });
}

void HttpServerConnection::readChunkedBody(std::string initialData) {
    // Bytes that arrived with the head go through the decoder before any socket read.
    readBuffer_ = std::move(initialData);
    decodeChunks(readBuffer_);
}

void HttpServerConnection::decodeChunks(std::string_view bytes) {
    Error writeError;
    size_t consumed = 0;
    HttpServerChunkedDecoder::Status status = chunkDecoder_.feed(
        bytes, [&](std::string_view data) { return request_->performWriteData(data, &writeError); }, consumed);
    switch (status) {
        case HttpServerChunkedDecoder::Status::NeedMore:
            readBuffer_.clear();
            readData(readBuffer_, kBodyBlockSize, [self = shared_from_this()](bool success) {
                if (!success) {
                    self->finishBody(false, 400, "Connection closed before the last chunk of the request body");
                    return;
                }
                self->armBodyTimer(self->readBuffer_.size());
                self->decodeChunks(self->readBuffer_);
            });
            return;
        // Bytes after the final chunk are not passed on; one connection serves one request.
        case HttpServerChunkedDecoder::Status::Complete: finishBody(true, 0); return;
        case HttpServerChunkedDecoder::Status::InvalidSize:
            HTTP_SERVER_LOG_ERROR("Invalid chunk length reading request body on socket %i", socketNumber_);
            finishBody(false, 400, chunkDecoder_.failureReason());
            return;
        case HttpServerChunkedDecoder::Status::MissingCRLF:
            HTTP_SERVER_LOG_ERROR("Missing terminating CRLF sequence for chunk reading request body on socket %i",
                                  socketNumber_);
            finishBody(false, 400, chunkDecoder_.failureReason());
            return;
        case HttpServerChunkedDecoder::Status::SinkFailed: failBodyWrite(writeError); return;
    }
}

void HttpServerConnection::finishBody(bool success, int failureStatus, std::string failureReason) {
    // Every ending of the body stops the body timer first.
    disarmTimer();
    if (!success) {
        // The body writer is closed before any answer is chosen.
        closeWriterAfterFailure();
        if (timedOut_) {
            // A timeout caused by the average rate gets a 408. A timeout from no progress at all
            // gets no answer.
            if (bodyTooSlow()) {
                // Still sending, but too slowly to be worth its place: told so.
                HTTP_SERVER_LOG_ERROR("Request body on socket %i arrives slower than %llu bytes/s", socketNumber_,
                                      static_cast<unsigned long long>(configuration_->minimumBodyRate));
                refuse(408, "Request body arrives too slowly");
                return;
            }
            // A client that stopped sending is closed without an answer.
            HTTP_SERVER_LOG_ERROR("Timed out reading request body on socket %i", socketNumber_);
            return;
        }
        refuse(failureStatus, std::move(failureReason));
        return;
    }
    // requestFullyRead_ is set before the body is closed, so it holds even when closing fails.
    requestFullyRead_ = true;
    Error error;
    if (!request_->performClose(&error)) {
        HTTP_SERVER_LOG_ERROR("Failed closing request body for socket %i: %s", socketNumber_,
                              error.description().c_str());
        refuseForBodyError(error);
        return;
    }
    startProcessingRequest();
}

void HttpServerConnection::closeWriterAfterFailure() {
    Error error;
    // Only logged: the caller has already chosen the answer for the failure.
    if (!request_->performClose(&error)) {
        HTTP_SERVER_LOG_ERROR("Failed closing request body for socket %i: %s", socketNumber_,
                              error.description().c_str());
    }
}
