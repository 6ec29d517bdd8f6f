#include "support/TestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"

namespace fs = std::filesystem;

namespace {
std::string makeTemporaryFolder(const char* prefix) {
    std::string pattern = temporaryDirectory() + "/" + prefix + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}
}  // namespace

ScopedTemporaryHome::ScopedTemporaryHome() : path_(makeTemporaryFolder("zuv-home")) {
    if (const char* home = std::getenv("HOME")) {
        hadHome_ = true;
        previousHome_ = home;
    }
    ::setenv("HOME", path_.c_str(), 1);
}

ScopedTemporaryHome::~ScopedTemporaryHome() {
    if (hadHome_) {
        ::setenv("HOME", previousHome_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedTemporaryFolder::ScopedTemporaryFolder() : path_(makeTemporaryFolder("zuv-test")) {}

ScopedTemporaryFolder::~ScopedTemporaryFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedLogCapture::ScopedLogCapture() {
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

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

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
