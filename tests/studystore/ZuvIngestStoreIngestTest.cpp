/*
 * Tests single ingests through ZuvIngestStore::ingestIncomingFileAtPath: the result fields and
 * index row for good fixtures, and the codes, messages and setting aside into incoming/failed for
 * refused inputs. They also cover failures of the data root, the database, store folders and file
 * moves, where nothing stored earlier may change. Re-ingest, moves between studies, study-tag
 * inheritance, hostile UIDs and orphan sweeps are checked against both the file tree and the
 * index. IngestTest gives each test a temporary home and upload folder. ScopedImmutableFile forces
 * EPERM on a chosen file, and tests that need it skip where the attribute cannot be set.
 */
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The fixtures' UIDs start with this root. mono16.dcm is in study kRoot.1 and mono8.dcm in study
// kRoot.2, as the paths checked below show.
const char* const kRoot = "1.2.826.0.1.3680043.10.1137.1";

// Makes a file immutable for its lifetime: then not even root can rename, remove or write it, which
// is how these tests make a move or a removal fail. ok() is false where the file system or the
// process's privileges do not allow the attribute.
class ScopedImmutableFile {
public:
    // path_ is declared before ok_, so it is already set when setImmutable runs in the
    // initializer.
    explicit ScopedImmutableFile(std::string path) : path_(std::move(path)), ok_(setImmutable(true)) {}
    // The attribute is cleared only if this object set it, so the temporary folders can be removed
    // afterwards.
    ~ScopedImmutableFile() {
        if (ok_) setImmutable(false);
    }
    ScopedImmutableFile(const ScopedImmutableFile&) = delete;
    ScopedImmutableFile& operator=(const ScopedImmutableFile&) = delete;

    bool ok() const { return ok_; }

private:
    bool setImmutable(bool on) const {
        // A read-only descriptor is enough for the flag ioctls. Failing to open simply reports
        // false.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        // The current flags are read first and only the immutable bit is changed, so other
        // attribute bits are kept.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    std::string path_;
    bool ok_;
};

class IngestTest : public ::testing::Test {
protected:
    // Members initialize in declaration order, so home is already in place when dataRoot is
    // computed below, and dataRoot lies under the temporary home.
    ZuvIngestStore& store = ZuvIngestStore::shared();
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    // Asked once: the store makes the data root's folders on its first call.
    const std::string dataRoot = testDataRoot();

    std::string root() const { return dataRoot; }
    std::string storeDir() const { return root() + "/store"; }
    std::string failedDir() const { return root() + "/incoming/failed"; }

    // Ingests a copy of a fixture and expects success.
    nlohmann::json ingestFixture(const std::string& name, const std::string& newName = {}) {
        nlohmann::json result;
        Error error;
        const std::string source = copyFixture(name, uploads.path(), newName);
        EXPECT_TRUE(store.ingestIncomingFileAtPath(source, name, &result, &error)) << error.message;
        return result;
    }

