/*
 * Process-wide logging through one threshold and one optional replacement block. A message passes
 * when its level is at least the minimum. Its text has control characters escaped, then goes to
 * the block if one is set, otherwise to standard error as "[NAME] text" plus a newline. When
 * standard error is not a terminal and no block is set, a message is dropped before it is even
 * formatted.
 */
#include "httpserver/HttpServerLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"

namespace {

std::atomic<int> gMinimumLevel{kHttpServerLogLevelInfo};
// -1 not yet known, 0 no, 1 yes; computed on the first message that passes the level test.
std::atomic<int> gTerminalFlag{-1};

// Function-local statics, so the mutex and the block exist before their first use from any thread.
std::mutex& loggerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const HttpServerLoggerBlock>& loggerBlock() {
    static std::shared_ptr<const HttpServerLoggerBlock> block;
    return block;
}

// The block is copied under the lock and called outside it, so a concurrent replacement neither
// blocks the call nor frees the block while it runs.
std::shared_ptr<const HttpServerLoggerBlock> currentBlock() {
    std::lock_guard lock(loggerMutex());
    return loggerBlock();
}

// Two threads may both call isatty on first use; they store the same value, so the race is
// harmless.
bool standardErrorIsTerminal() {
    int flag = gTerminalFlag.load(std::memory_order_relaxed);
    if (flag < 0) {
        flag = ::isatty(STDERR_FILENO) ? 1 : 0;
        gTerminalFlag.store(flag, std::memory_order_relaxed);
    }
    return flag == 1;
}

void emit(int level, std::string_view text) {
    const std::string line = escapeControlCharacters(text);
    if (auto block = currentBlock()) {
        (*block)(level, line);
        return;
    }
    const char* name = HttpServerLogLevelName(level);
    std::string out = std::string("[") + name + "] " + line + "\n";
    // One write keeps lines from different threads whole.
    writeAll(STDERR_FILENO, out.data(), out.size(), nullptr);
}

}  // namespace

const char* HttpServerLogLevelName(int level) {
    // Indexed by level: 2 gives "INFO"; any level outside 0..4 gives an empty name.
    static const char* const kNames[] = {"DEBUG", "VERBOSE", "INFO", "WARNING", "ERROR"};
    return level >= 0 && level <= 4 ? kNames[level] : "";
}

void HttpServerSetLogLevel(int level) { gMinimumLevel.store(level, std::memory_order_relaxed); }

int HttpServerLogLevel() { return gMinimumLevel.load(std::memory_order_relaxed); }

// An empty block clears the replacement, sending later messages back to standard error.
void HttpServerSetBuiltInLogger(HttpServerLoggerBlock block) {
    std::shared_ptr<const HttpServerLoggerBlock> replacement;
    if (block) replacement = std::make_shared<const HttpServerLoggerBlock>(std::move(block));
    std::shared_ptr<const HttpServerLoggerBlock> previous;
    {
        std::lock_guard lock(loggerMutex());
        previous = std::exchange(loggerBlock(), std::move(replacement));
    }
    // The previous block is released here, outside the lock.
}

// With the default minimum INFO (2), level 3 passes and level 1 does not.
bool HttpServerLogEnabled(int level) { return gMinimumLevel.load(std::memory_order_relaxed) <= level; }

void HttpServerWriteLogLine(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    HttpServerWriteLogLineV(level, format, args);
    va_end(args);
}

void HttpServerWriteLogLineV(int level, const char* format, va_list args) {
    const bool terminal = standardErrorIsTerminal();
    if (!terminal && !currentBlock()) return;  // nowhere to write: do not even format
    emit(level, formattedString(format, args));
}

void HttpServerWriteLogMessage(int level, std::string_view message) {
    const bool terminal = standardErrorIsTerminal();
    if (!terminal && !currentBlock()) return;
    emit(level, message);
}
