#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "httpserver/HttpServerRequest.h"

// A request that keeps its body in memory, capped at maximumInMemoryBodySize() (a larger body fails
// with a 413 error) and reserved from the server's in-memory budget (a body that does not fit fails
// with a 503 error), and offers it as bytes, text or parsed JSON.
class HttpServerDataRequest : public HttpServerRequest {
public:
    using HttpServerRequest::HttpServerRequest;

    // Gives back what the body reserved from the server's budget.
    ~HttpServerDataRequest() override;

    // The deepest JSON nesting accepted; deeper bodies read as invalid JSON.
    static constexpr int kMaximumJSONDepth = 64;

    // Makes the buffer (reserving a known length); refuses a declared length over the cap.
    bool open(Error* error) override;

    // Appends a block; refuses the block that would take the body over the cap.
    bool writeData(std::string_view data, Error* error) override;

    // The body is complete.
    bool close(Error* error) override;

    // The body decoded with the charset of a "text/..." content type (UTF-8 when absent or unknown);
    // nothing for other types or bytes that do not decode. A result is cached.
    const std::optional<std::string>& text() const;

    // The body parsed as JSON when the type (without parameters) is "application/json", "text/json" or
    // "text/javascript": an object or array, or nullptr (syntax error, scalar, empty body, nesting
    // deeper than kMaximumJSONDepth). Cached.
    const nlohmann::json* jsonObject() const;

    // Base text, a blank line and a summary of the body.
    std::string description() const override;

    // The body bytes.
    const std::string& data() const { return data_; }
    void setData(std::string data);

private:
    // Makes sure total bytes are reserved from the budget (if any).
    bool reserve(uint64_t total, Error* error);

    uint64_t reserved_ = 0;  // bytes taken from the budget
    mutable std::optional<std::string> text_;
    mutable std::optional<nlohmann::json> jsonObject_;
    std::string data_;
};
