// Ingest of one DICOM file: parse, move into the store under its UIDs, index, tidy the store.

#include <filesystem>
#include <mutex>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_set>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <sqlite3.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/IndexConnection.h"
#include "studystore/IngestTiming.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/StoreSupport.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknownStudy = "UNKNOWN_STUDY";
constexpr const char* kUnknownSeries = "UNKNOWN_SERIES";
// Room left in a file name for "<UUID>_" so a set-aside name stays within NAME_MAX.
constexpr size_t kMaxSetAsideNameBytes = 218;

bool existsNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool isDirectoryNoFollow(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// Cuts text to at most maxBytes without splitting a UTF-8 sequence.
std::string truncatedUTF8(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

Error errorFromCode(const std::error_code& ec) {
    return Error::posix(ec.value() ? ec.value() : EIO);
}

// Moves a file into incoming/failed as "<UUID>_<name>" (name: the file's own last component unless
// given) and returns the new path, or "" when nothing was moved. Failures only log.
std::string moveIncomingToFailed(const std::string& dataRoot, const std::string& path, std::string name = {}) {
    if (path.empty() || dataRoot.empty() || !existsNoFollow(path)) return {};
    // A directory is never moved about as if it were an upload.
    if (isDirectoryNoFollow(path)) return {};
    const std::string failedDir = dataRoot + "/" + kStoreFailedFolder;
    Error createError;
    if (!createPrivateDirectories(failedDir, &createError)) {
        systemLogf("[Ingest] failed to create failed dir: %s", createError.description().c_str());
        return {};
    }
    if (name.empty()) name = fs::path(path).filename().string();
    if (name.empty()) name = "failed.dcm";
    const std::string target = failedDir + "/" + makeUUIDString() + "_" + truncatedUTF8(name, kMaxSetAsideNameBytes);
    Error moveError;
    if (!moveFile(path, target, &moveError)) {
        systemLogf("[Ingest] failed to move %s to failed: %s", path.c_str(), moveError.description().c_str());
        return {};
    }
    return target;
}

// The file_path of an instance's row, or "" when there is none or SQLite fails.
std::string storedPathForSOPUID(IndexConnection& index, const std::string& sopUID) {
    SqliteStatementUse query = index.statement("SELECT file_path FROM dicom_instances WHERE sop_uid = ? LIMIT 1;");
    if (!query || query->bindText(1, sopUID) != SQLITE_OK) return {};
    return query->step() == SQLITE_ROW ? columnString(*query, 0) : std::string();
}

// The first non-empty study tag of any row of the study, or "".
std::string existingStudyTag(IndexConnection& index, const std::string& studyUID) {
    if (studyUID.empty()) return {};
    SqliteStatementUse query = index.statement(
        "SELECT study_tag FROM dicom_instances WHERE study_uid = ? AND study_tag IS NOT NULL AND study_tag <> '' "
        "LIMIT 1;");
    if (!query || query->bindText(1, studyUID) != SQLITE_OK) return {};
    return query->step() == SQLITE_ROW ? columnString(*query, 0) : std::string();
}

// True when path (standardized) lies below directory (standardized): a whole-component prefix test on
// strings that are already in lexically normal form, cheap enough for every entry of a large store.
bool isBelowStandardized(const std::string& path, const std::string& directory) {
    return path.size() > directory.size() + 1 && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// Every entry below directory that is not a directory (files, links, anything else), hidden ones
// included; links are never followed. Unreadable folders are skipped. Each folder is opened relative
// to its parent's descriptor and read with getdents64 straight into one buffer: opening by full path
// walked every component again and opendir added an fstat, for each of the store's folders on every
// ingest.
std::vector<std::string> nonDirectoriesBelow(const std::string& directory) {
    std::vector<std::string> found;
    const int rootFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return found;
    // Depth first with an explicit stack: one descriptor per level is open, whatever the depth.
    struct Level {
        int fd;
        std::string path;
        std::vector<std::string> subdirectories;
        size_t next = 0;
    };
    std::vector<Level> stack;
    std::vector<char> buffer(32 * 1024);
    auto enter = [&](int fd, std::string path) {
        Level level{fd, std::move(path), {}};
        for (;;) {
            const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                unsigned char type = entry->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st{};
                    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
                }
                if (type == DT_DIR) {
                    level.subdirectories.emplace_back(name);
                } else {
                    found.push_back(level.path + "/" + std::string(name));
                }
            }
        }
        stack.push_back(std::move(level));
    };
    enter(rootFd, directory);
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.subdirectories.size()) {
            ::close(top.fd);
            stack.pop_back();
            continue;
        }
        const std::string& name = top.subdirectories[top.next++];
        const int fd = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) enter(fd, top.path + "/" + name);
    }
    return found;
}

