/*
 * Turns a store failure code into an Error in the store's domain, with text from one fixed table
 * and an optional detail from SQLite or DCMTK. storeError is the single builder, and
 * sqliteStoreError feeds it the connection's last SQLite text. sqliteFailureCause reduces a failed
 * write to a plain cause (full disk or read-only index) from the result code, the extended code
 * and the system errno. sqliteWriteFailureText prefers that cause over SQLite's own text.
 */
#include "studystore/StoreErrors.h"

#include <cerrno>
#include <utility>

#include <sqlite3.h>

#include "studystore/Sqlite.h"

namespace {

// One row of the table: a StoreErrorCode value and its text, which is either a fixed message or a
// format holding one "%s".
struct StoreErrorEntry {
    long code;
    const char* text;
};

// Every store code with its English text. Where an operation reports SQLite's or DCMTK's own text,
// the entry is the fallback when SQLite has none, or a format that takes DCMTK's text.
constexpr StoreErrorEntry kStoreErrors[] = {
    {kIngestRootUnavailable, "ZuvData root unavailable"},
    {kIngestLoadFailed, "ingest failed"},  // always DCMTK's condition text in practice
    {kIngestDatasetUnavailable, "DICOM dataset unavailable"},
    {kIngestCreateDirectoryFailed, "failed to create store directory"},
    {kIngestOpenFailed, "sqlite open failed"},
    {kIngestSchemaFailed, "sqlite schema creation failed"},
    {kIngestPrepareFailed, "sqlite prepare failed"},
    {kIngestUpsertFailed, "sqlite upsert failed"},

    {kStudiesSchemaFailed, "sqlite schema creation failed"},
    {kStudiesPrepareFailed, "sqlite prepare failed"},
    {kStudiesStepFailed, "sqlite step failed"},

    {kSeriesStudyUIDRequired, "studyUID is required"},
    {kSeriesSchemaFailed, "sqlite schema creation failed"},
    {kSeriesPrepareFailed, "sqlite prepare failed"},
    {kSeriesStepFailed, "sqlite step failed"},

    {kDatabasePathUnavailable, "database path unavailable"},
    {kDatabaseOpenFailed, "sqlite open failed"},

    {kInstancesSchemaFailed, "sqlite schema creation failed"},
    {kInstancesPrepareFailed, "sqlite prepare failed"},
    {kInstancesStepFailed, "sqlite step failed"},

    {kFilePathSOPUIDRequired, "sopUID is required"},
    {kFilePathSchemaFailed, "sqlite schema creation failed"},
    {kFilePathPrepareFailed, "sqlite prepare failed"},
    {kFilePathStepFailed, "sqlite step failed"},
    {kFilePathInstanceNotFound, "instance not found"},

    {kTagsStudyUIDRequired, "studyUID is required"},
    {kTagsSchemaFailed, "sqlite schema creation failed"},
    {kTagsPrepareFailed, "sqlite prepare failed"},
    {kTagsStepFailed, "sqlite step failed"},
    {kTagsStudyNotFound, "study not found"},
    {kTagsLoadFailed, "DICOM load failed: %s"},
    {kTagsDatasetUnavailable, "DICOM dataset unavailable"},

    {kDeleteStudyUIDRequired, "studyUID is required"},
    {kDeleteSchemaFailed, "sqlite schema creation failed"},
    {kDeletePrepareFailed, "sqlite prepare failed"},
    {kDeleteStepFailed, "sqlite step failed"},
    {kDeleteBeginFailed, "sqlite begin transaction failed"},
    {kDeleteDeletePrepareFailed, "sqlite prepare failed"},
    {kDeleteDeleteFailed, "sqlite delete failed"},
    {kDeleteCommitFailed, "sqlite commit failed"},

    {kPatientIDStudyUIDRequired, "studyUID is required"},
    {kPatientIDValueRequired, "patientID is required"},
    {kPatientIDSchemaFailed, "sqlite schema creation failed"},
    {kPatientIDPrepareFailed, "sqlite prepare failed"},
    {kPatientIDStepFailed, "sqlite step failed"},
    {kPatientIDStudyNotFound, "study not found"},
    {kPatientIDLoadFailed, "DICOM load failed: %s"},
    {kPatientIDDatasetUnavailable, "DICOM dataset unavailable"},
    {kPatientIDUpdateFailed, "PatientID update failed: %s"},
    {kPatientIDTransferSyntaxUnknown, "original transfer syntax is unknown"},
    {kPatientIDSaveFailed, "DICOM save failed: %s"},
    {kPatientIDReplaceFailed, "failed to replace DICOM file"},
    {kPatientIDUpdatePrepareFailed, "sqlite prepare failed"},
    {kPatientIDUpdateStepFailed, "sqlite update failed"},

    {kPatientNameStudyUIDRequired, "studyUID is required"},
    {kPatientNameValueRequired, "patientName is required"},
    {kPatientNameSchemaFailed, "sqlite schema creation failed"},
    {kPatientNamePrepareFailed, "sqlite prepare failed"},
    {kPatientNameStepFailed, "sqlite step failed"},
    {kPatientNameStudyNotFound, "study not found"},
    {kPatientNameLoadFailed, "DICOM load failed: %s"},
    {kPatientNameDatasetUnavailable, "DICOM dataset unavailable"},
    {kPatientNameUpdateFailed, "PatientName update failed: %s"},
    {kPatientNameTransferSyntaxUnknown, "original transfer syntax is unknown"},
    {kPatientNameSaveFailed, "DICOM save failed: %s"},
    {kPatientNameReplaceFailed, "failed to replace DICOM file"},
    {kPatientNameUpdatePrepareFailed, "sqlite prepare failed"},
    {kPatientNameUpdateStepFailed, "sqlite update failed"},

    {kThumbnailSOPUIDRequired, "sopUID is required"},
    {kThumbnailInstanceNotFound, "instance not found"},
    {kThumbnailRenderFailed, "thumbnail render failed: %s"},
    {kThumbnailImageEmpty, "thumbnail source image is empty"},
    {kThumbnailPixelExtractionFailed, "thumbnail pixel extraction failed"},
    {kThumbnailBitmapAllocationFailed, "thumbnail bitmap allocation failed"},
    {kThumbnailScaledAllocationFailed, "thumbnail scaled bitmap allocation failed"},
    {kThumbnailEncodingFailed, "thumbnail encoding failed"},
};

// Text for any code the table lacks, so storeError always yields a message.
constexpr const char* kDefaultMessage = "ingest failed";

// The table's text for a code: a fixed message, the text used when SQLite or DCMTK has none, or a
// printf format whose "%s" takes DCMTK's text.
const char* storeErrorText(long code) {
    // A linear scan of the table. Each code appears once, so the first match is the only one;
    // texts repeat across operations, codes do not.
    for (const StoreErrorEntry& entry : kStoreErrors) {
        if (entry.code == code) return entry.text;
    }
    return kDefaultMessage;
}

}  // namespace

