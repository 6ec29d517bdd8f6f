// Study deletion: the study's index rows in one transaction, then its stored files and the
// folders they leave empty. It runs in the index writer's turn, between two batches of ingested rows.

#include "studystore/ZuvIngestStore.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include <sqlite3.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Text.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexReads.h"
#include "studystore/IndexReserve.h"
#include "studystore/IngestWriter.h"
#include "studystore/PatientEditJournal.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/StudySummaries.h"

namespace fs = std::filesystem;

namespace {

// Removes one stored file. True when the file existed and is gone; a file already missing is
// skipped without a word.
bool removeStoredFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno != ENOENT) {
        systemLogf("[DeleteStudy] failed to remove %s: %s", path.c_str(), Error::posix(errno).description().c_str());
    }
    return false;
}

// Deletes the study's rows, then its files; runs in the index writer's turn.
bool deleteStudy(const std::string& uid, nlohmann::json* result, Error* error) {
    // Held to the end, file removal included, so no ingest or edit of the study runs in between.
    std::lock_guard<std::mutex> writer(storeWriterMutex());

    std::set<std::string> paths;
    std::int32_t deletedInstances = 0;
    // One try, and on a full disk a second one after the index's reserve is released.
    for (int attempt = 0;; ++attempt) {
        paths.clear();
        IndexConnection* index = IndexConnection::acquire(kDeleteSchemaFailed, error);
        if (!index) return false;
        SqliteConnection& db = index->connection();
        // An edit a stopped process left half done is finished first, so its files go too.
        if (ensurePatientEditJournal(db)) finishInterruptedPatientEdits(db);

        // Failures of writes say plainly what went wrong (disk full, read-only index).
        long failedCode = 0;
        int failedRc = SQLITE_OK;
        auto writeFailed = [&](long code, int rc) {
            failedCode = code;
            failedRc = rc;
        };
        {
            // The paths are read inside the write transaction, so they name exactly the rows it deletes.
            SqliteTransaction transaction(db);
            if (const int rc = transaction.begin("BEGIN IMMEDIATE TRANSACTION;"); rc != SQLITE_OK) {
                writeFailed(kDeleteBeginFailed, rc);
            } else {
                index->presizeWriteAheadLog();
                const StudyPathsRead read = readStudyFilePaths(*index, uid, paths);
                if (read == StudyPathsRead::PrepareFailed) {
                    setError(error, sqliteStoreError(&db, kDeletePrepareFailed));
                    return false;
                }
                if (read == StudyPathsRead::StepFailed) {
                    setError(error, storeError(kDeleteStepFailed));
                    return false;
                }
            }
            if (failedCode == 0 && !paths.empty()) {
                SqliteStatementUse remove = index->statement("DELETE FROM dicom_instances WHERE study_uid = ?;");
                if (!remove) {
                    setError(error, sqliteStoreError(&db, kDeleteDeletePrepareFailed));
                    return false;
                }
                remove->bindText(1, uid);
                if (const int rc = remove->step(); rc != SQLITE_DONE) {
                    writeFailed(kDeleteDeleteFailed, rc);
                } else {
                    deletedInstances = static_cast<std::int32_t>(db.changes());
                    remove->reset();
                    refreshStaleStudySummaries(*index);
                    if (const int commit = transaction.commit("COMMIT;"); commit != SQLITE_OK) {
                        writeFailed(kDeleteCommitFailed, commit);
                    }
                }
            }
            // A study without stored paths: nothing was written; the transaction ends unchanged.
        }
        if (failedCode == 0) break;
        const std::string reason = sqliteWriteFailureText(db, failedRc);
        if (reason == "disk full" && attempt == 0 && releaseIndexReserve()) {
            systemLog("[DeleteStudy] disk full: released the index reserve to delete the study");
            continue;
        }
        setError(error, storeError(failedCode, reason));
        return false;
    }

    // From here on nothing fails: the rows are gone, and a file that stays is left to the next
    // ingest's orphan sweep.
    long deletedFiles = 0;
    if (!paths.empty()) {
        const std::string stopDirectory = standardizedPath(storeFilesDirectory(storeDataRoot()));
        // Every file first, then each emptied folder once: a series of many files is listed once, not
        // once per file.
        std::set<std::string> emptied;
        for (const std::string& storedPath : paths) {
            const std::string path = standardizedPath(storedPath);
            // A row naming a file outside the store (an old or tampered index) never removes it.
            if (!pathIsInside(path, stopDirectory)) {
                systemLogf("[DeleteStudy] skipped %s: not a file inside the store", path.c_str());
                continue;
            }
            if (!removeStoredFile(path)) continue;
            ++deletedFiles;
            emptied.insert(fs::path(path).parent_path().string());
        }
        for (const std::string& folder : emptied) pruneEmptyDirectories(folder, stopDirectory);
    }

    if (result) {
        *result = {{"studyUID", uid}, {"deletedInstances", deletedInstances}, {"deletedFiles", deletedFiles}};
    }
    return true;
}

}  // namespace

bool ZuvIngestStore::deleteStudyWithUID(const std::string& studyUID, nlohmann::json* result, Error* error) {
    const std::string uid = trimWhitespaceAndNewlines(studyUID);
    if (uid.empty()) {
        setError(error, storeError(kDeleteStudyUIDRequired));
        return false;
    }
    bool deleted = false;
    IngestWriter::shared().perform([&] { deleted = deleteStudy(uid, result, error); });
    return deleted;
}
