// Ingest of one DICOM file: parse, place it in the store under its UIDs and sync it, have its row
// committed by the index writer, tidy up.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/DatasetText.h"
#include "studystore/FailedFolder.h"
#include "studystore/IndexConnection.h"
#include "studystore/IngestTiming.h"
#include "studystore/IngestWriter.h"
#include "studystore/OpenDicomFile.h"
#include "studystore/OrphanSweep.h"
#include "studystore/PlacedFiles.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/UidPathComponent.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

// A placement that finds its folder gone (pruned by a deletion meanwhile) makes it again, up to this
// many times in all.
constexpr int kPlacementAttempts = 5;

// True when the open file fd is the file at path.
bool isSameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Folders this process has seen exist: a new file's folder is made (and looked at) once, not on every
// ingest. A folder removed meanwhile shows up when placing into it fails, and is made again.
struct KnownFolders {
    std::mutex mutex;
    std::unordered_set<std::string> folders;
};

KnownFolders& knownFolders() {
    static auto* known = new KnownFolders();
    return *known;
}

void forgetFolder(const std::string& folder) {
    KnownFolders& known = knownFolders();
    std::lock_guard lock(known.mutex);
    known.folders.erase(folder);
}

// Makes folder and its missing parents. madeFolders receives each folder made, outermost first: its
// entry (in its parent) and, for the last, the placed file's entry are synced after the file itself.
bool makeFolder(const std::string& folder, std::vector<std::string>& madeFolders, Error* error) {
    madeFolders.clear();
    {
        KnownFolders& known = knownFolders();
        std::lock_guard lock(known.mutex);
        if (known.folders.count(folder)) return true;
    }
    if (!isDirectoryNoFollow(folder)) {
        // The chain of missing folders, outermost first.
        std::vector<std::string> missing;
        for (fs::path at = folder; !at.empty() && !isDirectoryNoFollow(at.string()); at = at.parent_path()) {
            missing.insert(missing.begin(), at.string());
            if (at == at.parent_path()) break;
        }
        for (const std::string& path : missing) {
            if (::mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
                setError(error, Error::posix(errno));
                return false;
            }
            madeFolders.push_back(path);
        }
        if (!isDirectoryNoFollow(folder)) {
            setError(error, storeError(kIngestCreateDirectoryFailed));
            return false;
        }
    }
    KnownFolders& known = knownFolders();
    std::lock_guard lock(known.mutex);
    known.folders.insert(folder);
    return true;
}

// Moves source to its place in the store. A new instance goes straight to destination (never over a
// file that appeared there meanwhile); when destination exists (a re-ingest), the file waits at a
// temporary name beside it for the index writer, and ingest.temporary is set. The placed path is
// marked in flight before it exists, so no sweep removes it. renamed tells whether the placed file is
// the source itself (renamed), not a copy of it.
bool placeFile(const std::string& source, PendingIngest& ingest, std::vector<std::string>& madeFolders, bool& renamed,
               Error* error) {
    renamed = false;
    for (int attempt = 1;; ++attempt) {
        Error folderError;
        if (!makeFolder(ingest.folder, madeFolders, &folderError)) {
            // A deletion pruned a parent while the chain was being made: make it again.
            if (folderError.domain == Error::posix(ENOENT).domain && folderError.code == ENOENT &&
                attempt < kPlacementAttempts) {
                continue;
            }
            setError(error, folderError);
            return false;
        }

        PlacedFiles::inFlight().mark(ingest.destination);
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, ingest.destination.c_str(), RENAME_NOREPLACE) == 0) {
            ingest.temporary.clear();
            renamed = true;
            return true;
        }
        const int code = errno;
        PlacedFiles::inFlight().unmark(ingest.destination);
        if (code == ENOENT && existsNoFollow(source) && attempt < kPlacementAttempts) {
            forgetFolder(ingest.folder);  // removed since it was made: make it again
            continue;
        }
        if (code != EEXIST && code != EXDEV && code != EINVAL) {
            setError(error, Error::posix(code));
            return false;
        }
        // An earlier copy is at destination, or the source is on another file system (or the file
        // system cannot refuse to replace): the file goes to a temporary name beside destination (in
        // its folder, so inside the store as destination is).
        const std::string temporary = ingest.destination + ".ingest-" + makeUUIDString();
        PlacedFiles::inFlight().mark(temporary);
        Error moveError;
        if (!moveFile(source, temporary, &moveError)) {
            PlacedFiles::inFlight().unmark(temporary);
            if (moveError.code == ENOENT && existsNoFollow(source) && attempt < kPlacementAttempts) {
                forgetFolder(ingest.folder);
                continue;
            }
            setError(error, moveError);
            return false;
        }
        if (code == EXDEV &&
            ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, ingest.destination.c_str(), RENAME_NOREPLACE) == 0) {
            // Copied across, and still a new instance: it moves to destination now.
            PlacedFiles::inFlight().mark(ingest.destination);
            PlacedFiles::inFlight().unmark(temporary);
            ingest.temporary.clear();
        } else {
            ingest.temporary = temporary;
        }
        return true;
    }
}

