// Start-up check and recovery of the store, before the server serves: whatever a killed process, a
// damaged disk or a loose umask left behind is put right here, and each repair is logged. And the
// clean stop, which leaves the index whole in its database file.

#include "studystore/ZuvIngestStore.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/FailedFolder.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexReserve.h"
#include "studystore/IndexSchema.h"
#include "studystore/PatientEditJournal.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/StoreSweep.h"

namespace fs = std::filesystem;

namespace {

// How long the checkpoint of a clean stop waits for other connections.
constexpr int kStopCheckpointWaitMilliseconds = 2000;

// "YYYYMMDD-HHMMSS" of the local time now, for names of files moved aside.
std::string timestampForName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// Every folder and file under root (root included) readable or writable by others is made the user's
// alone. Links are not followed. Returns how many were changed.
int tightenModes(const std::string& root) {
    int changed = 0;
    auto tighten = [&changed](const fs::path& path, bool directory) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        const mode_t wanted = directory ? kPrivateDirectoryMode : kPrivateFileMode;
        if ((st.st_mode & 07777) != wanted && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), wanted) == 0) ++changed;
    };
    tighten(root, true);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        const bool directory = it->is_directory(ec) && !it->is_symlink(ec);
        tighten(it->path(), directory);
    }
    return changed;
}

// "ok" from PRAGMA quick_check, or what is wrong (SQLite's text, or the first problem it lists).
std::string indexProblem(const std::string& databasePath) {
    struct stat st {};
    if (::stat(databasePath.c_str(), &st) != 0 || st.st_size == 0) return "ok";  // a new index
    SqliteConnection db;
    if (db.open(databasePath) != SQLITE_OK) {
        const std::string text = db.errorMessage();
        return text.empty() ? "cannot be opened" : text;
    }
    SqliteStatement check;
    if (check.prepare(db, "PRAGMA quick_check;") != SQLITE_OK) {
        const std::string text = db.errorMessage();
        return text.empty() ? "cannot be checked" : text;
    }
    const int rc = check.step();
    if (rc != SQLITE_ROW) {
        const std::string text = db.errorMessage();
        return text.empty() ? "cannot be checked" : text;
    }
    return check.columnText(0);
}

// Renames the index and its WAL and shared-memory files to "<name>.<reason>-<time>"; the new index
// must never meet the old one's log. Returns the new name of the index, "" on failure.
std::string moveIndexAside(const std::string& databasePath, const std::string& reason) {
    const std::string aside = databasePath + "." + reason + "-" + timestampForName();
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string from = databasePath + suffix;
        if (::access(from.c_str(), F_OK) == 0) ::rename(from.c_str(), (aside + suffix).c_str());
    }
    if (::access(databasePath.c_str(), F_OK) != 0) return aside;  // nothing there to keep
    if (::rename(databasePath.c_str(), aside.c_str()) != 0) {
        systemLogf("[Startup] could not move the index aside: %s", Error::posix(errno).description().c_str());
        return {};
    }
    return aside;
}

// The files under the store folder that may be instances: every regular file but the store's own
// temporaries (copies and placements of unfinished work, which the sweep after start deals with).
std::vector<std::string> storedFiles(const std::string& storeDir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(storeDir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::string path = it->path().string();
        if (storeTemporaryKind(path) == StoreTemporary::None) files.push_back(std::move(path));
    }
    return files;
}

// True when some regular file lies under the store folder.
bool storeHoldsFiles(const std::string& storeDir) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(storeDir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) return true;
    }
    return false;
}

// Why an index that opens and checks sound cannot be the index of the store: it is missing, empty,
// without the table of instances, or without a single row while the store holds files (a database
// lost, emptied or never written back from its log). "" when it may be.
std::string indexAbsence(const std::string& databasePath, const std::string& storeDir) {
    struct stat st {};
    std::string absence;
    if (::stat(databasePath.c_str(), &st) != 0) {
        absence = "the database file is missing";
    } else if (st.st_size == 0) {
        absence = "the database file is empty";
    } else {
        SqliteConnection db;
        if (db.open(databasePath) != SQLITE_OK) return {};  // quick_check has said what is wrong
        SqliteStatement table;
        if (table.prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'dicom_instances';") !=
            SQLITE_OK) {
            return {};
        }
        const int found = table.step();
        if (found == SQLITE_DONE) {
            absence = "it has no table of instances";
        } else if (found == SQLITE_ROW) {
            SqliteStatement rows;
            if (rows.prepare(db, "SELECT 1 FROM dicom_instances LIMIT 1;") == SQLITE_OK && rows.step() == SQLITE_DONE) {
                absence = "it has no rows";
            }
        }
    }
    // A new store has neither index nor files.
    return absence.empty() || !storeHoldsFiles(storeDir) ? std::string() : absence + " while the store holds files";
}