// Deletes every file under the store that no index row names, then prunes the emptied folders.
// justStoredPath is the row this ingest wrote: when every other row names a file outside the store
// (the data root was reached under another spelling), the sweep deletes nothing.
void removeOrphanFiles(IndexConnection& index, const std::string& storeDirectory, const std::string& justStoredPath) {
    if (storeDirectory.empty()) return;
    const std::string storeDir = standardizedPath(storeDirectory);
    if (!isDirectoryNoFollow(storeDir)) return;

    std::unordered_set<std::string> indexed;
    long long otherRows = 0;
    long long otherRowsInStore = 0;
    {
        SqliteStatementUse listing =
            index.statement("SELECT file_path FROM dicom_instances WHERE file_path IS NOT NULL AND file_path <> '';");
        if (!listing) return;
        int rc;
        while ((rc = listing->step()) == SQLITE_ROW) {
            std::string path = standardizedPath(columnString(*listing, 0));
            const bool inStore = isBelowStandardized(path, storeDir);
            if (path != justStoredPath) {
                ++otherRows;
                if (inStore) ++otherRowsInStore;
            }
            if (inStore) indexed.insert(std::move(path));
        }
        if (rc != SQLITE_DONE) return;
    }
    if (otherRows > 0 && otherRowsInStore == 0) {
        systemLogf("[Cleanup] skipped orphan sweep: none of %lld indexed files lies under %s", otherRows,
                   storeDir.c_str());
        return;
    }

    // Collected first, deleted afterwards: the walk never sees its own removals.
    std::set<std::string> touched;
    for (const std::string& path : nonDirectoriesBelow(storeDir)) {
        if (indexed.count(path) || !isBelowStandardized(path, storeDir)) continue;
        std::error_code removeError;
        if (fs::remove(path, removeError) && !removeError) {
            touched.insert(fs::path(path).parent_path().string());
        } else if (removeError) {
            systemLogf("[Cleanup] failed to remove orphan file %s: %s", path.c_str(),
                       errorFromCode(removeError).description().c_str());
        }
    }
    for (const std::string& directory : touched) pruneEmptyDirectories(directory, storeDir);
}

}  // namespace

