#include "studystore/IngestWriter.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Utf8.h"
#include "studystore/FailedFolder.h"
#include "studystore/IndexConnection.h"
#include "studystore/IndexSchema.h"
#include "studystore/IngestTiming.h"
#include "studystore/OrphanSweep.h"
#include "studystore/PlacedFiles.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StoreLock.h"
#include "studystore/StorePaths.h"
#include "studystore/StudySummaries.h"
#include "studystore/StudyTagCache.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

Error errorFromCode(const std::error_code& ec) { return Error::posix(ec.value() ? ec.value() : EIO); }

// The file_path of an instance's row, or "" when there is none or SQLite fails.
std::string storedPathForSOPUID(IndexConnection& index, const std::string& sopUID) {
    SqliteStatementUse query = index.statement("SELECT file_path FROM dicom_instances WHERE sop_uid = ? LIMIT 1;");
    if (!query || query->bindText(1, sopUID) != SQLITE_OK) return {};
    return query->step() == SQLITE_ROW ? columnString(*query, 0) : std::string();
}

}  // namespace

std::function<void(const std::string&)>& ingestPlacedHook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

std::function<void(std::size_t)>& ingestCommitHook() {
    static std::function<void(std::size_t)> hook;
    return hook;
}

// A job waiting for the writer thread, and the caller waiting for it.
struct WriterJob {
    const std::function<void()>* run;
    std::binary_semaphore* done;
    std::exception_ptr* failure;  // what the job threw, for its caller
};

struct IngestWriter::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<PendingIngest*> queue;
    std::vector<WriterJob> jobs;
    // A batch or a job is running, on the writer thread or on a caller that found the writer idle.
    bool busy = false;
    // The rest is used only in a turn, by the thread that set busy: when each folder written to was
    // last swept, and the study tags the writer remembers.
    OrphanSweep folderSweeps;
    StudyTagCache studyTags;
};

IngestWriter& IngestWriter::shared() {
    // Never destroyed: its thread runs until the process ends.
    static IngestWriter* writer = new IngestWriter();
    return *writer;
}

IngestWriter::IngestWriter() : state_(new State()) {
    std::thread([this] { run(); }).detach();
}

bool IngestWriter::enterIfIdle() {
    std::lock_guard lock(state_->mutex);
    if (state_->busy || !state_->queue.empty() || !state_->jobs.empty()) return false;
    state_->busy = true;
    return true;
}

void IngestWriter::leave() {
    bool waiting;
    {
        std::lock_guard lock(state_->mutex);
        state_->busy = false;
        waiting = !state_->queue.empty() || !state_->jobs.empty();
    }
    if (waiting) state_->wake.notify_one();
}

void IngestWriter::perform(const std::function<void()>& job) {
    // With nothing else waiting, the caller runs its job itself rather than waking the writer thread,
    // which has usually slept since the last commit, and waiting to be woken in turn.
    if (enterIfIdle()) {
        const Turn turn{*this};
        job();
        return;
    }
    std::binary_semaphore done{0};
    std::exception_ptr failure;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back({&job, &done, &failure});
    }
    state_->wake.notify_one();
    done.acquire();
    if (failure) std::rethrow_exception(failure);
}

void IngestWriter::commit(PendingIngest& ingest) {
    // A lone ingest commits its own row on its own thread; while a commit runs, the rows that arrive
    // meanwhile wait for the writer thread, which commits them together.
    if (enterIfIdle()) {
        const Turn turn{*this};
        commitBatch({&ingest});
    } else {
        {
            std::lock_guard lock(state_->mutex);
            state_->queue.push_back(&ingest);
        }
        state_->wake.notify_one();
    }
    ingest.done.acquire();
}