    // Writes a synthetic instance into the uploads folder and ingests it.
    nlohmann::json ingestSynthetic(const SyntheticInstanceWriter::Instance& instance, Error* error = nullptr,
                                   bool* ok = nullptr) {
        // A random file name keeps repeated ingests in one test from overwriting each other's
        // sources.
        const std::string source = uploads.path() + "/" + makeUUIDString() + ".dcm";
        EXPECT_TRUE(SyntheticInstanceWriter::write(source, instance));
        nlohmann::json result;
        Error local;
        const bool succeeded = store.ingestIncomingFileAtPath(source, "synthetic.dcm", &result, &local);
        if (ok) *ok = succeeded;
        if (error) *error = local;
        // When ok is given, the caller judges success itself. Otherwise a failure is reported
        // here, even if error was requested.
        if (!ok) {
            EXPECT_TRUE(succeeded) << local.message;
        }
        return result;
    }
};

TEST_F(IngestTest, StoresFileUnderItsUIDsAndReportsEveryField) {
    const std::string source = copyFixture("mono16.dcm", uploads.path(), "upload_mono16.dcm");
    const std::string sourceBytes = readFile(source);
    nlohmann::json result;
    Error error;
    // The source is named upload_mono16.dcm, but the result's fileName reports the name passed in.
    ASSERT_TRUE(store.ingestIncomingFileAtPath(source, "mono16.dcm", &result, &error)) << error.message;

    const std::string study = std::string(kRoot) + ".1";
    // The stored path is <store>/<study>/<series>/<sop>.dcm. For this fixture that is study
    // kRoot.1, series kRoot.1.1 and SOP kRoot.1.1.1.
    const std::string expectedPath = storeDir() + "/" + study + "/" + study + ".1/" + study + ".1.1.dcm";
    const nlohmann::json expected = {
        {"fileName", "mono16.dcm"},
        {"storedPath", expectedPath},
        {"size", sourceBytes.size()},
        {"sopUID", study + ".1.1"},
        {"studyUID", study},
        {"seriesUID", study + ".1"},
        {"patientID", "PID-16"},
        {"patientName", "Test^Mono16"},
        {"modality", "CT"},
        {"studyDate", "20240315"},
        {"instanceNumber", "1"},
        {"numberOfFrames", "1"},
        {"transferSyntaxUID", "1.2.840.10008.1.2.1"},
    };
    EXPECT_EQ(result, expected);
    // The source is moved into the store, not copied: it is gone and the stored bytes are equal to
    // it.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(readFile(expectedPath), sourceBytes);
    EXPECT_EQ(filesUnder(storeDir()), std::vector<std::string>{fs::relative(expectedPath, storeDir()).string()});
    EXPECT_TRUE(folderEntries(failedDir()).empty());

    const auto rows = queryIndex(
        "SELECT sop_uid, study_uid, series_uid, patient_id, patient_name, study_tag, modality, study_date, "
        "instance_number, number_of_frames, file_path, ingested_at IS NOT NULL FROM dicom_instances;");
    ASSERT_EQ(rows.size(), 1u);
    // The study_tag is empty for a study seen for the first time, and ingested_at is filled in, so
    // the last column reads 1.
    EXPECT_EQ(rows[0], (std::vector<std::string>{study + ".1.1", study, study + ".1", "PID-16", "Test^Mono16", "", "CT",
                                                 "20240315", "1", "1", expectedPath, "1"}));
}

TEST_F(IngestTest, ResultIsOptional) {
    Error error;
    // An empty upload name is accepted, and so are a null result and a null error.
    EXPECT_TRUE(store.ingestIncomingFileAtPath(copyFixture("mono8.dcm", uploads.path()), "", nullptr, &error));
    EXPECT_TRUE(store.ingestIncomingFileAtPath(copyFixture("mono1.dcm", uploads.path()), "", nullptr, nullptr));
    EXPECT_EQ(queryIndex("SELECT COUNT(*) FROM dicom_instances;")[0][0], "2");
}

// One fixture, the fields of the result that make it special.
struct FixtureCase {
    const char* name;
    const char* fixture;
    nlohmann::json expectedFields;
};

// PrintTo makes gtest show the case's name instead of its bytes.
void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

const FixtureCase kFixtureCases[] = {
    {"MultiFrame", "multiframe.dcm", {{"numberOfFrames", "3"}, {"modality", "OT"}}},
    {"Monochrome1", "mono1.dcm", {{"modality", "CR"}, {"patientName", "Test^Mono1"}}},
    {"Rgb", "rgb.dcm", {{"patientName", "Test^Rgb"}}},
    {"Rle", "rle.dcm", {{"transferSyntaxUID", "1.2.840.10008.1.2.5"}, {"instanceNumber", "2"}}},
    {"JpegBaseline", "jpeg.dcm", {{"transferSyntaxUID", "1.2.840.10008.1.2.4.50"}}},
    {"JpegLossless", "jpegll.dcm", {{"transferSyntaxUID", "1.2.840.10008.1.2.4.70"}}},
    {"Latin1NameReadsAsUtf8",
     "latin1.dcm",
     {{"patientName", "M\xC3\xBCller^J\xC3\xB6rg"}, {"patientID", "PID-LATIN1"}}},
    {"FirstOfSeveralValues", "multivalue.dcm", {{"patientID", "A"}}},
    {"MissingUIDsAndCounts",
     "no-uids.dcm",
     {{"studyUID", "UNKNOWN_STUDY"}, {"seriesUID", "UNKNOWN_SERIES"}, {"instanceNumber", ""}, {"numberOfFrames", "1"}}},
};

class IngestFixtureTest : public IngestTest, public ::testing::WithParamInterface<FixtureCase> {};

TEST_P(IngestFixtureTest, ReadsAttributesAndIndexesThem) {
    const FixtureCase& c = GetParam();
    const nlohmann::json result = ingestFixture(c.fixture);
    // Every result carries the same 13 fields listed in the first test, whatever the fixture.
    ASSERT_EQ(result.size(), 13u);
    for (const auto& [key, value] : c.expectedFields.items()) EXPECT_EQ(result[key], value) << key;
    const auto rows = queryIndex("SELECT patient_name, patient_id, number_of_frames, file_path FROM dicom_instances;");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{result["patientName"], result["patientID"], result["numberOfFrames"],
                                                 result["storedPath"]}));
    EXPECT_TRUE(pathIsInside(result["storedPath"], storeDir()));
    EXPECT_TRUE(fs::is_regular_file(result["storedPath"].get<std::string>()));
}

