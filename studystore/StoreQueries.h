#pragma once

// The SQL of the store's read-only queries, in one place: the store runs them (ZuvIngestStore+Queries),
// the tests read their query plans. Internal to studystore/.

// Studies read from their summaries; a stale study, and rows without a Study UID, from their rows
// (the aggregate the summaries keep). Newest study date first, equal dates by Study UID.
inline constexpr const char* kQueryAllStudies =
    "SELECT study_uid, study_date, patient_id, patient_name, COALESCE(study_tag, ''), modalities, series_count, "
    "instance_count FROM study_summaries s WHERE NOT EXISTS (SELECT 1 FROM stale_studies x WHERE x.study_uid = "
    "s.study_uid) "
    "UNION ALL SELECT d.study_uid, MIN(d.study_date), MIN(d.patient_id), MIN(d.patient_name), "
    "COALESCE(MAX(d.study_tag), ''), GROUP_CONCAT(DISTINCT d.modality), COUNT(DISTINCT d.series_uid), COUNT(*) "
    "FROM stale_studies x CROSS JOIN dicom_instances d ON d.study_uid = x.study_uid GROUP BY d.study_uid "
    "UNION ALL SELECT NULL, MIN(study_date), MIN(patient_id), MIN(patient_name), COALESCE(MAX(study_tag), ''), "
    "GROUP_CONCAT(DISTINCT modality), COUNT(DISTINCT series_uid), COUNT(*) FROM dicom_instances WHERE study_uid "
    "IS NULL HAVING COUNT(*) > 0 "
    "ORDER BY 2 DESC, 1 ASC;";

// One study, the same way.
inline constexpr const char* kQueryOneStudy =
    "SELECT study_uid, study_date, patient_id, patient_name, COALESCE(study_tag, ''), modalities, series_count, "
    "instance_count FROM study_summaries WHERE study_uid = ?1 AND NOT EXISTS (SELECT 1 FROM stale_studies WHERE "
    "study_uid = ?1) "
    "UNION ALL SELECT study_uid, MIN(study_date), MIN(patient_id), MIN(patient_name), COALESCE(MAX(study_tag), "
    "''), GROUP_CONCAT(DISTINCT modality), COUNT(DISTINCT series_uid), COUNT(*) FROM dicom_instances WHERE "
    "study_uid = ?1 AND EXISTS (SELECT 1 FROM stale_studies WHERE study_uid = ?1) GROUP BY study_uid;";

// The series of one study from its groups (one per series and modality), or from its rows when stale.
inline constexpr const char* kQuerySeriesOfStudy =
    "SELECT series_uid, MIN(modality), SUM(n) FROM (SELECT NULLIF(series_uid, X'') AS series_uid, "
    "NULLIF(modality, X'') AS modality, instance_count AS n FROM instance_groups WHERE study_uid = ?1 AND NOT EXISTS "
    "(SELECT 1 FROM stale_studies WHERE study_uid = ?1) "
    "UNION ALL SELECT series_uid, modality, 1 FROM dicom_instances WHERE study_uid = ?1 AND EXISTS (SELECT 1 "
    "FROM stale_studies WHERE study_uid = ?1)) GROUP BY series_uid ORDER BY series_uid ASC;";

// Most recently ingested first; rows of the same second in the order they were first written, the
// order a sort of the whole table has always given them, so that one study's list is exactly its
// part of the whole list.
#define ZUV_INSTANCE_COLUMNS                                                                                   \
    "SELECT sop_uid, study_uid, series_uid, patient_id, patient_name, modality, study_date, instance_number, " \
    "number_of_frames, file_path FROM dicom_instances "
inline constexpr const char* kQueryAllInstances = ZUV_INSTANCE_COLUMNS "ORDER BY ingested_at DESC, rowid ASC;";
inline constexpr const char* kQueryInstancesOfStudy =
    ZUV_INSTANCE_COLUMNS "WHERE study_uid = ? ORDER BY ingested_at DESC, rowid ASC;";
#undef ZUV_INSTANCE_COLUMNS

// The stored file of one instance.
inline constexpr const char* kQueryFilePathOfInstance =
    "SELECT file_path FROM dicom_instances WHERE sop_uid = ? LIMIT 1;";
