/*
 * Turns errno values into message text through one formatter, with a fallback for numbers glibc
 * does not describe.
 */
#include "libs/sys/os_error.hpp"

#include <string.h>

#include <cerrno>

#include <fmt/format.h>

namespace corvane::sys {

std::string os_error_text(int error) {
    // strerrordesc_np is locale-independent and thread-safe (glibc 2.32+).
    const char* description = ::strerrordesc_np(error);
    if (description == nullptr) return fmt::format("Unknown error {} (os error {})", error, error);
    return fmt::format("{} (os error {})", description, error);
}

// Any call made before this one may overwrite errno.
std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace corvane::sys
