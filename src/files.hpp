#pragma once
// Small file and standard-output helpers shared by the command bodies.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "libs/sys/app_error.hpp"

namespace corvane {

// Writes all of `bytes` to standard output; a failure is an Io error with
// the operating system's text.
AppResult write_stdout(std::string_view bytes);

// At most `max` bytes of the file at `path` (pass a limit plus one to tell
// an oversized file apart), or the errno of the failure.
std::expected<std::string, int> read_at_most(const std::string& path, std::size_t max);

// A collector configuration as UTF-8 text of at most the configuration
// limit, for sending to the daemon.
std::expected<std::string, AppError> read_configuration_text(const std::string& path);

}  // namespace corvane
