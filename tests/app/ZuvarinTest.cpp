// The zuvarin executable end to end: headless runs over loopback, the window run off screen, and the
// command line's failures.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "AppTestSupport.h"
#include "ZuvarinProcess.h"
#include "SyntheticInstanceWriter.h"
#include "app/AppOptions.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The study UID the program reports when it imports its sample into an empty store; tests compare
// both the store's study list and the seed log line against it.
const std::string kSampleStudyUID = "1.2.826.0.1.3680043.10.1137.9.1";

// Two runs share one data folder. The first must seed the sample, accept an upload, stop on
// SIGTERM with status 0 and log its lines in order. The second must find both studies and must not
// seed again.
TEST_F(ZuvarinTest, HeadlessRunServesUploadsStopsOnSignalAndKeepsTheData) {
    // The same port serves both runs, so the second start binds where the first one served.
    const int port = freeLoopbackPort();
    // Declared outside the first block so the second run can look for the study the first one
    // stored.
    std::string uploadedStudy;
    {
        // Each run lives in its own block, so the first run's handle ends before the second run
        // starts on the same port.
        auto zuvarin = startHeadless(port);
        // The sample was seeded into the empty store.
        EXPECT_EQ(studyUIDs(port), std::set<std::string>{kSampleStudyUID});
        EXPECT_NE(zuvarin->standardError().find("[SampleSeed] imported sample.dcm studyUID=" + kSampleStudyUID),
                  std::string::npos);

        // upload returns the HTTP status and the parsed JSON answer.
        auto [status, answer] = upload(port, {fixturesFolder() + "/mono8.dcm"});
        ASSERT_EQ(status, 200) << answer.dump();
        ASSERT_EQ(answer["savedCount"], 1);
        // The UID the server read from the uploaded file, kept for the check in the second run.
        uploadedStudy = answer["saved"][0]["studyUID"];
        EXPECT_EQ(studyUIDs(port), (std::set<std::string>{kSampleStudyUID, uploadedStudy}));

        zuvarin->signal(SIGTERM);
        EXPECT_EQ(zuvarin->waitForExit(), 0);
        const std::string out = zuvarin->standardOutput();
        // The window's lines, each with its time, in the order the window shows them.
        const std::vector<std::string> inOrder = {
            "=== Zuvarin Started ===",    "Web server started: http",          "Server URL: http",
            "POST /upload/dicom files=1", "Upload finished: saved=1 failed=0", "Web server stopped : http"};
        // Each fragment is searched from where the previous one was found, so the lines must
        // appear in this order. If "Upload finished" came before "POST /upload", the search from
        // the later offset would return npos. The "] " prefix ties each match to the end of a time
        // stamp.
        size_t at = 0;
        for (const auto& fragment : inOrder) {
            const size_t found = out.find("] " + fragment, at);
            ASSERT_NE(found, std::string::npos) << fragment << " missing after offset " << at << " in\n" << out;
            at = found;
        }
        // The stop must also reach the delegate's webServerDidStop: callback, which prints this
        // marker.
        EXPECT_NE(out.find("<DELEGATE METHOD \"webServerDidStop:\" CALLED>"), std::string::npos) << out;
    }
    {
        auto zuvarin = startHeadless(port);
        // Both studies survive the restart because the store and its index are kept on disk.
        EXPECT_EQ(studyUIDs(port), (std::set<std::string>{kSampleStudyUID, uploadedStudy}));
        // The store is no longer empty, so no sample is imported.
        EXPECT_EQ(zuvarin->standardError().find("[SampleSeed]"), std::string::npos);
        // SIGINT here shows that this signal, like SIGTERM, ends a headless run with status 0.
        zuvarin->signal(SIGINT);
        EXPECT_EQ(zuvarin->waitForExit(), 0);
    }
}

// Closing the terminal a headless run started from (SIGHUP) stops it as cleanly as SIGTERM does.
TEST_F(ZuvarinTest, HeadlessRunStopsCleanlyOnHangUp) {
    const int port = freeLoopbackPort();
    auto zuvarin = startHeadless(port);
    // Getting the study list first confirms the server is serving before the hang-up arrives.
    EXPECT_EQ(studyUIDs(port), std::set<std::string>{kSampleStudyUID});
    zuvarin->signal(SIGHUP);
    EXPECT_EQ(zuvarin->waitForExit(), 0) << zuvarin->standardError();
    const std::string out = zuvarin->standardOutput();
    EXPECT_NE(out.find("] Web server stopped : http"), std::string::npos) << out;
    EXPECT_NE(out.find("<DELEGATE METHOD \"webServerDidStop:\" CALLED>"), std::string::npos) << out;
}

