#include "studystore/Sqlite.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "platform/Utf8.h"

SqliteConnection::~SqliteConnection() { close(); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), busyWait_(std::move(other.busyWait_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        busyWait_ = std::move(other.busyWait_);
    }
    return *this;
}

int SqliteConnection::retryWhileBusy(void* wait, int count) noexcept {
    // SQLite's own timeout sleeps up to 100 ms between tries; under a steady stream of commits a reader
    // then keeps waking inside the next writer's commit and starves. Short, even retries find the gaps.
    auto* busy = static_cast<BusyWait*>(wait);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) busy->started = now;
    if (now - busy->started >= std::chrono::milliseconds(kBusyTimeoutMilliseconds)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}

namespace {

// Process-wide settings, made once before SQLite initialises itself. Memory statistics are off: they
// put every allocation of every connection behind one global mutex, and nothing reads them.
void configureSqliteOnce() noexcept {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

int SqliteConnection::open(const std::string& path) noexcept {
    configureSqliteOnce();
    close();
    // The handle is owned before the result is looked at: a failed open can still hand one back. A
    // connection is used by one thread at a time, so it needs no mutex of its own.
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) {
        if (!busyWait_) busyWait_ = std::make_unique<BusyWait>();
        sqlite3_busy_handler(db_, &SqliteConnection::retryWhileBusy, busyWait_.get());
    }
    return rc;
}

int SqliteConnection::close() noexcept {
    if (!db_) return SQLITE_OK;
    // A statement that outlives the connection must never call back into the freed wait state.
    sqlite3_busy_handler(db_, nullptr, nullptr);
    const int rc = sqlite3_close_v2(db_);
    db_ = nullptr;
    return rc;
}

int SqliteConnection::exec(const char* sql) noexcept {
    if (!db_) return SQLITE_MISUSE;
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

std::string SqliteConnection::errorMessage() const {
    if (!db_) return {};
    const char* text = sqlite3_errmsg(db_);
    if (!text) return {};
    std::string message(text);
    return isValidUTF8(message) ? message : std::string();
}

std::int64_t SqliteConnection::changes() const noexcept { return db_ ? sqlite3_changes(db_) : 0; }

SqliteStatement::~SqliteStatement() { finalize(); }

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        finalize();
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

int SqliteStatement::prepare(const SqliteConnection& connection, const std::string& sql) noexcept {
    finalize();
    if (!connection.handle()) return SQLITE_MISUSE;
    return sqlite3_prepare_v2(connection.handle(), sql.c_str(), -1, &stmt_, nullptr);
}

int SqliteStatement::bindText(int index, const std::string& value) noexcept {
    if (!stmt_) return SQLITE_MISUSE;
    return sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT);
}

int SqliteStatement::step() noexcept { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

int SqliteStatement::reset() noexcept { return stmt_ ? sqlite3_reset(stmt_) : SQLITE_MISUSE; }

int SqliteStatement::clearBindings() noexcept { return stmt_ ? sqlite3_clear_bindings(stmt_) : SQLITE_MISUSE; }

void SqliteStatement::finalize() noexcept {
    // Its result repeats the last step's error, which the caller has seen already.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
}

std::string SqliteStatement::columnText(int column) const {
    if (!stmt_) return {};
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text) return {};
    std::string value(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    return isValidUTF8(value) ? value : std::string();
}

std::int64_t SqliteStatement::columnInt64(int column) const noexcept {
    return stmt_ ? sqlite3_column_int64(stmt_, column) : 0;
}

SqliteTransaction::~SqliteTransaction() { rollback(); }

int SqliteTransaction::begin(const char* sql) noexcept {
    int rc = connection_.exec(sql);
    active_ = (rc == SQLITE_OK);
    return rc;
}

int SqliteTransaction::commit(const char* sql) noexcept {
    int rc = connection_.exec(sql);
    if (rc == SQLITE_OK) active_ = false;
    return rc;
}

void SqliteTransaction::rollback() noexcept {
    if (!active_) return;
    connection_.exec("ROLLBACK;");
    active_ = false;
}

SqliteStatement* SqliteStatementCache::statement(const SqliteConnection& connection, const std::string& sql, int* rc) {
    if (auto found = statements_.find(sql); found != statements_.end()) {
        if (rc) *rc = SQLITE_OK;
        return found->second.get();
    }
    auto statement = std::make_unique<SqliteStatement>();
    const int prepared = statement->prepare(connection, sql);
    if (rc) *rc = prepared;
    if (prepared != SQLITE_OK) return nullptr;
    return statements_.emplace(sql, std::move(statement)).first->second.get();
}

SqliteStatementUse::~SqliteStatementUse() {
    if (!statement_) return;
    statement_->reset();
    statement_->clearBindings();
}
