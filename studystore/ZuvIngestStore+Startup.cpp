// Start-up check and recovery of the store, before the server serves: whatever a killed process, a
// damaged disk or a loose umask left behind is put right here, and each repair is logged.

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

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <sqlite3.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/UniqueFd.h"
#include "studystore/IndexConnection.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreSupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknownStudy = "UNKNOWN_STUDY";
constexpr const char* kUnknownSeries = "UNKNOWN_SERIES";
// How long, and how much, incoming/failed keeps of refused uploads.
constexpr std::time_t kFailedMaxAgeSeconds = 7 * 24 * 3600;
constexpr std::uintmax_t kFailedMaxBytes = std::uintmax_t{1} << 30;
// Room kept free beside the index, so a deletion (which frees space) can still commit on a full disk.
constexpr off_t kIndexReserveBytes = 8 << 20;
constexpr const char* kIndexReserveName = "zuvarin.reserve";

// "YYYYMMDD-HHMMSS" of the local time now, for names of files moved aside.
std::string timestampForName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// SQLite's datetime('now') form of a file time (UTC), so rebuilt rows keep the order they were stored in.
std::string sqliteTime(std::time_t time) {
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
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

// One index row read back from a stored file.
struct RebuiltRow {
    std::string values[11];  // in the order of the INSERT below
    std::time_t storedAt = 0;
    bool valid = false;
};

RebuiltRow rowForStoredFile(const std::string& path) {
    RebuiltRow row;
    const OpenDicomFile source(path);
    DcmFileFormat file;
    if (source.load(file).bad() || notDicomInstanceReason(file)) return row;
    DcmDataset* dataset = file.getDataset();
    if (!dataset) return row;
    std::string study = datasetTagString(*dataset, DCM_StudyInstanceUID);
    std::string series = datasetTagString(*dataset, DCM_SeriesInstanceUID);
    std::string sop = datasetTagString(*dataset, DCM_SOPInstanceUID);
    std::string frames = datasetTagString(*dataset, DCM_NumberOfFrames);
    if (study.empty()) study = kUnknownStudy;
    if (series.empty()) series = kUnknownSeries;
    // Ingest named a file without SOP Instance UID after the UID it made up for it.
    if (sop.empty()) sop = fs::path(path).stem().string();
    if (frames.empty()) frames = "1";
    row.values[0] = sop;
    row.values[1] = study;
    row.values[2] = series;
    row.values[3] = datasetTagString(*dataset, DCM_PatientID);
    row.values[4] = datasetTagString(*dataset, DCM_PatientName);
    row.values[5] = datasetTagString(*dataset, DCM_Modality);
    row.values[6] = datasetTagString(*dataset, DCM_StudyDate);
    row.values[7] = datasetTagString(*dataset, DCM_InstanceNumber);
    row.values[8] = frames;
    row.values[9] = path;
    struct stat st {};
    row.storedAt = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    row.values[10] = sqliteTime(row.storedAt);
    row.valid = true;
    return row;
}

// The stored files under the store folder: what ingest names "<SOP>.dcm"; copies and temporaries
// of unfinished work are not instances.
std::vector<std::string> storedFiles(const std::string& storeDir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(storeDir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const std::string path = it->path().string();
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".dcm") == 0) files.push_back(path);
    }
    return files;
}

// Removes refused uploads older than the age limit, then the oldest ones while the rest is over the
// size limit. Returns how many were removed.
int trimFailedFolder(const std::string& failedDir) {
    struct Entry {
        std::string path;
        std::time_t modified;
        std::uintmax_t size;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(failedDir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        entries.push_back({it->path().string(), st.st_mtime, static_cast<std::uintmax_t>(st.st_size)});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    const std::time_t now = std::time(nullptr);
    std::uintmax_t kept = 0;
    int removed = 0;
    for (const Entry& entry : entries) {
        const bool tooOld = now - entry.modified > kFailedMaxAgeSeconds;
        const bool overSize = kept + entry.size > kFailedMaxBytes;
        if (tooOld || overSize) {
            if (::unlink(entry.path.c_str()) == 0) ++removed;
        } else {
            kept += entry.size;
        }
    }
    return removed;
}

// Writes rows into a new index at databasePath, in one transaction; the connection is closed when
// this returns. indexed and skipped count the valid rows written and the files that were not
// instances.
bool writeRebuiltIndex(const std::string& databasePath, const std::vector<RebuiltRow>& rows, std::size_t& indexed,
                       std::size_t& skipped, Error* error) {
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
        for (const RebuiltRow& row : rows) {
            if (rc != SQLITE_OK) break;
            if (!row.valid) {
                ++skipped;
                continue;
            }
            insert.reset();
            for (int k = 0; k < 11; ++k) insert.bindText(k + 1, row.values[k]);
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
    std::vector<RebuiltRow> rows(files.size());
    std::atomic<size_t> next{0};
    const unsigned threadCount = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (size_t i; (i = next.fetch_add(1)) < files.size();) rows[i] = rowForStoredFile(files[i]);
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Oldest first: where two files claim one instance, the one stored last wins, as with ingest.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const RebuiltRow& a, const RebuiltRow& b) { return a.storedAt < b.storedAt; });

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
    const std::string problem = indexProblem(databasePath);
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
    const std::string reserve = dataRoot + "/" + kStoreDatabaseFolder + "/" + kIndexReserveName;
    if (::access(reserve.c_str(), F_OK) != 0) {
        const UniqueFd fd(::open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
        if (fd && ::posix_fallocate(fd.get(), 0, kIndexReserveBytes) != 0) ::unlink(reserve.c_str());
    }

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
    if (const int removed = trimFailedFolder(dataRoot + "/" + kStoreFailedFolder)) {
        systemLogf("[Startup] removed %d refused uploads from incoming/failed (kept: 7 days, 1 GiB)", removed);
    }
}

bool releaseIndexReserve() {
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) return false;
    const std::string reserve = dataRoot + "/" + kStoreDatabaseFolder + "/" + kIndexReserveName;
    return ::unlink(reserve.c_str()) == 0;
}