// A headless run where a display exists opens the browser; with none to be found, the log says so
// and the server serves all the same.
TEST_F(ZuvarinTest, BrowserThatCannotBeOpenedIsSaidInTheLog) {
    // An empty folder as PATH means no browser program can be found. DISPLAY is set so the run
    // looks for a browser, and std::nullopt drops BROWSER from the environment.
    ScopedTemporaryFolder emptyPath;
    const int port = freeLoopbackPort();
    ZuvarinProcess zuvarin(
        {"--headless", "--port", std::to_string(port)},
        environment({{"DISPLAY", ":zuvarin-test"}, {"PATH", emptyPath.path()}, {"BROWSER", std::nullopt}}),
        output.path());
    // The test waits for the log line rather than sleeping for a fixed time.
    ASSERT_TRUE(zuvarin.waitForOutput("] No browser opened: ")) << zuvarin.standardOutput() << zuvarin.standardError();
    const std::string out = zuvarin.standardOutput();
    EXPECT_NE(out.find("] No browser opened: neither Google Chrome nor xdg-open (from xdg-utils) is installed; open "
                       "http://"),
              std::string::npos)
        << out;
    // The failed browser start leaves the server working.
    EXPECT_EQ(studyUIDs(port), std::set<std::string>{kSampleStudyUID});
    zuvarin.signal(SIGTERM);
    EXPECT_EQ(zuvarin.waitForExit(), 0);
}

TEST_F(ZuvarinTest, HeadlessRunOnAPortInUseExitsWithTheStartError) {
    const int port = freeLoopbackPort();
    // A listening socket bound to INADDR_ANY on the chosen port makes the program's own bind fail
    // with EADDRINUSE. SOCK_CLOEXEC keeps the child process from inheriting the socket.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);

    ZuvarinProcess zuvarin({"--headless", "--no-browser", "--port", std::to_string(port)}, environment(),
                           output.path());
    // The holder is closed only after the program has exited, so the port stays busy through the
    // whole start.
    const std::optional<int> status = zuvarin.waitForExit();
    ::close(holder);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    const std::string out = zuvarin.standardOutput();
    const std::string marker = "] Web server start failed: ";
    const size_t found = out.find(marker);
    ASSERT_NE(found, std::string::npos) << out;
    // The reason runs from the end of the marker to the next newline. With the marker found at
    // 100, its 27 characters and a newline at 150, this takes 23 characters starting at 127.
    const std::string reason = out.substr(found + marker.size(), out.find('\n', found) - found - marker.size());
    // The log carries the system's own text for the error.
    EXPECT_EQ(reason, std::strerror(EADDRINUSE));
    // Standard error names the port and the way out, in one line.
    EXPECT_NE(zuvarin.standardError().find("zuvarin: port " + std::to_string(port) +
                                           " is already in use; choose another with --port\n"),
              std::string::npos)
        << zuvarin.standardError();
}

// One refused command line: a row name for the test, the arguments, and a fragment that standard
// error must contain.
struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    const char* expected;
};

class ZuvarinCommandLine : public ZuvarinTest, public ::testing::WithParamInterface<CommandLineCase> {};

// The refusal must come before anything is written. The status is 2, standard output is empty and
// no data folder is created under the home folder.
TEST_P(ZuvarinCommandLine, RefusedWithOneLineAndStatus2) {
    ZuvarinProcess zuvarin(GetParam().arguments, environment(), output.path());
    EXPECT_EQ(zuvarin.waitForExit(), 2);
    const std::string error = zuvarin.standardError();
    EXPECT_NE(error.find(GetParam().expected), std::string::npos) << error;
    EXPECT_EQ(zuvarin.standardOutput(), "");
    EXPECT_FALSE(fs::exists(home.path() + "/ZuvData"));
}

// Ports 0 and 70000 fall outside 1 to 65535; an unknown option is refused by name.
const CommandLineCase kCommandLineCases[] = {
    {"PortZero", {"--headless", "--port", "0"}, "invalid port \"0\""},
    {"PortTooLarge", {"--headless", "--port", "70000"}, "invalid port \"70000\""},
    {"UnknownOption", {"--frobnicate"}, "unknown option \"--frobnicate\""},
};

// GoogleTest prints a parameter through PrintTo in failure messages; only the row name is printed
// here.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

// RowName() is passed as the name generator for the instantiated rows.
INSTANTIATE_TEST_SUITE_P(Cases, ZuvarinCommandLine, ::testing::ValuesIn(kCommandLineCases), RowName());

