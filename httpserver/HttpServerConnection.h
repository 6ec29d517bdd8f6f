#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "httpserver/HttpRequestHead.h"
#include "httpserver/HttpServer.h"
#include "httpserver/HttpServerChunkedDecoder.h"
#include "httpserver/HttpServerConnectionDeadlines.h"
#include "httpserver/HttpServerConnectionRegistry.h"
#include "httpserver/HttpServerRequest.h"
#include "httpserver/HttpServerResponse.h"

struct HttpServerConfiguration;

// What the accept path hands a new connection.
struct HttpServerConnectionInit {
    std::shared_ptr<HttpServer::Core> core;                        // the server's shared state
    std::shared_ptr<const HttpServerConfiguration> configuration;  // the running server's settings
    asio::ip::tcp::socket socket;                                  // the accepted socket (owned)
    std::string localAddressData;                                  // raw socket-address bytes
    std::string remoteAddressData;
};

// Serves exactly one request on one accepted socket, then ends: reads the head, picks the handler,
// reads the body (fixed length, chunked, after "100-continue"), runs preflight (authentication) and
// the handler, writes the response ("Connection: Close") and the access line.
//
// Lifetime: nothing holds a connection but its own pending reads, writes, timers and the handler's
// completion; when the last of them has run it ends (socket closed, close hook, the server told). All
// steps run on the connection's own event loop, one at a time; the process block runs on a worker.
// Subclasses override the hooks and are made through the "ConnectionClass" factory.
class HttpServerConnection : public std::enable_shared_from_this<HttpServerConnection> {
public:
    using Completion = std::function<void(bool success)>;

    // Keeps the server state, the socket and both addresses.
    explicit HttpServerConnection(HttpServerConnectionInit init);
    virtual ~HttpServerConnection();

    HttpServerConnection(const HttpServerConnection&) = delete;
    HttpServerConnection& operator=(const HttpServerConnection&) = delete;

    // Makes a connection with factory (empty: this class), owned so that its end steps run when the
    // last reference goes.
    static std::shared_ptr<HttpServerConnection> create(const HttpServerConnectionFactory& factory,
                                                        HttpServerConnectionInit init);

    // Opens the connection on its event loop and starts reading the head.
    static void begin(std::shared_ptr<HttpServerConnection> connection);

    // The socket descriptor (as used in log lines).
    int socket() const { return socketNumber_; }

    // Raw socket-address bytes and their "host:port" text.
    const std::string& localAddressData() const { return localAddressData_; }
    const std::string& remoteAddressData() const { return remoteAddressData_; }
    std::string localAddressString() const;
    std::string remoteAddressString() const;

    // True when the local address is IPv6.
    bool isUsingIPv6() const;

    // Bytes read from and written to the socket so far.
    uint64_t totalBytesRead() const { return totalBytesRead_; }
    uint64_t totalBytesWritten() const { return totalBytesWritten_; }

    // The settings of the server as they were when this connection was accepted.
    const HttpServerConfiguration& configuration() const { return *configuration_; }

    // The status code of the head written (0 until one is made).
    int statusCode() const { return statusCode_; }

    // Closes the connection if it is still waiting for its request head (the server is at its
    // connection cap and a new client needs the place). Thread-safe: runs on the connection's loop.
    void closeWhileAwaitingHead();

    // ---- Hooks (override in a subclass)

    // Accepts the connection; false closes it at once. The base returns true.
    virtual bool open();

    // Counts bytes read and written.
    virtual void didReadBytes(const char* bytes, size_t length);
    virtual void didWriteBytes(const char* bytes, size_t length);

    // Rewrites the request URL; nothing fails the request. The base returns it unchanged.
    virtual std::optional<HttpServerURL> rewriteRequestURL(const HttpServerURL& url, const std::string& method,
                                                           const HttpServerHeaders& headers);

    // Authentication; a response answers the request instead of the handler, nullptr lets it through.
    virtual std::shared_ptr<HttpServerResponse> preflightRequest(const std::shared_ptr<HttpServerRequest>& request);

    // Runs the handler's process block (on a worker thread).
    virtual void processRequest(const std::shared_ptr<HttpServerRequest>& request, HandlerCompletionBlock completion);

    // Conditional requests: may replace a 2xx response by 304.
    virtual std::shared_ptr<HttpServerResponse> overrideResponse(std::shared_ptr<HttpServerResponse> response,
                                                                 const std::shared_ptr<HttpServerRequest>& request);

    // Writes a bare head of statusCode (three fields, no body); request may be nullptr.
    virtual void abortRequest(const std::shared_ptr<HttpServerRequest>& request, int statusCode);

    // Called when an opened connection ends: the access line at VERBOSE.
    virtual void close();

    // ---- Reading and writing (on the connection's loop)

    // One socket read of at most maxLength bytes appended to buffer; false at end of stream or error
    // (logged).
    void readData(std::string& buffer, size_t maxLength, Completion completion);

