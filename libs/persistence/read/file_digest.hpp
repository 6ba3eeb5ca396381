#pragma once
// Digests of files on disk, to tell that a file still holds exactly the
// bytes it held before without keeping a copy. XXH64 (libxxhash): fast
// enough to read a whole database file per status request, and a chance of
// 2^-64 that a changed file keeps its digest (the length is compared as
// well).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct XXH64_state_s;

namespace corvane::persistence::sqlite::read {

// Streaming hash: the digest does not depend on how the bytes are split
// between calls to `update`.
class ContentHash {
public:
    ContentHash();
    void update(std::span<const std::byte> bytes);
    std::uint64_t finish() const;

private:
    struct Free {
        void operator()(XXH64_state_s* state) const;
    };
    std::unique_ptr<XXH64_state_s, Free> state_;
};

struct FileDigest {
    bool present = false;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The digest of the file's first `limit` bytes (all of it by default); a
// missing file has a digest of its own. None when the file cannot be read.
// It opens and closes the file, which drops this process's POSIX locks on it:
// never call it on a file that SQLite holds open here.
std::optional<FileDigest> digest_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

// What a fresh "PRAGMA quick_check" of the database at `database` reads: the
// file, its write-ahead log, and the head of the log's index (its two
// headers, which say how much of the log is committed, and the mark of the
// part already copied back into the file). None when one cannot be read.
// Safe beside this process's own connections to that database.
std::optional<std::vector<FileDigest>> digest_database_files(const std::filesystem::path& database);

}  // namespace corvane::persistence::sqlite::read