bool ZuvIngestStore::ingestIncomingFileAtPath(const std::string& path, const std::string& originalName,
                                              nlohmann::json* result, Error* error) {
    IngestTiming::Clock::time_point phaseStart = IngestTiming::Clock::now();
    auto endPhase = [&phaseStart](IngestTiming::Phase phase) {
        const auto now = IngestTiming::Clock::now();
        IngestTiming::record(phase, now - phaseStart);
        phaseStart = now;
    };
    auto fail = [error](Error value) {
        setError(error, std::move(value));
        return false;
    };

    loadDicomDictionary();
    const std::string dataRoot = storeDataRoot();
    if (dataRoot.empty()) return fail(storeError(kIngestRootUnavailable));

    // Zeros or junk are refused before DCMTK spends time (and memory) parsing them as elements.
    if (const std::optional<std::string> reason = notDicomFileReason(path)) {
        moveIncomingToFailed(dataRoot, path);
        return fail(storeError(kIngestLoadFailed, *reason));
    }
    DcmFileFormat fileFormat;
    OFCondition loaded = fileFormat.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 4096, ERM_autoDetect);
    if (loaded.bad()) {
        Error refusal = storeError(kIngestLoadFailed, dicomLoadFailureText(path, loaded));
        moveIncomingToFailed(dataRoot, path);
        return fail(std::move(refusal));
    }
    DcmDataset* dataset = fileFormat.getDataset();
    if (!dataset) {
        moveIncomingToFailed(dataRoot, path);
        return fail(storeError(kIngestDatasetUnavailable));
    }
    if (const std::optional<std::string> reason = notDicomInstanceReason(fileFormat)) {
        moveIncomingToFailed(dataRoot, path);
        return fail(storeError(kIngestLoadFailed, *reason));
    }

    std::string studyUID = datasetTagString(*dataset, DCM_StudyInstanceUID);
    std::string seriesUID = datasetTagString(*dataset, DCM_SeriesInstanceUID);
    std::string sopUID = datasetTagString(*dataset, DCM_SOPInstanceUID);
    const std::string patientID = datasetTagString(*dataset, DCM_PatientID);
    const std::string patientName = datasetTagString(*dataset, DCM_PatientName);
    const std::string modality = datasetTagString(*dataset, DCM_Modality);
    const std::string studyDate = datasetTagString(*dataset, DCM_StudyDate);
    const std::string instanceNumber = datasetTagString(*dataset, DCM_InstanceNumber);
    std::string numberOfFrames = datasetTagString(*dataset, DCM_NumberOfFrames);
    if (studyUID.empty()) studyUID = kUnknownStudy;
    if (seriesUID.empty()) seriesUID = kUnknownSeries;
    if (sopUID.empty()) sopUID = makeUUIDString();
    if (numberOfFrames.empty()) numberOfFrames = "1";

    std::string transferSyntaxUID;
    if (const E_TransferSyntax xfer = dataset->getOriginalXfer(); xfer != EXS_Unknown) {
        const char* id = DcmXfer(xfer).getXferID();
        transferSyntaxUID = id ? id : "";
    }
    endPhase(IngestTiming::Phase::Parse);

    // UIDs reach the file system only as safe components; the index and the result keep them as they are.
    const std::string storeDir = standardizedPath(storeFilesDirectory(dataRoot));
    const std::string destinationDir =
        storeDir + "/" + uidPathComponent(studyUID) + "/" + uidPathComponent(seriesUID);
    const std::string destinationName = uidPathComponent(sopUID) + ".dcm";
    const std::string destination = destinationDir + "/" + destinationName;
    const std::string temporary = destination + ".ingest-" + makeUUIDString();

    std::unique_lock writerLock(storeWriterMutex());
    endPhase(IngestTiming::Phase::LockWait);

    if (!pathIsInside(destination, storeDir) || !pathIsInside(temporary, storeDir)) {
        moveIncomingToFailed(dataRoot, path);
        return fail(storeError(kIngestCreateDirectoryFailed));
    }
    {
        Error createError;
        if (!createPrivateDirectories(destinationDir, &createError) || !isDirectoryNoFollow(destinationDir)) {
            moveIncomingToFailed(dataRoot, path);
            return fail(createError.domain.empty() ? storeError(kIngestCreateDirectoryFailed) : createError);
        }
    }

    Error indexError;
    IndexConnection* index = IndexConnection::acquire(kIngestSchemaFailed, &indexError);
    if (!index) {
        moveIncomingToFailed(dataRoot, path);
        // Ingest reports its own fixed texts, whatever SQLite said.
        return fail(storeError(indexError.code == kIngestSchemaFailed ? kIngestSchemaFailed : kIngestOpenFailed));
    }
    SqliteConnection& db = index->connection();
    const std::string previousPath = storedPathForSOPUID(*index, sopUID);
    const std::string studyTag = existingStudyTag(*index, studyUID);
    endPhase(IngestTiming::Phase::Database);

    // The new file waits under a temporary name beside its destination until the index names it, so
    // an earlier copy at the destination survives every failure below.
    Error moveError;
    if (!moveFile(path, temporary, &moveError)) {
        moveIncomingToFailed(dataRoot, path);
        return fail(moveError);
    }
    endPhase(IngestTiming::Phase::Move);

    auto abandon = [&](Error value) {
        moveIncomingToFailed(dataRoot, temporary, destinationName);
        return fail(std::move(value));
    };

    SqliteStatementUse upsert = index->statement(
                       "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, "
                       "study_tag, modality, study_date, instance_number, number_of_frames, file_path) VALUES (?, ?, "
                       "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(sop_uid) DO UPDATE SET study_uid=excluded.study_uid, "
                       "series_uid=excluded.series_uid, patient_id=excluded.patient_id, "
                       "patient_name=excluded.patient_name, study_tag=excluded.study_tag, "
                       "modality=excluded.modality, study_date=excluded.study_date, "
                       "instance_number=excluded.instance_number, number_of_frames=excluded.number_of_frames, "
                       "file_path=excluded.file_path, ingested_at=datetime('now');");
    if (!upsert) {
        return abandon(storeError(kIngestPrepareFailed));
    }
    SqliteTransaction transaction(db);
    if (transaction.begin() != SQLITE_OK) return abandon(storeError(kIngestUpsertFailed));
    const std::string values[] = {sopUID,   studyUID,  seriesUID,      patientID,      patientName, studyTag,
                                  modality, studyDate, instanceNumber, numberOfFrames, destination};
    bool bound = true;
    for (int i = 0; i < 11; ++i) bound = bound && upsert->bindText(i + 1, values[i]) == SQLITE_OK;
    const int stepResult = bound ? upsert->step() : SQLITE_ERROR;
    upsert->reset();
    if (stepResult != SQLITE_DONE) {
        transaction.rollback();
        return abandon(storeError(kIngestUpsertFailed));
    }

    // A hard link keeps the earlier copy reachable until the commit has made the new one official.
    std::string backup;
    if (existsNoFollow(destination)) {
        backup = destination + ".previous-" + makeUUIDString();
        if (::link(destination.c_str(), backup.c_str()) != 0) backup.clear();
    }
    auto dropBackup = [&backup] {
        if (!backup.empty()) ::unlink(backup.c_str());
        backup.clear();
    };
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const Error renameError = Error::posix(errno);
        transaction.rollback();
        dropBackup();
        return abandon(renameError);
    }
    if (transaction.commit() != SQLITE_OK) {
        transaction.rollback();
        moveIncomingToFailed(dataRoot, destination, destinationName);
        if (!backup.empty()) ::rename(backup.c_str(), destination.c_str());
        return fail(storeError(kIngestUpsertFailed));
    }
    dropBackup();
    endPhase(IngestTiming::Phase::Database);

    const std::string previous = standardizedPath(previousPath);
    if (!previous.empty() && previous != destination && existsNoFollow(previous)) {
        std::error_code removeError;
        if (!pathIsInside(previous, storeDir) || isDirectoryNoFollow(previous)) {
            systemLogf("[Ingest] failed to remove previous file at %s: %s", previous.c_str(),
                       "not a file inside the store");
        } else if (fs::remove(previous, removeError) && !removeError) {
            pruneEmptyDirectories(fs::path(previous).parent_path().string(), storeDir);
        } else if (removeError) {
            systemLogf("[Ingest] failed to remove previous file at %s: %s", previous.c_str(),
                       errorFromCode(removeError).description().c_str());
        }
    }
    endPhase(IngestTiming::Phase::Move);

    removeOrphanFiles(*index, storeDir, destination);
    endPhase(IngestTiming::Phase::Sweep);
    writerLock.unlock();

    // A source that is the stored file itself (ingested in place) must not be removed.
    if (existsNoFollow(path)) {
        std::error_code ec;
        if (!fs::equivalent(path, destination, ec) && standardizedPath(path) != destination) fs::remove(path, ec);
    }
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(destination, sizeError);
    endPhase(IngestTiming::Phase::Move);

    if (result) {
        *result = nlohmann::json{
            {"fileName", originalName},
            {"storedPath", destination},
            {"size", sizeError ? std::uintmax_t{0} : size},
            {"sopUID", sopUID},
            {"studyUID", studyUID},
            {"seriesUID", seriesUID},
            {"patientID", patientID},
            {"patientName", patientName},
            {"modality", modality},
            {"studyDate", studyDate},
            {"instanceNumber", instanceNumber},
            {"numberOfFrames", numberOfFrames},
            {"transferSyntaxUID", transferSyntaxUID},
        };
    }
    return true;
}