    // Writes all of data; false on error (logged).
    void writeData(std::string data, Completion completion);

    // Writes the response head that was made.
    void writeHeaders(Completion completion);

    // Writes the whole response body (chunk framing when needed).
    void writeBody(Completion completion);

private:
    friend class HttpServerConnectionDeadlines;

    // Reading side.
    void readHead();
    void handleHeadBlock(bool success);
    void buildRequest(HttpRequestHead head, std::string initialBody);
    // Opens the request's body; on failure logs, answers with the matching status and returns false.
    bool openRequestBody();
    // Ends the request after its body could not take a block of data.
    void failBodyWrite(const Error& error);
    // Answers a body that failed with error: its status and, unless the fault is the server's, why.
    void refuseForBodyError(const Error& error);
    void readBodyWithLength(uint64_t length, std::string initialData);
    void readRemainingBody(uint64_t remaining);
    void readChunkedBody(std::string initialData);
    void decodeChunks(std::string_view bytes);
    void finishBody(bool success, int failureStatus, std::string failureReason = {});
    void closeWriterAfterFailure();

    // Processing and writing side.
    // Answers a request the server will not serve: status with reason as a short plain-text body
    // (through the abortRequest hook); an empty reason writes the bare head.
    void refuse(int statusCode, std::string reason);

    void startProcessingRequest();
    void finishProcessingRequest(std::shared_ptr<HttpServerResponse> response);
    void initializeResponseHeaders(int statusCode);
    void writeBodyBlock(Completion completion);
    // Sends the pending head and the rest of a file body with send and sendfile, waiting for the
    // socket to take more when it is full; falls back to writeBodyBlock where sendfile cannot be used.
    void sendFileBody(Completion completion);
    // After a socket write or a wait for room: logs a deadline that fired or an error; true then.
    bool writeFailed(const std::error_code& error);
    void flushPendingHead(Completion completion);
    void writeBuffers(std::shared_ptr<std::string> prefix, std::shared_ptr<std::string> data, const char* suffix,
                      size_t offset, Completion completion);
    void responseDone();
    void linger();
    void lingerRead();

    // Timers: one deadline per phase, kept by the loop's deadlines; a fired deadline cancels the
    // socket's pending operation.
    void armTimer(std::chrono::milliseconds timeout);
    void disarmTimer();
    // Run by the loop's deadlines when the armed deadline has passed.
    void deadlinePassed();
    // The body's deadline after bytes arrived: no progress for the body read timeout, or the average
    // rate since the body began falling under the minimum once the grace period has passed.
    void armBodyTimer(size_t bytesArrived);
    // True when a body read that timed out did so for arriving too slowly on average.
    bool bodyTooSlow() const;

    // The end of the connection (run when the last reference goes).
    void end();

    std::shared_ptr<HttpServer::Core> core_;
    std::shared_ptr<const HttpServerConfiguration> configuration_;
    asio::ip::tcp::socket socket_;
    HttpServerConnectionDeadlines& deadlines_;  // those of the socket's loop
    HttpServerConnectionDeadlines::Entry deadline_;
    bool timedOut_ = false;
    int socketNumber_ = -1;
    std::string localAddressData_;
    std::string remoteAddressData_;

    // The entry in the server's list of live connections (linked while liveLinked_).
    HttpServerConnectionRegistry::Entry liveEntry_;
    bool liveLinked_ = false;
    bool evicted_ = false;  // closed at the connection cap while waiting for its head
    bool headComplete_ = false;
    bool http10_ = false;  // the request is HTTP/1.0: a body of unknown length goes out unframed
    bool preflightDone_ = false;
    std::chrono::steady_clock::time_point bodyStart_;
    std::chrono::steady_clock::time_point bodyRateDeadline_ = std::chrono::steady_clock::time_point::max();
    uint64_t bodyBytesArrived_ = 0;

    HttpRequestHeadParser parser_;
    std::string readBuffer_;
    HttpServerChunkedDecoder chunkDecoder_;
    bool virtualHEAD_ = false;
    bool headRequest_ = false;   // the method is HEAD: answers carry no body
    std::string refusalReason_;  // the body of the abort being written
    bool requestFullyRead_ = false;
    std::shared_ptr<HttpServerRequest> request_;
    std::shared_ptr<const HttpServerHandler> handler_;
    std::shared_ptr<HttpServerResponse> response_;
    std::optional<HttpResponseHead> responseHead_;
    std::shared_ptr<std::string> pendingHead_;  // a head waiting to go out with the first body block
    bool responseBodyOpened_ = false;
    uint64_t responseBodyBytes_ = 0;
    size_t lingerBytes_ = 0;
    int statusCode_ = 0;
    bool opened_ = false;
    uint64_t totalBytesRead_ = 0;
    uint64_t totalBytesWritten_ = 0;
};