// RowName names each generated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(Fixtures, IngestFixtureTest, ::testing::ValuesIn(kFixtureCases), RowName());

TEST_F(IngestTest, MissingUIDsGetUnknownFoldersAndAFreshSOPUIDEachTime) {
    const nlohmann::json first = ingestFixture("no-uids.dcm");
    const nlohmann::json second = ingestFixture("no-uids.dcm");
    // The pattern is an upper-case version-4 UUID: the version digit is 4 and the variant digit is
    // one of 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(first["sopUID"].get<std::string>(), uuid)) << first["sopUID"];
    // A fresh SOP UID per ingest means two identical files without UIDs give two rows and two
    // files rather than one replacing the other.
    EXPECT_NE(first["sopUID"], second["sopUID"]);
    EXPECT_EQ(fs::path(first["storedPath"].get<std::string>()).parent_path(),
              fs::path(storeDir()) / "UNKNOWN_STUDY" / "UNKNOWN_SERIES");
    EXPECT_EQ(filesUnder(storeDir()).size(), 2u);
    EXPECT_EQ(queryIndex("SELECT COUNT(*) FROM dicom_instances;")[0][0], "2");
}

// A failing input and what ingest answers.
struct FailureCase {
    const char* name;
    const char* fixture;
    long code;
    const char* message;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

const FailureCase kFailureCases[] = {
    {"TextFile", "text.dcm", 1001, "not a DICOM file"},
    {"EmptyFile", "empty.dcm", 1001, "not a DICOM file (the file is empty)"},
    {"ZeroFile", "zeros.dcm", 1001, "not a DICOM file"},
    // A damaged DICOM file keeps DCMTK's own words.
    {"TruncatedFile", "truncated.dcm", 1001, "I/O suspension or premature end of stream"},
    {"Dicomdir", "dicomdir.dcm", 1001, "a DICOMDIR (media storage directory), not a DICOM instance"},
    {"NoDataElements", "nodata.dcm", 1001, "not a DICOM file (no data elements)"},
};

class IngestFailureTest : public IngestTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(IngestFailureTest, RefusesAndSetsTheSourceAside) {
    const FailureCase& c = GetParam();
    const nlohmann::json kept = ingestFixture("mono8.dcm");
    const std::string keptBytes = readFile(kept["storedPath"]);
    const auto rowsBefore = queryIndex("SELECT * FROM dicom_instances;");

    const std::string source = copyFixture(c.fixture, uploads.path(), std::string("upload_") + c.fixture);
    const std::string sourceBytes = readFile(source);
    // The result is seeded so the test can prove a refusal leaves it untouched.
    nlohmann::json result = {{"untouched", true}};
    Error error;
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, c.fixture, &result, &error));
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(result, (nlohmann::json{{"untouched", true}}));

    EXPECT_FALSE(fs::exists(source));
    const auto failed = folderEntries(failedDir());
    ASSERT_EQ(failed.size(), 1u);
    // The set-aside name is a 36-character UUID, an underscore and the source's own file name, not
    // the upload name passed to ingest.
    EXPECT_TRUE(std::regex_match(failed[0], std::regex("[0-9A-F-]{36}_upload_" + std::string(c.fixture)))) << failed[0];
    EXPECT_EQ(readFile(failedDir() + "/" + failed[0]), sourceBytes);
    // A refusal must leave the earlier row, the earlier stored file and the store's file count as
    // they were.
    EXPECT_EQ(queryIndex("SELECT * FROM dicom_instances;"), rowsBefore);
    EXPECT_EQ(readFile(kept["storedPath"]), keptBytes);
    EXPECT_EQ(filesUnder(storeDir()).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, IngestFailureTest, ::testing::ValuesIn(kFailureCases), RowName());

