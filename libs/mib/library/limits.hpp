#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::mib::library {

// Every file read from the library or from an import, and every manifest.
inline constexpr std::uint64_t max_library_file_bytes = 2'097'152;
inline constexpr std::uint64_t max_manifest_bytes = 2'097'152;
inline constexpr int pending_attempts = 16;
inline constexpr unsigned private_directory_mode = 0700;
inline constexpr unsigned private_file_mode = 0600;

}  // namespace corvane::mib::library
