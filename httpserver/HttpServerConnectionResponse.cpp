// HttpServerConnection: preflight (authentication), processing, conditional requests, the response
// head and body, the abort path, the lingering close and the access line.

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstring>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include "httpserver/HttpServerConnection.h"
#include "httpserver/HttpServerCore.h"
#include "httpserver/HttpServerDates.h"
#include "httpserver/HttpServerDigest.h"
#include "httpserver/HttpServerLength.h"
#include "httpserver/HttpServerLogger.h"
#include "httpserver/HttpServerText.h"
#include "httpserver/HttpServerThreadPools.h"
#include "platform/FileSystem.h"

namespace {
// After a response, with request bytes unread, input is drained for this long (or this much) so the
// client receives the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kLingerReadSize = 64 * 1024;

// Bytes one turn of the event loop sends from a file before it lets the loop's other connections run.
constexpr uint64_t kFileBytesPerTurn = 4 * 1024 * 1024;

const char kCRLF[] = "\r\n";
const std::string kLastChunk = "0\r\n\r\n";

// The Digest nonce: made once per process.
const std::string& digestNonce() {
    static const std::string nonce = HttpServerMD5HexDigest("%s", makeUUIDString().c_str());
    return nonce;
}

// Compares credentials without letting the time taken tell how much of them matched.
bool constantTimeEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// An entity tag without its weakness prefix and quotes (If-None-Match compares weakly).
std::string_view opaqueTag(std::string_view tag) {
    tag = HttpServerTrimmedBlanks(tag);
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    return tag;
}

// True when an If-None-Match value ("*" or a list of tags) names the response's tag.
bool ifNoneMatchMatches(std::string_view header, std::string_view eTag) {
    const std::string_view wanted = opaqueTag(eTag);
    for (const std::string_view element : HttpServerListElements(header)) {
        if (element == "*") return true;
        if (!element.empty() && opaqueTag(element) == wanted) return true;
    }
    return false;
}
}  // namespace

// ---- Preflight

std::shared_ptr<HttpServerResponse> HttpServerConnection::preflightRequest(
    const std::shared_ptr<HttpServerRequest>& request) {
    const HttpServerConfiguration& configuration = *configuration_;
    const std::string* authorization = request->header("Authorization");
    const std::string realm = configuration.authenticationRealm.value_or("");
    if (configuration.basicAccounts) {
        if (authorization && authorization->rfind("Basic ", 0) == 0) {
            const std::string credentials = authorization->substr(6);
            bool accepted = false;
            // Every account is compared, so the time taken does not tell which one matched.
            for (const auto& [user, stored] : *configuration.basicAccounts) {
                if (constantTimeEquals(credentials, stored)) accepted = true;
            }
            if (accepted) return nullptr;
        }
        auto refusal = HttpServerResponse::responseWithStatusCode(401);
        refusal->setValueForAdditionalHeader("Basic realm=\"" + realm + "\"", "WWW-Authenticate");
        return refusal;
    }
    if (configuration.digestAccounts) {
        bool stale = false;
        bool accepted = false;
        if (authorization && authorization->rfind("Digest ", 0) == 0) {
            std::optional<std::string> clientRealm = HttpServerHeaderParameterValue(*authorization, "realm");
            std::optional<std::string> nonce = HttpServerHeaderParameterValue(*authorization, "nonce");
            // A non-empty nonce of another run marks the refusal stale, whichever check fails.
            stale = nonce && !nonce->empty() && *nonce != digestNonce();
            if (clientRealm && *clientRealm == realm) {
                if (nonce && *nonce == digestNonce()) {
                    std::optional<std::string> user = HttpServerHeaderParameterValue(*authorization, "username");
                    std::optional<std::string> uri = HttpServerHeaderParameterValue(*authorization, "uri");
                    std::optional<std::string> answer = HttpServerHeaderParameterValue(*authorization, "response");
                    if (user && uri && answer) {
                        auto account = configuration.digestAccounts->find(*user);
                        if (account != configuration.digestAccounts->end()) {
                            const std::string ha2 =
                                HttpServerMD5HexDigest("%s:%s", request->method().c_str(), uri->c_str());
                            const std::string expected = HttpServerMD5HexDigest("%s:%s:%s", account->second.c_str(),
                                                                                digestNonce().c_str(), ha2.c_str());
                            accepted = constantTimeEquals(*answer, expected);
                        }
                    }
                }
            }
        }
        if (accepted) return nullptr;
        auto refusal = HttpServerResponse::responseWithStatusCode(401);
        refusal->setValueForAdditionalHeader(
            "Digest realm=\"" + realm + "\", nonce=\"" + digestNonce() + "\"" + (stale ? ", stale=TRUE" : ""),
            "WWW-Authenticate");
        return refusal;
    }
    return nullptr;
}

