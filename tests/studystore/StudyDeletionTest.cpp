/*
 * Tests ZuvIngestStore::deleteStudyWithUID end to end. Each test runs under a ScopedTemporaryHome
 * and ingests fixture copies into that HOME's store. It then deletes one study and checks four
 * things together: the returned counts, the index rows, the stored files and which folders remain.
 * Refused calls and a held write lock must leave rows and files as they were. The threaded tests
 * run deletions beside ingests and then check that rows and files still match one to one.
 */
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "studystore/Sqlite.h"
#include "studystore/StorePaths.h"
#include "studystore/StoreTestSupport.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

const char* kThreeFileStudy = "1.2.826.0.1.3680043.10.1137.1.1";  // mono16, rle and jpegll, one series
const char* kOtherStudy = "1.2.826.0.1.3680043.10.1137.1.2";      // mono8

// folder_ holds files made outside the store, such as fixture variants and the user's file that a
// tampered row points at.
class StudyDeletionTest : public testing::Test {
protected:
    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

// The stored paths come back in loop order: stored[0] is mono16, stored[1] is rle and stored[2] is
// jpegll. A missing "storedPath" gives "".
std::vector<std::string> ingestThreeFileStudy() {
    std::vector<std::string> stored;
    for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm"}) {
        stored.push_back(ingestCopy(fixturePath(name)).value("storedPath", ""));
    }
    return stored;
}

// Counts the index rows for the study; the study text is placed into the SQL as written.
std::size_t rowCount(const std::string& study) {
    return queryIndex("SELECT sop_uid FROM dicom_instances WHERE study_uid = '" + study + "';").size();
}

TEST_F(StudyDeletionTest, RemovesRowsFilesAndEmptiedFolders) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    const std::string other = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    // This relies on the store layout of a series folder inside a study folder; both are expected
    // to vanish once their last instance is deleted.
    const fs::path seriesFolder = fs::path(stored[0]).parent_path();
    const fs::path studyFolder = seriesFolder.parent_path();

    nlohmann::json result;
    Error error;
    // The UID is passed with leading blanks and a trailing newline. The result below reports the
    // bare UID, so the call trims its argument before matching.
    ASSERT_TRUE(
        ZuvIngestStore::shared().deleteStudyWithUID(std::string("  ") + kThreeFileStudy + "\n", &result, &error))
        << error.message;
    // JSON equality compares the whole object, so the result must carry exactly these three keys.
    EXPECT_EQ(result, (nlohmann::json{{"studyUID", kThreeFileStudy}, {"deletedInstances", 3}, {"deletedFiles", 3}}));
    EXPECT_EQ(rowCount(kThreeFileStudy), 0u);
    for (const auto& path : stored) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(seriesFolder));
    EXPECT_FALSE(fs::exists(studyFolder));
    // The other study is untouched.
    EXPECT_EQ(rowCount(kOtherStudy), 1u);
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(StudyDeletionTest, StoreFolderStaysWhenEmptied) {
    ingestCopy(fixturePath("mono8.dcm"));
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kOtherStudy, nullptr, nullptr));
    // The top store folder remains as an empty directory after its only study is removed.
    EXPECT_TRUE(fs::is_directory(storeFolder()));
    EXPECT_TRUE(fs::is_empty(storeFolder()));
}

TEST_F(StudyDeletionTest, UnknownStudySucceedsWithZeroCounts) {
    const std::string other = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    nlohmann::json result;
    // An unknown study is not an error: the call succeeds and reports zero instances and zero
    // files.
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID("1.2.3.404", &result, nullptr));
    EXPECT_EQ(result, (nlohmann::json{{"studyUID", "1.2.3.404"}, {"deletedInstances", 0}, {"deletedFiles", 0}}));
    EXPECT_TRUE(fs::exists(other));
}

TEST_F(StudyDeletionTest, FileAlreadyGoneCountsTheRowOnly) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    // The jpegll file is removed first. Its row is still counted as deleted, deletedFiles drops
    // from 3 to 2, and no [DeleteStudy] line is logged, so a missing file passes silently.
    fs::remove(stored[2]);
    ScopedLogCapture log;
    nlohmann::json result;
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kThreeFileStudy, &result, nullptr));
    EXPECT_EQ(result["deletedInstances"], 3);
    EXPECT_EQ(result["deletedFiles"], 2);
    EXPECT_FALSE(log.contains("[DeleteStudy]"));
}

TEST_F(StudyDeletionTest, RowsSharingOneFileRemoveItOnce) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    // All three rows now name stored[0]. Three rows are deleted but the file is removed and
    // counted only once.
    execOnIndex("UPDATE dicom_instances SET file_path = '" + stored[0] + "';");
    nlohmann::json result;
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kThreeFileStudy, &result, nullptr));
    EXPECT_EQ(result["deletedInstances"], 3);
    EXPECT_EQ(result["deletedFiles"], 1);
}

