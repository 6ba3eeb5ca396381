#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::mib::library {

// Every file read from the library or from an import, and every manifest.
inline constexpr std::uint64_t kMaxLibraryFileBytes = 2'097'152;
inline constexpr std::uint64_t kMaxManifestBytes = 2'097'152;
inline constexpr int kPendingAttempts = 16;
inline constexpr unsigned kPrivateDirectoryMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

}  // namespace corvane::mib::library