// ---- Processing

void HttpServerConnection::startProcessingRequest() {
    disarmTimer();
    if (!preflightDone_) {
        preflightDone_ = true;
        if (std::shared_ptr<HttpServerResponse> response = preflightRequest(request_)) {
            finishProcessingRequest(std::move(response));
            return;
        }
    }
    // The completion may run on any thread: it hands the response back to this connection's loop (at
    // once when it runs there).
    HandlerCompletionBlock completion([self = shared_from_this()](std::shared_ptr<HttpServerResponse> response) {
        if (HttpServerThreadPools::isLoopThread(asio::query(self->socket_.get_executor(), asio::execution::context))) {
            self->finishProcessingRequest(std::move(response));
            return;
        }
        asio::post(self->socket_.get_executor(), [self, response = std::move(response)]() mutable {
            self->finishProcessingRequest(std::move(response));
        });
    });
    processRequest(request_, std::move(completion));
}

void HttpServerConnection::processRequest(const std::shared_ptr<HttpServerRequest>& request,
                                          HandlerCompletionBlock completion) {
    // A block its route finds quick for this request answers right here on the loop.
    try {
        if (const HandlerInlineTest& quick = handler_->inlineTest(); quick && quick(*request)) {
            handler_->asyncProcessBlock()(request, completion);
            return;
        }
    } catch (const std::exception& exception) {
        HTTP_SERVER_LOG_ERROR("Handler failed for socket %i: %s", socketNumber_, exception.what());
        if (!completion.wasCalled()) completion(nullptr);
        return;
    }
    const HttpServerWorkload workload = handler_->workload();
    core_->pools->runOnWorker(
        [handler = handler_, request, completion = std::move(completion), socketNumber = socketNumber_]() mutable {
            try {
                handler->asyncProcessBlock()(request, completion);
            } catch (const std::exception& exception) {
                HTTP_SERVER_LOG_ERROR("Handler failed for socket %i: %s", socketNumber, exception.what());
                if (!completion.wasCalled()) completion(nullptr);
            }
        },
        workload);
}

std::shared_ptr<HttpServerResponse> HttpServerConnection::overrideResponse(
    std::shared_ptr<HttpServerResponse> response, const std::shared_ptr<HttpServerRequest>& request) {
    const int64_t status = response->statusCode();
    if (status < 200 || status > 299) return response;
    // Only reads are answered "not modified"; for other methods the work is done and its answer stands.
    if (request->method() != "GET" && request->method() != "HEAD") return response;
    bool notModified = false;
    if (request->ifNoneMatch()) {
        // When If-None-Match is present, If-Modified-Since is ignored.
        notModified = response->eTag() && ifNoneMatchMatches(*request->ifNoneMatch(), *response->eTag());
    } else if (request->ifModifiedSince() && response->lastModifiedDate()) {
        using std::chrono::floor;
        using std::chrono::seconds;
        notModified = floor<seconds>(*response->lastModifiedDate()) <= floor<seconds>(*request->ifModifiedSince());
    }
    if (!notModified) return response;
    auto replacement = HttpServerResponse::responseWithStatusCode(304);
    replacement->setCacheControlMaxAge(response->cacheControlMaxAge());
    replacement->setLastModifiedDate(response->lastModifiedDate());
    replacement->setETag(response->eTag());
    return replacement;
}

