// The store after a kill, a damaged index, a loose umask: what the start-up check repairs, and
// patient edits stopped at an exact rename.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sqlite3.h>
#include <gtest/gtest.h>

#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/IndexConnection.h"
#include "studystore/Sqlite.h"
#include "studystore/PatientEditJournal.h"
#include "studystore/StoreTestSupport.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Everything the API answers about the store: the study list, and per study its series and
// attribute dump; instances as a set (their order follows the time each was stored).
struct StoreAnswers {
    // The study list JSON as one string.
    std::string studies;
    // The series and tag dumps of each study, concatenated, in study-list order.
    std::vector<std::string> perStudy;
    std::set<std::string> instances;

    bool operator==(const StoreAnswers& other) const {
        return studies == other.studies && perStudy == other.perStudy && instances == other.instances;
    }
};

// A failed fetch becomes "<failed>", so a failure shows as a difference from a working snapshot.
StoreAnswers storeAnswers() {
    ZuvIngestStore& store = ZuvIngestStore::shared();
    StoreAnswers answers;
    const std::optional<nlohmann::json> studies = store.fetchStudies(nullptr);
    answers.studies = studies ? studies->dump() : "<failed>";
    if (studies) {
        for (const auto& study : *studies) {
            const std::string uid = study.value("studyUID", "");
            const auto series = store.fetchSeriesForStudyUID(uid, nullptr);
            const auto tags = store.fetchTagsForStudyUID(uid, nullptr);
            answers.perStudy.push_back((series ? series->dump() : "<failed>") + (tags ? tags->dump() : "<failed>"));
        }
    }
    if (const auto instances = store.fetchInstances(nullptr)) {
        for (const auto& instance : *instances) answers.instances.insert(instance.dump());
    }
    return answers;
}

class StartupRecoveryTest : public testing::Test {
protected:
    std::string root() { return testDataRoot(); }
    std::string databasePath() { return root() + "/db/zuvarin.db"; }

    // Seven fixtures. The "7 stored files indexed" lines below depend on this count.
    void ingestSeveralStudies() {
        for (const char* name :
             {"mono16.dcm", "rle.dcm", "mono8.dcm", "latin1.dcm", "ir87.dcm", "multiframe.dcm", "no-uids.dcm"}) {
            ingestCopy(fixturePath(name));
        }
    }

