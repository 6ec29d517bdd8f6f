/*
 * Checks that ZuvIngestStore's shared instance stays consistent when ingests, queries, sweeps and
 * deletions overlap. The first test runs eight ingest threads beside four query threads, then
 * compares the index rows, the stored files and the expected SOP UIDs. The other two tests hold
 * one ingest at a precise point: ingestPlacedHook pauses it after its file is placed, and
 * ingestCommitHook pauses it during the commit of its row. The main thread then checks what the
 * other calls do in the meantime. Both hooks are global and call back into the test's locals, so
 * each test clears its hook before it returns.
 */
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "studystore/IngestWriter.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Eight threads times 50 files gives 400 sources, so the end checks expect 400 index rows and 400
// stored files.
constexpr int kIngestThreads = 8;
constexpr int kFilesPerThread = 50;
constexpr int kQueryThreads = 4;

// Eight threads ingest 50 distinct files each into shared studies and series while four threads keep
// querying; every call must succeed and every file must end up stored once and indexed once.
TEST(ZuvIngestStoreConcurrency, IngestsAndQueriesRunTogether) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    ZuvIngestStore& store = ZuvIngestStore::shared();
    const std::string dataRoot = testDataRoot();

    // Threads share studies (thread % 2) and series (thread % 4), so their files meet in one folder.
    std::vector<std::vector<std::string>> sources(kIngestThreads);
    std::set<std::string> expectedSOPs;
    for (int t = 0; t < kIngestThreads; ++t) {
        for (int i = 0; i < kFilesPerThread; ++i) {
            // The first two arguments pick the shared study and series, and t * 1000 + i keeps
            // instance numbers apart across threads while kFilesPerThread stays below 1000. For
            // example, thread 5's file 3 gets study 1, series 1 and number 5003. A duplicate SOP
            // would shrink expectedSOPs, and the size checks below would catch it.
            SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(t % 2, t % 4, t * 1000 + i);
            const std::string path = uploads.path() + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".dcm";
            ASSERT_TRUE(SyntheticInstanceWriter::write(path, instance));
            sources[t].push_back(path);
            expectedSOPs.insert(instance.sopUID);
        }
    }

    // The counters are bumped from many threads, so they are atomic. failureTexts is a plain
    // vector and is only touched under failureMutex.
    std::atomic<int> ingestFailures{0};
    std::atomic<int> queryFailures{0};
    std::atomic<int> queryCalls{0};
    std::atomic<bool> ingesting{true};
    std::vector<std::string> failureTexts;
    std::mutex failureMutex;
    // The counter is raised before the lock is taken. The text is only stored here and is turned
    // into test failures on the main thread once every worker has joined.
    auto recordFailure = [&](std::atomic<int>& counter, const std::string& what, const Error& error) {
        ++counter;
        std::lock_guard lock(failureMutex);
        failureTexts.push_back(what + ": " + std::to_string(error.code) + " " + error.message);
    };

    std::vector<std::thread> queries;
    for (int q = 0; q < kQueryThreads; ++q) {
        queries.emplace_back([&, q] {
            // Query threads 0 and 2 ask for the series of study index 0, and threads 1 and 3 for
            // those of study index 1.
            const std::string studyUID = SyntheticInstanceWriter::numbered(q % 2, 0, 0).studyUID;
            // The loop runs until the main thread clears the flag after every ingest thread has
            // joined, so the queries overlap the whole ingest phase.
            while (ingesting) {
                Error error;
                const auto started = std::chrono::steady_clock::now();
                // How long the failing call waited tells a lock timeout from an immediate refusal.
                auto noteFailure = [&](std::atomic<int>& counter, const std::string& what, const Error& error) {
                    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started);
                    recordFailure(counter, what + " after " + std::to_string(waited.count()) + " ms", error);
                };
                // queryCalls is shared by all query threads, so the four kinds of query rotate
                // across the pool rather than per thread: calls 0, 1, 2 and 3 are studies, series,
                // instances and file path, then the cycle repeats.
                switch (queryCalls++ % 4) {
                    case 0:
                        if (!store.fetchStudies(&error)) noteFailure(queryFailures, "studies", error);
                        break;
                    case 1:
                        if (!store.fetchSeriesForStudyUID(studyUID, &error))
                            noteFailure(queryFailures, "series", error);
                        break;
                    case 2:
                        if (!store.fetchInstances(&error)) noteFailure(queryFailures, "instances", error);
                        break;
                    default: {
                        // This is the SOP of thread 0's first file, which may or may not be stored
                        // yet. A failure with code 1114 is tolerated, and any other failure
                        // counts.
                        auto path = store.filePathForSOPUID(SyntheticInstanceWriter::numbered(0, 0, 0).sopUID, &error);
                        if (!path && error.code != 1114) noteFailure(queryFailures, "file path", error);
                    }
                }
            }
        });
    }
    std::vector<std::thread> ingests;
    for (int t = 0; t < kIngestThreads; ++t) {
        ingests.emplace_back([&, t] {
            for (const std::string& source : sources[t]) {
                Error error;
                nlohmann::json result;
                // The source's own file name is passed as the upload name.
                if (!store.ingestIncomingFileAtPath(source, fs::path(source).filename(), &result, &error)) {
                    recordFailure(ingestFailures, "ingest " + source, error);
                } else if (!fs::exists(result["storedPath"].get<std::string>())) {
                    recordFailure(ingestFailures, "stored file missing right after ingest", error);
                }
            }
        });
    }
    // The ingests are joined before the flag is cleared, and only then are the queries joined, so
    // no query thread can spin forever.
    for (auto& thread : ingests) thread.join();
    ingesting = false;
    for (auto& thread : queries) thread.join();

    // Each collected text becomes its own failure message, which shows which call failed and how
    // long it waited.
    for (const std::string& text : failureTexts) ADD_FAILURE() << text;
    EXPECT_EQ(ingestFailures, 0);
    EXPECT_EQ(queryFailures, 0);
    EXPECT_GT(queryCalls, 0);

    // The index is read directly here, apart from the store's own query methods.
    const auto rows = queryIndex("SELECT sop_uid, study_uid, series_uid, file_path FROM dicom_instances;");
    EXPECT_EQ(rows.size(), expectedSOPs.size());
    std::set<std::string> indexedSOPs;
    std::set<std::string> indexedPaths;
    for (const auto& row : rows) {
        indexedSOPs.insert(row[0]);
        // Stored under its own UIDs (plain UIDs are their own path components).
        EXPECT_EQ(row[3], dataRoot + "/store/" + row[1] + "/" + row[2] + "/" + row[0] + ".dcm");
        // The path is made relative so it can be compared with filesUnder, which lists paths
        // relative to the folder it is given.
        indexedPaths.insert(fs::relative(row[3], dataRoot + "/store").string());
        EXPECT_TRUE(fs::is_regular_file(row[3])) << row[3];
    }
    EXPECT_EQ(indexedSOPs, expectedSOPs);
    const std::vector<std::string> stored = filesUnder(dataRoot + "/store");
    // Every file under the store is indexed and every indexed path exists: there are no orphans
    // and no missing files.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), indexedPaths);
    EXPECT_EQ(stored.size(), expectedSOPs.size());
    // No source was set aside, and every upload was moved away rather than copied.
    EXPECT_TRUE(folderEntries(dataRoot + "/incoming/failed").empty());
    EXPECT_TRUE(filesUnder(uploads.path()).empty());
}

