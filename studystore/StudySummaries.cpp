#include "studystore/StudySummaries.h"

#include <sqlite3.h>

#include "studystore/IndexConnection.h"
#include "studystore/Sqlite.h"

namespace {

// Statements inside triggers take the conflict policy of the statement that fired them (INSERT OR
// REPLACE, say), so the triggers write no statement that can conflict: a row is inserted only when
// missing, never upserted.
constexpr const char* kCreateTablesAndTriggers =
    // Kept without rowids: a write changes one page of each table fewer.
    "CREATE TABLE study_summaries (study_uid TEXT NOT NULL PRIMARY KEY, study_date TEXT, patient_id TEXT, "
    "patient_name TEXT, study_tag TEXT, modalities TEXT, series_count INTEGER NOT NULL, "
    "instance_count INTEGER NOT NULL) WITHOUT ROWID;"
    // The study list's order: newest date first, then by Study UID, read without sorting.
    "CREATE INDEX study_summaries_by_date ON study_summaries (study_date DESC, study_uid ASC);"
    // A key column cannot hold NULL: a row without a series or modality is counted under an empty
    // blob, which no text equals.
    "CREATE TABLE instance_groups (study_uid TEXT NOT NULL, series_uid NOT NULL, modality NOT NULL, "
    "instance_count INTEGER NOT NULL, PRIMARY KEY (study_uid, series_uid, modality)) WITHOUT ROWID;"
    "CREATE TABLE stale_studies (study_uid TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID;"
    // A new row is counted into its study and its group. Whether its series and its modality are new
    // to the study is asked before its group is counted; the date is written only when it is smaller,
    // so the date index changes only then.
    "CREATE TRIGGER study_summaries_insert AFTER INSERT ON dicom_instances WHEN new.study_uid IS NOT NULL BEGIN "
    "UPDATE study_summaries SET "
    "patient_id = COALESCE(MIN(patient_id, new.patient_id), patient_id, new.patient_id), "
    "patient_name = COALESCE(MIN(patient_name, new.patient_name), patient_name, new.patient_name), "
    "study_tag = COALESCE(MAX(study_tag, new.study_tag), study_tag, new.study_tag), "
    "modalities = CASE WHEN new.modality IS NULL OR EXISTS (SELECT 1 FROM instance_groups g WHERE g.study_uid = "
    "new.study_uid AND g.modality = new.modality) THEN modalities ELSE COALESCE(modalities || ',', '') || "
    "new.modality END, "
    "series_count = series_count + (new.series_uid IS NOT NULL AND NOT EXISTS (SELECT 1 FROM instance_groups g "
    "WHERE g.study_uid = new.study_uid AND g.series_uid = new.series_uid)), "
    "instance_count = instance_count + 1 WHERE study_uid = new.study_uid; "
    "UPDATE study_summaries SET study_date = new.study_date WHERE study_uid = new.study_uid AND new.study_date IS "
    "NOT NULL AND (study_date IS NULL OR new.study_date < study_date); "
    "INSERT INTO study_summaries (study_uid, study_date, patient_id, patient_name, study_tag, modalities, "
    "series_count, instance_count) SELECT new.study_uid, new.study_date, new.patient_id, new.patient_name, "
    "new.study_tag, new.modality, new.series_uid IS NOT NULL, 1 WHERE NOT EXISTS (SELECT 1 FROM study_summaries "
    "WHERE study_uid = new.study_uid); "
    "UPDATE instance_groups SET instance_count = instance_count + 1 WHERE study_uid = new.study_uid AND series_uid "
    "= COALESCE(new.series_uid, X'') AND modality = COALESCE(new.modality, X''); "
    "INSERT INTO instance_groups (study_uid, series_uid, modality, instance_count) SELECT new.study_uid, "
    "COALESCE(new.series_uid, X''), COALESCE(new.modality, X''), 1 WHERE NOT EXISTS (SELECT 1 FROM "
    "instance_groups WHERE study_uid = new.study_uid AND series_uid = COALESCE(new.series_uid, X'') AND modality "
    "= COALESCE(new.modality, X'')); "
    "END;"
    // A row leaving: its study and group lose one, and go when empty. What else it may have set (a
    // smallest value, a series or modality of its own) is counted again: its study is marked stale
    // unless the row was its last, so deleting a lone instance marks nothing.
    "CREATE TRIGGER study_summaries_delete AFTER DELETE ON dicom_instances WHEN old.study_uid IS NOT NULL BEGIN "
    "DELETE FROM study_summaries WHERE study_uid = old.study_uid AND instance_count <= 1; "
    "UPDATE study_summaries SET instance_count = instance_count - 1 WHERE study_uid = old.study_uid; "
    "DELETE FROM instance_groups WHERE study_uid = old.study_uid AND series_uid = COALESCE(old.series_uid, X'') "
    "AND modality = COALESCE(old.modality, X'') AND instance_count <= 1; "
    "UPDATE instance_groups SET instance_count = instance_count - 1 WHERE study_uid = old.study_uid AND "
    "series_uid = COALESCE(old.series_uid, X'') AND modality = COALESCE(old.modality, X''); "
    "INSERT INTO stale_studies (study_uid) SELECT old.study_uid WHERE EXISTS (SELECT 1 FROM study_summaries "
    "WHERE study_uid = old.study_uid) AND NOT EXISTS (SELECT 1 FROM stale_studies WHERE study_uid = "
    "old.study_uid); "
    "END;"
    // A changed study, series, modality, date, patient or tag: both studies are counted again.
    "CREATE TRIGGER study_summaries_update AFTER UPDATE OF study_uid, series_uid, modality, study_date, "
    "patient_id, patient_name, study_tag ON dicom_instances WHEN old.study_uid IS NOT new.study_uid OR "
    "old.series_uid IS NOT new.series_uid OR old.modality IS NOT new.modality OR old.study_date IS NOT "
    "new.study_date OR old.patient_id IS NOT new.patient_id OR old.patient_name IS NOT new.patient_name OR "
    "old.study_tag IS NOT new.study_tag BEGIN "
    "INSERT INTO stale_studies (study_uid) SELECT old.study_uid WHERE old.study_uid IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM stale_studies WHERE study_uid = old.study_uid); "
    "INSERT INTO stale_studies (study_uid) SELECT new.study_uid WHERE new.study_uid IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM stale_studies WHERE study_uid = new.study_uid); "
    "END;";

// The groups and summaries of the rows already there (the same aggregate as the study list of rows
// reads, so the modalities come in the order the instance rows give them).
constexpr const char* kFillFromRows =
    "INSERT INTO instance_groups (study_uid, series_uid, modality, instance_count) SELECT study_uid, "
    "COALESCE(series_uid, X''), COALESCE(modality, X''), COUNT(*) FROM dicom_instances WHERE study_uid IS NOT "
    "NULL GROUP BY 1, 2, 3;"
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
    // Kept statements: a deletion runs these every time.
    for (const char* sql : kRecountStaleStudies) {
        SqliteStatementUse statement = index.statement(sql);
        if (!statement || statement->step() != SQLITE_DONE) return;
    }
}
