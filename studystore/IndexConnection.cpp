#include "studystore/IndexConnection.h"

#include <algorithm>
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
#include "platform/UniqueFd.h"
#include "studystore/IndexSchema.h"
#include "studystore/Sqlite.h"
#include "studystore/StoreErrors.h"
#include "studystore/StorePaths.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;

namespace {

// Pages the write-ahead log holds before a commit checkpoints it into the database (SQLite's default
// is 1000): the log is presized to this many frames, and stays within it while no reader holds it.
constexpr int kCheckpointPages = 256;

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

IndexConnection* IndexConnection::acquire(long schemaCode, Error* error) {
    // One per thread, closed when the thread ends.
    thread_local std::unique_ptr<IndexConnection> kept;
    return acquireKept(kept, schemaCode, error);
}

IndexConnection* IndexConnection::acquireWriter(long schemaCode, Error* error) {
    // Never destroyed: a batch may still be committing while the process exits.
    static auto* kept = new std::unique_ptr<IndexConnection>();
    return acquireKept(*kept, schemaCode, error);
}

IndexConnection* IndexConnection::acquireKept(std::unique_ptr<IndexConnection>& kept, long schemaCode, Error* error) {
    const std::string path = storeDatabasePath(storeDataRoot());
    if (path.empty()) {
        setError(error, storeError(kDatabasePathUnavailable));
        return nullptr;
    }
    if (!kept) kept.reset(new IndexConnection());
    IndexConnection& index = *kept;
    if (index.open_ && !index.isStillAt(path)) {
        // The file was moved away (a damaged index set aside) or replaced: closing must not delete
        // the log by its name, which may belong to the new file by now.
        int persist = 1;
        sqlite3_file_control(index.connection().handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        index.discard();
    }
    if (!index.open_ && !index.open(path, error)) return nullptr;
    if (!index.open_->ready && !index.makeReady(schemaCode, error)) return nullptr;
    return &index;
}

bool IndexConnection::isStillAt(const std::string& path) const {
    // The open connection keeps its inode alive, so an equal device and inode is the same file.
    struct stat now {};
    return open_->path == path && ::stat(path.c_str(), &now) == 0 && now.st_dev == open_->device &&
           now.st_ino == open_->inode;
}

bool IndexConnection::open(const std::string& path, Error* error) {
    // The folder is made when missing (removed while the program runs), not checked on every call.
    const std::string folder = fs::path(path).parent_path().string();
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) createPrivateDirectories(folder);
    // SQLite would create the file with the umask's mode, and gives its WAL and shared-memory files
    // the same mode as the database: made here first, the index is the user's alone.
    createPrivateFileIfMissing(path);
    auto opened = std::make_unique<OpenFile>();
    if (opened->connection.open(path) != SQLITE_OK) {
        setError(error, sqliteStoreError(&opened->connection, kDatabaseOpenFailed));
        return false;
    }
    struct statx identity {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &identity) != 0) {
        setError(error, storeError(kDatabaseOpenFailed));
        return false;
    }
    opened->path = path;
    opened->device = makedev(identity.stx_dev_major, identity.stx_dev_minor);
    opened->inode = identity.stx_ino;
    opened->hasBirthTime = (identity.stx_mask & STATX_BTIME) != 0;
    opened->birthSeconds = opened->hasBirthTime ? identity.stx_btime.tv_sec : 0;
    opened->birthNanoseconds = opened->hasBirthTime ? identity.stx_btime.tv_nsec : 0;
    open_ = std::move(opened);
    return true;
}

bool IndexConnection::makeReady(long schemaCode, Error* error) {
    SqliteConnection& connection = open_->connection;
    auto fail = [&] {
        setError(error, sqliteStoreError(&connection, schemaCode));
        return false;
    };
    // Per connection: a commit returns once the log is on disk, and the log is checkpointed while it
    // is still within the size it was given.
    if (connection.exec("PRAGMA synchronous=FULL;") != SQLITE_OK) return fail();
    // The study summaries count a row that INSERT OR REPLACE replaces only when its delete trigger runs.
    if (connection.exec("PRAGMA recursive_triggers=ON;") != SQLITE_OK) return fail();
    connection.exec(("PRAGMA wal_autocheckpoint=" + std::to_string(kCheckpointPages) + ";").c_str());

    // Per file: WAL lets readers run beside a writer and commits with one sync of the log. The mode is
    // kept in the file, so other connections (and later processes) use it too. Without a birth time a
    // file cannot be told from a successor on a reused inode, and is checked by every new connection.
    const FileKey key{open_->device, open_->inode, open_->birthSeconds, open_->birthNanoseconds};
    EnsuredFiles& ensured = ensuredFiles();
    if (open_->hasBirthTime) {
        std::lock_guard lock(ensured.mutex);
        if (ensured.files.count(key)) {
            open_->ready = true;
            return true;
        }
    }
    if (!switchToWriteAheadLog()) return fail();
    if (!ensureIndexSchema(connection)) return fail();
    if (open_->hasBirthTime) {
        std::lock_guard lock(ensured.mutex);
        ensured.files.insert(key);
    }
    open_->ready = true;
    return true;
}

bool IndexConnection::switchToWriteAheadLog() {
    // Leaving the rollback journal needs the file to itself. When several connections of a fresh file
    // try at once, SQLite answers some of them "database is locked" at once instead of waiting (the
    // waits could deadlock), so the switch is retried here for as long as the busy timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(SqliteConnection::kBusyTimeoutMilliseconds);
    for (;;) {
        const int rc = open_->connection.exec("PRAGMA journal_mode=WAL;");
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc == SQLITE_OK;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void IndexConnection::presizeWriteAheadLog() noexcept {
    if (!open_ || open_->logPresized) return;
    open_->logPresized = true;
    // Bytes past the last frame are never taken for frames: each frame carries the log's salt and a
    // running checksum, and a log without a valid header counts as empty.
    int pageSize = 0;
    if (SqliteStatementUse query = statement("PRAGMA page_size;"); query && query->step() == SQLITE_ROW) {
        pageSize = static_cast<int>(query->columnInt64(0));
    }
    if (pageSize <= 0) return;
    constexpr off_t kLogHeaderBytes = 32;
    constexpr off_t kFrameHeaderBytes = 24;
    const off_t wanted = kLogHeaderBytes + static_cast<off_t>(kCheckpointPages) * (pageSize + kFrameHeaderBytes);
    const std::string log = open_->path + "-wal";
    const UniqueFd fd(::open(log.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size < wanted) {
        static const std::string zeros(64 * 1024, '\0');
        off_t at = status.st_size;
        bool written = true;
        while (written && at < wanted) {
            const size_t count = static_cast<size_t>(std::min<off_t>(wanted - at, static_cast<off_t>(zeros.size())));
            const ssize_t n = ::pwrite(fd.get(), zeros.data(), count, at);
            written = n > 0;
            if (written) at += n;
        }
        // The new size on disk now, so later syncs of the log have no size to commit.
        ::fdatasync(fd.get());
    }
}

SqliteStatementUse IndexConnection::statement(const std::string& sql, int* rc) {
    return SqliteStatementUse(open_->statements.statement(open_->connection, sql, rc));
}