TEST_F(StudyDeletionTest, RowNamingAFileOutsideTheStoreNeverRemovesIt) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    // An old or tampered index names a file of the user's elsewhere.
    const std::string outside = folder_.path() + "/precious.dcm";
    writeFile(outside, "the user's own file");
    // Only the rle row is repointed at the outside file. That file must survive, it is not counted
    // (3 rows but 2 files), and a skip line naming it is logged.
    execOnIndex("UPDATE dicom_instances SET file_path = '" + outside + "' WHERE file_path = '" + stored[1] + "';");
    ScopedLogCapture log;
    nlohmann::json result;
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kThreeFileStudy, &result, nullptr));
    EXPECT_EQ(result["deletedInstances"], 3);
    EXPECT_EQ(result["deletedFiles"], 2);
    EXPECT_EQ(readFile(outside), "the user's own file");
    EXPECT_TRUE(log.contains("[DeleteStudy] skipped " + outside + ": not a file inside the store"));
}

TEST_F(StudyDeletionTest, WriteLockHeldElsewhereChangesNothing) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    // Another connection (another process, as far as SQLite knows) holds the write lock for longer
    // than the busy timeout.
    SqliteConnection other;
    // This opens the same database file the store uses, on a separate connection.
    ASSERT_EQ(other.open(storeDatabasePath(storeDataRoot())), 0);
    // BEGIN IMMEDIATE takes the write lock at once and holds it until the ROLLBACK below.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE TRANSACTION;"), 0);

    // The result starts as a string so the check below can show that a failed call never writes
    // it.
    nlohmann::json result = "untouched";
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().deleteStudyWithUID(kThreeFileStudy, &result, &error));
    EXPECT_EQ(error.code, 1124);
    EXPECT_EQ(error.message, "database is locked");
    EXPECT_EQ(result, "untouched");
    // The lock is released before counting, so the rows and files checked afterwards reflect the
    // state the failed deletion left.
    other.exec("ROLLBACK;");
    other.close();
    EXPECT_EQ(rowCount(kThreeFileStudy), 3u);
    for (const auto& path : stored) EXPECT_TRUE(fs::exists(path)) << path;
}

struct ArgumentCase {
    const char* name;
    const char* study;
};

// Each case is blank once trimmed: empty, two spaces, or CR LF tab.
const ArgumentCase kEmptyStudyCases[] = {{"Empty", ""}, {"Blanks", "  "}, {"LineBreaks", "\r\n\t"}};

class StudyDeletionArgumentTest : public testing::TestWithParam<ArgumentCase> {
protected:
    ScopedTemporaryHome home_;
};

// The mono8 study is ingested first so the check at the end can show that the refused call deleted
// nothing.
TEST_P(StudyDeletionArgumentTest, EmptyStudyUIDIsRefused) {
    ingestCopy(fixturePath("mono8.dcm"));
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().deleteStudyWithUID(GetParam().study, nullptr, &error));
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, 1120);
    EXPECT_EQ(error.message, "studyUID is required");
    EXPECT_EQ(rowCount(kOtherStudy), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StudyDeletionArgumentTest, testing::ValuesIn(kEmptyStudyCases), RowName());

TEST(StudyDeletionHomeTest, NoHomeDirectoryIsReported) {
    ScopedTemporaryHome home;
    ::setenv("HOME", "", 1);
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().deleteStudyWithUID("1.2.3", nullptr, &error));
    EXPECT_EQ(error.code, 1100);
    EXPECT_EQ(error.message, "database path unavailable");
}

// A stray file keeps the series folder, and with it the study folder above. All instance files are
// still removed.
TEST_F(StudyDeletionTest, AFolderHoldingAnythingElseStays) {
    const std::vector<std::string> stored = ingestThreeFileStudy();
    const fs::path seriesFolder = fs::path(stored[0]).parent_path();
    writeFile((seriesFolder / ".stray").string(), "not an instance");
    ASSERT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kThreeFileStudy, nullptr, nullptr));
    for (const auto& path : stored) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(seriesFolder / ".stray"));
    EXPECT_TRUE(fs::is_directory(seriesFolder.parent_path()));
}

