// Read-only queries of the index: study list, series of a study, instance list, stored file path.

#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sqlite3.h>

#include "studystore/IndexConnection.h"
#include "studystore/StoreSupport.h"
#include "studystore/ZuvIngestStore.h"

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The thread's kept index connection and the kept statement for sql; on failure fills error
// (schemaCode for the schema step, prepareCode with SQLite's text for the prepare) and returns an empty
// use.
SqliteStatementUse prepareQuery(const char* sql, long schemaCode, long prepareCode, Error* error) {
    IndexConnection* index = IndexConnection::acquire(schemaCode, error);
    if (!index) return SqliteStatementUse(nullptr);
    SqliteStatementUse statement = index->statement(sql);
    if (!statement) setError(error, sqliteStoreError(&index->connection(), prepareCode));
    return statement;
}

// Instance Number and Number of Frames read from a stored file, for rows that lack them.
struct FileFrameValues {
    std::string instanceNumber;
    std::string numberOfFrames = "1";
};

FileFrameValues readFrameValues(const std::string& filePath) {
    loadDicomDictionary();
    FileFrameValues values;
    if (filePath.empty()) return values;
    DcmFileFormat fileFormat;
    if (fileFormat.loadFile(filePath.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect).bad()) return values;
    DcmDataset* dataset = fileFormat.getDataset();
    if (!dataset) return values;
    values.instanceNumber = datasetTagString(*dataset, DCM_InstanceNumber);
    values.numberOfFrames = datasetTagString(*dataset, DCM_NumberOfFrames);
    if (values.numberOfFrames.empty()) values.numberOfFrames = "1";
    return values;
}

}  // namespace

std::optional<nlohmann::json> ZuvIngestStore::fetchStudies(Error* error) {
    SqliteStatementUse query = prepareQuery(
        "SELECT study_uid, MIN(study_date), MIN(patient_id), MIN(patient_name), "
        "COALESCE(MAX(study_tag), ''), GROUP_CONCAT(DISTINCT modality), COUNT(DISTINCT series_uid), "
        "COUNT(*) FROM dicom_instances GROUP BY study_uid ORDER BY MIN(study_date) DESC, study_uid ASC;",
        kStudiesSchemaFailed, kStudiesPrepareFailed, error);
    if (!query) return std::nullopt;
    nlohmann::json studies = nlohmann::json::array();
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        studies.push_back({
            {"studyUID", columnString(*query, 0)},
            {"studyDate", columnString(*query, 1)},
            {"patientID", columnString(*query, 2)},
            {"patientName", columnString(*query, 3)},
            {"studyTag", columnString(*query, 4)},
            {"modalitiesInStudy", replaceAll(columnString(*query, 5), ",", ", ")},
            {"seriesCount", query->columnInt64(6)},
            {"instanceCount", query->columnInt64(7)},
        });
    }
    if (rc != SQLITE_DONE) {
        setError(error, storeError(kStudiesStepFailed));
        return std::nullopt;
    }
    return studies;
}

std::optional<nlohmann::json> ZuvIngestStore::fetchSeriesForStudyUID(const std::string& studyUID, Error* error) {
    if (studyUID.empty()) {
        setError(error, storeError(kSeriesStudyUIDRequired));
        return std::nullopt;
    }
    SqliteStatementUse query = prepareQuery(
        "SELECT series_uid, MIN(modality), COUNT(*) FROM dicom_instances WHERE study_uid = ? GROUP BY "
        "series_uid ORDER BY series_uid ASC;",
        kSeriesSchemaFailed, kSeriesPrepareFailed, error);
    if (!query) return std::nullopt;
    query->bindText(1, studyUID);
    nlohmann::json series = nlohmann::json::array();
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        series.push_back({
            {"seriesUID", columnString(*query, 0)},
            {"modality", columnString(*query, 1)},
            {"instanceCount", query->columnInt64(2)},
        });
    }
    if (rc != SQLITE_DONE) {
        setError(error, storeError(kSeriesStepFailed));
        return std::nullopt;
    }
    return series;
}

std::optional<nlohmann::json> ZuvIngestStore::fetchInstances(Error* error) {
    SqliteStatementUse query = prepareQuery(
        "SELECT sop_uid, study_uid, series_uid, patient_id, patient_name, modality, study_date, "
        "instance_number, number_of_frames, file_path FROM dicom_instances ORDER BY ingested_at DESC;",
        kInstancesSchemaFailed, kInstancesPrepareFailed, error);
    if (!query) return std::nullopt;
    nlohmann::json instances = nlohmann::json::array();
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        std::string instanceNumber = columnString(*query, 7);
        std::string numberOfFrames = columnString(*query, 8);
        const std::string filePath = columnString(*query, 9);
        // The index lacks these for rows written before they were kept: the file still knows them.
        if (instanceNumber.empty() || numberOfFrames.empty()) {
            const FileFrameValues fromFile = readFrameValues(filePath);
            if (instanceNumber.empty()) instanceNumber = fromFile.instanceNumber;
            if (numberOfFrames.empty()) numberOfFrames = fromFile.numberOfFrames;
        }
        if (numberOfFrames.empty()) numberOfFrames = "1";
        instances.push_back({
            {"sopUID", columnString(*query, 0)},
            {"studyUID", columnString(*query, 1)},
            {"seriesUID", columnString(*query, 2)},
            {"patientID", columnString(*query, 3)},
            {"patientName", columnString(*query, 4)},
            {"modality", columnString(*query, 5)},
            {"studyDate", columnString(*query, 6)},
            {"instanceNumber", instanceNumber},
            {"numberOfFrames", numberOfFrames},
            {"filePath", filePath},
        });
    }
    if (rc != SQLITE_DONE) {
        setError(error, storeError(kInstancesStepFailed));
        return std::nullopt;
    }
    return instances;
}

std::optional<std::string> ZuvIngestStore::filePathForSOPUID(const std::string& sopUID, Error* error) {
    if (sopUID.empty()) {
        setError(error, storeError(kFilePathSOPUIDRequired));
        return std::nullopt;
    }
    SqliteStatementUse query = prepareQuery("SELECT file_path FROM dicom_instances WHERE sop_uid = ? LIMIT 1;",
                                            kFilePathSchemaFailed, kFilePathPrepareFailed, error);
    if (!query) return std::nullopt;
    query->bindText(1, sopUID);
    const int rc = query->step();
    const std::string path = rc == SQLITE_ROW ? columnString(*query, 0) : std::string();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        setError(error, storeError(kFilePathStepFailed));
        return std::nullopt;
    }
    if (path.empty()) {
        setError(error, storeError(kFilePathInstanceNotFound));
        return std::nullopt;
    }
    return path;
}
