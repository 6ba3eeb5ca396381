/*
 * Checks who owns a descriptor across UniqueFd moves, release and close, partly by asking the
 * kernel whether the raw number is still open.
 */
#include "libs/sys/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace corvane::sys {
namespace {

// F_GETFD changes nothing and fails with EBADF on a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnDestructionAndMoves) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), raw);
        UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpen) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd a(raw);
        EXPECT_EQ(a.release(), raw);
    }
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(UniqueFd, ExplicitCloseReportsAndEmpties) {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(a.close(), 0);
    EXPECT_FALSE(a.valid());
    // A second close finds the holder empty and still reports 0.
    EXPECT_EQ(a.close(), 0);
}

}  // namespace
}  // namespace corvane::sys
