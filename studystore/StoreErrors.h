#pragma once

#include <string>
#include <string_view>

#include "platform/Error.h"
#include "studystore/ZuvIngestStore.h"

// Every numbered failure of the store. Each operation numbers its own failures in the order in which
// they can occur; the web service maps a few of them to HTTP statuses, so numbers never change.
// The English texts stand in one table in StoreErrors.cpp.
enum StoreErrorCode : long {
    // Ingest of one file.
    kIngestRootUnavailable = 1000,
    kIngestLoadFailed = 1001,  // DCMTK's condition text
    kIngestDatasetUnavailable = 1002,
    kIngestCreateDirectoryFailed = 1003,
    kIngestOpenFailed = 1004,
    kIngestSchemaFailed = 1005,
    kIngestPrepareFailed = 1006,
    kIngestUpsertFailed = 1007,

    // Study list.
    kStudiesSchemaFailed = 1090,
    kStudiesPrepareFailed = 1091,
    kStudiesStepFailed = 1092,

    // Series of one study.
    kSeriesStudyUIDRequired = 1093,
    kSeriesSchemaFailed = 1094,
    kSeriesPrepareFailed = 1095,
    kSeriesStepFailed = 1096,

    // Opening the index database (every operation but ingest).
    kDatabasePathUnavailable = 1100,
    kDatabaseOpenFailed = 1101,  // SQLite's text

    // Instance list.
    kInstancesSchemaFailed = 1102,
    kInstancesPrepareFailed = 1103,
    kInstancesStepFailed = 1104,

    // Stored file path of one instance.
    kFilePathSOPUIDRequired = 1110,
    kFilePathSchemaFailed = 1111,
    kFilePathPrepareFailed = 1112,
    kFilePathStepFailed = 1113,
    kFilePathInstanceNotFound = 1114,

    // Attribute dump of a study.
    kTagsStudyUIDRequired = 1115,
    kTagsSchemaFailed = 1116,
    kTagsPrepareFailed = 1117,
    kTagsStepFailed = 1118,
    kTagsStudyNotFound = 1119,
    kTagsLoadFailed = 1128,  // "DICOM load failed: %s"
    kTagsDatasetUnavailable = 1129,

    // Deletion of a study.
    kDeleteStudyUIDRequired = 1120,
    kDeleteSchemaFailed = 1121,
    kDeletePrepareFailed = 1122,
    kDeleteStepFailed = 1123,
    kDeleteBeginFailed = 1124,
    kDeleteDeletePrepareFailed = 1125,
    kDeleteDeleteFailed = 1126,
    kDeleteCommitFailed = 1127,

    // Rewriting Patient ID.
    kPatientIDStudyUIDRequired = 1130,
    kPatientIDValueRequired = 1131,
    kPatientIDSchemaFailed = 1132,
    kPatientIDPrepareFailed = 1133,
    kPatientIDStepFailed = 1134,
    kPatientIDStudyNotFound = 1135,
    kPatientIDLoadFailed = 1136,  // "DICOM load failed: %s"
    kPatientIDDatasetUnavailable = 1137,
    kPatientIDUpdateFailed = 1138,  // "PatientID update failed: %s"
    kPatientIDTransferSyntaxUnknown = 1139,
    kPatientIDSaveFailed = 1140,  // "DICOM save failed: %s"
    kPatientIDReplaceFailed = 1141,
    kPatientIDUpdatePrepareFailed = 1142,
    kPatientIDUpdateStepFailed = 1143,

    // Rewriting Patient Name.
    kPatientNameStudyUIDRequired = 1144,
    kPatientNameValueRequired = 1145,
    kPatientNameSchemaFailed = 1146,
    kPatientNamePrepareFailed = 1147,
    kPatientNameStepFailed = 1148,
    kPatientNameStudyNotFound = 1149,
    kPatientNameLoadFailed = 1150,  // "DICOM load failed: %s"
    kPatientNameDatasetUnavailable = 1151,
    kPatientNameUpdateFailed = 1152,  // "PatientName update failed: %s"
    kPatientNameTransferSyntaxUnknown = 1153,
    kPatientNameSaveFailed = 1154,  // "DICOM save failed: %s"
    kPatientNameReplaceFailed = 1155,
    kPatientNameUpdatePrepareFailed = 1156,
    kPatientNameUpdateStepFailed = 1157,

    // Thumbnail of one instance.
    kThumbnailSOPUIDRequired = 1158,
    kThumbnailInstanceNotFound = 1159,
    kThumbnailRenderFailed = 1160,  // "thumbnail render failed: %s"
    kThumbnailImageEmpty = 1161,
    kThumbnailPixelExtractionFailed = 1162,
    kThumbnailBitmapAllocationFailed = 1163,
    kThumbnailScaledAllocationFailed = 1164,
    kThumbnailEncodingFailed = 1165,
};

// The one way the store builds its errors. The message is the table's text for code, except:
// - where that text is a format with one "%s" (the DCMTK failures), detail fills it;
// - otherwise a non-empty detail (SQLite's or DCMTK's own text, or a plainer reason) replaces it.
// So `sqliteStoreError(&connection, code)` says what SQLite said, or the table's text when
// SQLite said nothing. A code not in the table reads "ingest failed".
Error storeError(long code, std::string_view detail = {});

class SqliteConnection;

// A failed SQLite step on connection (none when opening gave no handle): SQLite's own text for it,
// else the table's text for code.
Error sqliteStoreError(const SqliteConnection* connection, long code);

// The plain cause of a failed SQLite write (rc, on connection): "disk full" (SQLITE_FULL or ENOSPC),
// "index is read-only" (SQLITE_READONLY, or a read-only file system), or "" for any other failure.
std::string sqliteFailureCause(const SqliteConnection& connection, int rc);

// What a failed SQLite write (rc, on connection) means, said plainly: its cause when there is one,
// otherwise SQLite's text for the connection ("" when it has none).
std::string sqliteWriteFailureText(const SqliteConnection& connection, int rc);
