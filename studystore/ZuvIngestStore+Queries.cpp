// Read-only queries of the index: study list, series of a study, instance list, stored file path.

#include <string>
#include <utility>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sqlite3.h>

#include "platform/Json.h"
#include "studystore/DatasetText.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexSchema.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreQueries.h"
#include "studystore/ZuvIngestStore.h"

namespace {

// Each search restarts just past the inserted text, so a replacement that contains the searched
// text is never matched again: "CT,MR" with "," to ", " becomes "CT, MR" after one replacement,
// not an endless loop.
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
    // When no connection can be had, acquire has already filled error with schemaCode, so only the
    // prepare failure below needs its own error.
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

// Each failure (no path, a file that does not load, no dataset) gives an empty Instance Number and
// one frame, so a listing never fails because a stored file is missing or unreadable.
FileFrameValues readFrameValues(const std::string& filePath) {
    loadDicomDictionary();
    FileFrameValues values;
    if (filePath.empty()) return values;
    const OpenDicomFile source(filePath);
    DcmFileFormat fileFormat;
    if (source.load(fileFormat).bad()) return values;
    DcmDataset* dataset = fileFormat.getDataset();
    if (!dataset) return values;
    values.instanceNumber = datasetTagString(*dataset, DCM_InstanceNumber);
    values.numberOfFrames = datasetTagString(*dataset, DCM_NumberOfFrames);
    // A file without Number of Frames holds one frame, so "1" is used rather than an empty string.
    if (values.numberOfFrames.empty()) values.numberOfFrames = "1";
    return values;
}

void appendNumber(std::string& out, std::int64_t value) { out += std::to_string(value); }

}  // namespace

nlohmann::json studySummaryJSON(const StudySummary& study) {
    return {
        {"studyUID", study.studyUID},       {"studyDate", study.studyDate},
        {"patientID", study.patientID},     {"patientName", study.patientName},
        {"studyTag", study.studyTag},       {"modalitiesInStudy", study.modalitiesInStudy},
        {"seriesCount", study.seriesCount}, {"instanceCount", study.instanceCount},
    };
}

nlohmann::json instanceRecordJSON(const InstanceRecord& instance) {
    return {
        {"sopUID", instance.sopUID},
        {"studyUID", instance.studyUID},
        {"seriesUID", instance.seriesUID},
        {"patientID", instance.patientID},
        {"patientName", instance.patientName},
        {"modality", instance.modality},
        {"studyDate", instance.studyDate},
        {"instanceNumber", instance.instanceNumber},
        {"numberOfFrames", instance.numberOfFrames},
        {"filePath", instance.filePath},
    };
}

// Keys in the order the JSON objects keep them (sorted), so both forms serialise alike.
void appendStudySummaryJSON(std::string& out, const StudySummary& study) {
    // The keys are written by hand in sorted order to match instanceRecordJSON's and
    // studySummaryJSON's output; a new field must go in at its sorted place, or the two forms stop
    // serialising alike.
    out += "{\"instanceCount\":";
    appendNumber(out, study.instanceCount);
    out += ",\"modalitiesInStudy\":";
    appendJSONString(out, study.modalitiesInStudy);
    out += ",\"patientID\":";
    appendJSONString(out, study.patientID);
    out += ",\"patientName\":";
    appendJSONString(out, study.patientName);
    out += ",\"seriesCount\":";
    appendNumber(out, study.seriesCount);
    out += ",\"studyDate\":";
    appendJSONString(out, study.studyDate);
    out += ",\"studyTag\":";
    appendJSONString(out, study.studyTag);
    out += ",\"studyUID\":";
    appendJSONString(out, study.studyUID);
    out += '}';
}