    // Names of the files beside the index that start with its name and the given mark.
    std::vector<std::string> asideFiles(const std::string& mark) {
        std::vector<std::string> found;
        for (const std::string& name : folderEntries(root() + "/db")) {
            // SQLite keeps -wal and -shm files beside a moved-aside database, and they share its
            // prefix; they are skipped so only the database files are counted.
            const bool log = name.ends_with("-wal") || name.ends_with("-shm");
            if (name.rfind(std::string("zuvarin.db.") + mark, 0) == 0 && !log) found.push_back(name);
        }
        return found;
    }

    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

TEST_F(StartupRecoveryTest, DamagedIndexIsMovedAsideAndRebuiltWithTheSameAnswers) {
    ingestSeveralStudies();
    // The edit before the snapshot means the rebuilt index must reflect the edited name read back
    // from the files.
    ZuvIngestStore::shared().updateStudyPatientNameWithUID("1.2.826.0.1.3680043.10.1137.1.1", "Edited^Name", nullptr,
                                                           nullptr);
    const StoreAnswers before = storeAnswers();
    ASSERT_GE(before.perStudy.size(), 6u);

    // Everything in the database file itself, then junk over its middle pages.
    ASSERT_EQ(execOnIndex("PRAGMA wal_checkpoint(TRUNCATE);"), 0);
    const std::uintmax_t size = fs::file_size(databasePath());
    ASSERT_GE(size, 3u * 4096u);
    {
        FILE* file = std::fopen(databasePath().c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        std::fseek(file, 4096, SEEK_SET);
        // Overwrites everything except the first and last 4096-byte pages. For example, a
        // 40960-byte file gets 32768 filler bytes from offset 4096 to 36864.
        const std::string junk(size - 2 * 4096, '\xA5');
        std::fwrite(junk.data(), 1, junk.size(), file);
        std::fclose(file);
    }

    ScopedLogCapture log;
    // false asks for no forced rebuild; recovery must detect the damage itself.
    ZuvIngestStore::shared().recoverAtStart(false);
    EXPECT_TRUE(log.contains("[Startup] the index " + databasePath() + " is damaged"))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("[Startup] index rebuilt: 7 stored files indexed"));
    // The damaged file is kept once under a damaged- name, not deleted.
    EXPECT_EQ(asideFiles("damaged-").size(), 1u) << testing::PrintToString(folderEntries(root() + "/db"));
    EXPECT_TRUE(storeAnswers() == before);
}

// An index that is gone, or holds nothing, while the store holds files: rebuilt from the files as a
// damaged one is, with the same lines, instead of leaving every stored file unknown.
struct IndexLossCase {
    const char* name;
    // Damages or removes the index at the given path in one specific way.
    void (*lose)(const std::string& databasePath);
    const char* why;
};

// Without its log files, SQLite has no frames to replay into a new or emptied database file.
void removeLog(const std::string& databasePath) {
    fs::remove(databasePath + "-wal");
    fs::remove(databasePath + "-shm");
}

const IndexLossCase kIndexLossCases[] = {
    {"Deleted",
     [](const std::string& db) {
         fs::remove(db);
         removeLog(db);
     },
     "the database file is missing while the store holds files"},
    {"TruncatedToZeroBytes",
     [](const std::string& db) {
         fs::resize_file(db, 0);
         removeLog(db);
     },
     "the database file is empty while the store holds files"},
    {"WithoutTheTable", [](const std::string&) { execOnIndex("DROP TABLE dicom_instances;"); },
     "it has no table of instances while the store holds files"},
    {"WithoutRows", [](const std::string&) { execOnIndex("DELETE FROM dicom_instances;"); },
     "it has no rows while the store holds files"},
};

// Reuses the StartupRecoveryTest fixture with one IndexLossCase per instance.
class IndexLossAtStartTest : public StartupRecoveryTest, public testing::WithParamInterface<IndexLossCase> {};

TEST_P(IndexLossAtStartTest, IsRebuiltFromTheStoredFiles) {
    ingestSeveralStudies();
    const StoreAnswers before = storeAnswers();
    ASSERT_EQ(execOnIndex("PRAGMA wal_checkpoint(TRUNCATE);"), 0);
    // Runs after the checkpoint so that each loss case sees all rows in the database file.
    GetParam().lose(databasePath());

    ScopedLogCapture log;
    ZuvIngestStore::shared().recoverAtStart(false);
    EXPECT_TRUE(log.contains("[Startup] the index " + databasePath() + " is damaged: " + GetParam().why))
        << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("[Startup] index rebuilt: 7 stored files indexed"));
    EXPECT_TRUE(storeAnswers() == before);
}

void PrintTo(const IndexLossCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Losses, IndexLossAtStartTest, testing::ValuesIn(kIndexLossCases), RowName());

TEST_F(StartupRecoveryTest, ANewStoreWithoutIndexOrFilesIsLeftAlone) {
    ScopedLogCapture log;
    ZuvIngestStore::shared().recoverAtStart(false);
    // With neither an index nor stored files, recovery logs nothing about the index. The empty
    // mark matches every aside file, so none may exist.
    EXPECT_FALSE(log.contains("[Startup] the index"));
    EXPECT_TRUE(asideFiles("").empty());
}

