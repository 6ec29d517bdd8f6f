#include "httpserver/HttpServerLogger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <unistd.h>

#include "platform/SystemLog.h"

namespace {

std::atomic<int> gMinimumLevel{kHttpServerLogLevelInfo};
// -1 not yet known, 0 no, 1 yes; computed on the first message that passes the level test.
std::atomic<int> gTerminalFlag{-1};

std::mutex& loggerMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const HttpServerLoggerBlock>& loggerBlock() {
    static std::shared_ptr<const HttpServerLoggerBlock> block;
    return block;
}

std::shared_ptr<const HttpServerLoggerBlock> currentBlock() {
    std::lock_guard lock(loggerMutex());
    return loggerBlock();
}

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
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

const char* HttpServerLogLevelName(int level) {
    static const char* const kNames[] = {"DEBUG", "VERBOSE", "INFO", "WARNING", "ERROR"};
    return level >= 0 && level <= 4 ? kNames[level] : "";
}

void HttpServerSetLogLevel(int level) {
    gMinimumLevel.store(level, std::memory_order_relaxed);
}

int HttpServerLogLevel() {
    return gMinimumLevel.load(std::memory_order_relaxed);
}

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

bool HttpServerLogEnabled(int level) {
    return gMinimumLevel.load(std::memory_order_relaxed) <= level;
}

void HttpServerWriteLogLine(int level, const char* format, ...) {
    const bool terminal = standardErrorIsTerminal();
    if (!terminal && !currentBlock()) return;  // nowhere to write: do not even format
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (length > 0) {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    va_end(args);
    emit(level, text);
}

void HttpServerWriteLogMessage(int level, std::string_view message) {
    const bool terminal = standardErrorIsTerminal();
    if (!terminal && !currentBlock()) return;
    emit(level, message);
}