// Questions about the program are answered on standard output, with status 0 and no window, no display
// needed and nothing written to the data folder.
TEST_F(ZuvarinTest, VersionAndHelpAnswerOnStandardOutput) {
    // With all three variables removed, no X11 display, Wayland display or Qt platform choice is
    // left.
    const EnvironmentChanges noDisplay = {
        {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
    ZuvarinProcess version({"--version"}, environment(noDisplay), output.path());
    EXPECT_EQ(version.waitForExit(), 0);
    EXPECT_EQ(version.standardOutput(), AppOptions::versionLine());
    ZuvarinProcess help({"--help"}, environment(noDisplay), output.path());
    EXPECT_EQ(help.waitForExit(), 0);
    EXPECT_EQ(help.standardOutput(), AppOptions::usage());
    // Both answers must leave standard error empty.
    EXPECT_EQ(version.standardError() + help.standardError(), "");
    EXPECT_FALSE(fs::exists(home.path() + "/ZuvData"));
}

TEST_F(ZuvarinTest, WithoutDisplaySaysSoInOneLine) {
    ZuvarinProcess zuvarin(
        {"--no-browser"},
        environment({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}}),
        output.path());
    EXPECT_EQ(zuvarin.waitForExit(), 2);
    const std::string error = zuvarin.standardError();
    // The message must be exactly one line, counted by its newlines, and must point to --headless.
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find("--headless"), std::string::npos) << error;
}

TEST_F(ZuvarinTest, WindowRunSeedsAndQuitsCleanlyOnSignal) {
    // The offscreen Qt platform lets the window run without a real display.
    ZuvarinProcess zuvarin({"--no-browser"}, environment({{"QT_QPA_PLATFORM", "offscreen"}}), output.path());
    // Standard error is polled every 20 ms for up to 20 s, so the signal is sent only once seeding
    // has finished.
    const auto deadline = Clock::now() + 20s;
    while (zuvarin.standardError().find("[SampleSeed] imported") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(zuvarin.standardError().find("[SampleSeed] imported sample.dcm"), std::string::npos)
        << zuvarin.standardError();
    zuvarin.signal(SIGTERM);
    EXPECT_EQ(zuvarin.waitForExit(), 0) << zuvarin.standardError();
}

// SIGTERM while clients upload: the process ends within the stop's bound, and every file whose
// upload was answered as saved is in the store and its index at the next start.
TEST_F(ZuvarinTest, TerminationDuringUploadsLosesNothingAnsweredAsSaved) {
    ScopedTemporaryFolder files;
    constexpr int kWorkers = 6;
    constexpr int kRounds = 40;
    std::vector<std::string> small;
    // Each worker gets two small files, each copied with a fresh instance UID so that every upload
    // is a new instance. Worker w sends small[2w] and small[2w+1]; worker 2 sends small-4 and
    // small-5.
    for (int i = 0; i < kWorkers * 2; ++i) {
        small.push_back(files.path() + "/small-" + std::to_string(i) + ".dcm");
        copyWithNewInstanceUID(fixturesFolder() + "/mono8.dcm", small.back());
    }
    const std::string large = files.path() + "/large.dcm";
    copyWithNewInstanceUID(fixturesFolder() + "/mono16.dcm", large);

    const int port = freeLoopbackPort();
    auto zuvarin = startHeadless(port);

    std::mutex mutex;
    std::vector<nlohmann::json> answers;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int round = 0; round < kRounds && !stop; ++round) {
                // Mostly quick uploads; some workers also send a slow one that is still running at the signal.
                std::vector<std::string> batch = {small[2 * w], small[2 * w + 1]};
                std::string extra;
                // With six workers, only workers 0 and 3 switch, in round 1, to the large file at
                // a limited rate, so that upload is still running when the signal arrives.
                if (w % 3 == 0 && round == 1) {
                    batch = {large};
                    extra = "--limit-rate 40k";
                }
                auto [status, answer] = upload(port, batch, extra);
                // Both statuses come with a "saved" list, which is checked later; status 0 means
                // no answer came.
                if (status == 200 || status == 207) {
                    std::lock_guard lock(mutex);
                    answers.push_back(answer);
                } else if (status == 0) {
                    break;  // the server has gone
                }
            }
        });
    }
    // Uploads run for 1.5 s before the signal, so some are answered and some are in flight.
    std::this_thread::sleep_for(1500ms);
    const auto signalled = Clock::now();
    zuvarin->signal(SIGTERM);
    // The time is measured from the signal to the exit; an empty optional after 30 s fails the
    // assertion below.
    const std::optional<int> status = zuvarin->waitForExit(30s);
    const auto stoppedAfter = Clock::now() - signalled;
    // The workers are joined before any assertion, because they write to locals captured by
    // reference.
    stop = true;
    for (auto& worker : workers) worker.join();
    ASSERT_EQ(status, 0) << zuvarin->standardError();
    // The stop waits at most 5 s for open connections; the rest is start-up slack.
    EXPECT_LT(stoppedAfter, 9s);

    std::set<std::string> savedSOPs;
    for (const auto& answer : answers) {
        for (const auto& saved : answer["saved"]) {
            // Every file answered as saved must be on disk at the path the answer gave.
            savedSOPs.insert(saved.value("sopUID", ""));
            EXPECT_TRUE(fs::exists(saved.value("storedPath", ""))) << saved.dump();
        }
    }
    // An empty set would mean the test never exercised a save.
    ASSERT_FALSE(savedSOPs.empty());
    std::cout << savedSOPs.size() << " files answered as saved; exit "
              << std::chrono::duration_cast<std::chrono::milliseconds>(stoppedAfter).count() << " ms after SIGTERM\n";

    // A fresh start on the same port must list every answered SOP UID in its index.
    auto again = startHeadless(port);
    std::set<std::string> indexed;
    const nlohmann::json instances = getJSON(baseURL(port) + "/api/instances");
    ASSERT_TRUE(instances.is_object()) << instances.dump();
    for (const auto& instance : instances["instances"]) {
        indexed.insert(instance.value("sopUID", ""));
    }
    for (const auto& sop : savedSOPs) EXPECT_TRUE(indexed.count(sop)) << sop;
    again->signal(SIGTERM);
    EXPECT_EQ(again->waitForExit(), 0);
}

