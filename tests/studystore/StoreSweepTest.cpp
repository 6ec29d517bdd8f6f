// Files under the store without an index row: the sweep after an ingest into their folder and the sweep
// of the whole store at start index DICOM instances where they lie, set other files aside in
// incoming/failed and remove only the store's own leftovers. No stored file is deleted for lacking a row.

#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/PlacedFiles.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Instance = SyntheticInstanceWriter::Instance;

class StoreSweepTest : public testing::Test {
protected:
    ZuvIngestStore& store = ZuvIngestStore::shared();
    ScopedTemporaryHome home;
    ScopedTemporaryFolder work;
    const std::string dataRoot = testDataRoot();
    const std::string storeDir = dataRoot + "/store";
    const std::string failedDir = dataRoot + "/incoming/failed";

    // Writes instance to path (making its folders) and returns the file's bytes.
    std::string plantInstance(const std::string& path, const Instance& instance) {
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_TRUE(SyntheticInstanceWriter::write(path, instance));
        return readFile(path);
    }

    // Ingests instance and returns its stored path.
    std::string ingest(const Instance& instance) {
        const std::string source = work.path() + "/" + makeUUIDString() + ".dcm";
        EXPECT_TRUE(SyntheticInstanceWriter::write(source, instance));
        nlohmann::json result;
        Error error;
        EXPECT_TRUE(store.ingestIncomingFileAtPath(source, "upload.dcm", &result, &error)) << error.message;
        return result.value("storedPath", "");
    }

    // The index row of an instance: file path, patient name, patient ID; empty when there is none.
    std::vector<std::string> rowOf(const std::string& sopUID) {
        const auto rows = queryIndex(
            "SELECT file_path, patient_name, patient_id FROM dicom_instances WHERE sop_uid = '" + sopUID + "';");
        return rows.empty() ? std::vector<std::string>{} : rows[0];
    }

    // The single file in incoming/failed whose name ends with suffix; "" when there is none.
    std::string setAsideFile(const std::string& suffix) {
        for (const std::string& name : folderEntries(failedDir)) {
            if (name.ends_with(suffix)) return failedDir + "/" + name;
        }
        return {};
    }
};

std::string temporaryName(const std::string& base, const char* mark) { return base + mark + makeUUIDString(); }

bool nothingDone(const StoreSweepResult& result) {
    return result.indexed + result.setAside + result.temporariesRemoved + result.restored + result.kept == 0;
}

TEST_F(StoreSweepTest, AnIngestIntoAFolderIndexesTheInstanceFoundThereAndSetsAsideTheRest) {
    // Left in a series folder before this process wrote to it: a DICOM instance without a row (put
    // there by hand, or its row lost), a file browser's hidden file and an ingest's leftover temporary.
    const Instance written = SyntheticInstanceWriter::numbered(3, 1, 0);
    const Instance found = SyntheticInstanceWriter::numbered(3, 1, 7);
    const std::string folder = storeDir + "/" + written.studyUID + "/" + written.seriesUID;
    const std::string foundBytes = plantInstance(folder + "/by-hand.dcm", found);
    writeFile(folder + "/.DS_Store", "finder");
    writeFile(temporaryName(folder + "/9.9.dcm", ".ingest-"), "half");

    ScopedLogCapture log;
    const std::string stored = ingest(written);

    EXPECT_EQ(folderEntries(folder), (std::vector<std::string>{fs::path(stored).filename(), "by-hand.dcm"}));
    EXPECT_EQ(readFile(folder + "/by-hand.dcm"), foundBytes);
    EXPECT_EQ(rowOf(found.sopUID),
              (std::vector<std::string>{folder + "/by-hand.dcm", found.patientName, found.patientID}));
    EXPECT_EQ(readFile(setAsideFile("_.DS_Store")), "finder");
    EXPECT_TRUE(log.contains("[Cleanup] folder " + folder +
                             " swept: 1 files without an index row indexed, 1 set aside, 1 temporaries removed"))
        << testing::PrintToString(log.lines());
    const auto series = store.fetchSeriesForStudyUID(written.studyUID, nullptr);
    ASSERT_TRUE(series);
    EXPECT_EQ(series->at(0).value("instanceCount", 0), 2);
}

TEST_F(StoreSweepTest, TheWholeStoreSweepIndexesInstancesWhereTheyLieAndRemovesOnlyTemporaries) {
    const std::string stored = ingest(SyntheticInstanceWriter::numbered(0, 0, 0));
    const std::string seriesDir = fs::path(stored).parent_path();
    // A study folder copied in by hand under names of its own, and other things found in the store.
    const Instance restoredOne = SyntheticInstanceWriter::numbered(1, 0, 0);
    const Instance restoredTwo = SyntheticInstanceWriter::numbered(1, 0, 1);
    const std::string one = plantInstance(storeDir + "/restored study/series/IM0001", restoredOne);
    const std::string two = plantInstance(storeDir + "/restored study/series/IM0002.dcm", restoredTwo);
    fs::create_directories(storeDir + "/junk");
    writeFile(storeDir + "/junk/notes.txt", "notes");
    fs::create_symlink(home.path(), storeDir + "/link-out");
    writeFile(temporaryName(seriesDir + "/x.dcm", ".part-"), "copy under way");
    writeFile(temporaryName(stored, ".ingest-"), "placed, never committed");

    const StoreSweepResult swept = store.sweepStore();
    EXPECT_EQ(swept.indexed, 2u);
    EXPECT_EQ(swept.setAside, 2u);
    EXPECT_EQ(swept.temporariesRemoved, 2u);

    EXPECT_EQ(readFile(storeDir + "/restored study/series/IM0001"), one);
    EXPECT_EQ(readFile(storeDir + "/restored study/series/IM0002.dcm"), two);
    EXPECT_EQ(rowOf(restoredOne.sopUID)[0], storeDir + "/restored study/series/IM0001");
    EXPECT_EQ(rowOf(restoredTwo.sopUID)[0], storeDir + "/restored study/series/IM0002.dcm");
    const auto studies = store.fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    EXPECT_EQ(studies->size(), 2u);
    EXPECT_EQ(readFile(setAsideFile("_notes.txt")), "notes");
    EXPECT_FALSE(fs::exists(storeDir + "/junk"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(storeDir + "/link-out")));
    EXPECT_TRUE(fs::is_symlink(setAsideFile("_link-out")));
    EXPECT_TRUE(fs::is_directory(home.path()));  // the link moved, not what it points at
    EXPECT_EQ(folderEntries(seriesDir), std::vector<std::string>{fs::path(stored).filename()});

    EXPECT_TRUE(nothingDone(store.sweepStore()));
}