namespace {

// One placed file's part in a batch.
struct BatchEntry {
    PendingIngest* ingest;
    std::string backup;  // hard link to the earlier copy at destination while the batch is open
    bool written = false;
};

void dropBackup(BatchEntry& entry) {
    if (!entry.backup.empty()) ::unlink(entry.backup.c_str());
    entry.backup.clear();
}

// Undoes an entry whose row will not be committed: the new file goes to incoming/failed and an earlier
// copy comes back to destination.
void setEntryAside(BatchEntry& entry, Error error) {
    PendingIngest& ingest = *entry.ingest;
    const std::string& placed = entry.written || ingest.temporary.empty() ? ingest.destination : ingest.temporary;
    moveIncomingToFailed(ingest.dataRoot, placed, ingest.destinationName);
    if (!entry.backup.empty()) {
        ::rename(entry.backup.c_str(), ingest.destination.c_str());
        entry.backup.clear();
    }
    ingest.error = std::move(error);
    ingest.committed = false;
}

// Writes one entry's row (and, for a re-ingest, swaps its file in). False with the entry set aside.
bool writeEntry(IndexConnection& index, SqliteStatement& upsert, StudyTagCache& tags, BatchEntry& entry) {
    PendingIngest& ingest = *entry.ingest;
    ingest.previousPath = storedPathForSOPUID(index, ingest.sopUID);
    // A row that changes study may take the last tagged row from its earlier study.
    if (!ingest.previousPath.empty()) tags.forgetAll();
    const std::string studyTag = tags.lookUp(index, ingest.studyUID);
    if (!ingest.temporary.empty()) {
        // A hard link keeps the earlier copy reachable until the commit has made the new one official.
        if (existsNoFollow(ingest.destination)) {
            entry.backup = ingest.destination + ".previous-" + makeUUIDString();
            if (::link(ingest.destination.c_str(), entry.backup.c_str()) != 0) entry.backup.clear();
        }
        if (::rename(ingest.temporary.c_str(), ingest.destination.c_str()) != 0) {
            const Error renameError = Error::posix(errno);
            dropBackup(entry);
            setEntryAside(entry, renameError);
            return false;
        }
        entry.written = true;
    }
    const std::string values[] = {
        ingest.sopUID,   ingest.studyUID,  ingest.seriesUID,      ingest.patientID,      ingest.patientName, studyTag,
        ingest.modality, ingest.studyDate, ingest.instanceNumber, ingest.numberOfFrames, ingest.destination};
    bool bound = true;
    for (int i = 0; i < 11; ++i) bound = bound && upsert.bindText(i + 1, values[i]) == SQLITE_OK;
    // A failed statement undoes its own change; the rest of the batch stands.
    const int step = bound ? upsert.step() : SQLITE_ERROR;
    upsert.reset();
    upsert.clearBindings();
    if (step != SQLITE_DONE) {
        setEntryAside(entry, storeError(kIngestUpsertFailed, sqliteFailureCause(index.connection(), step)));
        return false;
    }
    ingest.committed = true;
    return true;
}

// Removes the file an instance had before (another study or series), and the folders it leaves.
void removePreviousFile(const PendingIngest& ingest) {
    const std::string previous = standardizedPath(ingest.previousPath);
    if (previous.empty() || previous == ingest.destination || !existsNoFollow(previous)) return;
    std::error_code removeError;
    if (!pathIsInside(previous, ingest.storeDirectory) || isDirectoryNoFollow(previous)) {
        systemLogf("[Ingest] failed to remove previous file at %s: %s", previous.c_str(),
                   "not a file inside the store");
    } else if (fs::remove(previous, removeError) && !removeError) {
        pruneEmptyDirectories(fs::path(previous).parent_path().string(), ingest.storeDirectory);
    } else if (removeError) {
        systemLogf("[Ingest] failed to remove previous file at %s: %s", previous.c_str(),
                   errorFromCode(removeError).description().c_str());
    }
}

}  // namespace

void IngestWriter::run() {
    // Every ingest waits for this thread: it takes the process's priority, not the lowered one of a
    // worker thread that happened to start it (where raising it back is not allowed, it stays).
    errno = 0;
    const int processNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno == 0 && processNice != ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))) {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), processNice);
    }
    std::vector<PendingIngest*> batch;
    std::vector<WriterJob> jobs;
    for (;;) {
        {
            std::unique_lock lock(state_->mutex);
            state_->wake.wait(lock,
                              [this] { return !state_->busy && (!state_->queue.empty() || !state_->jobs.empty()); });
            batch.swap(state_->queue);
            jobs.swap(state_->jobs);
            state_->busy = true;
        }
        for (const WriterJob& job : jobs) {
            try {
                (*job.run)();
            } catch (...) {
                *job.failure = std::current_exception();
            }
            job.done->release();
        }
        jobs.clear();
        if (!batch.empty()) commitBatch(batch);
        batch.clear();
        std::lock_guard lock(state_->mutex);
        state_->busy = false;
    }
}

