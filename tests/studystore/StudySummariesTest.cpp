// The study list, series, one study and one study's instances are read from the summaries the index
// keeps and through its indexes. Each answer must be byte for byte what the whole-store queries give
// (the aggregate over every row, or the whole instance list picked through), whatever wrote the rows.

#include <initializer_list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "StoreTestSupport.h"
#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "platform/Json.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreQueries.h"
#include "studystore/StudySummaries.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

using Instance = SyntheticInstanceWriter::Instance;

// The whole-store queries as the instance and study lists were first written.
constexpr const char* kOldStudyList =
    "SELECT study_uid, MIN(study_date), MIN(patient_id), MIN(patient_name), COALESCE(MAX(study_tag), ''), "
    "GROUP_CONCAT(DISTINCT modality), COUNT(DISTINCT series_uid), COUNT(*) FROM dicom_instances GROUP BY study_uid "
    "ORDER BY MIN(study_date) DESC, study_uid ASC;";
// Each series gets MIN(modality) and its row count, ordered by series UID; the single parameter is
// bound to the study UID.
constexpr const char* kOldSeries =
    "SELECT series_uid, MIN(modality), COUNT(*) FROM dicom_instances WHERE study_uid = ? GROUP BY series_uid ORDER "
    "BY series_uid ASC;";
// ingested_at has one-second resolution, so many rows tie. fetchInstances must return the ties in
// the same order SQLite gives for this query.
constexpr const char* kOldInstanceOrder = "SELECT sop_uid FROM dicom_instances ORDER BY ingested_at DESC;";

// This is the same database path the StoreTestSupport helpers use.
std::string indexPath() { return testDataRoot() + "/db/zuvarin.db"; }

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so replacing "," with ", " never rescans its own
    // output. For example, "CT,PR" becomes "CT, PR".
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// uploads holds the synthetic source files; store refers to the process-wide shared store.
class StudySummariesTest : public ::testing::Test {
protected:
    ZuvIngestStore& store = ZuvIngestStore::shared();
    ScopedTemporaryHome home;
    ScopedTemporaryFolder uploads;

    // A fresh UUID name per source lets the same instance be ingested twice without a name clash.
    // Every ingest reports "x.dcm" as its original name.
    void ingest(const Instance& instance) {
        const std::string source = uploads.path() + "/" + makeUUIDString() + ".dcm";
        ASSERT_TRUE(SyntheticInstanceWriter::write(source, instance));
        Error error;
        ASSERT_TRUE(store.ingestIncomingFileAtPath(source, "x.dcm", nullptr, &error)) << error.message;
    }

    // Fields not set here keep the defaults of Instance.
    static Instance make(const std::string& study, const std::string& series, const std::string& sop,
                         const std::string& modality, const std::string& date, const std::string& name,
                         const std::string& patientID) {
        Instance instance;
        instance.studyUID = study;
        instance.seriesUID = series;
        instance.sopUID = sop;
        instance.modality = modality;
        instance.studyDate = date;
        instance.patientName = name;
        instance.patientID = patientID;
        return instance;
    }

    // Runs SQL on a connection of its own that writes the way the store's do.
    static void write(const std::string& sql) {
        SqliteConnection db;
        ASSERT_EQ(db.open(indexPath()), SQLITE_OK);
        // With recursive triggers on, SQLite fires delete triggers for rows that INSERT OR REPLACE
        // removes, so raw writes keep the summaries the way the store's connections do.
        ASSERT_EQ(db.exec("PRAGMA recursive_triggers=ON;"), SQLITE_OK);
        // Callers pass several semicolon-separated statements in one string.
        ASSERT_EQ(db.exec(sql.c_str()), SQLITE_OK) << db.errorMessage();
    }

    // The study list of the aggregate over every row, as StudySummary records.
    static nlohmann::json oldStudyList() {
        SqliteConnection db;
        EXPECT_EQ(db.open(indexPath()), SQLITE_OK);
        SqliteStatement query;
        EXPECT_EQ(query.prepare(db, kOldStudyList), SQLITE_OK) << db.errorMessage();
        nlohmann::json studies = nlohmann::json::array();
        while (query.step() == SQLITE_ROW) {
            // The counts are read as 64-bit integers so they serialise as JSON numbers, just as
            // the store's records do.
            studies.push_back({{"studyUID", query.columnText(0)},
                               {"studyDate", query.columnText(1)},
                               {"patientID", query.columnText(2)},
                               {"patientName", query.columnText(3)},
                               {"studyTag", query.columnText(4)},
                               {"modalitiesInStudy", replaceAll(query.columnText(5), ",", ", ")},
                               {"seriesCount", query.columnInt64(6)},
                               {"instanceCount", query.columnInt64(7)}});
        }
        return studies;
    }