void appendInstanceRecordJSON(std::string& out, const InstanceRecord& instance) {
    out += "{\"filePath\":";
    appendJSONString(out, instance.filePath);
    out += ",\"instanceNumber\":";
    appendJSONString(out, instance.instanceNumber);
    out += ",\"modality\":";
    appendJSONString(out, instance.modality);
    out += ",\"numberOfFrames\":";
    appendJSONString(out, instance.numberOfFrames);
    out += ",\"patientID\":";
    appendJSONString(out, instance.patientID);
    out += ",\"patientName\":";
    appendJSONString(out, instance.patientName);
    out += ",\"seriesUID\":";
    appendJSONString(out, instance.seriesUID);
    out += ",\"sopUID\":";
    appendJSONString(out, instance.sopUID);
    out += ",\"studyDate\":";
    appendJSONString(out, instance.studyDate);
    out += ",\"studyUID\":";
    appendJSONString(out, instance.studyUID);
    out += '}';
}

// An empty UID asks listStudies for every study; on failure error is already set by forEachStudy.
std::optional<nlohmann::json> ZuvIngestStore::fetchStudies(Error* error) {
    std::optional<std::vector<StudySummary>> studies = listStudies({}, error);
    if (!studies) return std::nullopt;
    nlohmann::json records = nlohmann::json::array();
    for (const StudySummary& study : *studies) records.push_back(studySummaryJSON(study));
    return records;
}

// Rows are collected through forEachStudy, so a step failure part way through discards the studies
// already gathered and returns nullopt.
std::optional<std::vector<StudySummary>> ZuvIngestStore::listStudies(const std::string& studyUID, Error* error) {
    std::vector<StudySummary> studies;
    if (!forEachStudy(
            studyUID, [&](const StudySummary& study) { studies.push_back(study); }, error)) {
        return std::nullopt;
    }
    return studies;
}

bool ZuvIngestStore::forEachStudy(const std::string& studyUID, const std::function<void(const StudySummary&)>& visit,
                                  Error* error) {
    // The empty UID chooses the unfiltered query, which has no parameter; only the one-study query
    // gets parameter 1 bound below.
    SqliteStatementUse query = prepareQuery(studyUID.empty() ? kQueryAllStudies : kQueryOneStudy, kStudiesSchemaFailed,
                                            kStudiesPrepareFailed, error);
    if (!query) return false;
    if (!studyUID.empty()) query->bindText(1, studyUID);
    // One StudySummary is reused for every row; each field is assigned again on each row, so
    // nothing carries over from the row before.
    StudySummary study;
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        study.studyUID = columnString(*query, 0);
        study.studyDate = columnString(*query, 1);
        study.patientID = columnString(*query, 2);
        study.patientName = columnString(*query, 3);
        study.studyTag = columnString(*query, 4);
        // The index keeps modalities joined by bare commas; the listing shows them spaced, so
        // "CT,MR,SR" becomes "CT, MR, SR".
        study.modalitiesInStudy = replaceAll(columnString(*query, 5), ",", ", ");
        study.seriesCount = query->columnInt64(6);
        study.instanceCount = query->columnInt64(7);
        visit(study);
    }
    // The loop stops on the first result that is not a row; SQLITE_DONE is the normal end, and any
    // other code is a failure even though visit has already seen the earlier rows.
    if (rc != SQLITE_DONE) {
        setError(error, storeError(kStudiesStepFailed));
        return false;
    }
    return true;
}