void IngestWriter::commitBatch(const std::vector<PendingIngest*>& batch) {
    if (const auto& hook = ingestCommitHook()) hook(batch.size());
    std::vector<BatchEntry> entries;
    entries.reserve(batch.size());
    for (PendingIngest* ingest : batch) entries.push_back({ingest, {}, false});

    std::unique_lock writer(storeWriterMutex());
    auto failAll = [&](long code) {
        for (BatchEntry& entry : entries) setEntryAside(entry, storeError(code));
    };
    Error indexError;
    IndexConnection* index = IndexConnection::acquireWriter(kIngestSchemaFailed, &indexError);
    if (!index) {
        // Ingest reports its own fixed texts, whatever SQLite said.
        failAll(indexError.code == kIngestSchemaFailed ? kIngestSchemaFailed : kIngestOpenFailed);
    } else if (SqliteStatementUse upsert = index->statement(
                   "INSERT INTO dicom_instances (sop_uid, study_uid, series_uid, patient_id, patient_name, "
                   "study_tag, modality, study_date, instance_number, number_of_frames, file_path) VALUES (?, ?, "
                   "?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(sop_uid) DO UPDATE SET study_uid=excluded.study_uid, "
                   "series_uid=excluded.series_uid, patient_id=excluded.patient_id, "
                   "patient_name=excluded.patient_name, study_tag=excluded.study_tag, "
                   "modality=excluded.modality, study_date=excluded.study_date, "
                   "instance_number=excluded.instance_number, number_of_frames=excluded.number_of_frames, "
                   "file_path=excluded.file_path, ingested_at=datetime('now');");
               !upsert) {
        failAll(kIngestPrepareFailed);
    } else {
        SqliteTransaction transaction(index->connection());
        if (const int begun = transaction.begin(); begun != SQLITE_OK) {
            // A full disk or a read-only index is said as such; other failures keep the fixed text.
            const Error failure = storeError(kIngestUpsertFailed, sqliteFailureCause(index->connection(), begun));
            for (BatchEntry& entry : entries) setEntryAside(entry, failure);
        } else {
            state_->studyTags.checkConnection(*index);
            bool wrote = false;
            for (BatchEntry& entry : entries) wrote = writeEntry(*index, *upsert, state_->studyTags, entry) || wrote;
            // The write lock is held from the first row written until the commit.
            if (wrote) {
                index->presizeWriteAheadLog();
                refreshStaleStudySummaries(*index);
            }
            if (const int committed = transaction.commit(); committed != SQLITE_OK) {
                const Error failure =
                    storeError(kIngestUpsertFailed, sqliteFailureCause(index->connection(), committed));
                transaction.rollback();
                state_->studyTags.forgetAll();
                // Newest first: two files of one instance in a batch give their earlier copies back in turn.
                for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
                    if (entry->ingest->committed) setEntryAside(*entry, failure);
                }
            }
        }
    }

    // Folders written to are swept the first time and then every few seconds, still under the
    // writer lock so no row commits while a folder is compared with the index. The ingests that
    // wrote there return after the sweep (an upload leaves its folder clean); the others at once.
    const auto now = std::chrono::steady_clock::now();
    std::unordered_map<std::string, std::string> toSweep;  // folder, series UID
    std::unordered_set<std::string> written;
    // Copied now: the ingests that need no sweep are released below, and their state goes with them.
    const std::string storeDirectory = entries.front().ingest->storeDirectory;
    const std::string dataRoot = entries.front().ingest->dataRoot;
    for (BatchEntry& entry : entries) {
        PendingIngest& ingest = *entry.ingest;
        if (ingest.committed) {
            dropBackup(entry);
            removePreviousFile(ingest);
            written.insert(ingest.destination);
            if (state_->folderSweeps.isFolderDue(ingest.folder, now)) toSweep.emplace(ingest.folder, ingest.seriesUID);
        }
        PlacedFiles::inFlight().unmark(ingest.temporary.empty() ? ingest.destination : ingest.temporary);
    }
    std::vector<PendingIngest*> waiting;
    for (PendingIngest* ingest : batch) {
        if (ingest->committed && toSweep.count(ingest->folder)) {
            waiting.push_back(ingest);
        } else {
            ingest->done.release();
        }
    }
    if (index && !toSweep.empty()) {
        for (const auto& [folder, seriesUID] : toSweep) {
            OrphanSweep::sweepSeriesFolder(*index, dataRoot, folder, seriesUID, storeDirectory, written);
        }
        IngestTiming::record(IngestTiming::Phase::Sweep, std::chrono::steady_clock::now() - now);
    }
    for (PendingIngest* ingest : waiting) ingest->done.release();
}