void HttpServerConnection::finishProcessingRequest(std::shared_ptr<HttpServerResponse> response) {
    if (!response) {
        abortRequest(request_, 500);
        return;
    }
    response = overrideResponse(std::move(response), request_);
    if (!response) {
        abortRequest(request_, 500);
        return;
    }
    if (response->hasBody()) {
        response->prepareForReading();
        if (!virtualHEAD_) {
            Error error;
            if (!response->performOpen(&error)) {
                HTTP_SERVER_LOG_ERROR("Failed opening response body for socket %i: %s", socketNumber_,
                                      error.description().c_str());
                abortRequest(request_, 500);
                return;
            }
            responseBodyOpened_ = true;
        }
    }
    response_ = response;
    const int64_t status = response->statusCode();
    initializeResponseHeaders(static_cast<int>(status));
    HttpResponseHead& head = *responseHead_;
    if (response->lastModifiedDate())
        head.setHeader("Last-Modified", HttpServerRFC822StringFromDate(*response->lastModifiedDate()));
    if (response->eTag()) head.setHeader("ETag", *response->eTag());
    if (status >= 200 && status <= 299) {
        if (response->cacheControlMaxAge() != 0) {
            char value[64];
            std::snprintf(value, sizeof(value), "max-age=%" PRIu64 ", public", response->cacheControlMaxAge());
            head.setHeader("Cache-Control", value);
        } else {
            head.setHeader("Cache-Control", "no-cache");
        }
    }
    if (response->contentType())
        head.setHeader("Content-Type", HttpServerCanonicalHeaderValue(*response->contentType()));
    if (response->contentLength() != kHttpServerMax) {
        head.setHeader("Content-Length", std::to_string(response->contentLength()));
    }
    // HTTP/1.0 has no chunked framing: such a client reads a body of unknown length to the close.
    if (response->usesChunkedTransferEncoding() && !http10_) head.setHeader("Transfer-Encoding", "chunked");
    for (const auto& [name, value] : response->additionalHeaders()) head.setHeader(name, value);
    if (head.refusedFramingHeader()) {
        // A framing header that cannot be written safely: the answer cannot be framed, so it is 500.
        if (responseBodyOpened_) response_->performClose();
        responseBodyOpened_ = false;
        abortRequest(request_, 500);
        return;
    }
    writeHeaders([self = shared_from_this()](bool success) {
        if (!self->responseBodyOpened_) {
            if (success) self->responseDone();
            return;
        }
        if (!success) {
            self->response_->performClose();
            return;
        }
        self->writeBody([self](bool bodySuccess) {
            self->response_->performClose();
            if (bodySuccess) self->responseDone();
        });
    });
}

void HttpServerConnection::initializeResponseHeaders(int statusCode) {
    statusCode_ = statusCode;
    responseHead_.emplace(statusCode);
    responseHead_->setHeader("Connection", "Close");
    responseHead_->setHeader("Server", configuration_->serverName);
    responseHead_->setHeader("Date", HttpServerRFC822StringFromDate(std::chrono::system_clock::now()));
    // No answer of this server is to be read as another type than it says (a JSON answer as a script).
    responseHead_->setHeader("X-Content-Type-Options", "nosniff");
}

void HttpServerConnection::refuse(int statusCode, std::string reason) {
    refusalReason_ = std::move(reason);
    abortRequest(request_, statusCode);
}

void HttpServerConnection::abortRequest(const std::shared_ptr<HttpServerRequest>&, int statusCode) {
    disarmTimer();
    timedOut_ = false;
    initializeResponseHeaders(statusCode);
    // A refusal for lack of room (the in-memory budget) is passing: the client may try again soon.
    if (statusCode == 503) responseHead_->setHeader("Retry-After", "1");
    std::string answer;
    if (!refusalReason_.empty()) {
        // A refusal says why, in one line of plain text.
        std::string body = std::move(refusalReason_);
        refusalReason_.clear();
        body += '\n';
        responseHead_->setHeader("Content-Type", "text/plain; charset=utf-8");
        responseHead_->setHeader("Content-Length", std::to_string(body.size()));
        answer = responseHead_->serialize();
        if (!headRequest_) answer += body;
    } else {
        answer = responseHead_->serialize();
    }
    writeData(std::move(answer), [self = shared_from_this()](bool success) {
        if (success) self->responseDone();
    });
}