    static nlohmann::json oldSeries(const std::string& studyUID) {
        SqliteConnection db;
        EXPECT_EQ(db.open(indexPath()), SQLITE_OK);
        SqliteStatement query;
        EXPECT_EQ(query.prepare(db, kOldSeries), SQLITE_OK);
        // The probed UID is bound as the single parameter, so UIDs with blanks or dots need no
        // escaping.
        query.bindText(1, studyUID);
        nlohmann::json series = nlohmann::json::array();
        while (query.step() == SQLITE_ROW) {
            series.push_back({{"seriesUID", query.columnText(0)},
                              {"modality", query.columnText(1)},
                              {"instanceCount", query.columnInt64(2)}});
        }
        return series;
    }

    // The records of a list whose "studyUID" is exactly uid, in the list's order.
    static nlohmann::json pickStudy(const nlohmann::json& records, const std::string& uid) {
        nlohmann::json kept = nlohmann::json::array();
        for (const nlohmann::json& record : records) {
            // The comparison is exact, so probes such as " 1.1" or "1.1." pick nothing.
            if (record["studyUID"] == uid) kept.push_back(record);
        }
        return kept;
    }

    // Every answer read from the summaries or through an index, against the whole-store way, for every
    // study and for UIDs the index does not hold.
    void expectSameAnswersAsTheWholeStoreQueries() {
        Error error;
        const auto studies = store.fetchStudies(&error);
        ASSERT_TRUE(studies) << error.message;
        const nlohmann::json oldStudies = oldStudyList();
        // Comparing serialised text also checks key order and number types, not just JSON
        // equality.
        EXPECT_EQ(jsonString(*studies), jsonString(oldStudies));

        const auto instances = store.fetchInstances(&error);
        ASSERT_TRUE(instances) << error.message;
        std::vector<std::string> order;
        // Here only the SOP order of the whole list is compared; full instance records are
        // compared per study below.
        for (const nlohmann::json& instance : *instances) order.push_back(instance["sopUID"]);
        std::vector<std::string> oldOrder;
        for (const auto& row : queryIndex(kOldInstanceOrder)) oldOrder.push_back(row[0]);
        EXPECT_EQ(order, oldOrder);

        // These probes are absent or near misses of real UIDs (blank-padded, trailing dot,
        // prefix). Each must give empty answers, so lookups are neither trimmed nor
        // prefix-matched.
        std::vector<std::string> probes = {"9.9.9", " 1.1", "1.1 ", "1.1.", "1"};
        for (const auto& row : queryIndex("SELECT DISTINCT study_uid FROM dicom_instances;")) probes.push_back(row[0]);
        for (const std::string& uid : probes) {
            // A NULL study_uid reads back as "" and is skipped, since a study cannot be looked up
            // by an empty UID.
            if (uid.empty()) continue;
            SCOPED_TRACE("study UID \"" + uid + "\"");
            const auto study = store.listStudies(uid, &error);
            ASSERT_TRUE(study) << error.message;
            nlohmann::json records = nlohmann::json::array();
            for (const StudySummary& summary : *study) records.push_back(studySummaryJSON(summary));
            EXPECT_EQ(jsonString(records), jsonString(pickStudy(oldStudies, uid)));

            const auto series = store.fetchSeriesForStudyUID(uid, &error);
            ASSERT_TRUE(series) << error.message;
            EXPECT_EQ(jsonString(*series), jsonString(oldSeries(uid)));

            const auto ofStudy = store.fetchInstancesForStudyUID(uid, &error);
            ASSERT_TRUE(ofStudy) << error.message;
            // The per-study instance list must be exactly the whole list filtered to that study,
            // in the same order.
            EXPECT_EQ(jsonString(*ofStudy), jsonString(pickStudy(*instances, uid)));
        }
    }

