#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/TestSupport.h"

// Runs of the built zuvarin executable, for the tests that drive it end to end over loopback.

// Environment changes for a child: a value sets the variable, nothing removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// One run of the zuvarin executable with its output collected in files. Killed (SIGKILL) at
// destruction when still running.
class ZuvarinProcess {
public:
    ZuvarinProcess(const std::vector<std::string>& arguments, const EnvironmentChanges& changes,
                   const std::string& outputFolder);
    ~ZuvarinProcess();
    ZuvarinProcess(const ZuvarinProcess&) = delete;
    ZuvarinProcess& operator=(const ZuvarinProcess&) = delete;

    std::string standardOutput() const;
    std::string standardError() const;

    // Waits until standard output holds fragment.
    bool waitForOutput(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Waits until standard error (where the store's log lines go) holds fragment.
    bool waitForLog(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    void signal(int number);

    // The process id.
    pid_t pid() const { return pid_; }

    // The exit status once the process has ended (-1 when a signal ended it), nothing on timeout.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    bool hasExited();

    std::string outPath_;
    std::string errPath_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
};

std::string baseURL(int port);

// The JSON answer of a GET (null when it is none).
nlohmann::json getJSON(const std::string& url);

// Uploads files in one multipart request; the answer's status and JSON body.
std::pair<int, nlohmann::json> upload(int port, const std::vector<std::string>& files, const std::string& extra = "");

// The Study Instance UIDs the study list answers.
std::set<std::string> studyUIDs(int port);

// Tests that run the executable: every run gets the test's home and never reaches the network's
// service discovery.
class ZuvarinTest : public ::testing::Test {
protected:
    EnvironmentChanges environment(EnvironmentChanges more = {}) const;

    // Starts a headless run on port (environment(more)) and waits until it serves.
    std::unique_ptr<ZuvarinProcess> startHeadless(int port, EnvironmentChanges more = {});

    ScopedTemporaryHome home;
    ScopedTemporaryFolder output;
};
