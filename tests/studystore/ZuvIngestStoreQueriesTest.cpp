/*
 * Tests the store's read queries (study list, series of a study, instance list and file path
 * lookup), along with the errors each one reports. Every test runs against a fresh temporary HOME
 * and uploads folder. Data goes in through real ingests of files written by
 * SyntheticInstanceWriter. The tests then edit or damage the index directly with execOnIndex and
 * queryIndex to create old schemas, unreadable files, missing values and held locks. Two case
 * tables, RequiredCase and QueryCase, run one test body over every query and expect each query's
 * own error codes. The store is one shared object, so only the per-test home and files separate
 * one test from the next.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/Sqlite.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using Instance = SyntheticInstanceWriter::Instance;

// Fixture shared by every test here; the parameterised fixtures below derive from it to get the
// same store, home and helpers.
class QueriesTest : public ::testing::Test {
protected:
    // The process-wide store: it is the same object in every test, so a test's isolation comes
    // from the files under the temporary home, not from a new store.
    ZuvIngestStore& store = ZuvIngestStore::shared();
    // Sets HOME to a new temporary folder for the test and restores the previous value afterwards;
    // it is declared before dataRoot, so it has already run when dataRoot is computed.
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;
    // The folder under which the tests expect the index at db/zuvarin.db; they delete, replace or
    // corrupt that file directly.
    const std::string dataRoot = testDataRoot();

    // Writes the instance to a uniquely named file in uploads and ingests it under the name
    // "x.dcm", returning the store's result (tests read its storedPath). Failures are EXPECTs, so
    // the test goes on and gets whatever result was filled.
    nlohmann::json ingest(const Instance& instance) {
        const std::string source = uploads.path() + "/" + makeUUIDString() + ".dcm";
        EXPECT_TRUE(SyntheticInstanceWriter::write(source, instance));
        nlohmann::json result;
        Error error;
        EXPECT_TRUE(store.ingestIncomingFileAtPath(source, "x.dcm", &result, &error)) << error.message;
        return result;
    }

    // Builds an instance whose patient ID follows from the study UID, so study "1.1" gets
    // "ID-1.1"; the study list test checks exactly that value.
    static Instance make(const std::string& study, const std::string& series, const std::string& sop,
                         const std::string& modality, const std::string& date, const std::string& name = "P^Q") {
        Instance instance;
        instance.studyUID = study;
        instance.seriesUID = series;
        instance.sopUID = sop;
        instance.modality = modality;
        instance.studyDate = date;
        instance.patientName = name;
        instance.patientID = "ID-" + study;
        return instance;
    }
};

// The first query on a missing index must build the whole schema, and the name list pins every
// table, index and other named object; sqlite_autoindex_dicom_instances_1 is SQLite's own index
// for the text primary key.
TEST_F(QueriesTest, EmptyIndexAnswersEmptyListsAndCreatesTheSchema) {
    Error error;
    EXPECT_EQ(store.fetchStudies(&error), nlohmann::json::array());
    EXPECT_EQ(store.fetchSeriesForStudyUID("1.2.3", &error), nlohmann::json::array());
    EXPECT_EQ(store.fetchInstances(&error), nlohmann::json::array());
    // The error is not cleared between calls, so the domain, code and message checked next come
    // from this failed lookup.
    EXPECT_FALSE(store.filePathForSOPUID("1.2.3", &error));
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, 1114);
    EXPECT_EQ(error.message, "instance not found");
    EXPECT_EQ(queryIndex("SELECT name FROM sqlite_master ORDER BY name;"),
              (std::vector<std::vector<std::string>>{{"dicom_instances"},
                                                     {"idx_dicom_instances_series_uid"},
                                                     {"idx_dicom_instances_study_uid"},
                                                     {"instance_groups"},
                                                     {"sqlite_autoindex_dicom_instances_1"},
                                                     {"stale_studies"},
                                                     {"study_summaries"},
                                                     {"study_summaries_by_date"},
                                                     {"study_summaries_delete"},
                                                     {"study_summaries_insert"},
                                                     {"study_summaries_update"}}));
}

// Six files in four studies: 1.1 has three instances in two series, and 3.3 has no modality and no
// date.
TEST_F(QueriesTest, StudyListGroupsOrdersAndCounts) {
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101", "Zeta^Z"));
    ingest(make("1.1", "1.1.1", "1.1.1.2", "CT", "20230101", ""));
    ingest(make("1.1", "1.1.2", "1.1.2.1", "PR", "20230101", "Alpha^A"));
    ingest(make("2.2", "2.2.1", "2.2.1.1", "MR", "20240101"));
    ingest(make("3.3", "3.3.1", "3.3.1.1", "", ""));
    ingest(make("0.9", "0.9.1", "0.9.1.1", "US", "20230101"));
    // Tags are set directly on two rows of study 1.1, so the study's single tag must be picked
    // from "alpha", "beta" and the untouched rows; the test expects "beta".
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET study_tag = CASE sop_uid WHEN '1.1.1.1' THEN 'alpha' WHEN "
                          "'1.1.2.1' THEN 'beta' ELSE study_tag END;"),
              SQLITE_OK);

    Error error;
    const auto studies = store.fetchStudies(&error);
    ASSERT_TRUE(studies) << error.message;
    ASSERT_EQ(studies->size(), 4u);
    // Newest date first, equal dates by Study UID as text, undated last.
    std::vector<std::string> order;
    for (const auto& study : *studies) order.push_back(study["studyUID"]);
    // Traced: 2.2 (20240101) comes first, then 0.9 and 1.1 share 20230101 and "0.9" sorts before
    // "1.1" as text, and 3.3 with an empty date comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"2.2", "0.9", "1.1", "3.3"}));

    // Study 1.1 mixes two series, two modalities, three patient names and two tags across its
    // rows.
    const nlohmann::json& mixed = (*studies)[2];
    // Exactly eight fields, so a field added to the study summary makes this fail.
    EXPECT_EQ(mixed.size(), 8u);
    EXPECT_EQ(mixed["studyDate"], "20230101");
    EXPECT_EQ(mixed["patientID"], "ID-1.1");
    EXPECT_EQ(mixed["patientName"], "");  // the empty name is the smallest
    EXPECT_EQ(mixed["studyTag"], "beta");
    const std::string modalities = mixed["modalitiesInStudy"];
    // The joined list has no fixed order, so both orders pass.
    EXPECT_TRUE(modalities == "CT, PR" || modalities == "PR, CT") << modalities;
    // The count must be a JSON integer, not text, since an equality check against 2 alone would
    // not tell the two apart.
    EXPECT_TRUE(mixed["seriesCount"].is_number_integer());
    EXPECT_EQ(mixed["seriesCount"], 2);
    EXPECT_EQ(mixed["instanceCount"], 3);
    // An untagged, undated study reports empty strings rather than null.
    EXPECT_EQ((*studies)[3]["studyTag"], "");
    EXPECT_EQ((*studies)[3]["studyDate"], "");
}

// A series with an empty modality still adds an item, leaving a trailing or leading separator in
// the joined text.
TEST_F(QueriesTest, EmptyModalityAddsAnEmptyItem) {
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101"));
    ingest(make("1.1", "1.1.2", "1.1.2.1", "", "20230101"));
    const auto studies = store.fetchStudies(nullptr);
    ASSERT_TRUE(studies);
    const std::string modalities = (*studies)[0]["modalitiesInStudy"];
    EXPECT_TRUE(modalities == "CT, " || modalities == ", CT") << modalities;
}

// Only study 1.1's series are returned, in text order: "1.1.10" precedes "1.1.9" because '1' sorts
// before '9' at the fifth character.
TEST_F(QueriesTest, SeriesOfAStudyInTextOrder) {
    ingest(make("1.1", "1.1.9", "a", "CT", "20230101"));
    ingest(make("1.1", "1.1.10", "b", "PR", "20230101"));
    ingest(make("1.1", "1.1.10", "c", "CT", "20230101"));
    ingest(make("2.2", "2.2.1", "d", "MR", "20230101"));
    Error error;
    const auto series = store.fetchSeriesForStudyUID("1.1", &error);
    ASSERT_TRUE(series) << error.message;
    // Series 1.1.10 holds a PR and a CT instance; the test expects one modality, CT, and a count
    // of two.
    EXPECT_EQ(*series, (nlohmann::json{{{"seriesUID", "1.1.10"}, {"modality", "CT"}, {"instanceCount", 2}},
                                       {{"seriesUID", "1.1.9"}, {"modality", "CT"}, {"instanceCount", 1}}}));
    // The lookup is exact, so a leading space finds nothing; an unknown UID gives an empty list,
    // not an error.
    EXPECT_EQ(store.fetchSeriesForStudyUID(" 1.1", &error), nlohmann::json::array());
    EXPECT_EQ(store.fetchSeriesForStudyUID("unknown", &error), nlohmann::json::array());
}

// An argument that is refused before the index is opened.
struct RequiredCase {
    const char* name;
    long code;
    const char* message;
    // Returns whether the query produced a value, so each row can call a query with a different
    // result type.
    bool (*call)(ZuvIngestStore&, Error*);
};

// Google Test prints a parameter with this, so failures show the row's name instead of raw bytes.
void PrintTo(const RequiredCase& c, std::ostream* os) { *os << c.name; }

// Each query's own code and message for an empty UID.
const RequiredCase kRequiredCases[] = {
    {"SeriesWithoutStudyUID", 1093, "studyUID is required",
     [](ZuvIngestStore& s, Error* e) { return s.fetchSeriesForStudyUID("", e).has_value(); }},
    {"FilePathWithoutSOPUID", 1110, "sopUID is required",
     [](ZuvIngestStore& s, Error* e) { return s.filePathForSOPUID("", e).has_value(); }},
};

class RequiredArgumentTest : public QueriesTest, public ::testing::WithParamInterface<RequiredCase> {};

// With the db folder removed, the index file still being absent after the failed call shows that
// the empty argument was refused before anything was opened or created.
TEST_P(RequiredArgumentTest, RefusesEmptyUIDWithoutOpeningTheIndex) {
    fs::remove_all(dataRoot + "/db");
    Error error;
    EXPECT_FALSE(GetParam().call(store, &error));
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, GetParam().code);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_FALSE(fs::exists(dataRoot + "/db/zuvarin.db"));
}

// RowName names each instance after its row, e.g. SeriesWithoutStudyUID.
INSTANTIATE_TEST_SUITE_P(Queries, RequiredArgumentTest, ::testing::ValuesIn(kRequiredCases), RowName());

// The first instance's file holds an instance number and frame count; the second has an empty
// instance number and its file is then deleted.
TEST_F(QueriesTest, InstanceListFillsMissingValuesFromTheFile) {
    Instance withFrames = make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101");
    withFrames.instanceNumber = "7";
    withFrames.numberOfFrames = "4";
    const nlohmann::json first = ingest(withFrames);
    Instance gone = make("1.1", "1.1.1", "1.1.1.2", "CT", "20230101");
    gone.instanceNumber = "";
    const nlohmann::json second = ingest(gone);
    // Both rows would otherwise share an ingestion time; backdating the first makes the
    // newest-first order certain.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET ingested_at = '2001-01-01 00:00:00' WHERE sop_uid = '1.1.1.1';"),
              SQLITE_OK);
    // Rows written before these columns were kept: the first file still knows them, the second is gone.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET instance_number = NULL, number_of_frames = '';"), SQLITE_OK);
    // With its stored file gone, the second row can only fall back to defaults: an empty instance
    // number and one frame.
    fs::remove(second["storedPath"].get<std::string>());

    Error error;
    const auto instances = store.fetchInstances(&error);
    ASSERT_TRUE(instances) << error.message;
    ASSERT_EQ(instances->size(), 2u);
    const nlohmann::json expectedFirst = {
        {"sopUID", "1.1.1.2"},     {"studyUID", "1.1"},
        {"seriesUID", "1.1.1"},    {"patientID", "ID-1.1"},
        {"patientName", "P^Q"},    {"modality", "CT"},
        {"studyDate", "20230101"}, {"instanceNumber", ""},
        {"numberOfFrames", "1"},   {"filePath", second["storedPath"]},
    };
    EXPECT_EQ((*instances)[0], expectedFirst);  // most recently ingested first
    // The first file still exists, so its emptied columns are read back from it as "7" and "4".
    EXPECT_EQ((*instances)[1]["instanceNumber"], "7");
    EXPECT_EQ((*instances)[1]["numberOfFrames"], "4");
    // Nothing is written back.
    EXPECT_EQ(queryIndex("SELECT COUNT(*) FROM dicom_instances WHERE instance_number IS NULL;")[0][0], "2");
}

// The path comes back exactly as the ingest reported it.
TEST_F(QueriesTest, FilePathOfAnInstance) {
    const nlohmann::json stored = ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101"));
    Error error;
    EXPECT_EQ(store.filePathForSOPUID("1.1.1.1", &error), stored["storedPath"].get<std::string>());
    // A leading space gives no match, and the code is the same 1114 as for an unknown instance.
    EXPECT_FALSE(store.filePathForSOPUID(" 1.1.1.1", &error));
    EXPECT_EQ(error.code, 1114);
    // A row whose stored path is empty counts as not found, with the same code and message; the
    // error is reset first so the message checked comes from this call.
    ASSERT_EQ(execOnIndex("UPDATE dicom_instances SET file_path = '';"), SQLITE_OK);
    error = {};
    EXPECT_FALSE(store.filePathForSOPUID("1.1.1.1", &error));
    EXPECT_EQ(error.code, 1114);
    EXPECT_EQ(error.message, "instance not found");
}

// With HOME empty the store has no path for its index: it must fail with 1100 and leave the
// temporary home empty.
TEST_F(QueriesTest, NoHomeDirectoryGives1100AndCreatesNothing) {
    fs::remove_all(dataRoot);
    ::setenv("HOME", "", 1);
    Error error;
    // HOME is restored at once, before any assertion, so the rest of the test and teardown see the
    // temporary home again.
    const bool answered = store.fetchStudies(&error).has_value();
    ::setenv("HOME", home.path().c_str(), 1);
    EXPECT_FALSE(answered);
    EXPECT_EQ(error.code, 1100);
    EXPECT_EQ(error.message, "database path unavailable");
    EXPECT_TRUE(folderEntries(home.path()).empty());
}

// A directory sitting at the database file's path makes the open fail, and the message passed
// through is SQLite's own text.
TEST_F(QueriesTest, UnopenableIndexGives1101WithSQLiteText) {
    fs::remove(dataRoot + "/db/zuvarin.db");
    fs::create_directories(dataRoot + "/db/zuvarin.db");
    Error error;
    EXPECT_FALSE(store.fetchInstances(&error));
    EXPECT_EQ(error.code, 1101);
    EXPECT_EQ(error.message, "unable to open database file");
}

// The codes of each query for a failed schema check, a failed prepare and a failed step.
struct QueryCase {
    const char* name;
    long schemaCode;
    long prepareCode;
    long stepCode;
    bool (*call)(ZuvIngestStore&, Error*);
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

const QueryCase kQueryCases[] = {
    {"Studies", 1090, 1091, 1092, [](ZuvIngestStore& s, Error* e) { return s.fetchStudies(e).has_value(); }},
    {"Series", 1094, 1095, 1096,
     [](ZuvIngestStore& s, Error* e) { return s.fetchSeriesForStudyUID("1", e).has_value(); }},
    {"Instances", 1102, 1103, 1104, [](ZuvIngestStore& s, Error* e) { return s.fetchInstances(e).has_value(); }},
    {"FilePath", 1111, 1112, 1113, [](ZuvIngestStore& s, Error* e) { return s.filePathForSOPUID("1", e).has_value(); }},
};

// Runs every failure test once per query in the table.
class QueryFailureTest : public QueriesTest, public ::testing::WithParamInterface<QueryCase> {
protected:
    // Runs the query; expects it to fail, leave the out-argument's domain set and close its connection
    // (the database file can be replaced afterwards).
    Error failingCall() {
        Error error;
        EXPECT_FALSE(GetParam().call(store, &error));
        EXPECT_EQ(error.domain, "ZuvIngestStore");
        return error;
    }
};

// A file of 4096 'x' bytes lacks SQLite's header, so the first statement fails during the schema
// check with SQLite's message.
TEST_P(QueryFailureTest, FileThatIsNoDatabaseFailsTheSchemaWithSQLiteText) {
    writeFile(dataRoot + "/db/zuvarin.db", std::string(4096, 'x'));
    const Error error = failingCall();
    EXPECT_EQ(error.code, GetParam().schemaCode);
    EXPECT_EQ(error.message, "file is not a database");
}

TEST_P(QueryFailureTest, TableWithoutItsColumnsFailsTheSchemaWithSQLiteText) {
    // The schema check only adds the three migrated columns; the study summaries it makes need some
    // that are missing here.
    ASSERT_EQ(execOnIndex("CREATE TABLE dicom_instances (sop_uid TEXT PRIMARY KEY, study_uid TEXT, series_uid TEXT);"),
              SQLITE_OK);
    const Error error = failingCall();
    EXPECT_EQ(error.code, GetParam().schemaCode);
    // A prefix check: rfind from position 0 returns 0 only when the message starts with "no such
    // column: ", whichever column it names.
    EXPECT_EQ(error.message.rfind("no such column: ", 0), 0u) << error.message;
}

TEST_P(QueryFailureTest, UnreadableRowsFailTheStepAndReturnNothing) {
    ingest(make("1", "1.1", "1", "CT", "20230101"));
    ingest(make("1", "1.1", "2", "CT", "20230101"));
    // The pages of every table and index (each fits its first page here) are overwritten, the schema's
    // are not: opening, the schema check and the prepare still succeed, the first step meets a
    // malformed page. The rows are copied from the write-ahead log into the database file first.
    ASSERT_EQ(execOnIndex("PRAGMA wal_checkpoint(TRUNCATE);"), SQLITE_OK);
    // Page 1 holds sqlite_master itself, and objects without storage have a root page of 0, so
    // this lists only the pages of tables and indexes; at least four of them must exist.
    const auto rootPages = queryIndex("SELECT rootpage FROM sqlite_master WHERE rootpage > 1;");
    ASSERT_GE(rootPages.size(), 4u);
    const std::string path = dataRoot + "/db/zuvarin.db";
    std::string bytes = readFile(path);
    ASSERT_GT(bytes.size(), 100u);
    // The page size is the big-endian 16-bit value at offset 16 of the SQLite header, where 1
    // stands for 65536; bytes 0x10 0x00 give 4096.
    size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    if (pageSize == 1) pageSize = 65536;
    for (const auto& row : rootPages) {
        // Pages are numbered from 1, so with 4096-byte pages, page 3 starts at byte 8192.
        const size_t start = (std::stoul(row[0]) - 1) * pageSize;
        ASSERT_LE(start + pageSize, bytes.size());
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(start), pageSize, '\xFF');
    }
    writeFile(path, bytes);

    const Error error = failingCall();
    EXPECT_EQ(error.code, GetParam().stepCode);
    EXPECT_EQ(error.message, "sqlite step failed");
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryFailureTest, ::testing::ValuesIn(kQueryCases), RowName());

TEST_F(QueriesTest, OldSchemaGainsItsColumnsAndOldRowsReadEmpty) {
    // The table as an early version wrote it, without the three later columns, found by the first
    // operation of this process on the file (the schema is checked once per file).
    const std::string storedPath = uploads.path() + "/old.dcm";
    // The file exists, so instance values that the old row lacks can be read from it.
    ASSERT_TRUE(SyntheticInstanceWriter::write(storedPath, make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101")));
    // An early-layout table and one row, written straight into the index before the store touches
    // the file in this test.
    ASSERT_EQ(execOnIndex("CREATE TABLE dicom_instances ( sop_uid TEXT PRIMARY KEY, "
                          "study_uid TEXT, series_uid TEXT, patient_id TEXT, patient_name TEXT, modality TEXT, "
                          "study_date TEXT, file_path TEXT NOT NULL, ingested_at TEXT DEFAULT (datetime('now')));"
                          "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, "
                          "modality, study_date, file_path) VALUES ('1.1.1.1', '1.1', '1.1.1', 'ID', 'P^Q', 'CT', "
                          "'20230101', '" +
                          storedPath + "');"),
              SQLITE_OK);
    Error error;
    const auto instances = store.fetchInstances(&error);
    ASSERT_TRUE(instances) << error.message;
    ASSERT_EQ(instances->size(), 1u);
    // The old row has no instance number column, so "1" comes from the file on disk.
    EXPECT_EQ((*instances)[0]["instanceNumber"], "1");  // from the file
    EXPECT_EQ((*instances)[0]["numberOfFrames"], "1");
    const auto studies = store.fetchStudies(&error);
    ASSERT_TRUE(studies);
    EXPECT_EQ((*studies)[0]["studyTag"], "");
    // The three newer columns now exist, so the migration also changed the file itself.
    const auto columns = queryIndex(
        "SELECT name FROM pragma_table_info('dicom_instances') WHERE name IN "
        "('study_tag', 'instance_number', 'number_of_frames') ORDER BY name;");
    EXPECT_EQ(columns,
              (std::vector<std::vector<std::string>>{{"instance_number"}, {"number_of_frames"}, {"study_tag"}}));
}

TEST_F(QueriesTest, ConcurrentFirstCallsMigrateAnOldSchemaOnce) {
    // Every round: a fresh old-schema database and eight threads asking at the same moment. The ones
    // that lose the race to add a column must still succeed.
    for (int round = 0; round < 10; ++round) {
        // Each round removes the database file so that every round needs the migration again.
        fs::remove(dataRoot + "/db/zuvarin.db");
        ASSERT_EQ(execOnIndex("CREATE TABLE dicom_instances ( sop_uid TEXT PRIMARY KEY, study_uid TEXT, series_uid "
                              "TEXT, patient_id TEXT, patient_name TEXT, modality TEXT, study_date TEXT, file_path "
                              "TEXT NOT NULL, ingested_at TEXT DEFAULT (datetime('now')));"),
                  SQLITE_OK);
        // A spin barrier: no thread queries until all eight have started, which makes it likely
        // that they race on the first schema check.
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                ++ready;
                while (ready < 8) std::this_thread::yield();
                Error error;
                // Any thread whose query fails, for instance because another thread added a column
                // first, is counted as a failure.
                if (!store.fetchStudies(&error)) ++failures;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures, 0) << "round " << round;
    }
}

// Another connection holds an exclusive lock for 700 ms; the query and the ingest that follows
// must both succeed, and the total wait of at least 500 ms shows the ingest waited for the lock
// instead of failing.
TEST_F(QueriesTest, WriterWaitsForALockHeldBriefly) {
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101"));
    SqliteConnection holder;
    ASSERT_EQ(holder.open(dataRoot + "/db/zuvarin.db"), SQLITE_OK);
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        holder.exec("COMMIT;");
    });
    const auto started = std::chrono::steady_clock::now();
    Error error;
    const auto studies = store.fetchStudies(&error);
    const nlohmann::json stored = ingest(make("1.1", "1.1.1", "1.1.1.2", "CT", "20230101"));
    const auto waited = std::chrono::steady_clock::now() - started;
    release.join();
    EXPECT_TRUE(studies) << error.message;
    EXPECT_TRUE(fs::exists(stored["storedPath"].get<std::string>()));
    EXPECT_GE(waited, std::chrono::milliseconds(500));
}

TEST_F(QueriesTest, ReadersAreNotBlockedByAWriter) {
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101"));
    // Another connection holds the write lock with a change it has not committed, for as long as it likes.
    SqliteConnection holder;
    ASSERT_EQ(holder.open(dataRoot + "/db/zuvarin.db"), SQLITE_OK);
    ASSERT_EQ(holder.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
    ASSERT_EQ(holder.exec("DELETE FROM dicom_instances;"), SQLITE_OK);
    // The timer covers both reads while the uncommitted delete is held.
    const auto started = std::chrono::steady_clock::now();
    Error error;
    const auto studies = store.fetchStudies(&error);
    const auto path = store.filePathForSOPUID("1.1.1.1", &error);
    const auto waited = std::chrono::steady_clock::now() - started;
    holder.exec("ROLLBACK;");
    ASSERT_TRUE(studies) << error.message;
    // The reads see the committed row, not the pending delete, and must finish well within two
    // seconds rather than wait for the lock.
    EXPECT_EQ(studies->size(), 1u);
    EXPECT_TRUE(path) << error.message;
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
}

}  // namespace