    // This counts the rows waiting in stale_studies; after any write through the store the test
    // expects none.
    static size_t staleStudies() { return queryIndex("SELECT study_uid FROM stale_studies;").size(); }
};

TEST_F(StudySummariesTest, AnswersMatchTheWholeStoreQueriesThroughEveryKindOfWrite) {
    // Four studies: several series, two modalities and an empty one in a study, equal and empty dates,
    // an empty name; most instances within one second, so the order of equal times counts.
    ingest(make("1.1", "1.1.2", "1.1.2.1", "PR", "20230101", "Zeta^Z", "P1"));
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101", "", "P1"));
    ingest(make("1.1", "1.1.1", "1.1.1.2", "CT", "20230102", "Alpha^A", "P0"));
    ingest(make("1.1", "1.1.3", "1.1.3.1", "", "20230101", "Alpha^A", "P1"));
    ingest(make("2.2", "2.2.1", "2.2.1.1", "MR", "20240101", "Beta^B", "P2"));
    ingest(make("2.2", "2.2.1", "2.2.1.2", "MR", "20240101", "Beta^B", "P2"));
    ingest(make("3.3", "3.3.1", "3.3.1.1", "US", "", "Gamma^G", "P3"));
    ingest(make("0.9", "0.9.1", "0.9.1.1", "CT", "20230101", "Delta^D", "P4"));
    ingest(make("0.9", "0.9.2", "0.9.2.1", "SR", "20230101", "Delta^D", "P4"));
    // This moves study 2.2 an hour back, so its instances sort after the rest under ingested_at
    // DESC.
    write("UPDATE dicom_instances SET ingested_at = datetime('now', '-1 hour') WHERE study_uid = '2.2';");
    {
        SCOPED_TRACE("after ingest");
        expectSameAnswersAsTheWholeStoreQueries();
    }
    EXPECT_EQ(staleStudies(), 0u);

    // The same file again changes nothing the summaries hold.
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101", "", "P1"));
    EXPECT_EQ(staleStudies(), 0u);
    {
        SCOPED_TRACE("after the same instance again");
        expectSameAnswersAsTheWholeStoreQueries();
    }

    // An instance stored again under another study and series: both studies are counted again.
    ingest(make("0.9", "0.9.3", "1.1.2.1", "KO", "20220101", "Aaron^A", "P4"));
    {
        SCOPED_TRACE("after an instance moved between studies");
        expectSameAnswersAsTheWholeStoreQueries();
    }
    ingest(make("4.4", "4.4.1", "4.4.1.1", "CT", "20250101", "Eps^E", "P5"));
    EXPECT_EQ(staleStudies(), 0u);
    {
        SCOPED_TRACE("after the next ingest counted them again");
        expectSameAnswersAsTheWholeStoreQueries();
    }

    Error error;
    // Patient edits through the store must keep the summaries current without leaving stale
    // studies.
    ASSERT_TRUE(store.updateStudyPatientIDWithUID("1.1", "P9", nullptr, &error)) << error.message;
    ASSERT_TRUE(store.updateStudyPatientNameWithUID("2.2", "Zed^Z", nullptr, &error)) << error.message;
    EXPECT_EQ(staleStudies(), 0u);
    {
        SCOPED_TRACE("after patient edits");
        expectSameAnswersAsTheWholeStoreQueries();
    }

    ASSERT_TRUE(store.deleteStudyWithUID("3.3", nullptr, &error)) << error.message;
    EXPECT_EQ(staleStudies(), 0u);
    {
        SCOPED_TRACE("after a deletion");
        expectSameAnswersAsTheWholeStoreQueries();
    }

    // Another program's writes: an instance replaced into another study, rows without a study, a series
    // or a modality, one row deleted, a tag set.
    write(
        "INSERT OR REPLACE INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, "
        "modality, study_date, instance_number, number_of_frames, file_path) VALUES ('2.2.1.1', '4.4', '4.4.2', "
        "'P5', 'Eps^E', 'XA', '20250101', '1', '1', '/gone/a.dcm');"
        "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, modality, file_path) VALUES "
        "('n.1', NULL, 's', 'CT', '/gone/b.dcm'), ('n.2', NULL, NULL, NULL, '/gone/c.dcm'), "
        "('n.3', '4.4', NULL, 'CT', '/gone/d.dcm'), ('n.4', '0.9', '0.9.1', NULL, '/gone/e.dcm');"
        "DELETE FROM dicom_instances WHERE sop_uid = '0.9.2.1';"
        "UPDATE dicom_instances SET study_tag = 'tagged' WHERE sop_uid = '1.1.1.2';");
    // Rows written outside the store leave studies marked stale until something recounts them.
    EXPECT_GT(staleStudies(), 0u);
    {
        SCOPED_TRACE("after another program's writes");
        expectSameAnswersAsTheWholeStoreQueries();
    }
    // The next ingest through the store recounts every stale study, so the count falls back to
    // zero.
    ingest(make("5.5", "5.5.1", "5.5.1.1", "CT", "20250102", "Eta^H", "P6"));
    EXPECT_EQ(staleStudies(), 0u);
    {
        SCOPED_TRACE("after the next ingest counted them again");
        expectSameAnswersAsTheWholeStoreQueries();
    }
    // A complete row into a study counted again with rows lacking series and modality.
    write(
        "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, modality, study_date, file_path) VALUES "
        "('n.5', '4.4', 'n.s', 'CT', '20200101', '/gone/f.dcm');");
    {
        SCOPED_TRACE("after a complete row into such a study");
        expectSameAnswersAsTheWholeStoreQueries();
    }
}

