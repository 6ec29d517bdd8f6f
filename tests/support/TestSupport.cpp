/*
 * Shared test helpers: scoped guards for environment variables, temporary folders and a temporary
 * HOME; a fixtures folder built once per process; log capture; shell commands and curl runs; a
 * free loopback port; file reading and writing; shell quoting; and memory figures from
 * /proc/self/status. ScopedTemporaryHome combines a temporary folder with a scoped HOME variable.
 * runCurl builds on runCommand, shellQuote, readFile and headFields, while fixturesFolder builds
 * on runCommand and makeTemporaryFolder.
 */
#include "support/TestSupport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"

namespace fs = std::filesystem;

namespace {
// mkdtemp replaces the XXXXXX in place, which is why it is handed the string's own buffer; on
// failure this throws instead of returning a path.
std::string makeTemporaryFolder(const char* prefix) {
    std::string pattern = temporaryDirectory() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}
}  // namespace

// Delegates so that the previous value is recorded before the new one is set.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : ScopedEnvironmentVariable(std::move(name)) {
    set(value);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name) : name_(std::move(name)) {
    // previous_ stays empty when the variable was unset, so the destructor unsets it again rather
    // than setting it to an empty string.
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() { set(previous_); }

// An empty optional removes the variable rather than setting it to "".
void ScopedEnvironmentVariable::set(const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedTemporaryFolder::ScopedTemporaryFolder(const char* prefix) : path_(makeTemporaryFolder(prefix)) {}

ScopedTemporaryFolder::~ScopedTemporaryFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

ScopedTemporaryHome::ScopedTemporaryHome() : folder_("zuv-home"), home_("HOME", folder_.path()) {}

namespace {
// Removes the folder at exit only in the process that made it: a forked child that exits leaves
// it to its parent.
class FixturesFolder {
public:
    // Fills a new folder by running the make-fixtures script on it and throws with the script's
    // combined output if it exits non-zero.
    FixturesFolder() : path_(makeTemporaryFolder("zuv-test-fixtures")), owner_(::getpid()) {
        const CommandResult made = runCommand(shellQuote(std::string(ZUV_FIXTURES_DIR) + "/make-fixtures") + " " +
                                              shellQuote(path_) + " 2>&1");
        if (made.status != 0) throw std::runtime_error("make-fixtures failed: " + made.output);
    }
    ~FixturesFolder() {
        if (::getpid() != owner_) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};
}  // namespace

const std::string& fixturesFolder() {
    // A function-local static, built once on the first call and removed when the owning process
    // exits.
    static const FixturesFolder folder;
    return folder.path();
}

ScopedLogCapture::ScopedLogCapture() {
    // The sink captures this, so it is reset in the destructor; the mutex guards lines_ against
    // logging from other threads.
    setSystemLogSink([this](const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}

ScopedLogCapture::~ScopedLogCapture() { setSystemLogSink(nullptr); }

std::vector<std::string> ScopedLogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool ScopedLogCapture::contains(const std::string& fragment) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
        if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
}

// Reads the command's standard output to the end; if popen fails, the default result is returned
// with no output.
CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    // A command ended by a signal rather than by exiting reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A header that was not received reads as "".
std::string CurlExchange::header(const std::string& lowerCaseName) const {
    const auto it = headers.find(lowerCaseName);
    return it == headers.end() ? "" : it->second;
}

namespace {
// The fields of response heads: lower-case name to the last value, without the blanks around it.
std::map<std::string, std::string> headFields(const std::string& head) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t colon = line.find(':');
        // Skips lines without a colon and status lines; over several heads, as with redirects, a
        // later value replaces an earlier one.
        if (colon == std::string::npos || line.rfind("HTTP/", 0) == 0) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t first = line.find_first_not_of(" \t", colon + 1);
        const size_t last = line.find_last_not_of(" \t\r");
        // E.g. "Content-Type:  text/plain \r" gives "text/plain".
        fields[name] = first == std::string::npos || last < first ? "" : line.substr(first, last - first + 1);
    }
    return fields;
}
}  // namespace

// The head and body go to files in a temporary folder removed on return, and standard error is
// merged into the captured output.
CurlExchange runCurl(const std::string& arguments, int maxSeconds) {
    ScopedTemporaryFolder folder;
    const std::string headPath = folder.path() + "/head";
    const std::string bodyPath = folder.path() + "/body";
    const CommandResult result =
        runCommand("curl -q -sS -g --max-time " + std::to_string(maxSeconds) + " -D " + shellQuote(headPath) + " -o " +
                   shellQuote(bodyPath) + " -w '%{http_code}' " + arguments + " 2>&1");
    CurlExchange exchange;
    exchange.curlOutput = result.output;
    // -w writes the status last, after whatever curl said on standard error.
    const size_t digits = std::min<size_t>(result.output.size(), 3);
    exchange.status = std::atoi(result.output.c_str() + result.output.size() - digits);
    exchange.head = readFile(headPath);
    exchange.headers = headFields(exchange.head);
    exchange.body = readFile(bodyPath);
    return exchange;
}

// Binding port 0 lets the kernel pick a free loopback port, which is read back with getsockname
// before the socket is closed.
int freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps text in single quotes and turns each quote into '\'', so it's becomes 'it'\''s'.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

namespace {
// A "Name:   1234 kB" field of /proc/self/status, in bytes.
uint64_t statusKilobytesField(const char* name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(name) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
    }
    return 0;
}
}  // namespace

uint64_t residentBytes() { return statusKilobytesField("VmRSS"); }

uint64_t peakResidentBytes() { return statusKilobytesField("VmHWM"); }

void resetPeakResidentBytes() {
    // Writing "5" to clear_refs resets the peak to the current resident size.
    std::ofstream("/proc/self/clear_refs") << "5";
}
