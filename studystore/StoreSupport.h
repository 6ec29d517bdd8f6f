#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "platform/Error.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/ZuvIngestStore.h"

class DcmItem;
class DcmTagKey;
class IndexConnection;

// File-level functions shared by the store's operations. Internal to studystore/: callers outside
// the store use ZuvIngestStore.h only.

// Folder names under the data root, and the index database file inside "db".
inline constexpr const char* kStoreIncomingFolder = "incoming";
inline constexpr const char* kStoreFailedFolder = "incoming/failed";
inline constexpr const char* kStoreFilesFolder = "store";
inline constexpr const char* kStoreDatabaseFolder = "db";
inline constexpr const char* kStoreDatabaseFile = "zuvarin.db";

// The directory of stored files (data root + "/store"), or "" without a data root.
std::string storeFilesDirectory(const std::string& dataRoot);

// The index database path (data root + "/db/zuvarin.db"), or "" without a data root.
std::string storeDatabasePath(const std::string& dataRoot);

// The first value of one top-level attribute as UTF-8, "" when missing or unreadable. Bytes that
// are not UTF-8 (or hold ISO 2022 escapes) are converted from the dataset's Specific Character
// Set; when that fails the value reads as "".
std::string datasetTagString(DcmItem& dataset, const DcmTagKey& key);

// The values of an instance's index row that come from its file, read as ingest reads them: an
// empty Study or Series Instance UID becomes "UNKNOWN_STUDY" or "UNKNOWN_SERIES", an empty Number of
// Frames "1"; an empty SOP Instance UID stays empty (the caller decides what stands for it).
struct InstanceAttributes {
    std::string sopUID, studyUID, seriesUID, patientID, patientName, modality, studyDate, instanceNumber,
        numberOfFrames;
};
InstanceAttributes readInstanceAttributes(DcmItem& dataset);

// A value read from dataset as UTF-8: valid UTF-8 without escape bytes is returned unchanged,
// anything else is converted from the dataset's Specific Character Set (personName: keep PN
// component delimiters apart), "" when that fails.
std::string datasetValueAsUTF8(DcmItem& dataset, const std::string& bytes, bool personName);

// Opens the index database of the data root into connection (busy timeout set). Fails with 1100
// "database path unavailable" or 1101 (SQLite's text, else "sqlite open failed").
bool openIndexDatabase(SqliteConnection& connection, Error* error);

// Creates the table, the migrated columns, both indexes and the study summaries (StudySummaries.h)
// when missing. False on the first failure; the caller reports it (SQLite's text is still on the
// connection).
bool ensureIndexSchema(SqliteConnection& connection);

// Adds a TEXT column to dicom_instances when it is missing. A failed ALTER TABLE counts as success
// when the column exists afterwards (another connection added it meanwhile).
bool ensureIndexColumn(SqliteConnection& connection, const std::string& column);

// The column of the current row as text: "" for NULL or bytes that are not UTF-8.
std::string columnString(const SqliteStatement& statement, int column);

// The plain cause of a failed SQLite write (rc, on connection): "disk full" (SQLITE_FULL or ENOSPC),
// "index is read-only" (SQLITE_READONLY, or a read-only file system), or "" for any other failure.
std::string sqliteFailureCause(const SqliteConnection& connection, int rc);

// What a failed SQLite write (rc, on connection) means, said plainly: its cause when there is one,
// otherwise SQLite's text for the connection ("" when it has none).
std::string sqliteWriteFailureText(const SqliteConnection& connection, int rc);

// How reading a study's stored paths ended.
enum class StudyPathsRead { Done, PrepareFailed, StepFailed };

// Adds to paths the stored path of every index row of the study (empty ones left out), read with
// index's kept statement. On PrepareFailed SQLite's text is on index.connection(); on StepFailed
// paths holds the rows read before the failure.
StudyPathsRead readStudyFilePaths(IndexConnection& index, const std::string& studyUID, std::set<std::string>& paths);

// The first non-empty study tag of any row of the study (what a new row of the study inherits), or ""
// when there is none or SQLite fails.
std::string existingStudyTag(IndexConnection& index, const std::string& studyUID);

// Lexically normal form of a path without a trailing "/" (the store's one spelling for comparisons).
std::string standardizedPath(const std::string& path);

// Whether path exists, and whether it is a folder, without following a symbolic link at its end.
bool existsNoFollow(const std::string& path);
bool isDirectoryNoFollow(const std::string& path);

// Removes directory and then its parents while they are empty, never root itself and never
// anything outside root (whole path components are compared).
void pruneEmptyDirectories(const std::string& directory, const std::string& root);

// Creates the journal of patient edits when missing: one row per stored file of an edit under way
// (file_path, copy_path, study_uid, column_name, value). False when SQLite fails.
bool ensurePatientEditJournal(SqliteConnection& connection);

// Finishes the patient edits a stopped process left in the journal: each copy still there is
// renamed over its stored file, the index rows take the new value and the journal is emptied, in
// one transaction. Call with the store writer lock held. Returns how many edits were finished; on a
// failure the journal stays for the next try (and a line is logged).
int finishInterruptedPatientEdits(SqliteConnection& connection);

// Removes the room kept free beside the index (made at start), so a deletion can commit on a full
// disk. True when there was a reserve to release.
bool releaseIndexReserve();

// Tests only: runs hook in every patient edit after its copies are written and synced, before the
// journal is committed (an empty hook removes it).
void setPatientEditCopiesWrittenHookForTesting(std::function<void()> hook);

// The process-wide store writer lock: held by ingest (from creating the destination folder to closing
// its connection), study deletion and both patient edits (whole run). Queries never take it.
std::mutex& storeWriterMutex();