// An ingest held between placing its file and committing its row: another ingest into the same
// folder (whose first write there sweeps the folder) and a sweep of the whole store both leave the
// placed file alone, while a stray beside it is set aside.
TEST(ZuvIngestStoreConcurrency, FilePlacedByAnIngestInFlightIsNeverSwept) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    ZuvIngestStore& store = ZuvIngestStore::shared();
    // Study index 7 is used by nothing else in this test. Both instances share series 0, so they
    // land in one folder.
    const SyntheticInstanceWriter::Instance held = SyntheticInstanceWriter::numbered(7, 0, 0);
    const SyntheticInstanceWriter::Instance other = SyntheticInstanceWriter::numbered(7, 0, 1);
    const std::string heldSource = uploads.path() + "/held.dcm";
    const std::string otherSource = uploads.path() + "/other.dcm";
    ASSERT_TRUE(SyntheticInstanceWriter::write(heldSource, held));
    ASSERT_TRUE(SyntheticInstanceWriter::write(otherSource, other));

    std::mutex mutex;
    std::condition_variable changed;
    std::string placedPath;
    bool release = false;
    // Only the held instance's placement blocks. It publishes the placed path, wakes the main
    // thread and then waits for release, while the other ingest passes straight through because
    // its file name does not match.
    ingestPlacedHook() = [&](const std::string& placed) {
        if (placed.find(held.sopUID + ".dcm") == std::string::npos) return;
        std::unique_lock lock(mutex);
        placedPath = placed;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    bool heldStored = false;
    // A null result and a null error are both accepted by ingest.
    std::thread holder([&] { heldStored = store.ingestIncomingFileAtPath(heldSource, "held.dcm", nullptr, nullptr); });
    {
        std::unique_lock lock(mutex);
        // The 30-second bound turns a hook that is never reached into a failed assertion instead
        // of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !placedPath.empty(); }));
    }
    const std::string folder = fs::path(placedPath).parent_path();
    // The stray file sits beside the held file. The other ingest's first write into this folder
    // sweeps it.
    writeFile(folder + "/.stray", "stray");

    Error error;
    nlohmann::json otherResult;
    EXPECT_TRUE(store.ingestIncomingFileAtPath(otherSource, "other.dcm", &otherResult, &error)) << error.message;
    EXPECT_FALSE(fs::exists(folder + "/.stray"));
    // The stray file, not the held one, is the single entry set aside into incoming/failed.
    EXPECT_EQ(folderEntries(testDataRoot() + "/incoming/failed").size(), 1u);
    EXPECT_TRUE(fs::exists(placedPath));
    // The whole-store sweep must report zero in every count and leave the held file, which has no
    // row yet, where it is.
    const StoreSweepResult swept = store.sweepStore();
    EXPECT_EQ(swept.indexed + swept.setAside + swept.temporariesRemoved + swept.kept, 0u);
    EXPECT_TRUE(fs::exists(placedPath));

    {
        // release is set under the mutex, so the hook's wait predicate cannot miss it before
        // notify_all.
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    // The hook is cleared after the join, since it refers to this test's locals.
    ingestPlacedHook() = nullptr;
    EXPECT_TRUE(heldStored);
    const auto path = store.filePathForSOPUID(held.sopUID, &error);
    ASSERT_TRUE(path) << error.message;
    // The row committed after release points at the very file that was placed before the sweeps
    // ran.
    EXPECT_EQ(*path, placedPath);
    EXPECT_TRUE(fs::exists(placedPath));
    // The folder holds exactly two files, the held instance and the other one.
    EXPECT_EQ(filesUnder(folder).size(), 2u);
}

// While one ingest commits its row on its own thread, a deletion and a second ingest asked for meanwhile
// wait for that commit and then run: neither returns early, neither is lost, and the second row is
// committed once the first has been.
TEST(ZuvIngestStoreConcurrency, WorkAskedForDuringACommitRunsOnceItEnds) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    ZuvIngestStore& store = ZuvIngestStore::shared();
    // The doomed instance is alone in study index 8. The first and second instances share study
    // index 9, series 0.
    const SyntheticInstanceWriter::Instance doomed = SyntheticInstanceWriter::numbered(8, 0, 0);
    const SyntheticInstanceWriter::Instance first = SyntheticInstanceWriter::numbered(9, 0, 0);
    const SyntheticInstanceWriter::Instance second = SyntheticInstanceWriter::numbered(9, 0, 1);
    for (const auto* instance : {&doomed, &first, &second}) {
        ASSERT_TRUE(SyntheticInstanceWriter::write(uploads.path() + "/" + instance->sopUID + ".dcm", *instance));
    }
    auto ingest = [&](const SyntheticInstanceWriter::Instance& instance) {
        Error error;
        const bool stored = store.ingestIncomingFileAtPath(uploads.path() + "/" + instance.sopUID + ".dcm",
                                                           instance.sopUID + ".dcm", nullptr, &error);
        EXPECT_TRUE(stored) << error.message;
        return stored;
    };
    // The doomed instance is ingested before the hook is installed, so its commit is not recorded
    // in batches.
    ASSERT_TRUE(ingest(doomed));

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> batches;
    bool release = false;
    // The hook records each commit's row count. Only the first call blocks until release; later
    // calls just record and return.
    ingestCommitHook() = [&](std::size_t rows) {
        std::unique_lock lock(mutex);
        batches.push_back(rows);
        changed.notify_all();
        if (batches.size() == 1) changed.wait(lock, [&] { return release; });
    };
    std::thread holder([&] { ingest(first); });
    {
        std::unique_lock lock(mutex);
        // Waiting here until the first ingest is inside its commit ensures the deletion and the
        // second ingest are asked for during it.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return !batches.empty(); }));
    }
    std::atomic<bool> deleted{false};
    std::atomic<bool> secondStored{false};
    std::thread deleter([&] {
        Error error;
        nlohmann::json result;
        EXPECT_TRUE(store.deleteStudyWithUID(doomed.studyUID, &result, &error)) << error.message;
        // value falls back to -1 when the field is missing, so an absent count fails the check as
        // well.
        EXPECT_EQ(result.value("deletedInstances", -1), 1);
        deleted = true;
    });
    std::thread follower([&] { secondStored = ingest(second); });
    // The 200 ms pause can show only that neither call has returned while the commit is held, not
    // how long they would wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(deleted.load());
    EXPECT_FALSE(secondStored.load());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    holder.join();
    deleter.join();
    follower.join();
    ingestCommitHook() = nullptr;

    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(secondStored.load());
    // Exactly two commits of one row each, in order, are expected. The deletion adds no entry to
    // batches.
    EXPECT_EQ(batches, (std::vector<std::size_t>{1, 1}));
    Error error;
    EXPECT_TRUE(store.filePathForSOPUID(first.sopUID, &error)) << error.message;
    EXPECT_TRUE(store.filePathForSOPUID(second.sopUID, &error)) << error.message;
    // The doomed study's instance is gone from the index once the deletion has run.
    EXPECT_FALSE(store.filePathForSOPUID(doomed.sopUID, &error));
}

}  // namespace
