#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>

#include "studystore/DatasetText.h"
#include "studystore/ZuvIngestStore.h"

class IndexConnection;

// Files under the store that no index row names, and what becomes of them. A stored file is never
// removed for lacking a row: one that reads as a DICOM instance is indexed where it lies (the row
// ingest would write, dated by the file), anything else is set aside in incoming/failed, and only the
// store's own temporaries whose writer is gone are removed. Internal to studystore/.

// The row ingest writes for an instance, read back from a stored file.
struct StoredFileRow : InstanceAttributes {
    std::string filePath;
    // The file's modification time: rows made from files keep the order the files were stored in.
    std::time_t storedAt = 0;

    // storedAt in SQLite's datetime('now') form (UTC), for ingested_at.
    std::string ingestedAt() const;
};

// Reads the file at path as ingest would (same defaults: "UNKNOWN_STUDY", "UNKNOWN_SERIES", "1"
// frame); a file without SOP Instance UID takes its name's stem, which is the UID ingest made up for
// it. Nothing when the file is no DICOM instance (reason, when given, says why).
std::optional<StoredFileRow> readStoredFileRow(const std::string& path, std::string* reason = nullptr);

// The store's own temporary files, by their names: a placed upload waiting for its row
// ("<stored name>.ingest-<UUID>"), the earlier copy kept while a re-upload commits
// ("<stored name>.previous-<UUID>"), a copy across file systems in progress ("<name>.part-<UUID>"),
// and a patient edit's rewritten copy ("<stored name>.tmp", with the stored file beside it).
enum class StoreTemporary { None, Placement, EarlierCopy, CopyInProgress, EditCopy };
StoreTemporary storeTemporaryKind(const std::string& path);

// One file found without a row, as reading it found it. Reading needs no lock; resolving does.
struct UnindexedFile {
    enum class Kind { Gone, Temporary, Instance, Other, Unreadable };

    std::string path;
    Kind kind = Kind::Gone;
    StoreTemporary temporary = StoreTemporary::None;
    std::optional<StoredFileRow> row;  // for an Instance
    std::string reason;                // why an Other is no instance
    // The file as it was read, to notice a change before it is resolved.
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;

    // Looks at and reads the file at path.
    static UnindexedFile examine(const std::string& path);
    // True when the file at path is still the one examined.
    bool isUnchanged() const;
};

// Resolves unindexed files one by one, with the store writer lock held and on the connection given;
// the rows it writes commit together in finish(). Folders emptied meanwhile are pruned by finish().
class StoreSweep {
public:
    StoreSweep(IndexConnection& index, std::string dataRoot, std::string storeDirectory);
    ~StoreSweep();
    StoreSweep(const StoreSweep&) = delete;
    StoreSweep& operator=(const StoreSweep&) = delete;

    // Deals with one file no row named when it was found (examined again when it changed since):
    // files an ingest in flight has placed, and files a row names by now, are left alone.
    void resolve(const UnindexedFile& file);

    // Commits the rows written, prunes the folders left empty and returns what was done.
    StoreSweepResult finish();

private:
    // Writes the file's row, within the sweep's transaction. False when SQLite fails.
    bool writeRow(const StoredFileRow& row);
    void resolveInstance(const UnindexedFile& file, bool refreshOwnRow);
    void setAside(const UnindexedFile& file);
    void restoreEarlierCopy(const UnindexedFile& file);
    bool isJournaledEditCopy(const std::string& path);

    IndexConnection& index_;
    std::string dataRoot_;
    std::string storeDirectory_;
    bool transactionOpen_ = false;
    bool failed_ = false;
    std::set<std::string> touchedFolders_;
    StoreSweepResult result_;
};
