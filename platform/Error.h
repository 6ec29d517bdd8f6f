#pragma once

#include <string>

// A failure as the system reports it: a domain ("ZuvIngestStore", "HttpServerErrorDomain",
// "NSPOSIXErrorDomain", ...), a numeric code and an English description.
struct Error {
    std::string domain;
    long code = 0;
    std::string message;

    // An error in the POSIX domain: errno as code, the system's text for it as message ("disk full
    // (...)" for ENOSPC and EDQUOT).
    static Error posix(int errnoValue);

    // The message, or "unknown error" when there is none.
    std::string description() const;
};

// The POSIX error domain name, kept as the system's callers expect it.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// Fills an optional out-parameter; operations call this only on failure.
inline void setError(Error* out, Error value) {
    if (out) *out = std::move(value);
}
