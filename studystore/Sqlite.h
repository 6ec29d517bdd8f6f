#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

// A thin RAII layer over SQLite's C interface, one call per step of a statement's life. Calls are
// try-style: they return SQLite's own result code and never throw. Numbering is SQLite's: parameters
// from 1, columns from 0.

// One open database connection, closed at destruction.
class SqliteConnection {
public:
    // How long a statement waits for a lock held by another connection before giving up.
    static constexpr int kBusyTimeoutMilliseconds = 5000;

    SqliteConnection() = default;
    ~SqliteConnection();
    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Opens (creating when missing) the database file at path, read and write, and sets the busy
    // timeout: a statement meeting another connection's lock retries every millisecond for up to
    // kBusyTimeoutMilliseconds before it fails with SQLITE_BUSY. On failure the handle SQLite handed
    // back (if any) is kept so errorMessage() can read its text; destruction releases it.
    int open(const std::string& path) noexcept;

    // Closes the connection now (destruction does the same). Statements still prepared on it do not
    // keep it open: it goes when the last of them is finalized (sqlite3_close_v2). Returns SQLite's
    // code for the close.
    int close() noexcept;

    // True while a handle is held (also after a failed open, until close).
    bool hasHandle() const noexcept { return db_ != nullptr; }

    // Runs SQL text with no result rows expected (sqlite3_exec without callback).
    int exec(const char* sql) noexcept;

    // SQLite's text for the connection's last failure, or "" when there is none or it is not UTF-8.
    std::string errorMessage() const;

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const noexcept;

    // The raw handle, for the rare call this layer does not wrap.
    sqlite3* handle() const noexcept { return db_; }

private:
    // When the current wait for a lock began.
    struct BusyWait {
        std::chrono::steady_clock::time_point started;
    };
    // Called by SQLite while a lock is held elsewhere: 1 to try again, 0 to give up.
    static int retryWhileBusy(void* wait, int count) noexcept;

    sqlite3* db_ = nullptr;
    // Start of the current wait; on the heap so its address survives moves of the connection.
    std::unique_ptr<BusyWait> busyWait_;
};

// One prepared statement, finalized at destruction.
class SqliteStatement {
public:
    SqliteStatement() = default;
    ~SqliteStatement();
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Prepares SQL text on a connection (sqlite3_prepare_v2, tail ignored). A statement already held
    // is finalized first.
    int prepare(const SqliteConnection& connection, const std::string& sql) noexcept;

    // Binds text to the 1-based parameter; SQLite copies the bytes (SQLITE_TRANSIENT).
    int bindText(int index, const std::string& value) noexcept;

    // Runs one step: SQLITE_ROW, SQLITE_DONE or an error code.
    int step() noexcept;

    // Back to the bound state. Its result repeats the last step's error, so callers usually ignore it.
    int reset() noexcept;

    // Sets every parameter back to NULL.
    int clearBindings() noexcept;

    // True while a prepared statement is held.
    bool isPrepared() const noexcept { return stmt_ != nullptr; }

    // Column of the current row as text: "" for NULL or bytes that are not UTF-8.
    std::string columnText(int column) const;

    // Column of the current row as a 64-bit integer.
    std::int64_t columnInt64(int column) const noexcept;

    // The raw handle, for the rare call this layer does not wrap.
    sqlite3_stmt* handle() const noexcept { return stmt_; }

private:
    // Finalizes the statement held, if any.
    void finalize() noexcept;

    sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back at destruction unless committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(SqliteConnection& connection) noexcept : connection_(connection) {}
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    // Starts the transaction (by default taking the write lock at once).
    int begin(const char* sql = "BEGIN IMMEDIATE TRANSACTION;") noexcept;

    // Commits; on success the transaction is over.
    int commit(const char* sql = "COMMIT;") noexcept;

    // Rolls back now when still open; errors are ignored.
    void rollback() noexcept;

    // True between a successful begin and commit or rollback.
    bool isActive() const noexcept { return active_; }

private:
    SqliteConnection& connection_;
    bool active_ = false;
};

// Statements prepared once on one connection and kept for reuse, looked up by their SQL text. Clear
// it before the connection closes: SQLite keeps a connection with live statements open.
class SqliteStatementCache {
public:
    SqliteStatementCache() = default;
    SqliteStatementCache(const SqliteStatementCache&) = delete;
    SqliteStatementCache& operator=(const SqliteStatementCache&) = delete;

    // The kept statement for sql, prepared on first use. nullptr when preparing fails; rc receives
    // SQLite's code and the text stays on the connection.
    SqliteStatement* statement(const SqliteConnection& connection, const std::string& sql, int* rc = nullptr);

    // Finalizes every kept statement.
    void clear() noexcept { statements_.clear(); }

private:
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> statements_;
};

// One use of a kept statement: when the use ends the statement is reset and its bindings cleared,
// so between uses it holds neither a read snapshot nor a value.
class SqliteStatementUse {
public:
    explicit SqliteStatementUse(SqliteStatement* statement) noexcept : statement_(statement) {}
    ~SqliteStatementUse();
    SqliteStatementUse(SqliteStatementUse&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
    SqliteStatementUse& operator=(SqliteStatementUse&&) = delete;
    SqliteStatementUse(const SqliteStatementUse&) = delete;
    SqliteStatementUse& operator=(const SqliteStatementUse&) = delete;

    // False when the statement could not be prepared.
    explicit operator bool() const noexcept { return statement_ != nullptr; }
    SqliteStatement* operator->() const noexcept { return statement_; }
    SqliteStatement& operator*() const noexcept { return *statement_; }

private:
    SqliteStatement* statement_;
};
