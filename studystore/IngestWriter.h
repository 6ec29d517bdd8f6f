#pragma once

#include <functional>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "studystore/DatasetText.h"
#include "studystore/ZuvIngestStore.h"

// The index side of ingest. Ingests parse and place their files on their own threads, outside the
// store writer lock. An ingest that finds the writer idle commits its row itself; rows that arrive
// while a commit runs wait for the writer thread, which commits the rows of every ingest waiting at that
// moment in one transaction (one sync of the log for all of them) under the writer lock. Each ingest
// returns after its own row is committed. Internal to studystore/.

// One placed file waiting for its row.
// The row's values are the instance's attributes.
struct PendingIngest : InstanceAttributes {
    std::string dataRoot;
    std::string storeDirectory;   // standardized
    std::string folder;           // the destination's folder
    std::string destination;      // the stored file's final path
    std::string destinationName;  // its last component, for a file set aside
    // Empty when the file already sits at destination (a new instance). Otherwise the file waits here,
    // beside destination, and the writer renames it over the earlier copy once its row is written.
    std::string temporary;

    // Outcome, filled by the writer before done is released.
    bool committed = false;
    Error error;
    std::string previousPath;  // the instance's stored path before this ingest, "" when new
    std::binary_semaphore done{0};
};

class IngestWriter {
public:
    static IngestWriter& shared();

    // Queues the row of a placed file and waits until it is committed (committed, true) or failed
    // (error filled; the placed file has been set aside in incoming/failed, an earlier copy restored).
    void commit(PendingIngest& ingest);

    // Runs job between two batches of rows and returns when it has run: on the caller's thread when the
    // writer is idle, else on the writer thread when the job's turn comes. Other writes of the store
    // (deletion) go this way, so they wait in one queue with the ingests. The job takes the writer lock
    // itself.
    void perform(const std::function<void()>& job);

private:
    IngestWriter();
    void run();
    // Commits the rows of batch in one transaction, sweeps the folders written to and releases each
    // ingest; the caller has made the writer busy.
    void commitBatch(const std::vector<PendingIngest*>& batch);
    // Makes the writer busy for the caller when nothing runs or waits; false otherwise.
    bool enterIfIdle();
    // Ends the caller's turn and wakes the writer thread for whatever queued meanwhile.
    void leave();
    // Ends a turn taken with enterIfIdle however the caller leaves, an exception included.
    struct Turn {
        IngestWriter& writer;
        ~Turn() { writer.leave(); }
    };
    struct State;
    State* state_;
};

// Test hook: called on the ingesting thread after its file is placed and synced and before its row is
// queued (argument: the placed file's path). Unset in the program.
std::function<void(const std::string&)>& ingestPlacedHook();

// Test hook: called in the writer's turn as a batch's commit starts, before the store writer lock is
// taken (argument: the number of rows in the batch). Unset in the program.
std::function<void(std::size_t)>& ingestCommitHook();
