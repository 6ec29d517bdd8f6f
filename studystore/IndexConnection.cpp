#include "studystore/IndexConnection.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "studystore/StoreSupport.h"

namespace fs = std::filesystem;

namespace {

// A database file as the kernel knows it. The birth time tells apart a new file that happens to reuse
// the inode number of a removed one.
using FileKey = std::tuple<dev_t, ino_t, std::int64_t, std::uint32_t>;

// Database files whose schema this process has ensured.
struct EnsuredFiles {
    std::mutex mutex;
    std::set<FileKey> files;
};

EnsuredFiles& ensuredFiles() {
    static EnsuredFiles ensured;
    return ensured;
}

}  // namespace

IndexConnection::~IndexConnection() { discard(); }

void IndexConnection::discard() noexcept {
    // Statements first: a connection with live statements does not close.
    statements_.clear();
    connection_.close();
    path_.clear();
    ready_ = false;
}

IndexConnection* IndexConnection::acquire(long schemaCode, Error* error) {
    const std::string path = storeDatabasePath(storeDataRoot());
    if (path.empty()) {
        setError(error, storeError(kDatabasePathUnavailable));
        return nullptr;
    }
    // One per thread, closed when the thread ends.
    thread_local std::unique_ptr<IndexConnection> kept;
    if (!kept) kept.reset(new IndexConnection());
    IndexConnection& index = *kept;
    if (index.connection_.hasHandle()) {
        // The open connection keeps its inode alive, so an equal device and inode is the same file.
        struct stat now{};
        if (index.path_ != path || ::stat(path.c_str(), &now) != 0 || now.st_dev != index.device_ ||
            now.st_ino != index.inode_) {
            // The file was moved away (a damaged index set aside) or replaced: closing must not delete
            // the log by its name, which may belong to the new file by now.
            int persist = 1;
            sqlite3_file_control(index.connection_.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
            index.discard();
        }
    }
    if (!index.connection_.hasHandle() && !index.open(path, error)) return nullptr;
    if (!index.ready_ && !index.makeReady(schemaCode, error)) return nullptr;
    return &index;
}

bool IndexConnection::open(const std::string& path, Error* error) {
    // The folder is made when missing (removed while the program runs), not checked on every call.
    const std::string folder = fs::path(path).parent_path().string();
    struct stat folderStatus{};
    if (::stat(folder.c_str(), &folderStatus) != 0) createPrivateDirectories(folder);
    // SQLite would create the file with the umask's mode, and gives its WAL and shared-memory files
    // the same mode as the database: made here first, the index is the user's alone.
    createPrivateFileIfMissing(path);
    if (connection_.open(path) != SQLITE_OK) {
        setError(error, sqliteStoreError(&connection_, kDatabaseOpenFailed, storeErrorText(kDatabaseOpenFailed)));
        connection_.close();
        return false;
    }
    struct statx identity{};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &identity) != 0) {
        setError(error, sqliteStoreError(nullptr, kDatabaseOpenFailed, storeErrorText(kDatabaseOpenFailed)));
        connection_.close();
        return false;
    }
    path_ = path;
    device_ = makedev(identity.stx_dev_major, identity.stx_dev_minor);
    inode_ = identity.stx_ino;
    hasBirthTime_ = (identity.stx_mask & STATX_BTIME) != 0;
    birthSeconds_ = hasBirthTime_ ? identity.stx_btime.tv_sec : 0;
    birthNanoseconds_ = hasBirthTime_ ? identity.stx_btime.tv_nsec : 0;
    ready_ = false;
    return true;
}

bool IndexConnection::makeReady(long schemaCode, Error* error) {
    auto fail = [&] {
        setError(error, sqliteStoreError(&connection_, schemaCode, storeErrorText(schemaCode)));
        return false;
    };
    // Per connection: a commit returns once the log is on disk.
    if (connection_.exec("PRAGMA synchronous=FULL;") != SQLITE_OK) return fail();

    // Per file: WAL lets readers run beside a writer and commits with one sync of the log. The mode is
    // kept in the file, so other connections (and later processes) use it too. Without a birth time a
    // file cannot be told from a successor on a reused inode, and is checked by every new connection.
    const FileKey key{device_, inode_, birthSeconds_, birthNanoseconds_};
    EnsuredFiles& ensured = ensuredFiles();
    if (hasBirthTime_) {
        std::lock_guard lock(ensured.mutex);
        if (ensured.files.count(key)) {
            ready_ = true;
            return true;
        }
    }
    if (!switchToWriteAheadLog()) return fail();
    if (!ensureIndexSchema(connection_)) return fail();
    if (hasBirthTime_) {
        std::lock_guard lock(ensured.mutex);
        ensured.files.insert(key);
    }
    ready_ = true;
    return true;
}

bool IndexConnection::switchToWriteAheadLog() {
    // Leaving the rollback journal needs the file to itself. When several connections of a fresh file
    // try at once, SQLite answers some of them "database is locked" at once instead of waiting (the
    // waits could deadlock), so the switch is retried here for as long as the busy timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SqliteConnection::kBusyTimeoutMilliseconds);
    for (;;) {
        const int rc = connection_.exec("PRAGMA journal_mode=WAL;");
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc == SQLITE_OK;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

SqliteStatementUse IndexConnection::statement(const std::string& sql, int* rc) {
    return SqliteStatementUse(statements_.statement(connection_, sql, rc));
}
