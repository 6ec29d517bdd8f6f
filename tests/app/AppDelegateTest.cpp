/*
 * Tests what launching the app delegate does. An empty store gets the bundled sample study once,
 * and the outcome is written as "[SampleSeed]" log lines, including when the sample is missing,
 * invalid or the store can't be queried. They also check starting and stopping the web server,
 * opening its URL through an injected opener, quitting within a bound while uploads run, and
 * opening About windows. Each test gets its own temporary home through the fixture, so the shared
 * store begins empty. Results are read back from ZuvIngestStore::shared(), the captured log and
 * the temporary folders.
 */
#include "app/AppDelegate.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QApplication>
#include <QMainWindow>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/WindowControllerAbout.h"
#include "platform/FileSystem.h"
#include "platform/NotificationCenter.h"
#include "server/AppWebServer.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The sample resource's study (tests/fixtures/make-sample).
const std::string kSampleStudyUID = "1.2.826.0.1.3680043.10.1137.9.1";

// Counts the shared store's studies. A failed query fails the calling test through the EXPECT and
// counts as zero.
size_t studyCount() {
    Error error;
    auto studies = ZuvIngestStore::shared().fetchStudies(&error);
    EXPECT_TRUE(studies.has_value()) << error.description();
    return studies ? studies->size() : 0;
}

// Keeps only the seeding lines; rfind with position 0 is a prefix test.
std::vector<std::string> seedLines(const ScopedLogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.rfind("[SampleSeed] ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

// Sample copies this process left in its temporary folders.
size_t leftoverSampleCopies() {
    // Uses the error_code overload, so a folder that can't be listed adds nothing instead of
    // throwing.
    size_t count = 0;
    for (const std::string& folder : {privateTemporaryFolder(), temporaryDirectory()}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind("sample-", 0) == 0) ++count;
        }
    }
    return count;
}

// The fixture gives every test a fresh home, and an opener that records URLs instead of starting a
// browser.
class AppDelegateTest : public ::testing::Test {
protected:
    // A launch's store sweep reads the home folder, which goes back after each test.
    void TearDown() override { ZuvIngestStore::shared().waitForBackgroundSweeps(); }

    // The store lives under this home (ZuvData), so each test starts with no studies.
    ScopedTemporaryHome home;
    std::vector<std::string> opened;
    // Says why no browser opened when failure is set.
    std::string failure;
    // Records every URL the delegate asks to open and answers with failure. The delegate reads a
    // non-empty answer as the reason no browser opened, which the log-view test checks.
    AppDelegate::URLOpener opener = [this](const std::string& url) {
        opened.push_back(url);
        return failure;
    };
};

// Two launches share one home. The first imports the sample, and the second finds one study, so it
// logs nothing and adds nothing.
TEST_F(AppDelegateTest, LaunchIntoEmptyStoreSeedsTheSampleOnce) {
    {
        ScopedLogCapture log;
        AppDelegate delegate(opener);
        // The server object only exists after launching, and launching alone doesn't start it.
        EXPECT_EQ(delegate.appWebServer(), nullptr);
        delegate.applicationDidFinishLaunching();
        ASSERT_NE(delegate.appWebServer(), nullptr);
        EXPECT_FALSE(delegate.appWebServer()->isRunning());
        EXPECT_EQ(seedLines(log),
                  std::vector<std::string>{"[SampleSeed] imported sample.dcm studyUID=" + kSampleStudyUID});
        EXPECT_EQ(studyCount(), 1u);
    }
    {
        ScopedLogCapture log;
        AppDelegate delegate(opener);
        delegate.applicationDidFinishLaunching();
        EXPECT_TRUE(seedLines(log).empty());
        EXPECT_EQ(studyCount(), 1u);
    }
    // A successful seed leaves no "sample-" copy in either temporary folder, and launching never
    // opens a browser.
    EXPECT_EQ(leftoverSampleCopies(), 0u);
    EXPECT_TRUE(opened.empty());
}

