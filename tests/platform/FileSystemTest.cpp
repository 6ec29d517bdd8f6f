/*
 * Tests path containment, file moves on one file system and across two, failures that clean up
 * after themselves, UUIDs, private temporary files and folders, the home directory, removal of
 * abandoned temporary folders, permissions under any umask and whole-file reads. The tests that
 * cross file systems use /dev/shm, and they skip when it is missing or sits on the same device as
 * the temporary folder.
 */
#include "platform/FileSystem.h"

#include <filesystem>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// Containment goes by whole components after ".." is resolved: "store2" is not inside "store",
// "x/../y" stays inside, and "../etc" escapes; a path equal to the root counts only when the third
// argument is true.
TEST(PathIsInside, ComparesWholeComponents) {
    EXPECT_TRUE(pathIsInside("/a/store/1/2", "/a/store"));
    EXPECT_FALSE(pathIsInside("/a/store2/1", "/a/store"));
    EXPECT_FALSE(pathIsInside("/a/store", "/a/store"));
    EXPECT_TRUE(pathIsInside("/a/store", "/a/store", true));
    EXPECT_TRUE(pathIsInside("/a/store/", "/a/store/", true));
    EXPECT_FALSE(pathIsInside("/a/store/../etc", "/a/store"));
    EXPECT_FALSE(pathIsInside("/a/store/x/../../etc", "/a/store"));
    EXPECT_TRUE(pathIsInside("/a/store/x/../y", "/a/store"));
}

TEST(MoveFile, MovesAndReportsPosixErrors) {
    ScopedTemporaryFolder dir;
    const std::string source = dir.path() + "/a";
    writeFile(source, "payload");
    Error error;
    ASSERT_TRUE(moveFile(source, dir.path() + "/b", &error));
    EXPECT_EQ(readFile(dir.path() + "/b"), "payload");

    // A failed move reports the POSIX domain, the errno value itself (ENOENT here) and a message
    // that is not empty.
    EXPECT_FALSE(moveFile(dir.path() + "/missing", dir.path() + "/c", &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(error.message.empty());
}

TEST(MoveFile, CrossesFileSystemsByCopying) {
    // /dev/shm is a tmpfs on Linux; the temporary folder normally is not the same file system.
    struct stat shm {
    }, tmp{};
    ScopedTemporaryFolder dir;
    // Equal st_dev values mean a single file system, so there would be nothing to cross.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system available";
    }
    const std::string source = "/dev/shm/zuv-move-" + makeUUIDString();
    // 3 << 20 is 3,145,728 bytes.
    writeFile(source, std::string(3 << 20, 'z'));
    Error error;
    ASSERT_TRUE(moveFile(source, dir.path() + "/moved", &error)) << error.message;
    EXPECT_EQ(readFile(dir.path() + "/moved"), std::string(3 << 20, 'z'));
    // A non-zero result from access means the source is gone once the copy has been made.
    EXPECT_NE(::access(source.c_str(), F_OK), 0);
}

TEST(MoveFile, FailedCopyAcrossFileSystemsLeavesNothingBehind) {
    struct stat shm {
    }, tmp{};
    ScopedTemporaryFolder dir;
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system available";
    }
    // A folder opens for reading but cannot be read as a file: the copy starts, then fails.
    const std::string source = "/dev/shm/zuv-move-" + makeUUIDString();
    // A directory as the source lets the copy start and then fail with EISDIR.
    ASSERT_EQ(::mkdir(source.c_str(), 0700), 0);
    Error error;
    const bool moved = moveFile(source, dir.path() + "/moved", &error);
    // Recorded before rmdir, because the cleanup would otherwise hide whether the failed move kept
    // the source.
    const bool sourceLeft = ::access(source.c_str(), F_OK) == 0;
    ::rmdir(source.c_str());
    EXPECT_FALSE(moved);
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
    EXPECT_EQ(error.code, EISDIR);
    EXPECT_EQ(error.message, Error::posix(EISDIR).message);
    EXPECT_TRUE(sourceLeft);
    // An empty destination folder shows the partly written copy was deleted.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the partial copy must be removed";
}

// 36 characters are 32 hex digits and 4 hyphens; index 14 holds the version digit, and only
// upper-case hex is allowed.
TEST(Uuid, IsVersionFourUpperCase) {
    const std::string uuid = makeUUIDString();
    ASSERT_EQ(uuid.size(), 36u);
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(uuid, makeUUIDString());
    for (char c : uuid) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-');
}

// The caller gets the path back and owns the file, which is why the test unlinks both.
TEST(PrivateTemporaryFile, IsPrivateAndUnique) {
    std::string a, b;
    Error error;
    const UniqueFd fa = createPrivateTemporaryFile(a, &error);
    const UniqueFd fb = createPrivateTemporaryFile(b, &error);
    ASSERT_TRUE(fa.valid());
    ASSERT_TRUE(fb.valid());
    EXPECT_NE(a, b);
    struct stat st {};
    ASSERT_EQ(::stat(privateTemporaryFolder().c_str(), &st), 0);
    // Only the permission bits are compared: the folder must be open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::unlink(a.c_str());
    ::unlink(b.c_str());
}

