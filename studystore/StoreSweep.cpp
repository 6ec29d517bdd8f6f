/*
 * Resolves files found under the store folder that have no index row, one call to resolve for
 * each, then a single finish. UnindexedFile records a file's identity (device, inode, size,
 * nanosecond modification time) and its kind, so resolve can reuse an earlier reading when the
 * file has not changed since, and read it again when it has. An instance file gets an index row
 * unless another existing file already holds its row; a foreign or non-instance file is set aside
 * in the failed folder; an unreadable one is left and logged. Leftover temporaries are removed,
 * except an earlier copy, which is renamed back, and an edit copy the journal still names. All
 * rows of one sweep go into one transaction, opened at the first write and committed by finish,
 * which also refreshes stale study summaries and prunes the folders that removals emptied.
 */
#include "studystore/StoreSweep.h"

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/DatasetText.h"
#include "studystore/FailedFolder.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexReads.h"
#include "studystore/IndexSchema.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/PatientEditJournal.h"
#include "studystore/PlacedFiles.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StorePaths.h"
#include "studystore/StudySummaries.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

// True for the text of makeUUIDString: 8-4-4-4-12 upper-case hexadecimal digits.
bool isUUIDText(std::string_view text) {
    // The text is exactly 36 characters, with dashes at positions 8, 13, 18 and 23; lower-case
    // hexadecimal digits are refused.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// True when name ends in mark followed by a UUID, with something before it.
bool endsWithMarkedUUID(std::string_view name, std::string_view mark) {
    // For example, mark ".ingest-" (8 characters) needs a name longer than 44, so the stem cannot
    // be empty; a name of 51 gives at = 51 - 36 - 8 = 7, where the mark must start.
    if (name.size() <= mark.size() + 36) return false;
    const size_t at = name.size() - 36 - mark.size();
    return name.substr(at, mark.size()) == mark && isUUIDText(name.substr(at + mark.size()));
}

// The path without its trailing "<mark><UUID>".
std::string withoutMarkedUUID(const std::string& path, std::string_view mark) {
    // Precondition: path ends with mark plus a UUID (endsWithMarkedUUID on its file name);
    // otherwise the cut is meaningless or underflows.
    return path.substr(0, path.size() - 36 - mark.size());
}

constexpr std::string_view kPlacementMark = ".ingest-";
constexpr std::string_view kEarlierCopyMark = ".previous-";
constexpr std::string_view kCopyInProgressMark = ".part-";
constexpr std::string_view kEditCopySuffix = ".tmp";

std::int64_t modificationTime(const struct stat& st) {
    // Seconds scaled to nanoseconds so two writes within the same second still compare as
    // different.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The indexed path of an instance: its row's file_path, "" when it has no row; nothing when SQLite fails.
std::optional<std::string> indexedPathOfInstance(IndexConnection& index, const std::string& sopUID) {
    // Three outcomes the caller keeps apart: no value means the index could not answer, "" means
    // the instance has no row, and otherwise the row's path in the standardized form that
    // resolveInstance compares against.
    SqliteStatementUse query = index.statement("SELECT file_path FROM dicom_instances WHERE sop_uid = ? LIMIT 1;");
    if (!query || query->bindText(1, sopUID) != SQLITE_OK) return std::nullopt;
    const int rc = query->step();
    if (rc == SQLITE_DONE) return std::string();
    if (rc != SQLITE_ROW) return std::nullopt;
    return standardizedPath(columnString(*query, 0));
}

}  // namespace

std::string StoredFileRow::ingestedAt() const {
    std::tm utc{};
    gmtime_r(&storedAt, &utc);
    char text[32];
    // Same "YYYY-MM-DD HH:MM:SS" UTC shape as SQLite's datetime('now') default, so the ingested_at
    // ordering of swept rows compares as text with ingested ones.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    return text;
}

std::optional<StoredFileRow> readStoredFileRow(const std::string& path, std::string* reason) {
    auto refuse = [reason](std::string why) -> std::optional<StoredFileRow> {
        if (reason) *reason = std::move(why);
        return std::nullopt;
    };
    // Checks run cheapest first: the file's header, then a full load, then whether the dataset is
    // a storable instance; each refusal leaves its text in reason.
    if (std::optional<std::string> notDicom = notDicomFileReason(path)) return refuse(*notDicom);
    const OpenDicomFile source(path);
    DcmFileFormat file;
    if (const OFCondition loaded = source.load(file); loaded.bad()) {
        return refuse(dicomLoadFailureText(path, loaded));
    }
    if (std::optional<std::string> notInstance = notDicomInstanceReason(file)) return refuse(*notInstance);
    DcmDataset* dataset = file.getDataset();
    if (!dataset) return refuse("DICOM dataset unavailable");
    StoredFileRow row;
    static_cast<InstanceAttributes&>(row) = readInstanceAttributes(*dataset);
    // Ingest named a file without SOP Instance UID after the UID it made up for it.
    if (row.sopUID.empty()) row.sopUID = fs::path(path).stem().string();
    row.filePath = path;
    struct stat st {};
    // The file's modification time stands for its ingest time; when stat fails the current time is
    // used instead.
    row.storedAt = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
    return row;
}

StoreTemporary storeTemporaryKind(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    // Marks are tried in this order and only as a trailing mark plus UUID, so "x.dcm.part-abc"
    // with no valid UUID is not a temporary.
    if (endsWithMarkedUUID(name, kPlacementMark)) return StoreTemporary::Placement;
    if (endsWithMarkedUUID(name, kEarlierCopyMark)) return StoreTemporary::EarlierCopy;
    if (endsWithMarkedUUID(name, kCopyInProgressMark)) return StoreTemporary::CopyInProgress;
    if (name.size() > kEditCopySuffix.size() && name.ends_with(kEditCopySuffix)) {
        // Only beside the file it is a copy of; any other "*.tmp" is a file like the rest.
        const std::string original = path.substr(0, path.size() - kEditCopySuffix.size());
        struct stat st {};
        // lstat, so an original that is a symbolic link or a folder does not make the ".tmp" file
        // an edit copy.
        if (::lstat(original.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return StoreTemporary::EditCopy;
    }
    return StoreTemporary::None;
}

UnindexedFile UnindexedFile::examine(const std::string& path) {
    UnindexedFile file;
    file.path = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return file;  // Gone
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.size = st.st_size;
    file.modifiedNanoseconds = modificationTime(st);
    file.temporary = storeTemporaryKind(path);
    // A temporary name wins over the file type, so a symbolic link named like a temporary is still
    // handled as one and unlinked by resolve.
    if (file.temporary != StoreTemporary::None) {
        file.kind = Kind::Temporary;
    } else if (!S_ISREG(st.st_mode)) {
        file.kind = Kind::Other;
        file.reason = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
    } else if (::access(path.c_str(), R_OK) != 0) {
        file.kind = Kind::Unreadable;
        file.reason = Error::posix(errno).description();
    } else if ((file.row = readStoredFileRow(path, &file.reason))) {
        file.kind = Kind::Instance;
    } else {
        file.kind = Kind::Other;
    }
    return file;
}

bool UnindexedFile::isUnchanged() const {
    struct stat st {};
    // A file that has vanished is unchanged only when it was already Gone at examination; any
    // other pairing forces a new examination.
    if (::lstat(path.c_str(), &st) != 0) return kind == Kind::Gone;
    return kind != Kind::Gone && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
           modificationTime(st) == modifiedNanoseconds;
}

// Holds a reference to index, which must outlive the sweep, including its destructor's rollback.
StoreSweep::StoreSweep(IndexConnection& index, std::string dataRoot, std::string storeDirectory)
    : index_(index), dataRoot_(std::move(dataRoot)), storeDirectory_(std::move(storeDirectory)) {}

StoreSweep::~StoreSweep() {
    // A sweep left without finish() keeps none of its rows.
    if (transactionOpen_) index_.connection().exec("ROLLBACK;");
}

void StoreSweep::resolve(const UnindexedFile& examined) {
    // Files outside the store folder and files a placement is writing right now are never touched.
    if (!pathIsInside(examined.path, storeDirectory_) || PlacedFiles::inFlight().contains(examined.path)) return;
    // A copy across file systems under way belongs to the placement it is copied for.
    if (examined.temporary == StoreTemporary::CopyInProgress &&
        PlacedFiles::inFlight().contains(withoutMarkedUUID(examined.path, kCopyInProgressMark))) {
        return;
    }
    // Read again when it changed since (or was examined without the lock and then replaced).
    const UnindexedFile file = examined.isUnchanged() ? examined : UnindexedFile::examine(examined.path);
    switch (file.kind) {
        case UnindexedFile::Kind::Gone: return;
        case UnindexedFile::Kind::Instance: resolveInstance(file, false); return;
        case UnindexedFile::Kind::Other: setAside(file); return;
        case UnindexedFile::Kind::Unreadable:
            systemLogf("[Cleanup] left %s where it is: it cannot be read (%s)", file.path.c_str(), file.reason.c_str());
            return;
        case UnindexedFile::Kind::Temporary: break;
    }
    switch (file.temporary) {
        case StoreTemporary::EarlierCopy: restoreEarlierCopy(file); return;
        case StoreTemporary::EditCopy:
            // An edit whose journal names the copy is finished at the next start or edit.
            if (isJournaledEditCopy(file.path)) return;
            break;
        default: break;
    }
    // Unlinking an already removed file (ENOENT) is silent; the parent folder is recorded so
    // finish can prune it once empty.
    if (::unlink(file.path.c_str()) == 0) {
        ++result_.temporariesRemoved;
        touchedFolders_.insert(fs::path(file.path).parent_path().string());
    } else if (errno != ENOENT) {
        systemLogf("[Cleanup] failed to remove the temporary file %s: %s", file.path.c_str(),
                   Error::posix(errno).description().c_str());
    }
}

void StoreSweep::resolveInstance(const UnindexedFile& file, bool refreshOwnRow) {
    const StoredFileRow& row = *file.row;
    // On an unanswered query nothing is written, so the file is neither indexed nor set aside this
    // time.
    const std::optional<std::string> indexed = indexedPathOfInstance(index_, row.sopUID);
    if (!indexed) return;  // the index cannot tell: leave the file for the next sweep
    const std::string path = standardizedPath(file.path);
    // refreshOwnRow (set by restoreEarlierCopy) rewrites a row that already names this path, since
    // the restored file's values may differ from those the row holds.
    if (*indexed == path && !refreshOwnRow) return;  // its row came meanwhile
    if (!indexed->empty() && *indexed != path) {
        struct stat st {};
        // stat follows links; only a regular file at the indexed path keeps the row where it is.
        if (::stat(indexed->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Two files of one instance: the indexed one stays indexed, and this one stays where it is.
            systemLogf("[Cleanup] left %s where it is: instance %s is stored at %s", file.path.c_str(),
                       row.sopUID.c_str(), indexed->c_str());
            ++result_.kept;
            return;
        }
        // The row names a file that is gone: it names this one now.
    }
    // The row is stored with the standardized path so later comparisons against
    // indexedPathOfInstance match.
    StoredFileRow own = row;
    own.filePath = path;
    if (writeRow(own)) ++result_.indexed;
}

bool StoreSweep::writeRow(const StoredFileRow& row) {
    // failed_ is set only when BEGIN fails, and then every later write of this sweep is skipped; a
    // failed single upsert does not stop the others.
    if (failed_) return false;
    if (!transactionOpen_) {
        // IMMEDIATE takes the database write lock at BEGIN, so a busy index fails here rather than
        // in the middle of the rows.
        if (index_.connection().exec("BEGIN IMMEDIATE TRANSACTION;") != SQLITE_OK) {
            systemLogf("[Cleanup] could not index the files found without a row: %s",
                       sqliteWriteFailureText(index_.connection(), SQLITE_ERROR).c_str());
            failed_ = true;
            return false;
        }
        transactionOpen_ = true;
    }
    // Read inside the open transaction, so a row written earlier in this sweep for the same study
    // is seen too.
    const std::string studyTag = existingStudyTag(index_, row.studyUID);
    SqliteStatementUse upsert = index_.statement(
        "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, study_tag, modality, "
        "study_date, instance_number, number_of_frames, file_path, ingested_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?) ON CONFLICT(sop_uid) DO UPDATE SET study_uid=excluded.study_uid, series_uid=excluded.series_uid, "
        "patient_id=excluded.patient_id, patient_name=excluded.patient_name, study_tag=excluded.study_tag, "
        "modality=excluded.modality, study_date=excluded.study_date, instance_number=excluded.instance_number, "
        "number_of_frames=excluded.number_of_frames, file_path=excluded.file_path, "
        "ingested_at=excluded.ingested_at;");
    if (!upsert) return false;
    const std::string values[] = {row.sopUID,         row.studyUID,       row.seriesUID, row.patientID,
                                  row.patientName,    studyTag,           row.modality,  row.studyDate,
                                  row.instanceNumber, row.numberOfFrames, row.filePath,  row.ingestedAt()};
    bool bound = true;
    // Bound in the column order of the INSERT; binding stops at the first failure and the step is
    // then skipped.
    for (int i = 0; i < 12; ++i) bound = bound && upsert->bindText(i + 1, values[i]) == SQLITE_OK;
    return bound && upsert->step() == SQLITE_DONE;
}

void StoreSweep::setAside(const UnindexedFile& file) {
    const std::string moved = FailedFolder::setAside(dataRoot_, file.path, fs::path(file.path).filename().string(),
                                                     FailedFolder::Oversized::Leave);
    // An empty result means the file was not moved; it is neither counted nor its folder pruned.
    if (moved.empty()) return;
    systemLogf("[Cleanup] set aside %s (%s) as %s", file.path.c_str(), file.reason.c_str(), moved.c_str());
    ++result_.setAside;
    touchedFolders_.insert(fs::path(file.path).parent_path().string());
}

void StoreSweep::restoreEarlierCopy(const UnindexedFile& file) {
    // Left by a re-upload that never finished: the copy the index knew goes back to its name, over a
    // replacement that was never confirmed, and its row is read from it again.
    const std::string original = withoutMarkedUUID(file.path, kEarlierCopyMark);
    // rename replaces the unconfirmed replacement in one step; on failure both files stay as they
    // were.
    if (::rename(file.path.c_str(), original.c_str()) != 0) {
        systemLogf("[Cleanup] failed to put back %s: %s", file.path.c_str(), Error::posix(errno).description().c_str());
        return;
    }
    systemLogf("[Cleanup] put back %s, the copy stored before an unfinished upload", original.c_str());
    ++result_.restored;
    // Only an instance gets its row rewritten; a restored file that no longer reads as one stays
    // unindexed here.
    const UnindexedFile restored = UnindexedFile::examine(original);
    if (restored.kind == UnindexedFile::Kind::Instance) resolveInstance(restored, true);
}

bool StoreSweep::isJournaledEditCopy(const std::string& path) {
    // When the journal cannot be read, the copy is kept: it may be all that is left of an edit.
    if (!ensurePatientEditJournal(index_.connection())) return true;
    SqliteStatementUse query = index_.statement("SELECT 1 FROM patient_edit_journal WHERE copy_path = ? LIMIT 1;");
    if (!query || query->bindText(1, path) != SQLITE_OK) return true;
    const int rc = query->step();
    // SQLITE_ROW means the journal names the copy; an error also keeps it, as with an unreadable
    // journal.
    return rc != SQLITE_DONE;
}

StoreSweepResult StoreSweep::finish() {
    if (transactionOpen_) {
        transactionOpen_ = false;
        // The flag is cleared first so the destructor never rolls back after finish; summaries are
        // refreshed inside the transaction so they commit together with the rows.
        refreshStaleStudySummaries(index_);
        if (const int rc = index_.connection().exec("COMMIT;"); rc != SQLITE_OK) {
            systemLogf("[Cleanup] could not index the files found without a row: %s",
                       sqliteWriteFailureText(index_.connection(), rc).c_str());
            // After a failed commit none of the rows stand, so the indexed count goes back to
            // zero.
            index_.connection().exec("ROLLBACK;");
            result_.indexed = 0;
        }
    }
    // Pruning runs after the commit and stops at the store folder itself, which
    // pruneEmptyDirectories never removes.
    for (const std::string& folder : touchedFolders_) pruneEmptyDirectories(folder, storeDirectory_);
    touchedFolders_.clear();
    return result_;
}