TEST_F(IngestTest, GigabyteOfZerosIsRefusedWithoutParsingIt) {
    // Sparse: a gigabyte to read, no gigabyte on disk. Parsed element by element it would take
    // minutes and end as an UNKNOWN_STUDY instance.
    const std::string source = uploads.path() + "/zeros.bin";
    // An empty file is grown with resize_file to 2^30 bytes, one GiB, which needs no blocks on a
    // file system that keeps holes.
    writeFile(source, "");
    fs::resize_file(source, std::uintmax_t{1} << 30);
    const auto started = std::chrono::steady_clock::now();
    Error error;
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, "zeros.bin", nullptr, &error));
    // The 20-second bound shows the zeros are refused from a quick look rather than parsed element
    // by element.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(error.code, 1001);
    EXPECT_EQ(error.message, "not a DICOM file");
    EXPECT_TRUE(filesUnder(storeDir()).empty());
    EXPECT_EQ(folderEntries(failedDir()).size(), 1u);
}

TEST_F(IngestTest, NoHomeDirectoryFailsWithoutTouchingAnything) {
    const std::string source = copyFixture("mono8.dcm", uploads.path());
    // With the data root removed and HOME empty, the store has no root to work in.
    fs::remove_all(root());
    ::setenv("HOME", "", 1);
    Error error;
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, "mono8.dcm", nullptr, &error));
    ::setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(error.code, 1000);
    EXPECT_EQ(error.message, "ZuvData root unavailable");
    // Without a root nothing can be set aside, so the source stays in place and nothing is created
    // under home.
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(folderEntries(home.path()).empty());
}

TEST_F(IngestTest, UnopenableIndexSetsSourceAsideAndKeepsTheStore) {
    const nlohmann::json kept = ingestFixture("mono8.dcm");
    // Putting a folder where the database file belongs makes opening the index fail with 1004. The
    // source is still set aside, and the earlier stored file is kept.
    fs::remove(root() + "/db/zuvarin.db");
    fs::create_directories(root() + "/db/zuvarin.db");  // a folder where the database file belongs
    Error error;
    EXPECT_FALSE(
        store.ingestIncomingFileAtPath(copyFixture("mono16.dcm", uploads.path()), "mono16.dcm", nullptr, &error));
    EXPECT_EQ(error.code, 1004);
    EXPECT_EQ(error.message, "sqlite open failed");
    EXPECT_EQ(folderEntries(failedDir()).size(), 1u);
    EXPECT_EQ(filesUnder(storeDir()),
              std::vector<std::string>{fs::relative(kept["storedPath"].get<std::string>(), storeDir()).string()});
}

TEST_F(IngestTest, FileThatIsNoDatabaseFailsSchemaCreation) {
    storeDataRoot();
    // 4096 bytes of 'x' are not an SQLite database, so the failure shows up at schema creation
    // with 1005 rather than at open.
    writeFile(root() + "/db/zuvarin.db", std::string(4096, 'x'));
    Error error;
    EXPECT_FALSE(
        store.ingestIncomingFileAtPath(copyFixture("mono8.dcm", uploads.path()), "mono8.dcm", nullptr, &error));
    EXPECT_EQ(error.code, 1005);
    EXPECT_EQ(error.message, "sqlite schema creation failed");
    EXPECT_EQ(folderEntries(failedDir()).size(), 1u);
    EXPECT_TRUE(filesUnder(storeDir()).empty());
}

