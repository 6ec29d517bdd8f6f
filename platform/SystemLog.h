#pragma once

#include <functional>
#include <string>
#include <string_view>

// The system log: one line per message to standard error, with time, process name and pid.
// Tests replace the sink to capture lines.

// Writes one message. Control characters are shown as \xNN so a line never splits.
void systemLog(std::string_view message);

// printf-style convenience.
void systemLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

using SystemLogSink = std::function<void(const std::string& message)>;

// Replaces where messages go (nullptr restores standard error); returns the previous sink.
SystemLogSink setSystemLogSink(SystemLogSink sink);

// Replaces control characters (below 0x20 and 0x7F) by \xNN.
std::string escapeControlCharacters(std::string_view text);
