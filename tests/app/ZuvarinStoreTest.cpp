// The built program restarted over a store whose index was lost, emptied, rolled back or bypassed: no
// stored file is lost, and every one is listed with the attributes it had. One process per data root.
// Thumbnails of uploads that declare far more image than they hold.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "SyntheticInstanceWriter.h"
#include "ZuvarinProcess.h"
#include "platform/FileSystem.h"
#include "studystore/Sqlite.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a store holds: every stored file's bytes by path, and what the API lists of each instance.
struct StoreContents {
    // Keyed by absolute path, holding the whole file contents.
    std::map<std::string, std::string> files;
    std::map<std::string, nlohmann::json> instances;  // by SOP Instance UID
};

std::map<std::string, std::string> storedFiles(const std::string& storeDir) {
    std::map<std::string, std::string> files;
    // Walks the folder recursively and reads every regular file in full.
    for (const auto& entry : fs::recursive_directory_iterator(storeDir)) {
        if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path().string());
    }
    return files;
}

// Of each listed instance: where its file is and whose it is.
std::map<std::string, nlohmann::json> listedInstances(int port) {
    std::map<std::string, nlohmann::json> listed;
    const nlohmann::json answer = getJSON(baseURL(port) + "/api/instances");
    // A failed request or an answer that is not an object gives an empty map.
    if (!answer.is_object()) return listed;
    for (const auto& instance : answer["instances"]) {
        // Missing fields become "", so instances compare as plain JSON values.
        listed[instance.value("sopUID", "")] = {{"filePath", instance.value("filePath", "")},
                                                {"studyUID", instance.value("studyUID", "")},
                                                {"patientName", instance.value("patientName", "")},
                                                {"patientID", instance.value("patientID", "")}};
    }
    return listed;
}

// Writes the instances of a study (series x instances each) into folder and returns their paths.
std::vector<std::string> writeStudy(const std::string& folder, int study, int series, int instances,
                                    const std::string& patientName = {}) {
    std::vector<std::string> paths;
    // Files are named study-series-instance, so study 3, series 1, instance 7 is written as
    // "3-1-7.dcm".
    fs::create_directories(folder);
    for (int s = 0; s < series; ++s) {
        for (int i = 0; i < instances; ++i) {
            auto instance = SyntheticInstanceWriter::numbered(study, s, i);
            // An empty patientName keeps the name that numbered gives.
            if (!patientName.empty()) instance.patientName = patientName;
            paths.push_back(folder + "/" + std::to_string(study) + "-" + std::to_string(s) + "-" + std::to_string(i) +
                            ".dcm");
            EXPECT_TRUE(SyntheticInstanceWriter::write(paths.back(), instance));
        }
    }
    return paths;
}

void uploadAll(int port, const std::vector<std::string>& files) {
    // Uploads in batches of 50 files per request. A study of 2 series x 25 instances is exactly
    // one batch.
    for (size_t at = 0; at < files.size(); at += 50) {
        // min keeps the last batch within bounds when the count is not a multiple of 50.
        const std::vector<std::string> part(files.begin() + at, files.begin() + std::min(files.size(), at + 50));
        const auto [status, answer] = upload(port, part);
        EXPECT_EQ(status, 200) << answer.dump();
    }
}

// One way of losing or bypassing the index, done to the data root of a cleanly stopped program;
// expected receives what the damage adds that the restarted program must list.
struct IndexLossCase {
    const char* name;
    std::function<void(const std::string& dataRoot, const std::string& saved, StoreContents& expected)> damage;
    const char* logged;  // a line the restart writes
};

// Removes SQLite's write-ahead log and shared-memory files that sit beside the database.
void removeLog(const std::string& database) {
    fs::remove(database + "-wal");
    fs::remove(database + "-shm");
}

