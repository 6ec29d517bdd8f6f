#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "platform/Error.h"
#include "studystore/Sqlite.h"

// The index database as the store's operations reach it. Each thread keeps one connection open with
// the statements it has prepared: opening, the schema checks and preparing cost more than most
// queries, and in WAL mode closing the last connection checkpoints and removes the log. Internal to
// studystore/.
//
// Typical use, inside one store operation on one thread:
//
//     IndexConnection* index = IndexConnection::acquire(kMySchemaCode, error);
//     if (!index) return false;                       // error filled (1100, 1101 or kMySchemaCode)
//     SqliteTransaction transaction(index->connection());
//     SqliteStatementUse update = index->statement("UPDATE ...;");
//     if (!update) ...                                 // SQLite's text on index->connection()
//
// A borrowed connection belongs to the calling thread until the operation returns; operations must
// not keep the pointer, nor run one kept statement twice at the same time.
class IndexConnection {
public:
    IndexConnection(const IndexConnection&) = delete;
    IndexConnection& operator=(const IndexConnection&) = delete;

    // The calling thread's connection to the index of the current data root, ready for use. Opened on
    // first use, and again when the data root changed or the database file was removed or replaced
    // (each call compares the file's identity): WAL journal, synchronous=FULL (a commit is on disk
    // when it returns), busy handler. The schema (table, migrated columns, indexes) is ensured once per
    // process for each database file. nullptr on failure, with error: 1100 "database path
    // unavailable", 1101 (SQLite's text, else its own), or schemaCode (SQLite's text, else its own).
    static IndexConnection* acquire(long schemaCode, Error* error);

    // As acquire, but the one connection the index writer commits ingested rows on, whichever thread
    // runs the batch: what the writer remembers about the open file (the study tags it has looked up)
    // stays valid from one batch to the next. Call only with the store writer lock held.
    static IndexConnection* acquireWriter(long schemaCode, Error* error);

    // The open connection. Only valid on a connection acquire returned.
    SqliteConnection& connection() noexcept { return open_->connection; }

    // The statement for sql, prepared on first use and kept with this connection; reset and its
    // bindings cleared when the use ends. Empty when preparing fails: rc receives SQLite's code and
    // its text is on connection().
    SqliteStatementUse statement(const std::string& sql, int* rc = nullptr);

    // Closes the connection and its statements; the next acquire opens afresh.
    void discard() noexcept { open_.reset(); }

    // Gives the write-ahead log its working size in written zeros, once per open connection; call with
    // the write lock held (inside a write transaction), so that no frame is appended meanwhile. SQLite
    // writes the log again from its start after each checkpoint: blocks that are already there sync
    // without a journal commit of the file system, in about half the time of a sync that grows the
    // file. Failures only mean slower syncs.
    void presizeWriteAheadLog() noexcept;

    // The database file this connection has open.
    const std::string& databasePath() const noexcept { return open_->path; }

private:
    // One opened database file and what belongs to it; all of it goes when the file is let go.
    struct OpenFile {
        SqliteConnection connection;
        // Declared after the connection, so the statements are finalized before it closes.
        SqliteStatementCache statements;
        std::string path;
        // The identity of the file opened, to notice its replacement.
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t birthSeconds = 0;
        std::uint32_t birthNanoseconds = 0;
        bool hasBirthTime = false;
        // True once the connection's settings and the file's schema are ensured.
        bool ready = false;
        // True once presizeWriteAheadLog ran on this connection.
        bool logPresized = false;
    };

    IndexConnection() = default;

    // acquire's work on one kept slot.
    static IndexConnection* acquireKept(std::unique_ptr<IndexConnection>& kept, long schemaCode, Error* error);

    // True when the open file is still the database at path.
    bool isStillAt(const std::string& path) const;
    bool open(const std::string& path, Error* error);
    bool makeReady(long schemaCode, Error* error);
    bool switchToWriteAheadLog();

    std::unique_ptr<OpenFile> open_;
};