// kill -9 while eight clients upload new instances: after the next start, every file answered as saved
// has its row and its exact bytes, and once the start's sweep has run, every file in the store has a
// row (files placed by uploads the kill cut short are indexed where they lie).
TEST_F(ZuvarinTest, KillDuringUploadsLosesNothingAnsweredAsSavedAndLeavesNoOrphans) {
    ScopedTemporaryFolder files;
    constexpr int kClients = 8;
    // 8 clients × 400 files gives 3200 distinct instances, all written before the server starts so
    // the clients only upload.
    constexpr int kFilesPerClient = 400;
    std::vector<std::vector<std::string>> sources(kClients);
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kFilesPerClient; ++i) {
            const std::string path = files.path() + "/" + std::to_string(c) + "-" + std::to_string(i) + ".dcm";
            ASSERT_TRUE(SyntheticInstanceWriter::write(path, SyntheticInstanceWriter::numbered(c, i % 3, i)));
            sources[c].push_back(path);
        }
    }

    const int port = freeLoopbackPort();
    auto zuvarin = startHeadless(port);
    std::mutex mutex;
    // Keyed by stored path, so each saved file can be compared byte for byte with the file that
    // was sent.
    std::map<std::string, std::string> savedSources;  // stored path -> the uploaded file
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (const std::string& source : sources[c]) {
                auto [status, answer] = upload(port, {source});
                // Status 0 means the server has gone; any other non-200 answer is skipped.
                if (status == 0) break;  // the server has gone
                if (status != 200 || !answer.is_object()) continue;
                std::lock_guard lock(mutex);
                for (const auto& saved : answer["saved"]) savedSources[saved.value("storedPath", "")] = source;
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    // SIGKILL gives the process no chance to finish, so uploads cut short may leave files in the
    // store.
    zuvarin->signal(SIGKILL);
    // Only the exit itself is awaited; after a kill the status is not checked.
    zuvarin->waitForExit(20s);
    for (auto& client : clients) client.join();
    ASSERT_FALSE(savedSources.empty());
    std::cout << savedSources.size() << " files answered as saved before kill -9\n";

    auto again = startHeadless(port);
    // The next start's sweep is awaited for up to 60 s, because only after it has run must every
    // stored file have a row.
    const auto deadline = Clock::now() + 60s;
    while (again->standardError().find("[Cleanup] store swept: ") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(again->standardError().find("[Cleanup] store swept: "), std::string::npos) << again->standardError();
    const nlohmann::json instances = getJSON(baseURL(port) + "/api/instances");
    ASSERT_TRUE(instances.is_object()) << instances.dump();
    std::set<std::string> indexedPaths;
    for (const auto& instance : instances["instances"]) indexedPaths.insert(instance.value("filePath", ""));
    // Each file answered as saved needs both its index row and bytes equal to its source.
    for (const auto& [stored, source] : savedSources) {
        EXPECT_TRUE(indexedPaths.count(stored)) << stored;
        EXPECT_TRUE(readFile(stored) == readFile(source)) << stored << " differs from " << source;
    }
    // Paths are compared as strings, so the indexed filePath must have the same form as this walk
    // produces.
    for (const auto& entry : fs::recursive_directory_iterator(home.path() + "/ZuvData/store")) {
        if (!entry.is_directory()) {
            EXPECT_TRUE(indexedPaths.count(entry.path().string())) << entry.path();
        }
    }
    again->signal(SIGTERM);
    EXPECT_EQ(again->waitForExit(), 0);
}

}  // namespace