// Three files in two studies are reindexed; the rebuilt summaries must match the rows.
TEST_F(StudySummariesTest, AnIndexRebuiltFromItsFilesIsSummarised) {
    ingest(make("1.1", "1.1.1", "1.1.1.1", "CT", "20230101", "A^A", "P1"));
    ingest(make("1.1", "1.1.2", "1.1.2.1", "PR", "20230101", "A^A", "P1"));
    ingest(make("2.2", "2.2.1", "2.2.1.1", "MR", "20240101", "B^B", "P2"));
    size_t indexed = 0;
    Error error;
    ASSERT_TRUE(store.rebuildIndexFromStoredFiles("test", &indexed, &error)) << error.message;
    EXPECT_EQ(indexed, 3u);
    expectSameAnswersAsTheWholeStoreQueries();
    const auto studies = store.fetchStudies(&error);
    ASSERT_TRUE(studies);
    EXPECT_EQ(studies->size(), 2u);
}

TEST_F(StudySummariesTest, AnIndexWithoutSummariesGetsThemFromItsRowsOnFirstUse) {
    // The index as the program wrote it before it kept summaries.
    write(
        "CREATE TABLE dicom_instances ( sop_uid TEXT PRIMARY KEY, study_uid TEXT, series_uid TEXT, patient_id "
        "TEXT, patient_name TEXT, study_tag TEXT, modality TEXT, study_date TEXT, instance_number TEXT, "
        "number_of_frames TEXT, file_path TEXT NOT NULL, ingested_at TEXT DEFAULT (datetime('now')));"
        "CREATE INDEX idx_dicom_instances_study_uid ON dicom_instances(study_uid);"
        "CREATE INDEX idx_dicom_instances_series_uid ON dicom_instances(series_uid);"
        "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, study_tag, "
        "modality, study_date, instance_number, number_of_frames, file_path) VALUES "
        "('a.1', 'a', 'a.s1', 'P1', 'N^1', NULL, 'CT', '20230101', '1', '1', '/x/1'),"
        "('a.2', 'a', 'a.s2', 'P0', '', 'T', 'PR', '20230102', '1', '1', '/x/2'),"
        "('a.3', 'a', 'a.s2', 'P1', 'N^1', NULL, '', '20230101', '1', '1', '/x/3'),"
        "('b.1', 'b', 'b.s1', 'P2', 'N^2', NULL, 'MR', '', '1', '1', '/x/4'),"
        "('b.2', 'b', NULL, 'P2', 'N^2', NULL, NULL, '', '1', '1', '/x/5'),"
        "('c.1', NULL, 'c.s1', 'P3', 'N^3', NULL, 'US', '20200101', '1', '1', '/x/6');");
    // Here the first store query has to build the summaries from existing rows.
    expectSameAnswersAsTheWholeStoreQueries();
    // Study a has series a.s1 and a.s2 and 3 rows. Study b counts 1 series for 2 rows, because its
    // NULL series is not a series. Row c.1 has no study, so it gets no summary.
    EXPECT_EQ(queryIndex("SELECT study_uid, series_count, instance_count FROM study_summaries ORDER BY study_uid;"),
              (std::vector<std::vector<std::string>>{{"a", "2", "3"}, {"b", "1", "2"}}));
    EXPECT_EQ(staleStudies(), 0u);
}

TEST_F(StudySummariesTest, RandomWritesOfAnyKindKeepTheAnswersExact) {
    // Inserts, upserts, INSERT OR REPLACE, deletions of rows and studies, edits and the writers' recount,
    // over few studies, series and values (NULL among them) so that they meet often.
    ASSERT_TRUE(store.fetchStudies(nullptr));
    SqliteConnection db;
    ASSERT_EQ(db.open(indexPath()), SQLITE_OK);
    ASSERT_EQ(db.exec("PRAGMA recursive_triggers=ON;"), SQLITE_OK);
    // A fixed seed makes the 300 steps the same on every run, so a failure can be reproduced.
    std::mt19937 random(25);
    const auto pick = [&](std::initializer_list<const char*> values) {
        return *(values.begin() + random() % values.size());
    };
    // nullptr becomes the SQL literal NULL; any other text is single-quoted.
    const auto value = [](const char* text) { return text ? "'" + std::string(text) + "'" : std::string("NULL"); };
    // Only 40 SOP numbers and a handful of values are used, so inserts collide and studies share
    // series often.
    const auto row = [&](int sop) {
        return "('s" + std::to_string(sop) + "', " + value(pick({"1", "2", "3", "4", nullptr})) + ", " +
               value(pick({"a", "b", "c", nullptr})) + ", " + value(pick({"p1", "p2", "", nullptr})) + ", " +
               value(pick({"n1", "n2", "", nullptr})) + ", " + value(pick({"t1", "t2", nullptr})) + ", " +
               value(pick({"CT", "PR", "MR", "", nullptr})) + ", " +
               value(pick({"20200101", "20210101", "", nullptr})) + ", '1', '1', '/x')";
    };
    const std::string insert =
        "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, "
        "patient_name, study_tag, modality, study_date, instance_number, number_of_frames, "
        "file_path) VALUES ";
    const std::string upsert =
        " ON CONFLICT (sop_uid) DO UPDATE SET study_uid = excluded.study_uid, series_uid = excluded.series_uid, "
        "patient_id = excluded.patient_id, patient_name = excluded.patient_name, study_tag = excluded.study_tag, "
        "modality = excluded.modality, study_date = excluded.study_date;";
    for (int step = 0; step < 300; ++step) {
        const int sop = static_cast<int>(random() % 40);
        // Out of 10 kinds: 0 to 3 upsert, 4 INSERT OR REPLACE, 5 deletes a study, 6 deletes one
        // row, 7 edits patient names, 8 changes only file_path, and 9 runs the recount statements.
        const int kind = static_cast<int>(random() % 10);
        std::string sql;
        if (kind < 4)
            sql = insert + row(sop) + upsert;
        else if (kind < 5)
            sql = "INSERT OR REPLACE" + insert.substr(6) + row(sop) + ";";
        else if (kind < 6)
            sql = "DELETE FROM dicom_instances WHERE study_uid = " + value(pick({"1", "2", "3"})) + ";";
        else if (kind < 7)
            sql = "DELETE FROM dicom_instances WHERE sop_uid = 's" + std::to_string(sop) + "';";
        else if (kind < 8) {
            sql = "UPDATE dicom_instances SET patient_name = " + value(pick({"n1", "n3", nullptr})) +
                  " WHERE study_uid = " + value(pick({"1", "2", "3", "4"})) + ";";
        } else if (kind < 9) {
            sql = "UPDATE dicom_instances SET file_path = '/y' WHERE sop_uid = 's" + std::to_string(sop) + "';";
        } else {
            for (const char* recount : kRecountStaleStudies) sql += recount;
        }
        ASSERT_EQ(db.exec(sql.c_str()), SQLITE_OK) << sql << ": " << db.errorMessage();
        // The answers are checked every 10 steps, and the test stops at the first failure so the
        // trace names that step's SQL.
        if (step % 10 == 9) {
            SCOPED_TRACE("after step " + std::to_string(step) + ": " + sql);
            expectSameAnswersAsTheWholeStoreQueries();
            if (HasFailure()) return;
        }
    }
}

TEST_F(StudySummariesTest, RecordsWriteTheSameTextAsTheirJSONObjects) {
    // The strings hold a quote, a backslash, a newline, control bytes and UTF-8, and the count
    // exceeds 32 bits. The hand-written JSON must escape and print them exactly as jsonString
    // does.
    StudySummary study{"1.2\"3", "2023\\0101", "P\n1", "M\xC3\xBCller^\x01", "", "CT, PR", 3, 12345678901};
    std::string text;
    appendStudySummaryJSON(text, study);
    EXPECT_EQ(text, jsonString(studySummaryJSON(study)));
    InstanceRecord instance{"1.2.3", "1", "1.2", "\t", "\xE5\xB1\xB1\xE7\x94\xB0^\x7f",
                            "",      "",  "",    "1",  "/a/\"b\".dcm"};
    text.clear();
    appendInstanceRecordJSON(text, instance);
    EXPECT_EQ(text, jsonString(instanceRecordJSON(instance)));
}

// Each query read through an index, or from the summaries, never from every instance row.
struct PlanCase {
    const char* name;
    const char* sql;
    // These are plan detail lines that must appear; the aliases s, x and d must match those in the
    // query text.
    std::vector<std::string> uses;
};

const PlanCase kPlanCases[] = {
    {"StudyList",
     kQueryAllStudies,
     {"SCAN s USING INDEX study_summaries_by_date", "SEARCH x USING PRIMARY KEY (study_uid=?)",
      "SEARCH d USING INDEX idx_dicom_instances_study_uid (study_uid=?)",
      "SEARCH dicom_instances USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
    {"OneStudy",
     kQueryOneStudy,
     {"SEARCH study_summaries USING PRIMARY KEY (study_uid=?)",
      "SEARCH dicom_instances USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
    {"SeriesOfStudy",
     kQuerySeriesOfStudy,
     {"SEARCH instance_groups USING PRIMARY KEY (study_uid=?)",
      "SEARCH dicom_instances USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
    {"InstancesOfStudy",
     kQueryInstancesOfStudy,
     {"SEARCH dicom_instances USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
    {"FilePath",
     kQueryFilePathOfInstance,
     {"SEARCH dicom_instances USING INDEX sqlite_autoindex_dicom_instances_1 (sop_uid=?)"}},
    {"RecountGroups",
     kRecountStaleStudies[2],
     {"SCAN s", "SEARCH d USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
    {"RecountSummaries",
     kRecountStaleStudies[3],
     {"SCAN s", "SEARCH d USING INDEX idx_dicom_instances_study_uid (study_uid=?)"}},
};

// The plan test reuses the summaries fixture for its temporary HOME and its write helper.
class QueryPlanTest : public StudySummariesTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(QueryPlanTest, ReadsThroughIndexes) {
    ASSERT_TRUE(store.fetchStudies(nullptr));
    // This inserts 200 rows: i / 10 gives 20 studies of 10 rows and i / 5 gives 40 series of 5
    // rows.
    write(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) INSERT INTO "
        "dicom_instances (sop_uid, study_uid, series_uid, modality, study_date, file_path) SELECT 's' || i, "
        "'st' || (i / 10), 'se' || (i / 5), 'CT', '20240101', '/x/' || i FROM n;");
    std::set<std::string> steps;
    // Column 3 of EXPLAIN QUERY PLAN is the detail text each expected step is matched against.
    for (const auto& row : queryIndex(std::string("EXPLAIN QUERY PLAN ") + GetParam().sql)) steps.insert(row.at(3));
    for (const std::string& step : GetParam().uses) EXPECT_TRUE(steps.count(step)) << step;
    // No step may scan the instance table, whether by its own name or by its alias d.
    for (const std::string& step : steps) {
        EXPECT_EQ(step.find("SCAN dicom_instances"), std::string::npos) << step;
        EXPECT_EQ(step.find("SCAN d"), std::string::npos) << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Queries, QueryPlanTest, ::testing::ValuesIn(kPlanCases), RowName());

}  // namespace