// Deletions of several studies at once, with ingests of another beside them: each removes its own
// study's rows and files, and nothing else.
TEST_F(StudyDeletionTest, ConcurrentDeletionsRemoveExactlyTheirOwnStudies) {
    // This makes 8 studies of 3 instances each, all variants of mono8 with the study, series and
    // SOP UIDs rewritten so the studies do not overlap.
    constexpr int kStudies = 8;
    std::vector<std::string> studies;
    for (int s = 0; s < kStudies; ++s) {
        const std::string study = "1.2.826.0.1.3680043.10.1137.3." + std::to_string(s);
        studies.push_back(study);
        for (int i = 0; i < 3; ++i) {
            ingestCopy(fixtureVariant("mono8.dcm", folder_.path(),
                                      "s" + std::to_string(s) + "-" + std::to_string(i) + ".dcm",
                                      {{"(0020,000d)", study},
                                       {"(0020,000e)", study + ".1"},
                                       {"(0008,0018)", study + ".1." + std::to_string(i)}}));
        }
    }
    std::vector<std::string> kept;
    // The ingester only rewrites the SOP UID, so its 6 instances stay in mono8's own study,
    // kOtherStudy. kept is read only after join.
    std::thread ingester([&] {
        for (int i = 0; i < 6; ++i) {
            kept.push_back(
                ingestCopy(fixtureVariant("mono8.dcm", folder_.path(), "k" + std::to_string(i) + ".dcm",
                                          {{"(0008,0018)", "1.2.826.0.1.3680043.10.1137.3.99." + std::to_string(i)}}))
                    .value("storedPath", ""));
        }
    });
    std::vector<std::thread> deleters;
    // results is sized before any thread starts, so each thread writes only its own element and
    // the vector never reallocates.
    std::vector<nlohmann::json> results(kStudies);
    for (int s = 0; s < kStudies; ++s) {
        // s is captured by value; studies and results are shared by reference but each thread
        // touches only index s.
        deleters.emplace_back([&, s] {
            Error error;
            EXPECT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(studies[s], &results[s], &error)) << error.message;
        });
    }
    for (auto& thread : deleters) thread.join();
    ingester.join();
    for (int s = 0; s < kStudies; ++s) {
        EXPECT_EQ(results[s].value("deletedInstances", -1), 3) << studies[s];
        EXPECT_EQ(results[s].value("deletedFiles", -1), 3) << studies[s];
        EXPECT_EQ(rowCount(studies[s]), 0u);
        // This relies on each study having a folder named by its UID directly under the store
        // folder.
        EXPECT_FALSE(fs::exists(storeFolder() + "/" + studies[s])) << studies[s];
    }
    // All 6 concurrent ingests survive the deletions of the other studies.
    EXPECT_EQ(rowCount(kOtherStudy), 6u);
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// Ingests of one study race deletions of that study. Whatever interleaving happens, no row may be
// left without its file and no stored file without its row.
TEST_F(StudyDeletionTest, DeletionRacingIngestKeepsRowsAndFilesTogether) {
    // 24 instances are made, all in mono8's study and spread over 3 series by i % 3.
    constexpr int kInstances = 24;
    std::vector<std::string> sources;
    for (int i = 0; i < kInstances; ++i) {
        sources.push_back(fixtureVariant("mono8.dcm", folder_.path(), "race" + std::to_string(i) + ".dcm",
                                         {{"(0008,0018)", "1.2.826.0.1.3680043.10.1137.2.1.100." + std::to_string(i)},
                                          {"(0020,000e)", "1.2.826.0.1.3680043.10.1137.2." + std::to_string(i % 3)}}));
    }
    // The deleter keeps deleting the same study until the ingester finishes. The 2 ms pause lets
    // ingests run between deletions.
    std::atomic<bool> ingesting{true};
    std::atomic<int> deletions{0};
    std::thread ingester([&] {
        for (const auto& source : sources) ingestCopy(source);
        ingesting = false;
    });
    std::thread deleter([&] {
        while (ingesting) {
            Error error;
            EXPECT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID(kOtherStudy, nullptr, &error))
                << error.code << " " << error.message;
            ++deletions;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ingester.join();
    deleter.join();
    // At least one deletion has to have run for the race to have taken place.
    EXPECT_GT(deletions.load(), 0);

    // Whatever survived the race is checked both ways: every row needs its file, and every stored
    // file needs its row.
    std::set<std::string> indexed;
    for (const auto& row : queryIndex("SELECT file_path FROM dicom_instances;")) {
        EXPECT_TRUE(fs::exists(row.at(0))) << "row without its file: " << row.at(0);
        // Both sides go through standardizedPath, so two spellings of the same path still match.
        indexed.insert(standardizedPath(row.at(0)));
    }
    for (const auto& file : filesUnder(storeFolder())) {
        EXPECT_TRUE(indexed.count(standardizedPath(storeFolder() + "/" + file))) << "file without its row: " << file;
    }
}

}  // namespace