// Removing the data folder empties the store, and the next launch seeds again. Seeding follows
// what the store holds at launch.
TEST_F(AppDelegateTest, EmptiedStoreIsSeededAgainAtNextLaunch) {
    AppDelegate(opener).applicationDidFinishLaunching();
    ASSERT_EQ(studyCount(), 1u);
    fs::remove_all(home.path() + "/ZuvData");
    ScopedLogCapture log;
    AppDelegate(opener).applicationDidFinishLaunching();
    EXPECT_EQ(seedLines(log).size(), 1u);
    EXPECT_EQ(studyCount(), 1u);
}

// An empty resources folder has no sample.dcm. Seeding is skipped with a reason, and the server is
// still created.
TEST_F(AppDelegateTest, MissingSampleIsReportedAndLaunchGoesOn) {
    ScopedTemporaryFolder resources;
    ScopedEnvironmentVariable scoped("ZUVARIN_RESOURCES", resources.path());
    ScopedLogCapture log;
    AppDelegate delegate(opener);
    delegate.applicationDidFinishLaunching();
    EXPECT_NE(delegate.appWebServer(), nullptr);
    EXPECT_EQ(seedLines(log), std::vector<std::string>{"[SampleSeed] skipped: sample.dcm not found in bundle"});
    EXPECT_EQ(studyCount(), 0u);
}

// A sample that isn't DICOM gives one "failed:" line with a non-empty reason, and its temporary
// copy is removed.
TEST_F(AppDelegateTest, SampleThatIsNotDicomFailsAndItsCopyIsRemoved) {
    ScopedTemporaryFolder resources;
    writeFile(resources.path() + "/sample.dcm", "not a DICOM file");
    ScopedEnvironmentVariable scoped("ZUVARIN_RESOURCES", resources.path());
    ScopedLogCapture log;
    AppDelegate(opener).applicationDidFinishLaunching();
    const auto lines = seedLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[SampleSeed] failed: ", 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), std::string("[SampleSeed] failed: ").size());
    EXPECT_EQ(leftoverSampleCopies(), 0u);
    EXPECT_EQ(studyCount(), 0u);
}

TEST_F(AppDelegateTest, StoreThatCannotBeQueriedSkipsSeeding) {
    ::setenv("HOME", "", 1);  // no home: no data root
    ScopedLogCapture log;
    AppDelegate(opener).applicationDidFinishLaunching();
    const auto lines = seedLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[SampleSeed] skipped: failed to query studies: ", 0), 0u) << lines[0];
}

TEST_F(AppDelegateTest, StartOpensTheServerURLOnceAndStopStops) {
    AppDelegate delegate(opener);
    delegate.applicationDidFinishLaunching();
    const int port = freeLoopbackPort();
    Error error;
    ASSERT_TRUE(delegate.startWebServerOnPort(port, &error)) << error.description();
    ASSERT_EQ(opened.size(), 1u);
    // The opened URL must be the server's own URL. The loopback form is the fallback when
    // serverURL() is empty.
    EXPECT_EQ(opened[0], delegate.appWebServer()->serverURL().value_or("http://127.0.0.1:" + std::to_string(port)));
    EXPECT_NE(opened[0].find(":" + std::to_string(port)), std::string::npos) << opened[0];

    // Already running: true at once, whatever the port, and no second browser.
    EXPECT_TRUE(delegate.startWebServerOnPort(port + 1, &error));
    EXPECT_EQ(opened.size(), 1u);

    // The study seeded at launch is served by the running server's studies API.
    CommandResult studies = runCommand("curl -s http://127.0.0.1:" + std::to_string(port) + "/api/studies");
    EXPECT_NE(studies.output.find(kSampleStudyUID), std::string::npos) << studies.output;

    delegate.stopWebServer();
    EXPECT_FALSE(delegate.appWebServer()->isRunning());
    delegate.stopWebServer();  // stopping a stopped server changes nothing
    EXPECT_FALSE(delegate.appWebServer()->isRunning());
    // Runs the event loop briefly, so events posted by start and stop are handled within this
    // test.
    processEventsFor(std::chrono::milliseconds(50));
}