// A clean stop writes the log back: the database file alone, without its log, lists every study.
TEST_F(StartupRecoveryTest, AfterTheStopCheckpointTheDatabaseFileAloneHoldsTheIndex) {
    ingestSeveralStudies();
    const std::string studies = storeAnswers().studies;
    // Ingests have gone to the log so far; the checkpoint must empty it.
    ASSERT_GT(fs::file_size(databasePath() + "-wal"), 0u);
    ASSERT_TRUE(ZuvIngestStore::shared().checkpointIndex());
    EXPECT_EQ(fs::file_size(databasePath() + "-wal"), 0u);

    // A copy of the database file alone, opened where no log lies beside it.
    const std::string copy = folder_.path() + "/alone.db";
    // The copy has no log beside it, so its distinct study count can only come from the
    // checkpointed file.
    fs::copy_file(databasePath(), copy);
    SqliteConnection db;
    ASSERT_EQ(db.open(copy), SQLITE_OK);
    SqliteStatement count;
    ASSERT_EQ(count.prepare(db, "SELECT COUNT(DISTINCT study_uid) FROM dicom_instances;"), SQLITE_OK);
    ASSERT_EQ(count.step(), SQLITE_ROW);
    EXPECT_EQ(count.columnInt64(0), static_cast<std::int64_t>(nlohmann::json::parse(studies).size()));
}

TEST_F(StartupRecoveryTest, ReindexOptionRebuildsASoundIndexKeepingTheOldOne) {
    ingestSeveralStudies();
    const StoreAnswers before = storeAnswers();
    ScopedLogCapture log;
    // true forces a rebuild of a sound index; the old file is kept under a replaced- name.
    ZuvIngestStore::shared().recoverAtStart(true);
    EXPECT_TRUE(log.contains("[Startup] index moved aside to " + databasePath() + ".replaced-"));
    EXPECT_EQ(asideFiles("replaced-").size(), 1u);
    EXPECT_TRUE(storeAnswers() == before);
}

