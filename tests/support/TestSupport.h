#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Shared helpers for the test suites.

// Sets one environment variable (or removes it, given std::nullopt) for its lifetime, then puts back
// what was there before: the old value, or no variable at all when there was none. Make it before
// any thread that reads the variable starts and let it go after such threads have stopped.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    // Changes nothing yet; set() may change it later.
    explicit ScopedEnvironmentVariable(std::string name);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

    // Changes the value again; destruction still restores the value from before construction.
    void set(const std::optional<std::string>& value);

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh temporary folder (named <prefix>-XXXXXX), removed with its contents at destruction.
class ScopedTemporaryFolder {
public:
    explicit ScopedTemporaryFolder(const char* prefix = "zuv-test");
    ~ScopedTemporaryFolder();
    ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
    ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Sets HOME to a fresh temporary folder for its lifetime, then restores HOME and removes the folder.
class ScopedTemporaryHome {
public:
    ScopedTemporaryHome();
    ScopedTemporaryHome(const ScopedTemporaryHome&) = delete;
    ScopedTemporaryHome& operator=(const ScopedTemporaryHome&) = delete;

    const std::string& path() const { return folder_.path(); }

private:
    ScopedTemporaryFolder folder_;    // removed last,
    ScopedEnvironmentVariable home_;  // after HOME is restored
};

// The folder of DICOM test files written by tests/fixtures/make-fixtures (mono16.dcm, text.dcm...),
// made on first use, once per test process, and removed when that process exits.
const std::string& fixturesFolder();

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
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output (and standard error when merged by the command)
};

// Runs command with /bin/sh and collects its standard output.
CommandResult runCommand(const std::string& command);

// One HTTP exchange as curl saw it.
struct CurlExchange {
    int status = 0;  // the status of the last response; 0 when curl got none
    // The response heads as received (after an interim 100 Continue there are two) and their fields:
    // lower-case name to the last value given.
    std::string head;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string curlOutput;  // curl's own messages, then the status it wrote

    // The last value of a field ("" when absent) and whether there is one; names in lower case.
    std::string header(const std::string& lowerCaseName) const;
    bool has(const std::string& lowerCaseName) const { return headers.count(lowerCaseName) > 0; }
};

// Runs curl with arguments (shell words, quoted where needed, the URL among them) and collects the
// answer. curl ignores ~/.curlrc, takes brackets in URLs literally and gives up after maxSeconds.
CurlExchange runCurl(const std::string& arguments, int maxSeconds = 120);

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
