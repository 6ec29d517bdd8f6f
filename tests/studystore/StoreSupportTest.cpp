/*
 * Tests the store's support code: reading DICOM text as UTF-8 according to Specific Character Set,
 * building store errors from a code table plus a detail, locating and creating the data root,
 * sharing one store instance, pruning empty folders without leaving a root, adding index columns,
 * and setting up the DCMTK data dictionary. The charset and error tests run table rows through
 * gtest parameterised suites, one test per row. The data-root and prune fixtures each get a fresh
 * temporary home or folder, so tests share no files. The dictionary set-up runs at process start,
 * so those tests re-run this same executable as a child with a chosen environment and count lines
 * in its output.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreTestSupport.h"
#include "platform/FileSystem.h"
#include "studystore/StorePaths.h"
#include "studystore/DatasetText.h"
#include "studystore/IndexSchema.h"
#include "studystore/StoreErrors.h"
#include "studystore/Sqlite.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A value as bytes in a dataset with a given Specific Character Set, and how it must read.
struct CharsetCase {
    const char* name;
    const char* specificCharacterSet;  // nullptr: attribute absent
    std::string bytes;
    std::string expected;
};

// gtest finds this overload, so a failing row is shown by its name rather than by its raw bytes.
void PrintTo(const CharsetCase& c, std::ostream* os) { *os << c.name; }

// Rows whose expected text is empty show that a failed conversion yields "" rather than the
// unconverted bytes.
const CharsetCase kCharsetCases[] = {
    {"AsciiUnchanged", nullptr, "Doe^John", "Doe^John"},
    {"Utf8Unchanged", "ISO_IR 192", "M\xC3\xBCller^J\xC3\xB6rg", "M\xC3\xBCller^J\xC3\xB6rg"},
    {"Latin1Converted", "ISO_IR 100", "M\xFCller^J\xF6rg", "M\xC3\xBCller^J\xC3\xB6rg"},
    {"CyrillicConverted", "ISO_IR 144", "\xBB\xEE\xDA\xE1\xE2\xDE\xD9",
     "\xD0\x9B\xD1\x8E\xD0\xBA\xD1\x81\xD1\x82\xD0\xBE\xD0\xB9"},
    // ISO 2022 code extensions, which DCMTK cannot convert through the C library's iconv.
    {"Iso2022Japanese", "\\ISO 2022 IR 87", "Yamada^Tarou=\x1B$B;3ED\x1B(B", "Yamada^Tarou=\xE5\xB1\xB1\xE7\x94\xB0"},
    {"Iso2022Korean", "\\ISO 2022 IR 149", "Hong^Gildong=\x1B$)C\xC8\xAB", "Hong^Gildong=\xED\x99\x8D"},
    {"Iso2022Chinese", "\\ISO 2022 IR 58", "Zhang^XiaoDong=\x1B$)A\xD5\xC5", "Zhang^XiaoDong=\xE5\xBC\xA0"},
    {"Iso2022Katakana", "ISO 2022 IR 13", "\xD4\xBF\xC0\xDE", "\xEF\xBE\x94\xEF\xBD\xBF\xEF\xBE\x80\xEF\xBE\x9E"},
    {"Iso2022Latin1WithKanji", "ISO_IR 100\\ISO 2022 IR 87", "M\xFCller=\x1B$B;3ED\x1B(B",
     "M\xC3\xBCller=\xE5\xB1\xB1\xE7\x94\xB0"},
    // A set nobody knows, and an escape sequence nobody defined, read as "".
    {"UnknownSetIsEmpty", "ISO 2022 IR 999", "A\x1B$Zxx", ""},
    {"UnknownEscapeIsEmpty", "\\ISO 2022 IR 87", "A\x1B$Zxx", ""},
    {"NotUtf8WithoutCharsetIsEmpty", nullptr, "M\xFCller", ""},
    {"NotUtf8DeclaredUtf8IsEmpty", "ISO_IR 192", "M\xFCller", ""},
    {"UnknownCharsetIsEmpty", "ISO_IR 999", "M\xFCller", ""},
};

class DatasetTagStringTest : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(DatasetTagStringTest, ReadsPatientNameAsUtf8) {
    const CharsetCase& c = GetParam();
    DcmDataset dataset;
    // The charset attribute is inserted only when the row names one, so the absent case really has
    // no attribute.
    if (c.specificCharacterSet) dataset.putAndInsertString(DCM_SpecificCharacterSet, c.specificCharacterSet);
    dataset.putAndInsertString(DCM_PatientName, c.bytes.c_str());
    EXPECT_EQ(datasetTagString(dataset, DCM_PatientName), c.expected);
}

// RowName is passed as the parameter-name generator for the instantiated tests.
INSTANTIATE_TEST_SUITE_P(Charsets, DatasetTagStringTest, ::testing::ValuesIn(kCharsetCases), RowName());

TEST(DatasetTagString, FirstValueOnlyAndEmptyForMissing) {
    DcmDataset dataset;
    // In C++ this literal is A, a backslash and B; the backslash separates DICOM values, and only
    // the first value is returned.
    dataset.putAndInsertString(DCM_PatientID, "A\\B");
    EXPECT_EQ(datasetTagString(dataset, DCM_PatientID), "A");
    EXPECT_EQ(datasetTagString(dataset, DCM_Modality), "");
}

struct StoreErrorCase {
    const char* name;
    long code;
    const char* detail;
    const char* message;
};

// The expected messages follow these rules: a known code with an empty detail gives its table
// text, a detail replaces fixed text or fills a format (even when empty), and an unknown code
// falls back to a generic text or to the detail.
const StoreErrorCase kStoreErrorCases[] = {
    {"TableText", 1000, "", "ZuvData root unavailable"},
    {"UnknownCode", 4242, "", "ingest failed"},
    {"UnknownCodeWithDetail", 1234, "why", "why"},
    {"DetailReplacesFixedText", 1001, "End of stream", "End of stream"},
    {"NoSQLiteTextKeepsTableText", 1091, "", "sqlite prepare failed"},
    {"DetailFillsFormat", 1128, "No such file or directory", "DICOM load failed: No such file or directory"},
    {"EmptyDetailStillFillsFormat", 1160, "", "thumbnail render failed: "},
};

class StoreErrorTest : public ::testing::TestWithParam<StoreErrorCase> {};

TEST_P(StoreErrorTest, MessageFromTableAndDetail) {
    const StoreErrorCase& c = GetParam();
    const Error error = storeError(c.code, c.detail);
    // The domain is the same for every code.
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreErrorTest, ::testing::ValuesIn(kStoreErrorCases), RowName());

class DataRootTest : public ::testing::Test {
protected:
    // Every test gets its own temporary home, and storeDataRoot resolves under it.
    ScopedTemporaryHome home;
};

TEST_F(DataRootTest, CreatesItsFoldersOnTheFirstCall) {
    const std::string root = storeDataRoot();
    // The expected value is built from the canonical home path, since the returned root is
    // compared in that resolved spelling.
    EXPECT_EQ(root, fs::canonical(home.path()).string() + "/ZuvData");
    EXPECT_EQ(folderEntries(root), (std::vector<std::string>{"db", "incoming", "store"}));
    EXPECT_EQ(folderEntries(root + "/incoming"), std::vector<std::string>{"failed"});
    // Later calls do not look again: each operation makes the folder it writes into when it is missing.
    fs::remove_all(root + "/incoming");
    // The root is still returned, but the removed subfolder is not recreated.
    EXPECT_EQ(storeDataRoot(), root);
    EXPECT_FALSE(fs::exists(root + "/incoming"));
}

TEST_F(DataRootTest, HomeReachedThroughALinkGivesOneSpelling) {
    const std::string link = home.path() + "-link";
    fs::create_directory_symlink(home.path(), link);
    ::setenv("HOME", (link + "//").c_str(), 1);
    const std::string viaLink = storeDataRoot();
    ::setenv("HOME", home.path().c_str(), 1);
    const std::string direct = storeDataRoot();
    fs::remove(link);
    EXPECT_EQ(viaLink, direct);
    EXPECT_EQ(viaLink, fs::canonical(home.path()).string() + "/ZuvData");
}

TEST(Shared, SameInstanceFromConcurrentFirstCalls) {
    ZuvIngestStore* seen[4] = {};
    std::vector<std::thread> threads;
    // Four threads race on the first call; each pointer must equal the one a later call returns,
    // so only one instance is ever made.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = &ZuvIngestStore::shared(); });
    for (auto& thread : threads) thread.join();
    for (ZuvIngestStore* instance : seen) EXPECT_EQ(instance, &ZuvIngestStore::shared());
}

class PruneTest : public ::testing::Test {
protected:
    ScopedTemporaryFolder folder;
    // The root sits one level inside the temporary folder, so siblings such as store-old and
    // outside can lie next to it.
    std::string root() const { return folder.path() + "/store"; }
};

TEST_F(PruneTest, RemovesEmptyFoldersUpToButNotTheRoot) {
    fs::create_directories(root() + "/a/b/c");
    // This removes c, then b, then a; the root stays even though it is left empty.
    pruneEmptyDirectories(root() + "/a/b/c", root());
    EXPECT_TRUE(fs::is_directory(root()));
    EXPECT_FALSE(fs::exists(root() + "/a"));
}

TEST_F(PruneTest, StopsAtAFolderWithAnyEntry) {
    fs::create_directories(root() + "/a/b/c");
    writeFile(root() + "/a/.hidden", "");
    // Trailing slashes on both arguments must not move the boundary: c and b go, and a stays
    // because of its hidden file.
    pruneEmptyDirectories(root() + "/a/b/c/", root() + "/");
    EXPECT_FALSE(fs::exists(root() + "/a/b"));
    EXPECT_TRUE(fs::exists(root() + "/a/.hidden"));
}

TEST_F(PruneTest, NeverLeavesTheRootByNameOrByDotDot) {
    // "store-old" begins with the letters of "store" but is not inside it.
    fs::create_directories(root() + "-old/x");
    pruneEmptyDirectories(root() + "-old/x", root());
    EXPECT_TRUE(fs::exists(root() + "-old/x"));
    fs::create_directories(folder.path() + "/outside");
    fs::create_directories(root());
    // The path starts with the root's text but resolves outside it, so nothing may be removed.
    pruneEmptyDirectories(root() + "/../outside", root());
    EXPECT_TRUE(fs::exists(folder.path() + "/outside"));
}

class IndexSchemaTest : public ::testing::Test {
protected:
    ScopedTemporaryFolder folder;
    SqliteConnection db;
    // Each test opens a fresh database file; the ASSERT in SetUp stops the test when the open
    // fails.
    void SetUp() override { ASSERT_EQ(db.open(folder.path() + "/index.db"), SQLITE_OK); }
};

TEST_F(IndexSchemaTest, AddsAMissingColumnOnceAndKeepsOldRows) {
    ASSERT_EQ(db.exec("CREATE TABLE dicom_instances (sop_uid TEXT PRIMARY KEY, file_path TEXT NOT NULL);"
                      "INSERT INTO dicom_instances VALUES ('1', '/x');"),
              SQLITE_OK);
    // The second call must also succeed now that the column exists, rather than failing on a
    // duplicate column.
    EXPECT_TRUE(ensureIndexColumn(db, "number_of_frames"));
    EXPECT_TRUE(ensureIndexColumn(db, "number_of_frames"));
    SqliteStatement select;
    ASSERT_EQ(select.prepare(db, "SELECT number_of_frames FROM dicom_instances;"), SQLITE_OK);
    ASSERT_EQ(select.step(), SQLITE_ROW);
    // The row that existed before the column was added reads as empty for it.
    EXPECT_EQ(columnString(select, 0), "");
}

TEST_F(IndexSchemaTest, ColumnThatCannotBeAddedFails) {
    // With a view under the table's name, the column cannot be added, so both the single-column
    // call and the whole-schema call report failure.
    ASSERT_EQ(db.exec("CREATE VIEW dicom_instances AS SELECT 1 AS sop_uid;"), SQLITE_OK);
    EXPECT_FALSE(ensureIndexColumn(db, "study_tag"));
    EXPECT_FALSE(ensureIndexSchema(db));
    // The connection's SQLite text replaces the table text in the message.
    EXPECT_NE(storeError(1090, db.errorMessage()).message, "sqlite schema creation failed");
}

TEST_F(IndexSchemaTest, StoreErrorTakesSQLiteTextOrTheTableText) {
    SqliteStatement statement;
    EXPECT_NE(statement.prepare(db, "SELEC 1;"), SQLITE_OK);
    EXPECT_EQ(storeError(1091, db.errorMessage()).message, "near \"SELEC\": syntax error");
    // A connection that never opened supplies no usable SQLite text, so the message falls back to
    // the table text.
    EXPECT_EQ(storeError(1091, SqliteConnection().errorMessage()).message, "sqlite prepare failed");
}

// The dictionary set-up runs in main of a child process: this test is the child's work.
TEST(DictionarySetUpChild, IngestsTwice) {
    // Without this guard, a normal run would also ingest here.
    if (!std::getenv("ZUV_DICTIONARY_CHILD")) GTEST_SKIP() << "runs only as a child process";
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    // Two ingests and a fetch reach the dictionary set-up more than once, so the parent can check
    // that each log line appears only once.
    for (int i = 0; i < 2; ++i) {
        ZuvIngestStore::shared().ingestIncomingFileAtPath(copyFixture("mono8.dcm", uploads.path()), "", nullptr,
                                                          nullptr);
    }
    ZuvIngestStore::shared().fetchInstances(nullptr);
}

TEST(DictionarySetUp, MissingResourceIsLoggedOnce) {
    // The empty resources folder means the bundled dictionary is not found, and DCMDICTPATH names
    // a file that does not exist.
    ScopedTemporaryFolder emptyResources;
    // Shard settings from a sharded outer run would filter the child test away.
    const std::string command =
        "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_DICTIONARY_CHILD=1 ZUVARIN_RESOURCES=" +
        shellQuote(emptyResources.path()) + " DCMDICTPATH=/nonexistent/dicom.dic " +
        shellQuote(fs::read_symlink("/proc/self/exe")) + " --gtest_filter=DictionarySetUpChild.* 2>&1";
    const CommandResult child = runCommand(command);
    auto count = [&](const std::string& text) {
        size_t n = 0;
        // The search restarts one character past each match, so every occurrence is counted.
        for (size_t at = child.output.find(text); at != std::string::npos; at = child.output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[DCMTK] dicom.dic not found in bundle; using existing DCMDICTPATH=/nonexistent/dicom.dic"), 1u)
        << child.output;
    EXPECT_EQ(count("[DCMTK] data dictionary is NOT loaded"), 1u) << child.output;
}

TEST(DictionarySetUp, UnsetPathIsShownAsUnset) {
    ScopedTemporaryFolder emptyResources;
    // Removing DCMDICTPATH from the environment makes the log show a placeholder instead of a
    // path.
    const std::string command =
        "env -u DCMDICTPATH -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX ZUV_DICTIONARY_CHILD=1 "
        "ZUVARIN_RESOURCES=" +
        shellQuote(emptyResources.path()) + " " + shellQuote(fs::read_symlink("/proc/self/exe")) +
        " --gtest_filter=DictionarySetUpChild.* 2>&1";
    const CommandResult child = runCommand(command);
    EXPECT_NE(child.output.find("[DCMTK] dicom.dic not found in bundle; using existing DCMDICTPATH=<unset>"),
              std::string::npos)
        << child.output;
}

TEST(DictionarySetUp, ResourceDictionaryIsUsed) {
    // In the normal run, with resources present, DCMDICTPATH points at the bundled dictionary and
    // the dictionary is loaded.
    EXPECT_EQ(std::string(std::getenv("DCMDICTPATH") ? std::getenv("DCMDICTPATH") : ""), resourcePath("dicom.dic"));
    EXPECT_TRUE(dcmDataDict.isDictionaryLoaded());
}

}  // namespace