// The start stands; the log view says that no browser opened, why, and where to point one.
TEST_F(AppDelegateTest, BrowserThatCannotBeOpenedIsSaidInTheLogView) {
    std::vector<std::string> logged;
    // Collects the message text of every log notification posted while the delegate starts and
    // stops.
    const auto token = NotificationCenter::defaultCenter().addObserver(
        ZuvLogMessageNotification, [&](const Notification& n) { logged.push_back(n.userInfo.value("message", "")); });
    failure = "no browser here";
    AppDelegate delegate(opener);
    delegate.applicationDidFinishLaunching();
    Error error;
    ASSERT_TRUE(delegate.startWebServerOnPort(freeLoopbackPort(), &error)) << error.description();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(delegate.appWebServer()->isRunning());
    delegate.stopWebServer();
    // The observer captures logged by reference, so it is removed before logged goes out of scope.
    NotificationCenter::defaultCenter().removeObserver(token);
    const std::string expected = "No browser opened: no browser here; open " + opened[0] + " in a browser";
    // The reason and the URL appear in exactly one log line.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), expected), 1) << ::testing::PrintToString(logged);
    processEventsFor(std::chrono::milliseconds(50));
}

TEST_F(AppDelegateTest, FailedStartPassesTheErrorOnAndOpensNothing) {
    AppDelegate delegate(opener);
    delegate.applicationDidFinishLaunching();
    const int port = freeLoopbackPort();
    // A second delegate, with an empty opener, takes the port first, so this delegate's start must
    // fail on a busy port.
    AppDelegate other({});
    other.applicationDidFinishLaunching();
    ASSERT_TRUE(other.startWebServerOnPort(port, nullptr));
    Error error;
    EXPECT_FALSE(delegate.startWebServerOnPort(port, &error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(delegate.appWebServer()->isRunning());
    // Terminating the other delegate stops its server and frees the port.
    other.applicationWillTerminate();
    EXPECT_FALSE(other.appWebServer()->isRunning());
    processEventsFor(std::chrono::milliseconds(50));
}

// Quit while clients upload: the stop returns within its bound, and every file answered as saved is
// in the store and its index.
TEST_F(AppDelegateTest, QuitWhileUploadsRunStopsWithinTheBoundAndKeepsWhatWasSaved) {
    ScopedTemporaryFolder files;
    // kWorkers fast uploaders, plus one slow uploader numbered kWorkers.
    constexpr int kWorkers = 4;
    std::vector<std::string> small;
    for (int i = 0; i < kWorkers; ++i) {
        small.push_back(files.path() + "/small-" + std::to_string(i) + ".dcm");
        copyWithNewInstanceUID(fixturesFolder() + "/mono8.dcm", small.back());
    }
    const std::string large = files.path() + "/large.dcm";
    copyWithNewInstanceUID(fixturesFolder() + "/mono16.dcm", large);

    AppDelegate delegate(opener);
    delegate.applicationDidFinishLaunching();
    const int port = freeLoopbackPort();
    ASSERT_TRUE(delegate.startWebServerOnPort(port, nullptr));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/upload/dicom";

    std::mutex mutex;
    std::vector<std::string> answers;
    std::atomic<bool> quitting{false};
    std::vector<std::thread> workers;
    // The loop runs to w == kWorkers, which gives kWorkers + 1 threads; the last is the slow one.
    for (int w = 0; w <= kWorkers; ++w) {
        workers.emplace_back([&, w] {
            // One slow upload still running at quit; the others upload small files in a loop.
            const bool slow = w == kWorkers;
            // Fast workers upload up to 30 times until quitting is set. The slow one uploads once,
            // throttled to 40k per second, so it is mid-upload at quit.
            for (int round = 0; round < (slow ? 1 : 30) && !quitting; ++round) {
                CommandResult result =
                    runCommand("curl -s --max-time 30 " + std::string(slow ? "--limit-rate 40k " : "") + "-F " +
                               shellQuote("file=@" + (slow ? large : small[w])) + " " + shellQuote(url));
                std::lock_guard lock(mutex);
                answers.push_back(result.output);
            }
        });
    }
    // Lets uploads run for 1.5 seconds while the event loop runs.
    processEventsFor(std::chrono::milliseconds(1500));
    const auto quitAt = std::chrono::steady_clock::now();
    delegate.applicationWillTerminate();
    const auto took = std::chrono::steady_clock::now() - quitAt;
    // quitting is set only after terminate returns, so clients keep uploading during the stop.
    quitting = true;
    EXPECT_FALSE(delegate.appWebServer()->isRunning());
    EXPECT_LT(took, std::chrono::seconds(8));
    for (auto& worker : workers) worker.join();
    processEventsFor(std::chrono::milliseconds(50));

    std::set<std::string> saved;
    for (const auto& text : answers) {
        // Parsing without exceptions turns cut-off or non-JSON answers into values that the object
        // check skips.
        const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);
        if (!answer.is_object() || !answer.contains("saved")) continue;
        for (const auto& record : answer["saved"]) saved.insert(record.value("sopUID", ""));
    }
    // At least one upload must have been answered as saved, or the check below proves nothing.
    ASSERT_FALSE(saved.empty());
    std::cout << saved.size() << " files answered as saved; the stop took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    Error error;
    auto instances = ZuvIngestStore::shared().fetchInstances(&error);
    ASSERT_TRUE(instances.has_value()) << error.description();
    std::set<std::string> indexed;
    for (const auto& instance : *instances) {
        indexed.insert(instance.value("sopUID", ""));
        // Every instance answered as saved must have its file on disk.
        if (saved.count(instance.value("sopUID", ""))) {
            EXPECT_TRUE(fs::exists(instance.value("filePath", ""))) << instance.dump();
        }
    }
    // Every saved SOP UID must also be in the store's index.
    for (const auto& sop : saved) EXPECT_TRUE(indexed.count(sop)) << sop;
}

// The checked-in sample and the build's copy must both equal, byte for byte, what the fixture
// script writes.
TEST(SampleResource, IsWhatOurFixtureScriptMakes) {
    ScopedTemporaryFolder folder;
    const std::string made = folder.path() + "/sample.dcm";
    const CommandResult result =
        runCommand(shellQuote(std::string(ZUV_FIXTURES_DIR) + "/make-sample") + " " + shellQuote(made) + " 2>&1");
    ASSERT_EQ(result.status, 0) << result.output;
    const std::string bytes = readFile(made);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(readFile(std::string(ZUV_SOURCE_DIR) + "/resources/sample.dcm") == bytes)
        << "resources/sample.dcm differs from what tests/fixtures/make-sample writes; run the script";
    EXPECT_TRUE(readFile(resourcePath("sample.dcm")) == bytes) << "the build's copy is stale";
}

// Each About action makes a new visible top-level window owned by owner, and closing one deletes
// it.
TEST_F(AppDelegateTest, AboutWindowOpensAsANewWindowEachTime) {
    AppDelegate delegate(opener);
    QMainWindow owner;
    auto aboutWindows = [&] { return owner.findChildren<WindowControllerAbout*>(); };
    delegate.menuAboutAction(&owner);
    delegate.menuAboutAction(&owner);
    ASSERT_EQ(aboutWindows().size(), 2);
    for (WindowControllerAbout* about : aboutWindows()) {
        EXPECT_TRUE(about->isVisible());
        EXPECT_TRUE(about->isWindow());
        EXPECT_EQ(about->windowTitle(), "About Zuvarin");
    }
    // Closing one deletes it.
    aboutWindows().first()->close();
    // Deletion is deferred, so the count drops to one only after the event loop handles deferred
    // deletes.
    ASSERT_TRUE(processEventsUntil([&] { return aboutWindows().size() == 1; }));
}

}  // namespace