TEST_F(IngestTest, StoreFolderThatCannotBeCreatedGivesTheSystemError) {
    storeDataRoot();
    const std::string study = std::string(kRoot) + ".2";
    // A regular file at mono8's study path stops the study folder from being created. The error
    // then comes from the POSIX domain, not from ZuvIngestStore's own codes.
    writeFile(storeDir() + "/" + study, "a file where the study folder belongs");
    Error error;
    EXPECT_FALSE(
        store.ingestIncomingFileAtPath(copyFixture("mono8.dcm", uploads.path()), "mono8.dcm", nullptr, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(folderEntries(failedDir()).size(), 1u);
}

TEST_F(IngestTest, MoveIntoTheStoreThatFailsGivesTheSystemErrorAndChangesNothing) {
    const nlohmann::json kept = ingestFixture("mono8.dcm");
    const std::string keptBytes = readFile(kept["storedPath"]);
    const auto rowsBefore = queryIndex("SELECT * FROM dicom_instances;");
    const std::string source = copyFixture("mono16.dcm", uploads.path());
    const std::string sourceBytes = readFile(source);
    // An immutable source cannot be renamed, so both the move into the store and the move to
    // incoming/failed fail with EPERM.
    ScopedImmutableFile pinned(source);
    if (!pinned.ok()) GTEST_SKIP() << "the immutable attribute is not available here";

    ScopedLogCapture log;
    Error error;
    nlohmann::json result = {{"untouched", true}};
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, "mono16.dcm", &result, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EPERM);
    EXPECT_EQ(error.message, Error::posix(EPERM).message);
    EXPECT_EQ(result, (nlohmann::json{{"untouched", true}}));

    // Setting the source aside fails the same way: it stays where it was, and the log says so.
    EXPECT_EQ(readFile(source), sourceBytes);
    // The failed set-aside is logged with the source path and the same system message, and the
    // source keeps its bytes.
    EXPECT_TRUE(log.contains("[Ingest] failed to move " + source + " to failed: " + error.message));
    EXPECT_TRUE(folderEntries(failedDir()).empty());
    EXPECT_EQ(queryIndex("SELECT * FROM dicom_instances;"), rowsBefore);
    EXPECT_EQ(filesUnder(storeDir()),
              std::vector<std::string>{fs::relative(kept["storedPath"].get<std::string>(), storeDir()).string()});
    EXPECT_EQ(readFile(kept["storedPath"]), keptBytes);
}

TEST_F(IngestTest, FilesThatCannotBeRemovedAfterTheUpsertAreLoggedAndIngestSucceeds) {
    SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(0, 0, 0);
    const std::string previous = ingestSynthetic(instance)["storedPath"];
    // The instance moves to another study: its earlier file has to go, and a stray file in its new
    // folder to incoming/failed.
    instance.studyUID = std::string(SyntheticInstanceWriter::kUIDRoot) + ".901";
    instance.seriesUID = instance.studyUID + ".1";
    const std::string stray = storeDir() + "/" + instance.studyUID + "/" + instance.seriesUID + "/lost.dcm";
    fs::create_directories(fs::path(stray).parent_path());
    writeFile(stray, "lost");
    ScopedImmutableFile pinnedPrevious(previous);
    ScopedImmutableFile pinnedStray(stray);
    if (!pinnedPrevious.ok() || !pinnedStray.ok()) GTEST_SKIP() << "the immutable attribute is not available here";

    ScopedLogCapture log;
    const nlohmann::json moved = ingestSynthetic(instance);
    const std::string cannot = Error::posix(EPERM).message;
    // Both removals fail because the files are pinned, yet the ingest still succeeds and only logs
    // each failure.
    EXPECT_TRUE(log.contains("[Ingest] failed to remove previous file at " + previous + ": " + cannot));
    EXPECT_TRUE(log.contains("[Ingest] failed to move " + stray + " to failed: " + cannot));
    EXPECT_TRUE(fs::exists(previous));
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(fs::is_regular_file(moved["storedPath"].get<std::string>()));
    // The single row points at the new path even though the old file is still there.
    EXPECT_EQ(queryIndex("SELECT file_path FROM dicom_instances;"),
              (std::vector<std::vector<std::string>>{{moved["storedPath"]}}));
    EXPECT_TRUE(folderEntries(failedDir()).empty());
}

TEST_F(IngestTest, UpsertThatCannotBePreparedKeepsEarlierFileAndRow) {
    // An index whose sop_uid is not unique: the upsert's conflict target does not exist.
    storeDataRoot();
    // Here sop_uid has no UNIQUE constraint, so an upsert naming it as the conflict target cannot
    // be prepared, which gives 1006.
    ASSERT_EQ(execOnIndex("CREATE TABLE dicom_instances (sop_uid TEXT, study_uid TEXT, series_uid TEXT, patient_id "
                          "TEXT, patient_name TEXT, study_tag TEXT, modality TEXT, study_date TEXT, instance_number "
                          "TEXT, number_of_frames TEXT, file_path TEXT NOT NULL, ingested_at TEXT DEFAULT "
                          "(datetime('now')));"),
              SQLITE_OK);
    Error error;
    const std::string source = copyFixture("mono8.dcm", uploads.path());
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, "mono8.dcm", nullptr, &error));
    EXPECT_EQ(error.code, 1006);
    EXPECT_EQ(error.message, "sqlite prepare failed");
    const auto failed = folderEntries(failedDir());
    ASSERT_EQ(failed.size(), 1u);
    // The set-aside file carries the SOP-based name kRoot.2.1.1.dcm rather than the upload's name.
    EXPECT_TRUE(std::regex_match(failed[0], std::regex("[0-9A-F-]{36}_" + std::string(kRoot) + "\\.2\\.1\\.1\\.dcm")))
        << failed[0];
    EXPECT_TRUE(filesUnder(storeDir()).empty());
    EXPECT_TRUE(queryIndex("SELECT * FROM dicom_instances;").empty());
}

