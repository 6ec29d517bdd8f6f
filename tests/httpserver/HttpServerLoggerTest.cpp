/*
 * Checks the logging layer: a global level decides which messages reach a logger block installed
 * with HttpServerSetBuiltInLogger, arguments of suppressed macro calls are not evaluated, and line
 * breaks and escape characters are escaped in finished text. Output to standard error is checked
 * by re-running this test binary as a child whose standard error is a pipe or a pseudo-terminal,
 * since only a terminal gets output there. The fixture saves the level in SetUp and restores it
 * and removes the block in TearDown, so tests do not leak settings into each other.
 */
#include "httpserver/HttpServerLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "ServerHarness.h"

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { previousLevel_ = HttpServerLogLevel(); }
    void TearDown() override {
        HttpServerSetLogLevel(previousLevel_);
        HttpServerSetBuiltInLogger(nullptr);
    }
    // Overwritten in SetUp; 2 is the starting level the first test expects.
    int previousLevel_ = 2;
};

TEST_F(LoggerTest, LevelDecidesWhatPasses) {
    EXPECT_EQ(HttpServerLogLevel(), 2);
    std::vector<std::pair<int, std::string>> lines;
    HttpServerSetBuiltInLogger([&](int level, const std::string& message) { lines.emplace_back(level, message); });
    // Hidden at the starting level 2, while INFO (2) and ERROR (4) pass, as the levels recorded
    // below show.
    HTTP_SERVER_LOG_VERBOSE("hidden %d", 1);
    HTTP_SERVER_LOG_INFO("shown %d", 2);
    HTTP_SERVER_LOG_ERROR("error %s", "x");
    HttpServerSetLogLevel(5);
    // At level 5 even ERROR, level 4, is dropped; at -1 DEBUG, level 0, passes.
    HTTP_SERVER_LOG_ERROR("silenced");
    HttpServerSetLogLevel(-1);
    HTTP_SERVER_LOG_DEBUG("debug");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::make_pair(2, std::string("shown 2")));
    EXPECT_EQ(lines[1], std::make_pair(4, std::string("error x")));
    EXPECT_EQ(lines[2], std::make_pair(0, std::string("debug")));
}

TEST_F(LoggerTest, SuppressedArgumentsAreNotEvaluated) {
    HttpServerSetLogLevel(3);
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return "url";
    };
    // INFO is below level 3, so the message is dropped and expensive() is never called.
    HTTP_SERVER_LOG_INFO("started at %s", expensive());
    EXPECT_EQ(evaluated, 0);
    HttpServerSetBuiltInLogger([](int, const std::string&) {});
    // WARNING passes at level 3 and has a block to receive it, so expensive() runs once.
    HTTP_SERVER_LOG_WARNING("warning %s", expensive());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, FinishedTextPassesUnchangedAndStaysOneLine) {
    std::vector<std::string> lines;
    HttpServerSetBuiltInLogger([&](int, const std::string& message) { lines.push_back(message); });
    // Already finished text: "%d" is not treated as a format.
    HttpServerWriteLogMessage(kHttpServerLogLevelInfo, "100%d done");
    HTTP_SERVER_LOG_WARNING("path \"%s\"", "/a\r\nFAKE LINE\x1b[31m");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "100%d done");
    // CR, LF and ESC come out as "\x0D", "\x0A" and "\x1B", so the message stays on one line.
    EXPECT_EQ(lines[1], "path \"/a\\x0D\\x0AFAKE LINE\\x1B[31m\"");
}