// Writes rows into a new index at databasePath, in one transaction; the connection is closed when
// this returns. indexed and skipped count the valid rows written and the files that were not
// instances.
bool writeRebuiltIndex(const std::string& databasePath, const std::vector<std::optional<StoredFileRow>>& rows,
                       std::size_t& indexed, std::size_t& skipped, Error* error) {
    createPrivateFileIfMissing(databasePath);
    SqliteConnection db;
    if (db.open(databasePath) != SQLITE_OK || !ensureIndexSchema(db) || !ensurePatientEditJournal(db)) {
        setError(error, storeError(kDatabaseOpenFailed, sqliteWriteFailureText(db, SQLITE_ERROR)));
        return false;
    }
    SqliteTransaction transaction(db);
    int rc = transaction.begin();
    {
        // Finalized before the commit.
        SqliteStatement insert;
        if (rc == SQLITE_OK) {
            rc = insert.prepare(db,
                                "INSERT OR REPLACE INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, "
                                "patient_name, modality, study_date, instance_number, number_of_frames, file_path, "
                                "ingested_at, study_tag) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '');");
        }
        for (const std::optional<StoredFileRow>& row : rows) {
            if (rc != SQLITE_OK) break;
            if (!row) {
                ++skipped;
                continue;
            }
            insert.reset();
            const std::string values[] = {row->sopUID,         row->studyUID, row->seriesUID,   row->patientID,
                                          row->patientName,    row->modality, row->studyDate,   row->instanceNumber,
                                          row->numberOfFrames, row->filePath, row->ingestedAt()};
            for (int k = 0; k < 11; ++k) insert.bindText(k + 1, values[k]);
            rc = insert.step() == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
            ++indexed;
        }
    }
    if (rc == SQLITE_OK) rc = transaction.commit();
    if (rc != SQLITE_OK) {
        setError(error, storeError(kDatabaseOpenFailed, sqliteWriteFailureText(db, rc)));
        return false;
    }
    return true;
}

// The original name of an upload left in incoming ("<UUID>_<name>" -> "<name>").
std::string uploadName(const std::string& fileName) {
    const size_t underscore = fileName.find('_');
    return underscore == 36 ? fileName.substr(37) : fileName;
}

}  // namespace

bool ZuvIngestStore::rebuildIndexFromStoredFiles(const std::string& reason, std::size_t* indexedFiles, Error* error) {
    loadDicomDictionary();
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) {
        setError(error, storeError(kDatabasePathUnavailable));
        return false;
    }
    const std::string databasePath = storeDatabasePath(dataRoot);
    const std::string storeDir = standardizedPath(storeFilesDirectory(dataRoot));
    std::lock_guard<std::mutex> writer(storeWriterMutex());
    // This thread's kept connection must not close (and checkpoint into) the file moved away.
    if (IndexConnection* index = IndexConnection::acquire(kDatabaseOpenFailed, nullptr)) index->discard();
    const std::string aside = moveIndexAside(databasePath, reason);
    if (aside.empty()) {
        setError(error, storeError(kDatabaseOpenFailed, "the index could not be moved aside"));
        return false;
    }
    systemLogf("[Startup] index moved aside to %s; rebuilding it from %s", aside.c_str(), storeDir.c_str());

    // Parsed on several threads (each file is read on its own); written in one transaction.
    std::vector<std::string> files = storedFiles(storeDir);
    std::vector<std::optional<StoredFileRow>> rows(files.size());
    std::atomic<size_t> next{0};
    const unsigned threadCount = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) rows[i] = readStoredFileRow(files[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Oldest first: where two files claim one instance, the one stored last wins, as with ingest.
    // Files that are no instance sort first; they are only counted.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const std::optional<StoredFileRow>& a, const std::optional<StoredFileRow>& b) {
                         return (a ? a->storedAt : 0) < (b ? b->storedAt : 0);
                     });

    std::size_t indexed = 0;
    std::size_t skipped = 0;
    if (!writeRebuiltIndex(databasePath, rows, indexed, skipped, error)) return false;
    systemLogf("[Startup] index rebuilt: %zu stored files indexed, %zu files skipped (not DICOM instances)", indexed,
               skipped);
    if (indexedFiles) *indexedFiles = indexed;
    return true;
}

