#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Shared helpers for the test suites.

// Sets HOME to a fresh temporary folder for its lifetime, then restores HOME and removes the folder.
class ScopedTemporaryHome {
public:
    ScopedTemporaryHome();
    ~ScopedTemporaryHome();
    ScopedTemporaryHome(const ScopedTemporaryHome&) = delete;
    ScopedTemporaryHome& operator=(const ScopedTemporaryHome&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previousHome_;
    bool hadHome_ = false;
};

// A fresh temporary folder, removed with its contents at destruction.
class ScopedTemporaryFolder {
public:
    ScopedTemporaryFolder();
    ~ScopedTemporaryFolder();
    ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Collects system log lines for its lifetime (the previous sink is restored at destruction).
class ScopedLogCapture {
public:
    ScopedLogCapture();
    ~ScopedLogCapture();

    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Result of running a shell command.
struct CommandResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string output;  // standard output (and standard error when merged by the command)
};

// Runs command with /bin/sh and collects its standard output.
CommandResult runCommand(const std::string& command);

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// Reads and writes whole files.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Quotes a string for /bin/sh.
std::string shellQuote(const std::string& text);

// Resident memory of this process in bytes: now (VmRSS) and the peak since start or since the last
// resetPeakResidentBytes (VmHWM). 0 when /proc cannot be read.
uint64_t residentBytes();
uint64_t peakResidentBytes();
void resetPeakResidentBytes();

// False in sanitizer builds, whose shadow memory makes resident sizes meaningless as a bound.
constexpr bool kResidentMemoryIsMeaningful =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif
