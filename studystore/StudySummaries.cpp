#include "studystore/StudySummaries.h"

#include <sqlite3.h>

#include "studystore/IndexConnection.h"
#include "studystore/Sqlite.h"

namespace {

// Statements inside triggers take the conflict policy of the statement that fired them, so a mark
// is written only when missing rather than with INSERT OR IGNORE.
#define ZUV_MARK_STALE(uid)                                           \
    "INSERT INTO stale_studies (study_uid) SELECT " uid " WHERE " uid \
    " IS NOT NULL AND NOT EXISTS "                                    \
    "(SELECT 1 FROM stale_studies WHERE study_uid = " uid ");"

constexpr const char* kCreateTablesAndTriggers =
    "CREATE TABLE study_summaries (study_uid TEXT PRIMARY KEY, study_date TEXT, patient_id TEXT, "
    "patient_name TEXT, study_tag TEXT, modalities TEXT, series_count INTEGER NOT NULL, "
    "instance_count INTEGER NOT NULL);"
    // The study list's order: newest date first, then by Study UID, read without sorting.
    "CREATE INDEX study_summaries_by_date ON study_summaries (study_date DESC, study_uid ASC);"
    "CREATE TABLE instance_groups (study_uid TEXT, series_uid TEXT, modality TEXT, "
    "instance_count INTEGER NOT NULL, PRIMARY KEY (study_uid, series_uid, modality));"
    "CREATE TABLE stale_studies (study_uid TEXT PRIMARY KEY);"
    // A complete new row: counted into its study and its group. Whether its series and its modality
    // are new to the study is asked before its group is counted.
    "CREATE TRIGGER study_summaries_insert AFTER INSERT ON dicom_instances WHEN new.study_uid IS NOT NULL "
    "AND new.series_uid IS NOT NULL AND new.modality IS NOT NULL BEGIN "
    "INSERT INTO study_summaries (study_uid, study_date, patient_id, patient_name, study_tag, modalities, "
    "series_count, instance_count) VALUES (new.study_uid, new.study_date, new.patient_id, new.patient_name, "
    "new.study_tag, new.modality, 1, 1) ON CONFLICT (study_uid) DO UPDATE SET "
    "study_date = COALESCE(MIN(study_date, excluded.study_date), study_date, excluded.study_date), "
    "patient_id = COALESCE(MIN(patient_id, excluded.patient_id), patient_id, excluded.patient_id), "
    "patient_name = COALESCE(MIN(patient_name, excluded.patient_name), patient_name, excluded.patient_name), "
    "study_tag = COALESCE(MAX(study_tag, excluded.study_tag), study_tag, excluded.study_tag), "
    "modalities = CASE WHEN EXISTS (SELECT 1 FROM instance_groups g WHERE g.study_uid = new.study_uid AND "
    "g.modality = new.modality) THEN modalities ELSE COALESCE(modalities || ',', '') || new.modality END, "
    "series_count = series_count + NOT EXISTS (SELECT 1 FROM instance_groups g WHERE g.study_uid = "
    "new.study_uid AND g.series_uid = new.series_uid), "
    "instance_count = instance_count + 1; "
    "INSERT INTO instance_groups (study_uid, series_uid, modality, instance_count) VALUES (new.study_uid, "
    "new.series_uid, new.modality, 1) ON CONFLICT (study_uid, series_uid, modality) DO UPDATE SET "
    "instance_count = instance_count + 1; "
    "END;"
    "CREATE TRIGGER study_summaries_insert_incomplete AFTER INSERT ON dicom_instances WHEN new.study_uid IS "
    "NOT NULL AND (new.series_uid IS NULL OR new.modality IS NULL) BEGIN " ZUV_MARK_STALE("new.study_uid")
    " END;"
    "CREATE TRIGGER study_summaries_delete AFTER DELETE ON dicom_instances BEGIN " ZUV_MARK_STALE("old.study_uid")
    " END;"
    "CREATE TRIGGER study_summaries_update AFTER UPDATE OF study_uid, series_uid, modality, study_date, "
    "patient_id, patient_name, study_tag ON dicom_instances WHEN old.study_uid IS NOT new.study_uid OR "
    "old.series_uid IS NOT new.series_uid OR old.modality IS NOT new.modality OR old.study_date IS NOT "
    "new.study_date OR old.patient_id IS NOT new.patient_id OR old.patient_name IS NOT new.patient_name OR "
    "old.study_tag IS NOT new.study_tag BEGIN " ZUV_MARK_STALE("old.study_uid") " " ZUV_MARK_STALE("new.study_uid")
    " END;";

#undef ZUV_MARK_STALE

// The groups and summaries of the rows already there (the same aggregate as the study list of rows
// reads, so the modalities come in the order the instance rows give them).
constexpr const char* kFillFromRows =
    "INSERT INTO instance_groups (study_uid, series_uid, modality, instance_count) SELECT study_uid, series_uid, "
    "modality, COUNT(*) FROM dicom_instances WHERE study_uid IS NOT NULL GROUP BY study_uid, series_uid, modality;"
    "INSERT INTO study_summaries (study_uid, study_date, patient_id, patient_name, study_tag, modalities, "
    "series_count, instance_count) SELECT study_uid, MIN(study_date), MIN(patient_id), MIN(patient_name), "
    "MAX(study_tag), GROUP_CONCAT(DISTINCT modality), COUNT(DISTINCT series_uid), COUNT(*) FROM dicom_instances "
    "WHERE study_uid IS NOT NULL GROUP BY study_uid;";

// True when the file has the summary table, false when not or when the question fails (rc says).
bool hasSummaryTable(SqliteConnection& connection, int& rc) {
    SqliteStatement query;
    rc = query.prepare(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'study_summaries';");
    if (rc != SQLITE_OK) return false;
    const int step = query.step();
    rc = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return step == SQLITE_ROW;
}

}  // namespace

bool ensureStudySummaries(SqliteConnection& connection) {
    if (connection.exec("PRAGMA recursive_triggers = ON;") != SQLITE_OK) return false;
    int rc = SQLITE_OK;
    if (hasSummaryTable(connection, rc)) return true;
    if (rc != SQLITE_OK) return false;
    // A table without the columns summarised fails here, before anything is made, with SQLite's text
    // still on the connection (an undo would replace it).
    {
        SqliteStatement columns;
        if (columns.prepare(connection,
                            "SELECT study_uid, series_uid, modality, study_date, patient_id, patient_name, "
                            "study_tag FROM dicom_instances LIMIT 0;") != SQLITE_OK) {
            return false;
        }
    }
    // Made and filled in one step, so no row is written between the fill and the first trigger. Inside
    // a caller's transaction a savepoint does the same; otherwise the write lock is taken first, and
    // the question asked again under it (another connection may have made the tables meanwhile).
    const bool ownTransaction = sqlite3_get_autocommit(connection.handle()) != 0;
    if (connection.exec(ownTransaction ? "BEGIN IMMEDIATE;" : "SAVEPOINT study_summaries;") != SQLITE_OK) {
        return false;
    }
    const bool made =
        hasSummaryTable(connection, rc) || (rc == SQLITE_OK && connection.exec(kCreateTablesAndTriggers) == SQLITE_OK &&
                                            connection.exec(kFillFromRows) == SQLITE_OK);
    if (!made) {
        connection.exec(ownTransaction ? "ROLLBACK;" : "ROLLBACK TO study_summaries; RELEASE study_summaries;");
        return false;
    }
    return connection.exec(ownTransaction ? "COMMIT;" : "RELEASE study_summaries;") == SQLITE_OK;
}

void refreshStaleStudySummaries(IndexConnection& index) {
    {
        SqliteStatementUse any = index.statement("SELECT EXISTS (SELECT 1 FROM stale_studies);");
        if (!any || any->step() != SQLITE_ROW || any->columnInt64(0) == 0) return;
    }
    for (const char* statement : kRecountStaleStudies) {
        if (index.connection().exec(statement) != SQLITE_OK) return;
    }
}