void ZuvIngestStore::recoverAtStart(bool rebuildIndex) {
    loadDicomDictionary();
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) return;

    if (const int tightened = tightenModes(dataRoot)) {
        systemLogf("[Startup] made %d files and folders under %s private to the user", tightened, dataRoot.c_str());
    }

    const std::string databasePath = storeDatabasePath(dataRoot);
    std::string problem = indexProblem(databasePath);
    // An index that is not there, or holds nothing while the store holds files, is rebuilt as a
    // damaged one is: the files would otherwise all be unknown to it.
    if (problem == "ok") {
        const std::string absence = indexAbsence(databasePath, standardizedPath(storeFilesDirectory(dataRoot)));
        if (!absence.empty()) problem = absence;
    }
    if (problem != "ok") {
        systemLogf("[Startup] the index %s is damaged: %s", databasePath.c_str(), problem.c_str());
    }
    if (problem != "ok" || rebuildIndex) {
        Error error;
        if (!rebuildIndexFromStoredFiles(problem != "ok" ? "damaged" : "replaced", nullptr, &error)) {
            systemLogf("[Startup] rebuilding the index failed: %s", error.description().c_str());
        }
    } else {
        // Only a sound index holds a journal worth finishing.
        std::lock_guard<std::mutex> writer(storeWriterMutex());
        if (IndexConnection* index = IndexConnection::acquire(kDatabaseOpenFailed, nullptr)) {
            if (ensurePatientEditJournal(index->connection())) finishInterruptedPatientEdits(index->connection());
        }
    }

    // Room for a deletion on a full disk.
    makeIndexReserve(dataRoot);

    // Uploads a killed process saved but never ingested.
    const std::string incoming = dataRoot + "/" + kStoreIncomingFolder;
    std::vector<std::string> leftovers;
    std::error_code ec;
    for (fs::directory_iterator it(incoming, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) leftovers.push_back(it->path().string());
    }
    std::sort(leftovers.begin(), leftovers.end());
    for (const std::string& path : leftovers) {
        const std::string name = uploadName(fs::path(path).filename().string());
        Error error;
        if (ingestIncomingFileAtPath(path, name, nullptr, &error)) {
            systemLogf("[Startup] ingested an upload left in incoming: %s", name.c_str());
        } else {
            systemLogf("[Startup] set aside an upload left in incoming: %s: %s", name.c_str(),
                       error.description().c_str());
        }
    }

    if (const int removed = removeAbandonedTemporaryFolders()) {
        systemLogf("[Startup] removed %d temporary folders of stopped processes", removed);
    }
    if (const int removed = FailedFolder::trim(dataRoot)) {
        systemLogf("[Startup] removed %d refused uploads from incoming/failed (kept: 7 days, 1 GiB)", removed);
    }
}

bool ZuvIngestStore::checkpointIndex() {
    const std::string databasePath = storeDatabasePath(storeDataRoot());
    struct stat st {};
    if (databasePath.empty() || ::stat(databasePath.c_str(), &st) != 0) return true;  // no index, no log
    // A connection of its own: closing it is harmless while others stay open. It waits a little for a
    // commit or a read still under way (a handler the stop gave up on), not as long as the store's
    // operations do: the process is ending, and the log still holds what cannot be written back.
    SqliteConnection db;
    SqliteStatement checkpoint;
    int rc = db.open(databasePath);
    if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(db.handle(), kStopCheckpointWaitMilliseconds);
    if (rc == SQLITE_OK) rc = checkpoint.prepare(db, "PRAGMA wal_checkpoint(TRUNCATE);");
    if (rc == SQLITE_OK) rc = checkpoint.step();
    // One row: whether it was blocked, the log's frames, the frames written back.
    if (rc != SQLITE_ROW || checkpoint.columnInt64(0) != 0) {
        const std::string reason = rc != SQLITE_ROW ? db.errorMessage() : std::string("the index is in use");
        systemLogf("[Shutdown] the index log could not be written back into %s: %s", databasePath.c_str(),
                   reason.c_str());
        return false;
    }
    return true;
}