// Runs this test binary again with only the named test and the standard error given, so the child
// decides afresh whether standard error is a terminal; returns its exit status.
int runChildTest(const char* name, int standardError) {
    const pid_t pid = ::fork();
    // The child points standard error at the given descriptor, silences standard output, marks
    // itself with the environment variable and replaces itself with this binary filtered to one
    // LoggerChild test; 127 is its exit status if exec fails.
    if (pid == 0) {
        ::dup2(standardError, STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);  // GoogleTest's own report
        ::setenv("ZUV_LOGGER_CHILD", "1", 1);
        ::unsetenv("GTEST_TOTAL_SHARDS");  // a sharded outer run would filter the child test away
        ::unsetenv("GTEST_SHARD_INDEX");
        const std::string filter = std::string("--gtest_filter=LoggerChild.") + name;
        ::execl("/proc/self/exe", "httpserver_tests", filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The raw wait status is returned; the callers here do not inspect it.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::string readAvailable(int fd) {
    std::string out;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until 200 ms pass with nothing to read, or until end of file or an error.
    while (::poll(&p, 1, 200) > 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

// The child side: logs only when run by runChildTest.
TEST(LoggerChild, LogsAnError) {
    // Does nothing when run as part of the normal suite.
    if (!std::getenv("ZUV_LOGGER_CHILD")) GTEST_SKIP() << "runs as a child of LoggerTest";
    HTTP_SERVER_LOG_ERROR("Failed binding %s listening socket: %s (%i)", "IPv4", "Address already in use", 98);
    HTTP_SERVER_LOG_VERBOSE("hidden");
}

TEST_F(LoggerTest, StandardErrorOnlyWhenItIsATerminal) {
    // A pipe: nothing at all is written, not even errors.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The parent closes its write end only after the child has exited, so the read below sees end
    // of file once the pipe is empty.
    runChildTest("LogsAnError", pipeFds[1]);
    ::close(pipeFds[1]);
    EXPECT_EQ(readAvailable(pipeFds[0]), "");
    ::close(pipeFds[0]);

    // A terminal: one line "[ERROR] message".
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // The slave side of a fresh pseudo-terminal becomes the child's standard error, so the child
    // sees a terminal.
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    runChildTest("LogsAnError", slave);
    ::close(slave);
    const std::string output = readAvailable(master);
    ::close(master);
    // The terminal turns "\n" into "\r\n".
    EXPECT_EQ(output, "[ERROR] Failed binding IPv4 listening socket: Address already in use (98)\r\n");
}

// Runs fn in a forked child whose standard error is fd.
template <class Fn>
void inChildWithStandardError(int fd, Fn fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, STDERR_FILENO);
        fn();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST_F(LoggerTest, LoggerBlockReceivesEvenWithoutATerminal) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // The child has its own memory, so what the block receives is sent back through a second pipe
    // for the parent to read.
    inChildWithStandardError(pipeFds[1], [&] {
        HttpServerSetBuiltInLogger([&](int, const std::string& message) {
            // What arrives is checked at the pipe's other end.
            [[maybe_unused]] const ssize_t written = ::write(result[1], message.data(), message.size());
        });
        HTTP_SERVER_LOG_INFO("to the block");
    });
    ::close(pipeFds[1]);
    ::close(result[1]);
    // Standard error, a pipe here, gets nothing even though the block received the message.
    EXPECT_EQ(readAvailable(pipeFds[0]), "");
    EXPECT_EQ(readAvailable(result[0]), "to the block");
    ::close(pipeFds[0]);
    ::close(result[0]);
}

}  // namespace

TEST_F(LoggerTest, InstanceMethodsLogAtTheirLevelsAndPassFinishedTextOn) {
    AsioMainQueue queue;
    // Set before the server is created; the inner scope ends the server and the log capture before
    // it is cleared.
    MainQueue::setMain(&queue);
    {
        harness::LogCapture log(kHttpServerLogLevelInfo);
        HttpServer server;
        server.logVerbose("hidden %d", 1);
        // "50%d" is an argument, so it passes through unchanged, and "%%" in a format becomes a
        // single "%".
        server.logInfo("info %s", "50%d");
        server.logWarning("warning %d%%", 7);
        server.logError("error %s", "x");
        EXPECT_EQ(log.leveledLines(),
                  (std::vector<std::string>{"INFO info 50%d", "WARNING warning 7%", "ERROR error x"}));
        HttpServerSetLogLevel(5);
        // Instance methods follow the global level too: error (4) is dropped at 5.
        server.logError("silenced");
        EXPECT_EQ(log.count("silenced"), 0);
    }
    MainQueue::setMain(nullptr);
}