// ---- Writing

void HttpServerConnection::writeData(std::string data, Completion completion) {
    writeBuffers(nullptr, std::make_shared<std::string>(std::move(data)), nullptr, 0, std::move(completion));
}

void HttpServerConnection::writeHeaders(Completion completion) {
    if (responseBodyOpened_) {
        // The head goes out together with the first body block: one write instead of two, so a small
        // response is never held back by delayed acknowledgements.
        pendingHead_ = std::make_shared<std::string>(responseHead_->serialize());
        completion(true);
        return;
    }
    writeData(responseHead_->serialize(), std::move(completion));
}

void HttpServerConnection::flushPendingHead(Completion completion) {
    if (!pendingHead_) {
        completion(true);
        return;
    }
    std::shared_ptr<std::string> head = std::move(pendingHead_);
    pendingHead_.reset();
    writeBuffers(nullptr, std::move(head), nullptr, 0, std::move(completion));
}

void HttpServerConnection::writeBuffers(std::shared_ptr<std::string> prefix, std::shared_ptr<std::string> data,
                                        const char* suffix, size_t offset, Completion completion) {
    // The pieces still to send after offset bytes of prefix + data + suffix.
    const size_t prefixSize = prefix ? prefix->size() : 0;
    const size_t suffixSize = suffix ? std::strlen(suffix) : 0;
    const size_t total = prefixSize + data->size() + suffixSize;
    std::array<asio::const_buffer, 3> pieces;
    size_t count = 0;
    size_t skip = offset;
    auto add = [&](const char* bytes, size_t size) {
        if (skip >= size) {
            skip -= size;
            return;
        }
        pieces[count++] = asio::buffer(bytes + skip, size - skip);
        skip = 0;
    };
    if (prefix) add(prefix->data(), prefixSize);
    add(data->data(), data->size());
    if (suffix) add(suffix, suffixSize);

    armTimer(configuration_->responseWriteTimeout);
    socket_.async_write_some(
        std::vector<asio::const_buffer>(pieces.begin(), pieces.begin() + count),
        [self = shared_from_this(), prefix = std::move(prefix), data = std::move(data), suffix, offset, total,
         completion = std::move(completion)](const std::error_code& error, size_t written) mutable {
            if (self->writeFailed(error)) {
                completion(false);
                return;
            }
            self->didWriteBytes(nullptr, written);
            const size_t done = offset + written;
            if (done < total) {
                self->writeBuffers(std::move(prefix), std::move(data), suffix, done, std::move(completion));
                return;
            }
            completion(true);
        });
}

bool HttpServerConnection::writeFailed(const std::error_code& error) {
    if (timedOut_) {
        HTTP_SERVER_LOG_ERROR("Timed out writing to socket %i", socketNumber_);
        return true;
    }
    if (error) {
        HTTP_SERVER_LOG_ERROR("Error while writing to socket %i: %s (%i)", socketNumber_, error.message().c_str(),
                              error.value());
        return true;
    }
    return false;
}

void HttpServerConnection::writeBody(Completion completion) {
    // A file body that nothing encodes goes from the page cache to the socket without a copy.
    if (!response_->usesChunkedTransferEncoding() && response_->performFileRegion().fd >= 0) {
        // The reads before made the socket non-blocking already (Asio's asynchronous operations need
        // it): only a socket that is not yet is switched, which spares a system call per response.
        std::error_code error;
        if (!socket_.native_non_blocking()) socket_.native_non_blocking(true, error);
        if (!error) {
            sendFileBody(std::move(completion));
            return;
        }
    }
    writeBodyBlock(std::move(completion));
}