// Each case damages a copy of the clean data root and names the log line its restart must write.
const IndexLossCase kIndexLossCases[] = {
    {"DatabaseDeleted",
     [](const std::string& root, const std::string&, StoreContents&) {
         fs::remove(root + "/db/zuvarin.db");
         removeLog(root + "/db/zuvarin.db");
     },
     "is damaged: the database file is missing while the store holds files"},
    {"DatabaseTruncatedToZeroBytes",
     [](const std::string& root, const std::string&, StoreContents&) { fs::resize_file(root + "/db/zuvarin.db", 0); },
     "is damaged: the database file is empty while the store holds files"},
    {"LogRemovedAfterACleanStop",
     [](const std::string& root, const std::string&, StoreContents&) { removeLog(root + "/db/zuvarin.db"); },
     "[Cleanup] store swept: 0 files without an index row indexed"},
    {"JunkOverTheLog",
     [](const std::string& root, const std::string&, StoreContents&) {
         std::string junk(64 * 1024, '\0');
         // Overwrites the log with 64 KiB of generated bytes.
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
         writeFile(root + "/db/zuvarin.db-wal", junk);
     },
     "[Cleanup] store swept: 0 files without an index row indexed"},
    {"OlderDatabaseRestored",
     [](const std::string& root, const std::string& saved, StoreContents&) {
         // older.db is the index from after the first run, so it lacks the two later studies: 2 x
         // 50 = 100 files without a row, which is the logged count.
         fs::copy_file(saved + "/older.db", root + "/db/zuvarin.db", fs::copy_options::overwrite_existing);
         removeLog(root + "/db/zuvarin.db");
     },
     "[Cleanup] store swept: 100 files without an index row indexed"},
    {"StudyFolderCopiedIn",
     [](const std::string& root, const std::string& saved, StoreContents& expected) {
         // A study from elsewhere, under folder and file names ingest would not choose.
         const std::string folder = root + "/store/copied study/series one";
         fs::create_directories(folder);
         for (const auto& entry : fs::directory_iterator(saved + "/copied")) {
             // The name is "IM" plus the source's stem, so "40-0-7.dcm" becomes "IM40-0-7".
             const std::string path = folder + "/IM" + entry.path().stem().string();
             fs::copy_file(entry.path(), path);
             expected.files[path] = readFile(path);
         }
         for (int i = 0; i < 20; ++i) {
             const auto instance = SyntheticInstanceWriter::numbered(40, 0, i);
             // The 20 copied instances are added to the expected listing under the paths they were
             // copied to, with the patient name written for them.
             expected.instances[instance.sopUID] = {{"filePath", folder + "/IM40-0-" + std::to_string(i)},
                                                    {"studyUID", instance.studyUID},
                                                    {"patientName", "Copied^In"},
                                                    {"patientID", instance.patientID}};
         }
     },
     "[Cleanup] store swept: 20 files without an index row indexed"},
};