TEST_F(IngestTest, FailedReingestKeepsTheEarlierFileAndRow) {
    SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(0, 0, 0);
    const nlohmann::json first = ingestSynthetic(instance);
    const std::string storedBytes = readFile(first["storedPath"]);
    const auto rowsBefore = queryIndex("SELECT * FROM dicom_instances;");
    // The trigger aborts every UPDATE. Since the instance already has a row, the re-ingest's
    // upsert takes the update path and fails with 1007.
    ASSERT_EQ(execOnIndex("CREATE TRIGGER refuse BEFORE UPDATE ON dicom_instances BEGIN SELECT RAISE(ABORT, "
                          "'refused'); END;"),
              SQLITE_OK);

    instance.patientName = "Changed^Name";
    Error error;
    bool ok = true;
    ingestSynthetic(instance, &error, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.code, 1007);
    EXPECT_EQ(error.message, "sqlite upsert failed");
    EXPECT_EQ(readFile(first["storedPath"]), storedBytes);
    EXPECT_EQ(queryIndex("SELECT * FROM dicom_instances;"), rowsBefore);
    // The new bytes must not stay in the store beside the earlier file.
    EXPECT_EQ(filesUnder(storeDir()).size(), 1u) << "no temporary file may stay behind";
    const auto failed = folderEntries(failedDir());
    ASSERT_EQ(failed.size(), 1u);
    // The refused re-ingest's own bytes, carrying the changed name, are what end up in
    // incoming/failed.
    EXPECT_NE(readFile(failedDir() + "/" + failed[0]).find("Changed^Name"), std::string::npos);
}

TEST_F(IngestTest, ReingestReplacesFileAndRowKeepingTheStudyTag) {
    SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(0, 0, 0);
    const nlohmann::json first = ingestSynthetic(instance);
    // A tag and an old time are planted to see which columns a re-ingest keeps and which it
    // refreshes.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET study_tag = 'teaching', ingested_at = '2000-01-01 00:00:00';"),
              SQLITE_OK);
    instance.patientName = "Second^Copy";
    const nlohmann::json second = ingestSynthetic(instance);
    EXPECT_EQ(second["storedPath"], first["storedPath"]);
    EXPECT_EQ(filesUnder(storeDir()).size(), 1u);
    EXPECT_NE(readFile(second["storedPath"]).find("Second^Copy"), std::string::npos);
    const auto rows =
        queryIndex("SELECT patient_name, study_tag, ingested_at > '2000-01-01 00:00:00' FROM dicom_instances;");
    ASSERT_EQ(rows.size(), 1u);
    // The row keeps the tag 'teaching', takes the new patient name, and gets an ingested_at later
    // than the planted one.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Second^Copy", "teaching", "1"}));
}

TEST_F(IngestTest, NewInstanceInheritsTheStudyTag) {
    ingestSynthetic(SyntheticInstanceWriter::numbered(0, 0, 0));
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET study_tag = 'research';"), SQLITE_OK);
    // A new series in the same study inherits the study's tag, and an instance in another study
    // does not.
    ingestSynthetic(SyntheticInstanceWriter::numbered(0, 1, 0));
    ingestSynthetic(SyntheticInstanceWriter::numbered(1, 0, 0));
    const auto rows = queryIndex("SELECT study_uid, series_uid, study_tag FROM dicom_instances ORDER BY sop_uid;");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][2], "research");
    EXPECT_EQ(rows[1][2], "research");
    EXPECT_EQ(rows[2][2], "");
}

