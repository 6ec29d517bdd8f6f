/*
 * Sends each log line, with control characters escaped, to a replaceable sink. When no sink is set
 * it goes to standard error, with a millisecond timestamp, the process name and the pid.
 */
#include "platform/SystemLog.h"

#include <cerrno>  // program_invocation_short_name (GNU)
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

SystemLogSink& currentSink() {
    static SystemLogSink sink;
    return sink;
}

// program_invocation_short_name is the GNU program name without its directory; the fixed name
// covers a null one.
const char* processName() { return program_invocation_short_name ? program_invocation_short_name : "zuvarin"; }

void writeToStandardError(const std::string& message) {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000));
    std::string line =
        std::string(stamp) + " " + processName() + "[" + std::to_string(getpid()) + "] " + message + "\n";
    // One write per line keeps lines from different threads whole.
    writeAll(STDERR_FILENO, line.data(), line.size(), nullptr);
}

}  // namespace

std::string escapeControlCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char buf[5];
            // Five bytes fit \xNN plus the terminator; a line feed becomes \x0A.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void systemLog(std::string_view message) {
    std::string line = escapeControlCharacters(message);
    SystemLogSink sink;
    {
        std::lock_guard lock(sinkMutex());
        // The copy is called outside the lock. A sink may therefore call setSystemLogSink without
        // deadlock, and a concurrent replacement cannot destroy the function while it runs.
        sink = currentSink();
    }
    if (sink) {
        sink(line);
    } else {
        // An empty sink, either the default or one set with nullptr, means standard error.
        writeToStandardError(line);
    }
}

void systemLogf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formattedString(format, args);
    va_end(args);
    systemLog(text);
}

SystemLogSink setSystemLogSink(SystemLogSink sink) {
    std::lock_guard lock(sinkMutex());
    SystemLogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}