TEST_F(StoreSweepTest, ASecondFileOfAnIndexedInstanceStaysAndTakesOverWhenTheFirstIsGone) {
    const Instance instance = SyntheticInstanceWriter::numbered(2, 0, 0);
    const std::string stored = ingest(instance);
    const std::string copy = storeDir + "/copied/a.dcm";
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(stored, copy);

    ScopedLogCapture log;
    const StoreSweepResult kept = store.sweepStore();
    EXPECT_EQ(kept.kept, 1u);
    EXPECT_EQ(kept.indexed, 0u);
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(rowOf(instance.sopUID)[0], stored);
    EXPECT_TRUE(log.contains("[Cleanup] left " + copy + " where it is: instance " + instance.sopUID + " is stored at " +
                             stored));

    // The row names a file that has gone: the one left becomes the instance's file.
    fs::remove(stored);
    EXPECT_EQ(store.sweepStore().indexed, 1u);
    EXPECT_EQ(rowOf(instance.sopUID)[0], copy);
}

// A re-upload killed after its new file was swapped in but before it was confirmed leaves the earlier
// copy under a temporary name: the copy goes back to its name and the row is read from it again.
TEST_F(StoreSweepTest, AnEarlierCopyLeftByAnUnfinishedReuploadIsPutBack) {
    Instance instance = SyntheticInstanceWriter::numbered(4, 0, 0);
    const std::string stored = ingest(instance);
    const std::string earlier = readFile(stored);
    const std::string backup = temporaryName(stored, ".previous-");
    ASSERT_EQ(::link(stored.c_str(), backup.c_str()), 0);
    instance.patientName = "Never^Confirmed";
    const std::string replacement = work.path() + "/replacement.dcm";
    ASSERT_TRUE(SyntheticInstanceWriter::write(replacement, instance));
    ASSERT_EQ(::rename(replacement.c_str(), stored.c_str()), 0);
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET patient_name = 'Never^Confirmed';"), SQLITE_OK);

    EXPECT_EQ(store.sweepStore().restored, 1u);
    EXPECT_EQ(readFile(stored), earlier);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(rowOf(instance.sopUID)[1], SyntheticInstanceWriter::numbered(4, 0, 0).patientName);
}

TEST_F(StoreSweepTest, AnEditCopyIsRemovedUnlessTheJournalStillNamesIt) {
    const std::string stored = ingest(SyntheticInstanceWriter::numbered(5, 0, 0));
    writeFile(stored + ".tmp", "an edit stopped before its journal");
    EXPECT_EQ(store.sweepStore().temporariesRemoved, 1u);
    EXPECT_FALSE(fs::exists(stored + ".tmp"));

    // Journaled: the edit is finished at the next start, from this copy.
    writeFile(stored + ".tmp", "an edit stopped after its journal");
    ASSERT_EQ(execOnIndex("CREATE TABLE IF NOT EXISTS patient_edit_journal (file_path TEXT PRIMARY KEY, copy_path TEXT "
                          "NOT NULL, study_uid TEXT NOT NULL, column_name TEXT NOT NULL, value TEXT NOT NULL);"),
              SQLITE_OK);
    ASSERT_EQ(execOnIndex("INSERT INTO patient_edit_journal VALUES ('" + stored + "', '" + stored +
                          ".tmp', 'study', 'patient_name', 'X');"),
              SQLITE_OK);
    EXPECT_TRUE(nothingDone(store.sweepStore()));
    EXPECT_TRUE(fs::exists(stored + ".tmp"));
}

// A copy across file systems into a placement still under way is that ingest's; once no ingest
// places there any more, it is a leftover.
TEST_F(StoreSweepTest, ACopyUnderWayForAPlacementInFlightStays) {
    const std::string stored = ingest(SyntheticInstanceWriter::numbered(6, 0, 0));
    const std::string placement = temporaryName(stored, ".ingest-");
    const std::string copy = temporaryName(placement, ".part-");
    writeFile(copy, "copy under way");
    PlacedFiles::inFlight().mark(placement);
    EXPECT_TRUE(nothingDone(store.sweepStore()));
    EXPECT_TRUE(fs::exists(copy));
    PlacedFiles::inFlight().unmark(placement);
    EXPECT_EQ(store.sweepStore().temporariesRemoved, 1u);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(StoreSweepTest, AFileThatCannotBeReadStaysWhereItIs) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string path = storeDir + "/locked/file.dcm";
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "unknown");
    ::chmod(path.c_str(), 0);
    EXPECT_TRUE(nothingDone(store.sweepStore()));
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(readFile(path), "unknown");
}

}  // namespace
