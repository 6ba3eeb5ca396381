/*
 * Pins the exact text produced for an errno value, whether passed in or read from errno; the
 * expected strings rely on Linux error numbers and English messages.
 */
#include "libs/sys/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace corvane::sys {
namespace {

TEST(OsErrorText, DescriptionThenNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(os_error_text(ELOOP), "Too many levels of symbolic links (os error 40)");
}

TEST(OsErrorText, UnknownNumberStillNamed) { EXPECT_EQ(os_error_text(99999), "Unknown error 99999 (os error 99999)"); }

TEST(OsErrorText, LastErrorReadsErrno) {
    // Set right before the call, since library calls in between may change errno.
    errno = EEXIST;
    EXPECT_EQ(last_os_error_text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace corvane::sys
