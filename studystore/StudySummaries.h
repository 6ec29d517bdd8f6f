#pragma once

class IndexConnection;
class SqliteConnection;

// What the study list shows of each study, kept beside the index rows so that listing studies reads
// one row per study instead of every instance. Internal to studystore/.
//
// Tables, in the index database:
//   study_summaries  one row per study: the smallest date, patient ID and name, the largest tag, the
//                    distinct modalities in the order they first came, the series and instance counts;
//   instance_groups  one row per study, series and modality with its instance count (tells a new
//                    series or modality apart, and answers the series of a study); a missing series or
//                    modality is kept as an empty blob;
//   stale_studies    studies whose two kinds of rows above may no longer hold: readers take their values
//                    from the instance rows instead.
//
// Triggers on dicom_instances keep them in the same transaction as every write, whoever writes: an
// inserted row is counted in; a deleted row is counted out and, unless it was its study's last, marks
// the study stale (its smallest values, series and modalities are counted again); a changed study,
// series, modality, date, patient or tag marks its study (old and new) stale. Rows without a study UID
// are never summarised: readers take them from the instance rows too. Connections that write must run
// with recursive_triggers on, so that INSERT OR REPLACE counts the row it replaces as deleted (every
// connection the store opens does).

// What refreshStaleStudySummaries runs, in order: the stale studies' groups and summaries counted
// again from their rows (found through the index of the Study UID), then the marks cleared. The marks
// go last, so a failure on the way leaves them.
inline constexpr const char* kRecountStaleStudies[] = {
    "DELETE FROM instance_groups WHERE study_uid IN (SELECT study_uid FROM stale_studies);",
    "DELETE FROM study_summaries WHERE study_uid IN (SELECT study_uid FROM stale_studies);",
    "INSERT INTO instance_groups (study_uid, series_uid, modality, instance_count) SELECT d.study_uid, "
    "COALESCE(d.series_uid, X''), COALESCE(d.modality, X''), COUNT(*) FROM stale_studies s CROSS JOIN "
    "dicom_instances d ON d.study_uid = s.study_uid GROUP BY 1, 2, 3;",
    "INSERT INTO study_summaries (study_uid, study_date, patient_id, patient_name, study_tag, modalities, "
    "series_count, instance_count) SELECT d.study_uid, MIN(d.study_date), MIN(d.patient_id), "
    "MIN(d.patient_name), MAX(d.study_tag), GROUP_CONCAT(DISTINCT d.modality), COUNT(DISTINCT d.series_uid), "
    "COUNT(*) FROM stale_studies s CROSS JOIN dicom_instances d ON d.study_uid = s.study_uid GROUP BY "
    "d.study_uid;",
    "DELETE FROM stale_studies;",
};

// Creates the tables and triggers when the file lacks them, filling the summaries from the rows
// already there, in one transaction of its own (a savepoint inside a caller's transaction); turns
// recursive_triggers on for this connection. False on failure, with SQLite's text on the connection.
bool ensureStudySummaries(SqliteConnection& connection);

// Counts the stale studies again from their rows and clears their marks. Cheap when none is stale.
// Writers call it inside their transaction, after their own statements; a failure leaves the marks,
// so readers stay exact, and the commit that follows reports what went wrong.
void refreshStaleStudySummaries(IndexConnection& index);