class IndexLossTest : public ZuvarinTest, public testing::WithParamInterface<IndexLossCase> {
protected:
    // The store every case starts from, made once by the program itself: four studies uploaded, one
    // renamed, a clean stop (its database file kept as the older copy), two more studies, a clean stop.
    // Rows name files by absolute path, so every case runs in the same home.
    static void SetUpTestSuite() {
        // Created once for all cases and released in TearDownTestSuite.
        home_ = std::make_unique<ScopedTemporaryFolder>("zuv-index-loss");
        saved_ = std::make_unique<ScopedTemporaryFolder>("zuv-index-loss-saved");
        logs_ = std::make_unique<ScopedTemporaryFolder>("zuv-index-loss-logs");
        before_ = std::make_unique<StoreContents>();
        const std::string root = home_->path() + "/ZuvData";
        // The same variables that ZuvarinTest::environment sets, but with the suite's home,
        // because a static setup has no fixture instance to call.
        const EnvironmentChanges environment = {{"HOME", home_->path()},
                                                {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zuvarin-tests"},
                                                {"ZUVARIN_RESOURCES", std::nullopt}};
        const std::vector<std::string> arguments = {"--headless", "--no-browser", "--port"};
        std::vector<std::vector<std::string>> studies;
        // Six studies of 2 series x 25 = 50 instances each.
        for (int study = 0; study < 6; ++study) {
            studies.push_back(writeStudy(saved_->path() + "/sources", study, 2, 25));
        }
        writeStudy(saved_->path() + "/copied", 40, 1, 20, "Copied^In");

        const int port = freeLoopbackPort();
        // Starts the program, waits until it serves, runs work, stops it with SIGTERM and expects
        // exit status 0. An ASSERT inside returns only from this lambda.
        auto run = [&](const std::function<void()>& work) {
            std::vector<std::string> runArguments = arguments;
            runArguments.push_back(std::to_string(port));
            // Both runs use the same port and the same home, so the second run opens the store the
            // first one left.
            ZuvarinProcess zuvarin(runArguments, environment, logs_->path());
            ASSERT_TRUE(zuvarin.waitForOutput("Web server started: ")) << zuvarin.standardError();
            work();
            zuvarin.signal(SIGTERM);
            ASSERT_EQ(zuvarin.waitForExit(), 0) << zuvarin.standardError();
        };
        run([&] {
            for (int study = 0; study < 4; ++study) uploadAll(port, studies[study]);
            const auto renamed = SyntheticInstanceWriter::numbered(0, 0, 0);
            const CommandResult edit = runCommand(
                "curl -s -X PATCH -H 'Content-Type: application/json' --data " +
                shellQuote(nlohmann::json{{"studyUID", renamed.studyUID}, {"patientName", "Renamed^Patient"}}.dump()) +
                " " + shellQuote(baseURL(port) + "/api/studies/patient-name"));
            // The rename must rewrite all 50 files of study 0.
            EXPECT_NE(edit.output.find("\"updatedFiles\":50"), std::string::npos) << edit.output;
        });
        // Copied after the first clean stop, so it indexes the sample and the first four studies
        // only.
        fs::copy_file(root + "/db/zuvarin.db", saved_->path() + "/older.db");
        run([&] {
            for (int study = 4; study < 6; ++study) uploadAll(port, studies[study]);
            // The listing is taken while the second run is still serving.
            before_->instances = listedInstances(port);
        });
        before_->files = storedFiles(root + "/store");
        // A pristine copy of the whole data root, restored before each case.
        fs::copy(root, saved_->path() + "/ZuvData", fs::copy_options::recursive);
    }

    static void TearDownTestSuite() {
        before_.reset();
        logs_.reset();
        saved_.reset();
        home_.reset();
    }

    static std::unique_ptr<ScopedTemporaryFolder> home_;
    static std::unique_ptr<ScopedTemporaryFolder> saved_;
    static std::unique_ptr<ScopedTemporaryFolder> logs_;
    static std::unique_ptr<StoreContents> before_;
};

std::unique_ptr<ScopedTemporaryFolder> IndexLossTest::home_;
std::unique_ptr<ScopedTemporaryFolder> IndexLossTest::saved_;
std::unique_ptr<ScopedTemporaryFolder> IndexLossTest::logs_;
std::unique_ptr<StoreContents> IndexLossTest::before_;

TEST_P(IndexLossTest, EveryStoredFileStaysAndIsListedAfterARestart) {
    // 301 instances (the sample and six studies), in the index and in the database file alone.
    ASSERT_EQ(before_->instances.size(), 301u);
    ASSERT_EQ(before_->files.size(), 301u);
    // Instance 3 of series 1 belongs to study 0, so the rename must have reached it too.
    EXPECT_EQ(before_->instances[SyntheticInstanceWriter::numbered(0, 1, 3).sopUID].value("patientName", ""),
              "Renamed^Patient");
    {
        // Scoped, so the connection and the statement are released before the case begins.
        SqliteConnection alone;
        SqliteStatement studies;
        ASSERT_EQ(alone.open(saved_->path() + "/older.db"), SQLITE_OK);
        ASSERT_EQ(studies.prepare(alone, "SELECT COUNT(DISTINCT study_uid) FROM dicom_instances;"), SQLITE_OK);
        ASSERT_EQ(studies.step(), SQLITE_ROW);
        EXPECT_EQ(studies.columnInt64(0), 5);  // the sample and the four studies of the first run
    }

    const std::string root = home_->path() + "/ZuvData";
    // Each case starts again from the pristine copy, whatever the previous case did to it.
    fs::remove_all(root);
    fs::copy(saved_->path() + "/ZuvData", root, fs::copy_options::recursive);
    // expected starts as the clean contents, and damage may add to it.
    StoreContents expected = *before_;
    GetParam().damage(root, saved_->path(), expected);

    const int port = freeLoopbackPort();
    // HOME is set to the suite's home rather than the fixture's, because the index rows name files
    // by absolute path under it.
    auto zuvarin = startHeadless(port, {{"HOME", home_->path()}});
    // The sweep line shows the restart has finished indexing before the store and the listing are
    // checked.
    ASSERT_TRUE(zuvarin->waitForLog("[Cleanup] store swept: ")) << zuvarin->standardError();
    EXPECT_NE(zuvarin->standardError().find(GetParam().logged), std::string::npos) << zuvarin->standardError();

    const std::map<std::string, std::string> files = storedFiles(root + "/store");
    for (const auto& [path, bytes] : expected.files) {
        const auto found = files.find(path);
        ASSERT_NE(found, files.end()) << path << " is gone";
        // Bytes are compared exactly, so a rewritten file fails as much as a missing one.
        EXPECT_TRUE(found->second == bytes) << path << " changed";
    }
    const std::map<std::string, nlohmann::json> listed = listedInstances(port);
    // Equal counts as well as matching entries, so an extra listed instance also fails.
    EXPECT_EQ(listed.size(), expected.instances.size());
    for (const auto& [sop, attributes] : expected.instances) {
        const auto found = listed.find(sop);
        ASSERT_NE(found, listed.end()) << sop << " is not listed";
        EXPECT_EQ(found->second, attributes) << sop;
    }
    zuvarin->signal(SIGTERM);
    EXPECT_EQ(zuvarin->waitForExit(), 0);
}

void PrintTo(const IndexLossCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Losses, IndexLossTest, testing::ValuesIn(kIndexLossCases), RowName());

// Normalizes the path so it can be compared with the one printed in the message.
std::string dataRootOf(const std::string& home) { return fs::weakly_canonical(home + "/ZuvData").string(); }

TEST_F(ZuvarinTest, ASecondProcessOnOneDataRootExitsNamingTheHolder) {
    const int port = freeLoopbackPort();
    auto first = startHeadless(port);
    const int otherPort = freeLoopbackPort();
    const std::vector<std::string> arguments = {"--headless", "--no-browser", "--port", std::to_string(otherPort)};
    {
        ZuvarinProcess second(arguments, environment(), output.path());
        // The second process, on the same home but a different port, must exit with status 1,
        // write this exact line to standard error and write nothing to standard output.
        EXPECT_EQ(second.waitForExit(), 1);
        EXPECT_EQ(second.standardError(), "zuvarin: the data folder " + dataRootOf(home.path()) +
                                              " is in use by another zuvarin process (pid " +
                                              std::to_string(first->pid()) + ")\n");
        EXPECT_EQ(second.standardOutput(), "");
    }
    // The first serves on.
    EXPECT_FALSE(studyUIDs(port).empty());

    // Killed, it holds nothing any more.
    first->signal(SIGKILL);
    // Once the first process is killed it holds nothing, so a third run on the same data root
    // starts and serves.
    ASSERT_TRUE(first->waitForExit().has_value());
    auto third = startHeadless(otherPort);
    EXPECT_FALSE(studyUIDs(otherPort).empty());
    third->signal(SIGTERM);
    EXPECT_EQ(third->waitForExit(), 0);
}

TEST_F(ZuvarinTest, WithAWindowTheSecondProcessShowsTheHolderAsTheStartFailure) {
    const int port = freeLoopbackPort();
    auto first = startHeadless(port);
    // A windowed run on Qt's offscreen platform, facing the same holder the headless test checks
    // for.
    ZuvarinProcess window({"--no-browser"}, environment({{"QT_QPA_PLATFORM", "offscreen"}}), output.path());
    const auto deadline = Clock::now() + 20s;
    // Polls standard error for up to 20 s because the window run writes the message only after it
    // has started up.
    while (window.standardError().find("is in use") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(window.standardError().find("zuvarin: the data folder " + dataRootOf(home.path()) +
                                          " is in use by another zuvarin process (pid " + std::to_string(first->pid()) +
                                          ")\n"),
              std::string::npos)
        << window.standardError();
    // The alert waits for the user; a termination signal closes it, and the start still failed.
    EXPECT_FALSE(window.waitForExit(300ms).has_value());
    // SIGTERM closes the waiting alert, and the exit status is still 1.
    window.signal(SIGTERM);
    EXPECT_EQ(window.waitForExit(), 1);
    // No sample-seeding line is written, because the run never started.
    EXPECT_EQ(window.standardError().find("[SampleSeed]"), std::string::npos);
}

// Uploads that declare far more image than they hold: each thumbnail is refused within a second with
// the reason, the server's peak memory stays small, and it serves on.
TEST_F(ZuvarinTest, RenderBombsAreRefusedAtOnceAndTheServerStaysSmall) {
    using Bomb = SyntheticInstanceWriter::Bomb;
    // Each bomb comes with the exact reason the thumbnail refusal must carry.
    const std::vector<std::pair<Bomb, std::string>> bombs = {
        {Bomb::FrameCount, "the pixel data holds 2 bytes, enough for 1 of the 2147483647 frames declared"},
        {Bomb::Size,
         "the pixel data holds 10 bytes, but one frame of 65535 x 65535 pixels at 16 bits takes 8589672450"},
        {Bomb::Jpeg2000Header, "the compressed frame declares 60000 x 60000 pixels, the image 64 x 64"},
    };
    std::vector<std::string> files;
    std::vector<std::string> sopUIDs;
    for (size_t i = 0; i < bombs.size(); ++i) {
        // Studies 50, 51 and 52, one instance each.
        const auto instance = SyntheticInstanceWriter::numbered(50 + static_cast<int>(i), 0, 0);
        files.push_back(output.path() + "/bomb-" + std::to_string(i) + ".dcm");
        ASSERT_TRUE(SyntheticInstanceWriter::writeBomb(files.back(), instance, bombs[i].first));
        sopUIDs.push_back(instance.sopUID);
    }
    const int port = freeLoopbackPort();
    auto zuvarin = startHeadless(port);
    const auto [status, answer] = upload(port, files);
    ASSERT_EQ(status, 200) << answer.dump();

    for (size_t i = 0; i < bombs.size(); ++i) {
        const auto started = Clock::now();
        // curl is allowed 20 s, but the refusal must come back within one second.
        const CurlExchange thumbnail = runCurl(shellQuote(baseURL(port) + "/api/thumbnail?sopUID=" + sopUIDs[i]), 20);
        EXPECT_LT(Clock::now() - started, 1s);
        EXPECT_EQ(thumbnail.status, 500);
        const nlohmann::json body = nlohmann::json::parse(thumbnail.body, nullptr, false);
        EXPECT_EQ(body.is_object() ? body.value("detail", "") : "", "thumbnail render failed: " + bombs[i].second)
            << thumbnail.body;
    }
    if (kResidentMemoryIsMeaningful) {
        const std::string status = readFile("/proc/" + std::to_string(zuvarin->pid()) + "/status");
        const size_t at = status.find("VmHWM:");
        ASSERT_NE(at, std::string::npos);
        // VmHWM is the peak resident size in KiB. stol skips the spaces after the 6-character
        // "VmHWM:" and stops at " kB", and 512 x 1024 KiB is 512 MiB.
        EXPECT_LT(std::stol(status.substr(at + 6)), 512L * 1024) << "peak resident KiB of the server";
    }
    // The server still serves afterwards: four studies, the sample and the three bombs.
    EXPECT_EQ(studyUIDs(port).size(), 4u);  // the sample and the three bombs
    zuvarin->signal(SIGTERM);
    EXPECT_EQ(zuvarin->waitForExit(), 0);
}

}  // namespace