// Reads the instance's attributes and its transfer syntax from the incoming file at path (descriptor:
// the file still open from its writing, or -1). Nothing when it reads as an instance; otherwise why it
// is refused, said before the file is moved anywhere.
std::optional<Error> readIncomingFile(const std::string& path, int descriptor, PendingIngest& ingest,
                                      std::string& transferSyntaxUID) {
    // Zeros or junk are refused before DCMTK spends time (and memory) parsing them as elements.
    if (const std::optional<std::string> reason =
            descriptor >= 0 ? notDicomFileReason(descriptor) : notDicomFileReason(path)) {
        return storeError(kIngestLoadFailed, *reason);
    }
    // Closed on return, with everything needed read: the file can move then.
    const OpenDicomFile source(path);
    DcmFileFormat fileFormat;
    const OFCondition loaded = source.load(fileFormat);
    if (loaded.bad()) return storeError(kIngestLoadFailed, dicomLoadFailureText(path, loaded));
    DcmDataset* dataset = fileFormat.getDataset();
    if (!dataset) return storeError(kIngestDatasetUnavailable);
    if (const std::optional<std::string> reason = notDicomInstanceReason(fileFormat)) {
        return storeError(kIngestLoadFailed, *reason);
    }

    static_cast<InstanceAttributes&>(ingest) = readInstanceAttributes(*dataset);
    if (ingest.sopUID.empty()) ingest.sopUID = makeUUIDString();
    if (const E_TransferSyntax xfer = dataset->getOriginalXfer(); xfer != EXS_Unknown) {
        const char* id = DcmXfer(xfer).getXferID();
        transferSyntaxUID = id ? id : "";
    }
    return std::nullopt;
}

// Fills in where the instance goes in the store of dataRoot. UIDs reach the file system only as safe
// components; the index and the result keep them as they are. False when the destination would lie
// outside the store.
bool chooseDestination(const std::string& dataRoot, PendingIngest& ingest) {
    ingest.dataRoot = dataRoot;
    ingest.storeDirectory = standardizedPath(storeFilesDirectory(dataRoot));
    ingest.folder =
        ingest.storeDirectory + "/" + uidPathComponent(ingest.studyUID) + "/" + uidPathComponent(ingest.seriesUID);
    ingest.destinationName = uidPathComponent(ingest.sopUID) + ".dcm";
    ingest.destination = ingest.folder + "/" + ingest.destinationName;
    return pathIsInside(ingest.destination, ingest.storeDirectory);
}

// Puts the placed file, and the folders made for it (madeFolders, outermost first), on disk before its
// row commits: an answered upload survives a crash or a power cut. The file first: on journaling file
// systems its sync commits the new folders' entries with it, and the folders' own syncs below then
// find nothing left to write. A file still open from its writing is synced through that descriptor
// (throughDescriptor).
bool syncPlacedFile(const PendingIngest& ingest, const std::string& placed, int descriptor, bool throughDescriptor,
                    const std::vector<std::string>& madeFolders, Error* error) {
    bool synced = throughDescriptor ? syncDescriptor(descriptor, error) : syncPath(placed, false, error);
    if (synced && !madeFolders.empty()) {
        synced = syncPath(ingest.folder, true, error);
        for (auto folder = madeFolders.rbegin(); synced && folder != madeFolders.rend(); ++folder) {
            synced = syncPath(fs::path(*folder).parent_path().string(), true, error);
        }
    }
    return synced;
}

// Removes the source of a committed ingest when it is a copy left behind, and returns the stored
// file's size. A source that is the stored file itself (ingested in place) must not be removed; a
// source renamed into the store is gone already.
std::uintmax_t tidyAfterCommit(const std::string& path, int descriptor, bool renamed, bool throughDescriptor,
                               const PendingIngest& ingest) {
    if (!renamed && existsNoFollow(path)) {
        std::error_code ec;
        if (!fs::equivalent(path, ingest.destination, ec) && standardizedPath(path) != ingest.destination) {
            fs::remove(path, ec);
        }
    }
    std::uintmax_t size = 0;
    if (struct stat st{};
        throughDescriptor ? ::fstat(descriptor, &st) == 0 : ::stat(ingest.destination.c_str(), &st) == 0) {
        size = static_cast<std::uintmax_t>(st.st_size);
    }
    return size;
}