TEST_F(StartupRecoveryTest, UploadsLeftInIncomingAreIngestedOrSetAside) {
    const std::string incoming = root() + "/incoming";
    // The log lines name each upload by the part after its underscore, e.g. scan.dcm.
    copyFixture("mono8.dcm", incoming, "0A8E1F7C-58D2-4F7B-9E55-3B2D2C1F0A11_scan.dcm");
    copyFixture("text.dcm", incoming, "6C1D0E2B-7A3F-4E9D-8C21-5B4A3F2E1D00_notes.dcm");
    ScopedLogCapture log;
    ZuvIngestStore::shared().recoverAtStart(false);
    EXPECT_TRUE(log.contains("[Startup] ingested an upload left in incoming: scan.dcm"));
    EXPECT_TRUE(log.contains("[Startup] set aside an upload left in incoming: notes.dcm: not a DICOM file"));
    EXPECT_EQ(queryIndex("SELECT COUNT(*) FROM dicom_instances;")[0][0], "1");
    std::vector<std::string> left;
    for (const std::string& name : folderEntries(incoming)) {
        // The failed subfolder itself is excluded; every upload must have left the incoming
        // folder.
        if (name != "failed") left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    EXPECT_EQ(folderEntries(incoming + "/failed").size(), 1u);
}

TEST_F(StartupRecoveryTest, FailedFolderKeepsSevenDaysAndOneGibibyteNewestFirst) {
    const std::string failed = root() + "/incoming/failed";
    // Creates a sparse file of the given size with its modification time set ageHours back.
    auto makeFile = [&](const std::string& name, std::uintmax_t size, int ageHours) {
        const std::string path = failed + "/" + name;
        writeFile(path, "");
        fs::resize_file(path, size);  // sparse: sizes count, the disk stays empty
        const time_t when = ::time(nullptr) - ageHours * 3600;
        const struct utimbuf times { when, when };
        ::utime(path.c_str(), &times);
    };
    // eight-days-old exceeds seven days. Kept newest first, small-new plus big-newest and
    // big-middle total about 800 MiB; adding big-oldest would reach 1200 MiB, over 1 GiB, so it is
    // removed.
    makeFile("eight-days-old", 100, 8 * 24);
    makeFile("big-oldest", 400u << 20, 30);
    makeFile("big-middle", 400u << 20, 20);
    makeFile("big-newest", 400u << 20, 10);
    makeFile("small-new", 100, 1);
    ZuvIngestStore::shared().recoverAtStart(false);
    EXPECT_EQ(folderEntries(failed), (std::vector<std::string>{"big-middle", "big-newest", "small-new"}));
}

TEST_F(StartupRecoveryTest, EverythingUnderTheDataRootIsPrivateWhateverTheUmask) {
    // Under umask 022 new files would be 0644 and folders 0755; afterwards nothing may keep any
    // group or other bit.
    const mode_t previous = ::umask(022);
    const std::string stored = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    ZuvIngestStore::shared().updateStudyPatientIDWithUID("1.2.826.0.1.3680043.10.1137.1.2", "PRIVATE-1", nullptr,
                                                         nullptr);
    // A store made by an earlier version, with the umask's modes.
    const std::string older = root() + "/store/older";
    // Simulates older store content with open modes that recovery must tighten.
    fs::create_directories(older);
    ::chmod(older.c_str(), 0755);
    writeFile(older + "/1.2.3.dcm", "x");
    ::chmod((older + "/1.2.3.dcm").c_str(), 0644);
    ZuvIngestStore::shared().recoverAtStart(false);
    ::umask(previous);

    std::vector<std::string> open;
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    // The recursive iterator does not yield the root itself, so the root is checked separately.
    if (st.st_mode & 077) open.push_back(root());
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (::lstat(entry.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
            char mode[8];
            // Records the offending mode in octal, e.g. "0644", for the failure message.
            std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
            open.push_back(entry.path().string() + " " + mode);
        }
    }
    EXPECT_TRUE(open.empty()) << testing::PrintToString(open);
    EXPECT_FALSE(stored.empty());
}

// The index becomes read-only while an edit has written its copies (a read-only bind mount over the
// index folder, in a mount namespace of a child process): the edit fails saying so, and every stored
// file is byte-identical.
TEST(ReadOnlyIndexChild, EditFailsAndTouchesNoFile) {
    // This test only does work when the parent test below runs this binary with the variable set.
    if (!std::getenv("ZUV_READONLY_INDEX_CHILD")) GTEST_SKIP() << "runs only as a child process";
    // Before any thread starts: a private mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::printf("NO-NAMESPACE\n");
        return;
    }
    ScopedTemporaryHome home;
    std::vector<std::string> stored;
    for (const char* name : {"mono16.dcm", "rle.dcm", "jpegll.dcm"}) {
        stored.push_back(ingestCopy(fixturePath(name)).value("storedPath", ""));
    }
    std::vector<std::string> before;
    for (const std::string& path : stored) before.push_back(readFile(path));
    const std::string indexFolder = testDataRoot() + "/db";
    // The hook runs once the edit has written its copies. Bind-mounting the folder onto itself
    // lets the second mount remount just that folder read-only.
    setPatientEditCopiesWrittenHookForTesting([&] {
        ASSERT_EQ(::mount(indexFolder.c_str(), indexFolder.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, indexFolder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        // The kept connection was opened before; the edit asks for the index again.
        if (IndexConnection* index = IndexConnection::acquire(0, nullptr)) index->discard();
    });
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().updateStudyPatientNameWithUID("1.2.826.0.1.3680043.10.1137.1.1",
                                                                        "Never^Written", nullptr, &error));
    // The hook is cleared so that it cannot fire in later edits.
    setPatientEditCopiesWrittenHookForTesting({});
    // Printed so the parent sees the failing edit's code and message in the child's output.
    std::printf("edit error: %ld %s\n", error.code, error.message.c_str());
    // A loose check that the reason mentions reading, e.g. a read-only index.
    EXPECT_NE(error.message.find("read"), std::string::npos) << error.message;
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(readFile(stored[i]), before[i]) << stored[i];
        EXPECT_FALSE(fs::exists(stored[i] + ".tmp"));
    }
    ::umount(indexFolder.c_str());
}