Error storeError(long code, std::string_view detail) {
    std::string message = storeErrorText(code);
    // Only the first "%s" is filled, and detail goes in as it stands, so a "%s" inside detail
    // stays literal. For kTagsLoadFailed with detail "file missing" the message is "DICOM load
    // failed: file missing"; with an empty detail it is "DICOM load failed: ".
    if (const size_t slot = message.find("%s"); slot != std::string::npos) {
        message.replace(slot, 2, detail);
    } else if (!detail.empty()) {
        // A fixed text gives way to any non-empty detail: kStudiesStepFailed with SQLite's
        // "database is locked" reads just that, and with no detail reads "sqlite step failed".
        message = detail;
    }
    return Error{kStoreErrorDomain, code, std::move(message)};
}

Error sqliteStoreError(const SqliteConnection* connection, long code) {
    // With no connection, or a message that is missing or not UTF-8, detail is empty and the
    // table's text is used.
    return storeError(code, connection ? connection->errorMessage() : std::string());
}

std::string sqliteFailureCause(const SqliteConnection& connection, int rc) {
    // Without a handle there is no extended code or errno to ask for, so rc stands in for the
    // extended code and the system error is 0.
    const int extended = connection.handle() ? sqlite3_extended_errcode(connection.handle()) : rc;
    const int systemError = connection.handle() ? sqlite3_system_errno(connection.handle()) : 0;
    // The low byte of an extended code is its primary code, so masking catches every SQLITE_FULL
    // variant. The errno test also catches a failure SQLite reported as an I/O error: rc
    // SQLITE_IOERR with errno ENOSPC reads "disk full". Disk full is tested first, so it wins when
    // both causes match.
    if ((rc & 0xFF) == SQLITE_FULL || (extended & 0xFF) == SQLITE_FULL || systemError == ENOSPC ||
        systemError == EDQUOT) {
        return "disk full";
    }
    if ((rc & 0xFF) == SQLITE_READONLY || (extended & 0xFF) == SQLITE_READONLY || systemError == EROFS) {
        return "index is read-only";
    }
    // No plain cause; sqliteWriteFailureText then falls back to SQLite's text.
    return {};
}

std::string sqliteWriteFailureText(const SqliteConnection& connection, int rc) {
    const std::string cause = sqliteFailureCause(connection, rc);
    // Empty when there is no plain cause and SQLite has no message for the connection.
    return cause.empty() ? connection.errorMessage() : cause;
}