nlohmann::json ingestResultJSON(const std::string& originalName, const PendingIngest& ingest, std::uintmax_t size,
                                const std::string& transferSyntaxUID) {
    return nlohmann::json{
        {"fileName", originalName},
        {"storedPath", ingest.destination},
        {"size", size},
        {"sopUID", ingest.sopUID},
        {"studyUID", ingest.studyUID},
        {"seriesUID", ingest.seriesUID},
        {"patientID", ingest.patientID},
        {"patientName", ingest.patientName},
        {"modality", ingest.modality},
        {"studyDate", ingest.studyDate},
        {"instanceNumber", ingest.instanceNumber},
        {"numberOfFrames", ingest.numberOfFrames},
        {"transferSyntaxUID", transferSyntaxUID},
    };
}

}  // namespace

bool ZuvIngestStore::ingestIncomingFileAtPath(const std::string& path, const std::string& originalName,
                                              nlohmann::json* result, Error* error) {
    return ingestIncomingFile(path, -1, originalName, result, error);
}

bool ZuvIngestStore::ingestIncomingFile(const std::string& path, int descriptor, const std::string& originalName,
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
    // A refused file goes to incoming/failed.
    auto refuse = [&](Error refusal) {
        moveIncomingToFailed(dataRoot, path);
        return fail(std::move(refusal));
    };

    PendingIngest ingest;
    std::string transferSyntaxUID;
    if (std::optional<Error> refusal = readIncomingFile(path, descriptor, ingest, transferSyntaxUID)) {
        return refuse(std::move(*refusal));
    }
    endPhase(IngestTiming::Phase::Parse);

    if (!chooseDestination(dataRoot, ingest)) return refuse(storeError(kIngestCreateDirectoryFailed));
    // Placed outside the writer lock, beside other ingests; nothing at destination is ever replaced
    // here (an earlier copy is swapped out by the index writer, after the new row is written).
    Error placeError;
    std::vector<std::string> madeFolders;
    bool renamed = false;
    if (!placeFile(path, ingest, madeFolders, renamed, &placeError)) return refuse(placeError);
    const std::string placed = ingest.temporary.empty() ? ingest.destination : ingest.temporary;
    // The descriptor still names the placed file when it was renamed there, not copied.
    const bool throughDescriptor = descriptor >= 0 && (renamed || isSameFile(descriptor, placed));
    endPhase(IngestTiming::Phase::Place);

    Error syncError;
    if (!syncPlacedFile(ingest, placed, descriptor, throughDescriptor, madeFolders, &syncError)) {
        moveIncomingToFailed(dataRoot, placed, ingest.destinationName);
        PlacedFiles::inFlight().unmark(placed);
        return fail(syncError);
    }
    endPhase(IngestTiming::Phase::Sync);
    if (const auto& hook = ingestPlacedHook()) hook(placed);

    IngestWriter::shared().commit(ingest);
    endPhase(IngestTiming::Phase::Commit);
    if (!ingest.committed) return fail(ingest.error);

    const std::uintmax_t size = tidyAfterCommit(path, descriptor, renamed, throughDescriptor, ingest);
    endPhase(IngestTiming::Phase::Tidy);

    if (result) *result = ingestResultJSON(originalName, ingest, size, transferSyntaxUID);
    return true;
}

StoreSweepResult ZuvIngestStore::sweepStore() { return OrphanSweep::sweepWholeStore(); }

namespace {

// Sweeps started in the background. A process that ends by returning from main (the program itself
// ends with _Exit; test programs return) joins them first: a sweep must not run on while the
// process-wide objects it uses are destroyed.
struct BackgroundSweeps {
    std::mutex mutex;
    std::vector<std::thread> threads;
};

BackgroundSweeps& backgroundSweeps() {
    static auto* sweeps = new BackgroundSweeps();
    return *sweeps;
}

void joinBackgroundSweeps() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(backgroundSweeps().mutex);
        threads.swap(backgroundSweeps().threads);
    }
    for (std::thread& thread : threads) thread.join();
}

}  // namespace

void ZuvIngestStore::waitForBackgroundSweeps() { joinBackgroundSweeps(); }

void ZuvIngestStore::sweepStoreInBackground() {
    // Without a data root there is no store to sweep.
    if (storeDataRoot().empty()) return;
    static std::once_flag registered;
    std::call_once(registered, [] {
        // What a sweep uses is made before the exit handler is registered, so that it is destroyed only
        // after the handler has run.
        loadDicomDictionary();
        storeWriterMutex();
        storeDataRoot();
        IndexConnection::acquire(kDatabaseOpenFailed, nullptr);
        systemLog("[Cleanup] sweeping the store in the background");
        std::atexit(joinBackgroundSweeps);
    });
    std::lock_guard lock(backgroundSweeps().mutex);
    backgroundSweeps().threads.emplace_back([] {
        const StoreSweepResult swept = OrphanSweep::sweepWholeStore();
        systemLogf(
            "[Cleanup] store swept: %zu files without an index row indexed, %zu set aside, %zu temporaries "
            "removed",
            swept.indexed, swept.setAside, swept.temporariesRemoved);
    });
}
