#pragma once

#include <cstdarg>
#include <functional>
#include <string>
#include <string_view>

// The embedded HTTP server's process-wide levelled logger. A message is emitted when its level is at
// or above the minimum level; it goes to the installed logger block, else to standard error, and
// there only when standard error is a terminal. Control characters in a message are shown as \xNN so
// one message is always one line.

// Message levels; the names appear only in lines written to standard error.
enum HttpServerLogLevel : int {
    kHttpServerLogLevelDebug = 0,
    kHttpServerLogLevelVerbose = 1,
    kHttpServerLogLevelInfo = 2,
    kHttpServerLogLevelWarning = 3,
    kHttpServerLogLevelError = 4,
};

// Receives every emitted message (level, finished text) instead of standard error. May be called on
// any thread, also on several at once.
using HttpServerLoggerBlock = std::function<void(int level, const std::string& message)>;

// The name of a level ("DEBUG" ... "ERROR"); "" outside 0-4.
const char* HttpServerLogLevelName(int level);

// Sets the minimum level. Any value is accepted: negative lets everything through, 5 or more
// silences everything.
void HttpServerSetLogLevel(int level);

// The current minimum level (2, INFO, until set).
int HttpServerLogLevel();

// Installs a logger block (an empty one restores output to standard error).
void HttpServerSetBuiltInLogger(HttpServerLoggerBlock block);

// True when a message of this level passes the minimum level. Callers test this before building a
// message so that the arguments of a suppressed message are never evaluated (see HTTP_SERVER_LOG).
bool HttpServerLogEnabled(int level);

// Formats and emits one message (callers have tested the level). Standard error gets "[NAME] text".
void HttpServerWriteLogLine(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// HttpServerWriteLogLine with its arguments as a va_list (for variadic callers).
void HttpServerWriteLogLineV(int level, const char* format, va_list args);

// Emits finished text as it is (percent signs are not read as directives).
void HttpServerWriteLogMessage(int level, std::string_view message);

// Logs when the level is enabled; the arguments are evaluated only then.
#define HTTP_SERVER_LOG(level, ...)                                                  \
    do {                                                                             \
        if (HttpServerLogEnabled(level)) HttpServerWriteLogLine(level, __VA_ARGS__); \
    } while (0)

#define HTTP_SERVER_LOG_DEBUG(...) HTTP_SERVER_LOG(kHttpServerLogLevelDebug, __VA_ARGS__)
#define HTTP_SERVER_LOG_VERBOSE(...) HTTP_SERVER_LOG(kHttpServerLogLevelVerbose, __VA_ARGS__)
#define HTTP_SERVER_LOG_INFO(...) HTTP_SERVER_LOG(kHttpServerLogLevelInfo, __VA_ARGS__)
#define HTTP_SERVER_LOG_WARNING(...) HTTP_SERVER_LOG(kHttpServerLogLevelWarning, __VA_ARGS__)
#define HTTP_SERVER_LOG_ERROR(...) HTTP_SERVER_LOG(kHttpServerLogLevelError, __VA_ARGS__)
