/*
 * Starts the built zuvarin executable as a child process and watches it from a test. The
 * constructor forks, sends the child's standard output and error to files numbered by a
 * per-process run counter, and execs the binary with a merged environment. Later calls poll those
 * files and reap the child with a non-blocking waitpid, caching the result in exited_ and
 * exitStatus_ so the pid is reaped only once; the destructor kills and reaps a child that is still
 * running. Free helpers talk to a running server through curl, and ZuvarinTest builds each run's
 * environment and starts headless runs.
 */
#include "ZuvarinProcess.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AppTestSupport.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A function-local static gives each run its own files: stdout-0, stdout-1 and so on, each with a
// matching .err file.
int& runCounter() {
    static int n = 0;
    return n;
}

// Polls text() until it holds fragment, the timeout passes or (when given) the process has ended.
template <typename Text, typename Ended>
bool waitForText(Text text, const std::string& fragment, std::chrono::milliseconds timeout, Ended ended) {
    const auto deadline = Clock::now() + timeout;
    while (text().find(fragment) == std::string::npos) {
        // On a timeout or once the process has ended, the text is checked one last time, so output
        // written just before the end still counts.
        if (Clock::now() >= deadline || ended()) return text().find(fragment) != std::string::npos;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

ZuvarinProcess::ZuvarinProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
                               const std::string& outputFolder)
    : outPath_(outputFolder + "/stdout-" + std::to_string(runCounter()++)), errPath_(outPath_ + ".err") {
    std::map<std::string, std::string> environment;
    // The parent's environment is split at the first '=', so "A=b=c" maps A to "b=c". Entries
    // without any '=' are dropped.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // A value in changes sets or overrides the variable; nullopt removes it.
    for (const auto& [name, value] : changes) {
        if (value) {
            environment[name] = *value;
        } else {
            environment.erase(name);
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : environment) envStrings.push_back(name + "=" + value);
    // execve does not search PATH, so argv[0] is the binary's full path.
    std::vector<std::string> argStrings = {binaryFolder() + "/zuvarin"};
    argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());

    // argv and envp point into argStrings and envStrings, which stay alive until execve has copied
    // them in the child.
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // In the parent pid_ holds the child's id, or -1 if fork failed, and the destructor's pid_ > 0
    // check then skips it.
    pid_ = ::fork();
    // The child points standard output and error at the truncated, owner-only files and execs.
    // _exit(127) runs only if execve returns, and it skips the destructors and exit handlers
    // copied from the parent.
    if (pid_ == 0) {
        const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
}

ZuvarinProcess::~ZuvarinProcess() {
    // Only a child not yet reaped is killed, and waitpid then reaps it so that no zombie is left
    // behind.
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ZuvarinProcess::standardOutput() const { return readFile(outPath_); }

std::string ZuvarinProcess::standardError() const { return readFile(errPath_); }

bool ZuvarinProcess::waitForOutput(const std::string& fragment, std::chrono::milliseconds timeout) {
    // Stops waiting early once the process has ended, because its output can no longer grow after
    // that.
    return waitForText([this] { return standardOutput(); }, fragment, timeout, [this] { return hasExited(); });
}

bool ZuvarinProcess::waitForLog(const std::string& fragment, std::chrono::milliseconds timeout) {
    return waitForText([this] { return standardError(); }, fragment, timeout, [this] { return hasExited(); });
}

void ZuvarinProcess::signal(int number) { ::kill(pid_, number); }

// Polls hasExited every 10 ms until the deadline passes.
std::optional<int> ZuvarinProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!hasExited()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return exitStatus_;
}

bool ZuvarinProcess::hasExited() {
    if (exited_) return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running; any result other than pid_
    // is treated as not yet ended.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    // A normal exit gives its exit code; an end caused by a signal gives -1.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

std::string baseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

nlohmann::json getJSON(const std::string& url) {
    CommandResult result = runCommand("curl -s --max-time 20 " + shellQuote(url));
    // Parsing without exceptions, so a failed or empty curl answer does not throw.
    return nlohmann::json::parse(result.output, nullptr, false);
}

std::pair<int, nlohmann::json> upload(int port, const std::vector<std::string>& files, const std::string& extra) {
    // -w appends a newline and the HTTP status after the body. For example, an answer of
    // {"ok":true} followed by "\n200" splits at the last newline into status 200 and that body.
    std::string command = "curl -s --max-time 60 " + extra + " -w '\\n%{http_code}'";
    // Each file becomes its own "file" form field, shell-quoted along with its path.
    for (const auto& file : files) command += " -F " + shellQuote("file=@" + file);
    command += " " + shellQuote(baseURL(port) + "/upload/dicom");
    CommandResult result = runCommand(command);
    const size_t newline = result.output.rfind('\n');
    // Without any newline, curl wrote no status, and the answer is status 0 with a null body.
    if (newline == std::string::npos) return {0, nullptr};
    const int status = std::atoi(result.output.c_str() + newline + 1);
    return {status, nlohmann::json::parse(result.output.substr(0, newline), nullptr, false)};
}

std::set<std::string> studyUIDs(int port) {
    std::set<std::string> uids;
    const nlohmann::json answer = getJSON(baseURL(port) + "/api/studies");
    if (answer.is_object() && answer.contains("studies")) {
        // A study without a studyUID adds the empty string to the set.
        for (const auto& study : answer["studies"]) uids.insert(study.value("studyUID", ""));
    }
    return uids;
}

EnvironmentChanges ZuvarinTest::environment(EnvironmentChanges more) const {
    // Each run gets the test's home, a D-Bus system bus address that points at a path that does
    // not exist, and no ZUVARIN_RESOURCES variable.
    EnvironmentChanges changes = {{"HOME", home.path()},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuvarin-tests"},
                                  {"ZUVARIN_RESOURCES", std::nullopt}};
    // Entries in more override these defaults by name.
    for (auto& [name, value] : more) changes[name] = value;
    return changes;
}

std::unique_ptr<ZuvarinProcess> ZuvarinTest::startHeadless(int port, EnvironmentChanges more) {
    auto process = std::make_unique<ZuvarinProcess>(
        std::vector<std::string>{"--headless", "--no-browser", "--port", std::to_string(port)},
        environment(std::move(more)), output.path());
    // EXPECT rather than ASSERT, so the process is returned even when it did not start serving,
    // and both outputs are printed on failure.
    EXPECT_TRUE(process->waitForOutput("Web server started: "))
        << process->standardOutput() << process->standardError();
    return process;
}
