/*
 * Exercises UniqueFd, a move-only owner of one file descriptor. The tests open /dev/null and use
 * fcntl to probe whether the raw number is still open after destruction, move, reset, release and
 * close.
 */
#include "platform/UniqueFd.h"

#include <type_traits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// True while fd names an open descriptor of this process.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Opens a fresh descriptor for each test; O_CLOEXEC keeps it out of any child process.
int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Compile-time rules: there are no copies, so two owners never close one number, and moves cannot
// throw.
static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>);

TEST(UniqueFd, ClosesWhenItGoesAway) {
    int raw = -1;
    {
        const UniqueFd fd(openNull());
        raw = fd.get();
        ASSERT_TRUE(fd.valid());
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, MovingHandsOverTheOneOwner) {
    UniqueFd first(openNull());
    const int raw = first.get();
    UniqueFd second(std::move(first));
    // A moved-from owner is left invalid, so only the target closes the descriptor.
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    UniqueFd third;
    third = std::move(second);
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(isOpen(raw));
    // Assigning over an owner closes what it held (the new descriptor is opened first, so it cannot
    // reuse the old number).
    third = UniqueFd(openNull());
    EXPECT_NE(third.get(), raw);
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ResetClosesTheOldDescriptor) {
    UniqueFd fd(openNull());
    const int old = fd.get();
    const int replacement = openNull();
    fd.reset(replacement);
    EXPECT_FALSE(isOpen(old));
    EXPECT_EQ(fd.get(), replacement);
    fd.reset();
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(isOpen(replacement));
}

TEST(UniqueFd, ReleaseGivesUpOwnership) {
    UniqueFd fd(openNull());
    const int raw = fd.release();
    EXPECT_FALSE(fd.valid());
    // After release, the caller owns the number, so the test must close it itself.
    EXPECT_TRUE(isOpen(raw));
    ::close(raw);
}

TEST(UniqueFd, CloseReportsItsResult) {
    UniqueFd fd(openNull());
    const int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.valid());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.close(), 0);  // nothing left to close
}

}  // namespace