TEST(HomeDirectory, EmptyWhenUnsetOrEmpty) {
    ScopedTemporaryHome home;
    // ScopedTemporaryHome sets HOME, and an empty HOME then gives an empty result, not a fallback.
    EXPECT_EQ(homeDirectory(), home.path());
    ::setenv("HOME", "", 1);
    EXPECT_EQ(homeDirectory(), "");
}

}  // namespace

namespace {

TEST(FileSystem, AbandonedTemporaryFoldersAreRemovedLiveOnesKept) {
    ScopedTemporaryFolder base;
    // Pointing TMPDIR at the base keeps the cleanup scan to the folders made here.
    ScopedEnvironmentVariable variable("TMPDIR", base.path());
    auto makeFolder = [&](const std::string& name) {
        const std::string folder = base.path() + "/" + name;
        std::filesystem::create_directories(folder);
        writeFile(folder + "/part", "upload bytes");
        return folder;
    };
    // A stopped process's folder: its lock file is there, nobody holds the lock.
    const std::string stopped = makeFolder("zuvarin-Stop01");
    writeFile(stopped + ".lock", "");
    // A live one: the lock is held (here by this test, through its own descriptor).
    const std::string live = makeFolder("zuvarin-Live01");
    writeFile(live + ".lock", "");
    const int held = ::open((live + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // Holding an exclusive flock on the lock file is what marks a folder as live.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Without a lock file: an old one is abandoned, a new one may be starting up.
    const std::string old = makeFolder("zuvarin-Old001");
    // 7200 seconds is two hours; utime sets both the access time and the modification time to that
    // moment.
    const time_t twoHoursAgo = ::time(nullptr) - 7200;
    const struct utimbuf times { twoHoursAgo, twoHoursAgo };
    ASSERT_EQ(::utime(old.c_str(), &times), 0);
    const std::string fresh = makeFolder("zuvarin-New001");
    const std::string unrelated = makeFolder("other-Old001");
    ASSERT_EQ(::utime(unrelated.c_str(), &times), 0);

    // Two removals: "Stop01" (lock file with no holder, removed along with its lock file) and
    // "Old001" (no lock file, two hours old); the live folder, the fresh one and the unrelated
    // prefix, old as it is, stay.
    EXPECT_EQ(removeAbandonedTemporaryFolders(), 2);
    EXPECT_FALSE(std::filesystem::exists(stopped));
    EXPECT_FALSE(std::filesystem::exists(stopped + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(live + "/part"));
    EXPECT_TRUE(std::filesystem::exists(fresh + "/part"));
    EXPECT_TRUE(std::filesystem::exists(unrelated + "/part"));
    ::close(held);
}

TEST(FileSystem, PrivateFoldersAndMovedFilesAreTheUsersAloneWhateverTheUmask) {
    ScopedTemporaryFolder base;
    // With umask 0, any permission bits missing afterwards were cleared by the functions
    // themselves; the previous umask is put back after the calls.
    const mode_t previous = ::umask(0);
    const std::string nested = base.path() + "/a/b/c";
    EXPECT_TRUE(createPrivateDirectories(nested));
    writeFile(base.path() + "/loose", "x");
    ::chmod((base.path() + "/loose").c_str(), 0666);
    EXPECT_TRUE(moveFile(base.path() + "/loose", nested + "/moved", nullptr));
    EXPECT_TRUE(copyFile(nested + "/moved", nested + "/copied", nullptr));
    ::umask(previous);
    struct stat st {};
    for (const std::string& folder : {base.path() + "/a", base.path() + "/a/b", nested}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // Masking with 07777 also checks that no setuid, setgid or sticky bit is set.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
    for (const std::string& file : {nested + "/moved", nested + "/copied"}) {
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
    // Creating folders under a path whose parent is a regular file fails.
    EXPECT_FALSE(createPrivateDirectories(nested + "/moved/under-a-file"));
}

TEST(ReadWholeFile, ReadsRegularFilesOnly) {
    ScopedTemporaryFolder folder;
    // The length constructor keeps the embedded NUL, so all 4 bytes are written and must come back
    // unchanged.
    const std::string bytes("a\0b\xFF", 4);
    writeFile(folder.path() + "/data", bytes);
    writeFile(folder.path() + "/empty", "");
    EXPECT_EQ(readWholeFile(folder.path() + "/data"), bytes);
    EXPECT_EQ(readWholeFile(folder.path() + "/empty"), "");
    // An empty file reads as "", while a directory or a missing path gives nullopt.
    EXPECT_EQ(readWholeFile(folder.path()), std::nullopt);
    EXPECT_EQ(readWholeFile(folder.path() + "/missing"), std::nullopt);
}

}  // namespace