std::optional<nlohmann::json> ZuvIngestStore::fetchSeriesForStudyUID(const std::string& studyUID, Error* error) {
    // Unlike forEachStudy, an empty UID is refused here rather than meaning every study, and it is
    // refused before any index connection is taken.
    if (studyUID.empty()) {
        setError(error, storeError(kSeriesStudyUIDRequired));
        return std::nullopt;
    }
    SqliteStatementUse query = prepareQuery(kQuerySeriesOfStudy, kSeriesSchemaFailed, kSeriesPrepareFailed, error);
    if (!query) return std::nullopt;
    query->bindText(1, studyUID);
    // A study with no rows gives an empty array, not an error, so an unknown UID cannot be told
    // apart from an empty study.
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

// The empty UID makes forEachInstance use the query over every instance in the index.
std::optional<nlohmann::json> ZuvIngestStore::fetchInstances(Error* error) {
    return fetchInstancesForStudyUID({}, error);
}

std::optional<nlohmann::json> ZuvIngestStore::fetchInstancesForStudyUID(const std::string& studyUID, Error* error) {
    nlohmann::json instances = nlohmann::json::array();
    const bool listed = forEachInstance(
        studyUID, [&](const InstanceRecord& instance) { instances.push_back(instanceRecordJSON(instance)); }, error);
    if (!listed) return std::nullopt;
    return instances;
}

bool ZuvIngestStore::forEachInstance(const std::string& studyUID,
                                     const std::function<void(const InstanceRecord&)>& visit, Error* error) {
    SqliteStatementUse query = prepareQuery(studyUID.empty() ? kQueryAllInstances : kQueryInstancesOfStudy,
                                            kInstancesSchemaFailed, kInstancesPrepareFailed, error);
    if (!query) return false;
    if (!studyUID.empty()) query->bindText(1, studyUID);
    // One InstanceRecord is reused for every row; each column is assigned on each row before the
    // file fallback runs.
    InstanceRecord instance;
    int rc;
    while ((rc = query->step()) == SQLITE_ROW) {
        instance.sopUID = columnString(*query, 0);
        instance.studyUID = columnString(*query, 1);
        instance.seriesUID = columnString(*query, 2);
        instance.patientID = columnString(*query, 3);
        instance.patientName = columnString(*query, 4);
        instance.modality = columnString(*query, 5);
        instance.studyDate = columnString(*query, 6);
        instance.instanceNumber = columnString(*query, 7);
        instance.numberOfFrames = columnString(*query, 8);
        instance.filePath = columnString(*query, 9);
        // The index lacks these for rows written before they were kept: the file still knows them.
        if (instance.instanceNumber.empty() || instance.numberOfFrames.empty()) {
            // The file is opened only for rows missing one of the two values, and it is opened
            // once per such row, so a listing of many old rows costs one file load each.
            const FileFrameValues fromFile = readFrameValues(instance.filePath);
            if (instance.instanceNumber.empty()) instance.instanceNumber = fromFile.instanceNumber;
            if (instance.numberOfFrames.empty()) instance.numberOfFrames = fromFile.numberOfFrames;
        }
        if (instance.numberOfFrames.empty()) instance.numberOfFrames = "1";
        visit(instance);
    }
    if (rc != SQLITE_DONE) {
        setError(error, storeError(kInstancesStepFailed));
        return false;
    }
    return true;
}

// Only the first row is read; an instance with more rows in the index yields the path of whichever
// row the query returns first.
std::optional<std::string> ZuvIngestStore::filePathForSOPUID(const std::string& sopUID, Error* error) {
    if (sopUID.empty()) {
        setError(error, storeError(kFilePathSOPUIDRequired));
        return std::nullopt;
    }
    SqliteStatementUse query =
        prepareQuery(kQueryFilePathOfInstance, kFilePathSchemaFailed, kFilePathPrepareFailed, error);
    if (!query) return std::nullopt;
    query->bindText(1, sopUID);
    const int rc = query->step();
    // SQLITE_DONE on the first step means no row matched, and the path stays empty.
    const std::string path = rc == SQLITE_ROW ? columnString(*query, 0) : std::string();
    // A step failure is reported before the empty-path check, so a failing query is never mistaken
    // for an unknown instance.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        setError(error, storeError(kFilePathStepFailed));
        return std::nullopt;
    }
    // Both a missing row and a row whose stored path is empty end here as not found.
    if (path.empty()) {
        setError(error, storeError(kFilePathInstanceNotFound));
        return std::nullopt;
    }
    return path;
}