TEST(ReadOnlyIndex, EditFailsWithTheReasonAndEveryFileStaysAsItWas) {
    // Shard variables are removed so the filtered child test is not sharded away. /proc/self/exe
    // reruns this same test binary.
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_READONLY_INDEX_CHILD=1 " +
                                shellQuote(fs::read_symlink("/proc/self/exe")) +
                                " --gtest_filter=ReadOnlyIndexChild.* 2>&1";
    const CommandResult child = runCommand(command);
    if (child.output.find("NO-NAMESPACE") != std::string::npos) GTEST_SKIP() << "mount namespaces need privileges";
    EXPECT_EQ(child.status, 0) << child.output;
    // The child must report exactly one passed test, so a skip or crash fails here.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("edit error: "), std::string::npos) << child.output;
}

// A study is deleted on a full disk (a small tmpfs as home, filled up, in a child's mount
// namespace): the rows go first, with the room the index keeps in reserve, then the files.
TEST(FullDiskChild, DeletionFreesSpace) {
    // Runs only when started by FullDisk.StudyCanBeDeletedToFreeSpace with the variable set.
    if (!std::getenv("ZUV_FULL_DISK_CHILD")) GTEST_SKIP() << "runs only as a child process";
    ScopedTemporaryFolder mountPoint;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
        std::printf("NO-NAMESPACE\n");
        return;
    }
    ::setenv("HOME", mountPoint.path().c_str(), 1);
    ZuvIngestStore::shared().recoverAtStart(false);  // makes the reserve
    const std::string stored = ingestCopy(fixturePath("mono16.dcm")).value("storedPath", "");
    ingestCopy(fixturePath("mono8.dcm"));
    // Fill the disk to the last byte.
    {
        FILE* filler = std::fopen((mountPoint.path() + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(64 * 1024, 'f');
        // Writes 64 KiB blocks until a write or flush fails, then single bytes to a second file to
        // take the space a whole block no longer fits.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {}
        std::fclose(filler);
        FILE* more = std::fopen((mountPoint.path() + "/filler2").c_str(), "wb");
        while (more && std::fputc('f', more) != EOF && std::fflush(more) == 0) {}
        if (more) std::fclose(more);
    }
    Error error;
    nlohmann::json result;
    EXPECT_TRUE(ZuvIngestStore::shared().deleteStudyWithUID("1.2.826.0.1.3680043.10.1137.1.1", &result, &error))
        << error.message;
    std::printf("delete: %s %s\n", result.dump().c_str(), error.message.c_str());
    // The mono16 study holds one file, and deleting it must free it even with the disk full.
    EXPECT_EQ(result.value("deletedFiles", 0), 1);
    EXPECT_FALSE(fs::exists(stored));
    const auto studies = ZuvIngestStore::shared().fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    // Only the mono8 study remains listed.
    EXPECT_EQ(studies->size(), 1u);
    ::umount2(mountPoint.path().c_str(), MNT_DETACH);
}

TEST(FullDisk, StudyCanBeDeletedToFreeSpace) {
    const std::string command = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_FULL_DISK_CHILD=1 " +
                                shellQuote(fs::read_symlink("/proc/self/exe")) + " --gtest_filter=FullDiskChild.* 2>&1";
    const CommandResult child = runCommand(command);
    if (child.output.find("NO-NAMESPACE") != std::string::npos) GTEST_SKIP() << "mount namespaces need privileges";
    EXPECT_EQ(child.status, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// One study of 400 instances; an edit of its Patient Name is killed right after its K-th rename
// (K = 1, 200, 400) by the store's fault hook, in a child process. After the start-up check every
// file and every row carry one and the same name.
constexpr int kKillStudyInstances = 400;
// The UID that SyntheticInstanceWriter::numbered gives the first study.
const std::string kKillStudy = std::string(SyntheticInstanceWriter::kUIDRoot) + ".1";

class KilledEditTest : public testing::TestWithParam<int> {
protected:
    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

TEST(KilledEditChild, RenamesThePatient) {
    if (!std::getenv("ZUV_KILLED_EDIT_CHILD")) GTEST_SKIP() << "runs only as a child process";
    Error error;
    // The child is expected to be killed inside this call, so the result is only printed.
    ZuvIngestStore::shared().updateStudyPatientNameWithUID(kKillStudy, "Renamed^Patient", nullptr, &error);
    std::printf("edit returned: %s\n", error.message.c_str());
}

std::string patientNameInFile(const std::string& path) {
    DcmFileFormat file;
    // An unloadable file gives "<unreadable>"; a missing Patient Name leaves the string empty.
    if (file.loadFile(path.c_str()).bad()) return "<unreadable>";
    OFString name;
    file.getDataset()->findAndGetOFString(DCM_PatientName, name);
    return name.c_str();
}

TEST_P(KilledEditTest, StudyCarriesOneNameAfterRestart) {
    loadDicomDictionary();
    for (int i = 0; i < kKillStudyInstances; ++i) {
        const std::string path = folder_.path() + "/" + std::to_string(i) + ".dcm";
        // i / 100 takes values 0 to 3, each shared by 100 of the 400 instances.
        ASSERT_TRUE(SyntheticInstanceWriter::write(path, SyntheticInstanceWriter::numbered(0, i / 100, i)));
        Error error;
        ASSERT_TRUE(ZuvIngestStore::shared().ingestIncomingFileAtPath(path, "", nullptr, &error)) << error.message;
    }
    const int killAt = GetParam();
    const std::string command =
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_KILLED_EDIT_CHILD=1 "
        "ZUV_EDIT_KILL_AT_RENAME=" +
        std::to_string(killAt) + " " + shellQuote(fs::read_symlink("/proc/self/exe")) +
        " --gtest_filter=KilledEditChild.* 2>&1; echo \"status=$?\"";
    const CommandResult child = runCommand(command);
    // Killed by SIGKILL: the shell reports 128 + 9, and the edit never returned.
    ASSERT_NE(child.output.find("status=137"), std::string::npos) << child.output;
    ASSERT_EQ(child.output.find("edit returned"), std::string::npos) << child.output;

    // Exactly killAt files carry the new name before the restart.
    int renamedBefore = 0;
    const auto paths = queryIndex("SELECT file_path FROM dicom_instances;");
    ASSERT_EQ(paths.size(), static_cast<size_t>(kKillStudyInstances));
    // Each comparison adds 0 or 1, so this counts the files already carrying the new name.
    for (const auto& row : paths) renamedBefore += patientNameInFile(row[0]) == "Renamed^Patient";
    // Exactly K renames completed before the kill, and no more.
    EXPECT_EQ(renamedBefore, killAt);

    ScopedLogCapture log;
    ZuvIngestStore::shared().recoverAtStart(false);
    // Recovery completes the interrupted edit rather than reverting it.
    EXPECT_TRUE(log.contains("[PatientEdit] finished an interrupted edit of study " + kKillStudy));
    std::set<std::string> names;
    for (const auto& row : queryIndex("SELECT patient_name, file_path FROM dicom_instances;")) {
        names.insert("row:" + row[0]);
        names.insert("file:" + patientNameInFile(row[1]));
    }
    // Across all 400 rows and files, the set must collapse to one row value and one file value,
    // both the new name.
    EXPECT_EQ(names, (std::set<std::string>{"row:Renamed^Patient", "file:Renamed^Patient"}));
    // No .tmp copy may remain anywhere under the data root once recovery has run.
    for (const std::string& file : filesUnder(testDataRoot())) EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
}

INSTANTIATE_TEST_SUITE_P(Renames, KilledEditTest, testing::Values(1, 200, 400),
                         [](const testing::TestParamInfo<int>& info) {
                             // Names each instance after its kill point, e.g. AtRename200.
                             return "AtRename" + std::to_string(info.param);
                         });

}  // namespace
