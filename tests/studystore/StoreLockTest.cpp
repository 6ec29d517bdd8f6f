// One process per data root: the lock on db/zuvarin.lock. Locks taken through two opens of the file
// exclude each other as two processes' would, so one test process can play both.

#include <optional>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "StoreTestSupport.h"
#include "studystore/StoreLock.h"
#include "support/TestSupport.h"

namespace {

TEST(StoreLockTest, ASecondClaimIsRefusedNamingTheFolderAndTheHolder) {
    ScopedTemporaryHome home;
    std::string failure;
    std::optional<StoreLock> first = StoreLock::acquire(&failure);
    ASSERT_TRUE(first) << failure;
    EXPECT_TRUE(first->holdsLock());
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(readFile(testDataRoot() + "/db/zuvarin.lock"), pid + "\n");

    EXPECT_FALSE(StoreLock::acquire(&failure));
    EXPECT_EQ(failure, "the data folder " + testDataRoot() + " is in use by another zuvarin process (pid " + pid + ")");

    // Let go (as when the holder ends), the folder can be claimed again.
    first.reset();
    failure.clear();
    EXPECT_TRUE(StoreLock::acquire(&failure)) << failure;
}

TEST(StoreLockTest, AnotherDataRootIsNoConflict) {
    ScopedTemporaryHome home;
    std::optional<StoreLock> first = StoreLock::acquire(nullptr);
    ASSERT_TRUE(first);
    ScopedTemporaryHome other;
    EXPECT_TRUE(StoreLock::acquire(nullptr));
}

TEST(StoreLockTest, WithoutHomeThereIsNothingToClaim) {
    ScopedEnvironmentVariable home("HOME", "");
    std::optional<StoreLock> lock = StoreLock::acquire(nullptr);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->holdsLock());
}

}  // namespace