void HttpServerConnection::sendFileBody(Completion completion) {
    const int socketFd = socket_.native_handle();
    uint64_t sentThisTurn = 0;
    for (;;) {
        const HttpServerFileRegion region = response_->performFileRegion();
        ssize_t sent;
        const bool sendingHead = pendingHead_ && !pendingHead_->empty();
        if (sendingHead) {
            // The head goes first, held back (MSG_MORE) so that it leaves with the first bytes of the file.
            sent = ::send(socketFd, pendingHead_->data(), pendingHead_->size(),
                          MSG_NOSIGNAL | (region.length > 0 ? MSG_MORE : 0));
        } else if (region.fd < 0 || region.length == 0) {
            pendingHead_.reset();
            if (responseBodyBytes_ != response_->contentLength()) {
                HTTP_SERVER_LOG_ERROR("Response body for socket %i ended after %" PRIu64 " of %" PRIu64 " bytes",
                                      socketNumber_, responseBodyBytes_, response_->contentLength());
                completion(false);
                return;
            }
            completion(true);
            return;
        } else {
            off_t offset = static_cast<off_t>(region.offset);
            const uint64_t chunk = std::min<uint64_t>(region.length, kFileBytesPerTurn);
            sent = ::sendfile(socketFd, region.fd, &offset, static_cast<size_t>(chunk));
            if (sent == 0) {
                // The file shrank after its length went out in the head: the client must see the
                // connection fail rather than take a cut body for a whole one.
                HTTP_SERVER_LOG_ERROR("Response body for socket %i ended after %" PRIu64 " of %" PRIu64 " bytes",
                                      socketNumber_, responseBodyBytes_, response_->contentLength());
                completion(false);
                return;
            }
        }
        if (sent > 0) {
            const auto count = static_cast<uint64_t>(sent);
            if (sendingHead) {
                pendingHead_->erase(0, static_cast<size_t>(count));
            } else {
                response_->didSendFileBytes(count);
                responseBodyBytes_ += count;
            }
            didWriteBytes(nullptr, static_cast<size_t>(count));
            sentThisTurn += count;
            if (sentThisTurn >= kFileBytesPerTurn) {
                // A fast reader must not keep this loop's other connections waiting.
                asio::post(socket_.get_executor(),
                           [self = shared_from_this(), completion = std::move(completion)]() mutable {
                               self->sendFileBody(std::move(completion));
                           });
                return;
            }
            continue;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            armTimer(configuration_->responseWriteTimeout);
            socket_.async_wait(
                asio::socket_base::wait_write,
                [self = shared_from_this(), completion = std::move(completion)](const std::error_code& error) mutable {
                    if (self->writeFailed(error)) {
                        completion(false);
                        return;
                    }
                    self->sendFileBody(std::move(completion));
                });
            return;
        }
        if (!sendingHead && (code == EINVAL || code == ENOSYS)) {
            // A file the kernel cannot send from: the rest is read and written block by block.
            writeBodyBlock(std::move(completion));
            return;
        }
        HTTP_SERVER_LOG_ERROR("Error while writing to socket %i: %s (%i)", socketNumber_, std::strerror(code), code);
        completion(false);
        return;
    }
}

