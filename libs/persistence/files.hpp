#pragma once
// The database file and its sidecars on disk: parent directory, creation,
// modes. Nothing here follows a symbolic link.

#include <filesystem>

#include "libs/persistence/error.hpp"

namespace corvane::persistence::sqlite {

// Creates the path's parent directory (and missing ancestors) with mode 0700
// when the parent's metadata cannot be read; does nothing when it exists or
// the path has no parent. Failure: "SQLite file error: {}".
StoreResult<void> prepare_parent(const std::filesystem::path& path);

// Refuses a parent directory that another user could write into: it must be
// owned by the running user and not writable by group or others.
StoreResult<void> check_private_parent(const std::filesystem::path& path);

// Creates `path` as an empty 0600 file when it is missing; an existing
// regular file is kept as it is. A symbolic link or another kind of file is
// refused.
StoreResult<void> create_file_if_missing(const std::filesystem::path& path);

// Creates `path` as a new empty 0600 file; an existing one is refused and
// left untouched.
StoreResult<void> create_new_file(const std::filesystem::path& path);

// Sets the mode of the regular file `path` to 0600. With `missing_ok` a file
// that does not exist is skipped. A symbolic link is refused.
StoreResult<void> set_private_mode(const std::filesystem::path& path, bool missing_ok);

// The database path with `suffix` ("-wal", "-shm") appended to its last
// component.
std::filesystem::path sidecar(const std::filesystem::path& database, std::string_view suffix);

}  // namespace corvane::persistence::sqlite
