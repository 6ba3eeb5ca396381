#pragma once
// One database, one writer: whoever writes the database (the daemon, `local`,
// a restore) holds an exclusive flock on the database path plus ".lock".

#include <expected>
#include <filesystem>
#include <string>

#include "libs/sys/fd.hpp"

namespace corvane::backup {

struct DatabaseLockError {
    bool in_use = false;  // another process holds the lock
    std::string text;     // "database is in use by another process: {}" or the OS error
    const std::string& message() const { return text; }
};

// Held until destroyed (or until the process ends). The lock file stays.
class DatabaseLock {
public:
    explicit DatabaseLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const { return fd_.get(); }

private:
    sys::UniqueFd fd_;
};

std::filesystem::path database_lock_path(const std::filesystem::path& database);

// Opens (creating 0600, never following a link) the lock file and takes the
// lock without waiting.
std::expected<DatabaseLock, DatabaseLockError> lock_database(const std::filesystem::path& database);

}  // namespace corvane::backup