TEST_F(IngestTest, InstanceMovedToAnotherStudyLeavesNoOldFileOrFolders) {
    SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(0, 0, 0);
    const nlohmann::json first = ingestSynthetic(instance);
    instance.studyUID = std::string(SyntheticInstanceWriter::kUIDRoot) + ".900";
    instance.seriesUID = instance.studyUID + ".1";
    const nlohmann::json second = ingestSynthetic(instance);
    EXPECT_NE(first["storedPath"], second["storedPath"]);
    EXPECT_FALSE(fs::exists(first["storedPath"].get<std::string>()));
    // The old study folder, the parent of the old series folder, is removed as well, not just the
    // file.
    EXPECT_FALSE(fs::exists(fs::path(first["storedPath"].get<std::string>()).parent_path().parent_path()));
    EXPECT_EQ(folderEntries(storeDir()), std::vector<std::string>{instance.studyUID});
    EXPECT_EQ(queryIndex("SELECT file_path FROM dicom_instances;"),
              (std::vector<std::vector<std::string>>{{second["storedPath"]}}));
}

TEST_F(IngestTest, SourceThatIsTheStoredFileStaysStored) {
    const nlohmann::json first = ingestFixture("mono8.dcm");
    const std::string stored = first["storedPath"];
    const std::string bytes = readFile(stored);
    nlohmann::json again;
    Error error;
    // The source is the very file already stored, so the store file must not be removed or
    // overwritten with itself.
    ASSERT_TRUE(store.ingestIncomingFileAtPath(stored, "again.dcm", &again, &error)) << error.message;
    EXPECT_EQ(again["storedPath"], stored);
    EXPECT_EQ(readFile(stored), bytes);
    EXPECT_EQ(filesUnder(storeDir()).size(), 1u);
}

TEST_F(IngestTest, SourceOnAnotherFileSystemIsCopiedAcross) {
    struct stat shm {
    }, tmp{};
    // The test runs only where /dev/shm sits on another device than the home, so a plain rename
    // cannot move the file across.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(home.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const std::string folder = "/dev/shm/zuv-ingest-" + makeUUIDString();
    const std::string source = copyFixture("mono8.dcm", folder);
    const std::string bytes = readFile(source);
    nlohmann::json result;
    Error error;
    const bool ok = store.ingestIncomingFileAtPath(source, "mono8.dcm", &result, &error);
    // The source's existence is checked before the folder is removed, so the cleanup cannot hide a
    // leftover source.
    const bool sourceLeft = fs::exists(source);
    fs::remove_all(folder);
    ASSERT_TRUE(ok) << error.message;
    EXPECT_FALSE(sourceLeft);
    EXPECT_EQ(readFile(result["storedPath"]), bytes);
}

TEST_F(IngestTest, HostileUIDsStayInsideTheStore) {
    // Where the UIDs would lead if they were joined as they are.
    writeFile(home.path() + "/victim.dcm", "precious");
    fs::create_directories(home.path() + "/x/a/b");
    const nlohmann::json traversal = ingestFixture("hostile-traversal.dcm");
    const nlohmann::json dotdot = ingestFixture("hostile-dotdot.dcm");

    EXPECT_EQ(readFile(home.path() + "/victim.dcm"), "precious");
    EXPECT_TRUE(filesUnder(home.path() + "/x").empty());
    // The UIDs stay verbatim in the result and the index, and only the path built from them is
    // made safe.
    EXPECT_EQ(traversal["studyUID"], "../../x");
    EXPECT_EQ(traversal["seriesUID"], "a/b");
    EXPECT_EQ(traversal["sopUID"], "../../../victim");
    EXPECT_EQ(dotdot["studyUID"], "..");
    for (const nlohmann::json* result : {&traversal, &dotdot}) {
        const std::string stored = (*result)["storedPath"];
        EXPECT_TRUE(pathIsInside(stored, storeDir())) << stored;
        for (const fs::path& component : fs::relative(stored, storeDir())) {
            // No component of the stored path, taken relative to the store, may be "." or "..".
            EXPECT_TRUE(component != ".." && component != ".") << stored;
        }
        EXPECT_TRUE(fs::is_regular_file(stored));
    }
    EXPECT_EQ(filesUnder(storeDir()).size(), 2u);
    // Nothing may appear in the data root beyond its three folders.
    EXPECT_EQ(folderEntries(root()), (std::vector<std::string>{"db", "incoming", "store"}));
    EXPECT_EQ(queryIndex("SELECT study_uid, series_uid, sop_uid FROM dicom_instances ORDER BY study_uid;"),
              (std::vector<std::vector<std::string>>{{"..", "..", ".."}, {"../../x", "a/b", "../../../victim"}}));
}