void HttpServerConnection::writeBodyBlock(Completion completion) {
    response_->performReadData([self = shared_from_this(), completion = std::move(completion)](
                                   std::optional<std::string> data, const Error& error) mutable {
        // A reader may answer on another thread: continue on the connection's loop.
        asio::dispatch(self->socket_.get_executor(), [self, completion = std::move(completion), data = std::move(data),
                                                      error]() mutable {
            const bool unknownLength = self->response_->usesChunkedTransferEncoding();
            const bool chunked = unknownLength && !self->http10_;
            const uint64_t expected = self->response_->contentLength();
            auto fail = [self, completion]() mutable {
                // The head still goes out, so the client sees a cut body rather than no answer.
                self->flushPendingHead([completion](bool) mutable { completion(false); });
            };
            if (!data) {
                HTTP_SERVER_LOG_ERROR("Failed reading response body for socket %i: %s", self->socketNumber_,
                                      error.description().c_str());
                fail();
                return;
            }
            if (data->empty()) {
                if (chunked) {
                    self->writeBuffers(std::move(self->pendingHead_), std::make_shared<std::string>(kLastChunk),
                                       nullptr, 0, std::move(completion));
                    return;
                }
                if (unknownLength) {
                    // Unframed (HTTP/1.0): the close that follows ends the body.
                    self->flushPendingHead(std::move(completion));
                    return;
                }
                if (self->responseBodyBytes_ != expected) {
                    // The client would take a cut body for a whole one; it must see the connection fail.
                    HTTP_SERVER_LOG_ERROR("Response body for socket %i ended after %" PRIu64 " of %" PRIu64 " bytes",
                                          self->socketNumber_, self->responseBodyBytes_, expected);
                    fail();
                    return;
                }
                self->flushPendingHead(std::move(completion));
                return;
            }
            if (!chunked && data->size() > expected - self->responseBodyBytes_) {
                HTTP_SERVER_LOG_ERROR("Response body for socket %i is longer than its %" PRIu64 " bytes",
                                      self->socketNumber_, expected);
                fail();
                return;
            }
            self->responseBodyBytes_ += data->size();
            std::shared_ptr<std::string> prefix = std::move(self->pendingHead_);
            self->pendingHead_.reset();
            if (chunked) {
                char size[32];
                std::snprintf(size, sizeof(size), "%zx\r\n", data->size());
                if (!prefix) prefix = std::make_shared<std::string>();
                prefix->append(size);
            }
            self->writeBuffers(std::move(prefix), std::make_shared<std::string>(std::move(*data)),
                               chunked ? kCRLF : nullptr, 0,
                               [self, completion = std::move(completion)](bool ok) mutable {
                                   if (!ok) {
                                       completion(false);
                                       return;
                                   }
                                   self->writeBodyBlock(std::move(completion));
                               });
        });
    });
}

// ---- End of the exchange

void HttpServerConnection::responseDone() {
    disarmTimer();
    // Bytes the client sent after its request (a pipelined second request) are unread too: closing
    // over them would reset the connection and could cost the client the answer just sent.
    std::error_code error;
    if (!requestFullyRead_ || socket_.available(error) > 0) linger();
    // Otherwise nothing is pending any more and the connection ends.
}

void HttpServerConnection::linger() {
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    armTimer(kLingerTime);
    lingerRead();
}

void HttpServerConnection::lingerRead() {
    readBuffer_.resize(kLingerReadSize);
    socket_.async_read_some(asio::buffer(readBuffer_),
                            [self = shared_from_this()](const std::error_code& error, size_t length) {
                                self->lingerBytes_ += length;
                                // At the end of input, the deadline or the byte limit, nothing is pending: the connection closes.
                                if (error || self->timedOut_ || self->lingerBytes_ >= kLingerBytes) return;
                                self->lingerRead();
                            });
}

void HttpServerConnection::close() {
    if (!HttpServerLogEnabled(kHttpServerLogLevelVerbose)) return;
    const std::string local = localAddressString();
    const std::string remote = remoteAddressString();
    if (request_) {
        HttpServerWriteLogLine(kHttpServerLogLevelVerbose, "[%s] %s %i \"%s %s\" (%" PRIu64 " | %" PRIu64 ")",
                               local.c_str(), remote.c_str(), statusCode_,
                               virtualHEAD_ ? "HEAD" : request_->method().c_str(), request_->path().c_str(),
                               totalBytesRead_, totalBytesWritten_);
    } else {
        HttpServerWriteLogLine(kHttpServerLogLevelVerbose,
                               "[%s] %s %i \"(invalid request)\" (%" PRIu64 " | %" PRIu64 ")", local.c_str(),
                               remote.c_str(), statusCode_, totalBytesRead_, totalBytesWritten_);
    }
}
