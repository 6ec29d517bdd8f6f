/*
 * Reads a port typed as text: leading decimal digits only, parsed as a long long, then bounded to
 * 1–65535 by serverPortFromInteger.
 */
#include "server/ServerPort.h"

#include <charconv>

std::optional<unsigned long> serverPortFromInteger(long long value) {
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<unsigned long>(value);
}

std::optional<unsigned long> parseServerPort(std::string_view text) {
    // from_chars would take a leading "-"; a port is written with digits alone.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    long long value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // "80x" leaves stop short of end, and digits too large for long long set error; both give
    // nothing. "70000" parses but is refused.
    if (error != std::errc() || stop != end) return std::nullopt;
    return serverPortFromInteger(value);
}