TEST_F(IngestTest, PreviousPathOutsideTheStoreIsNeverRemoved) {
    // A row written by an older program that joined UIDs as they were.
    const nlohmann::json stored = ingestFixture("mono8.dcm");
    const std::string outside = home.path() + "/outside.dcm";
    writeFile(outside, "not the store's");
    // The planted path leaves the store through "..". The re-ingest must leave that file in place
    // and only log the failed removal.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET file_path = '" + root() + "/store/../../outside.dcm';"),
              SQLITE_OK);
    ScopedLogCapture log;
    ingestFixture("mono8.dcm");
    EXPECT_EQ(readFile(outside), "not the store's");
    EXPECT_TRUE(log.contains("[Ingest] failed to remove previous file at " + outside + ": "));
}

TEST_F(IngestTest, OrphanSweepDeletesNothingWhenNoOtherRowLiesInTheStore) {
    // The index names files under another spelling of the data root (a moved home, say).
    const nlohmann::json first = ingestFixture("mono8.dcm");
    // The row now names a file under another spelling of the store. With one indexed file and none
    // of them under storeDir, the sweep skips instead of treating every file as an orphan.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET file_path = '/elsewhere/ZuvData/store/a/b/c.dcm';"), SQLITE_OK);
    {
        ScopedLogCapture log;
        const StoreSweepResult swept = store.sweepStore();
        EXPECT_EQ(swept.indexed + swept.setAside + swept.temporariesRemoved + swept.kept, 0u);
        EXPECT_TRUE(fs::exists(first["storedPath"].get<std::string>()));
        EXPECT_TRUE(log.contains("[Cleanup] skipped orphan sweep: none of 1 indexed files lies under " + storeDir()));
    }

    // The same for a folder's sweep: its series' other rows name files elsewhere, and the file this
    // process sees in the folder is one of them under the other spelling.
    SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(5, 5, 0);
    const std::string folder = storeDir() + "/" + instance.studyUID + "/" + instance.seriesUID;
    fs::create_directories(folder);
    writeFile(folder + "/old.dcm", "stored under the other spelling");
    // This row's series matches the new instance's series, but its file lies elsewhere. The sweep
    // during ingest therefore skips, and old.dcm survives.
    ASSERT_EQ(execOnIndex("INSERT INTO dicom_instances (sop_uid, series_uid, file_path) VALUES ('old', '" +
                          instance.seriesUID + "', '/elsewhere/ZuvData/store/x/y/old.dcm');"),
              SQLITE_OK);
    ScopedLogCapture log;
    ingestSynthetic(instance);
    EXPECT_TRUE(fs::exists(folder + "/old.dcm"));
    EXPECT_TRUE(log.contains("[Cleanup] skipped orphan sweep: none of 1 indexed files lies under " + storeDir()));
}

TEST_F(IngestTest, FailedFolderComesBackAndMissingOneIsLogged) {
    storeDataRoot();
    // incoming/failed is removed, and a refused ingest makes it again before setting the source
    // aside.
    fs::remove_all(failedDir());
    Error error;
    EXPECT_FALSE(store.ingestIncomingFileAtPath(copyFixture("text.dcm", uploads.path()), "text.dcm", nullptr, &error));
    EXPECT_EQ(folderEntries(failedDir()).size(), 1u);

    // A file where incoming/failed belongs: the source stays where it was and the log says why.
    fs::remove_all(failedDir());
    // A regular file where the failed folder belongs: creating it fails, the source stays put and
    // the log says why.
    writeFile(failedDir(), "in the way");
    ScopedLogCapture log;
    const std::string source = copyFixture("text.dcm", uploads.path(), "second.dcm");
    EXPECT_FALSE(store.ingestIncomingFileAtPath(source, "second.dcm", nullptr, &error));
    EXPECT_EQ(error.code, 1001);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_TRUE(log.contains("[Ingest] failed to create failed dir: "));
}

}  // namespace
