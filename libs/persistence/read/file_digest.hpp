#pragma once
// Digests of files on disk, to tell that a file still holds exactly the
// bytes it held before without keeping a copy. A 64-bit hash of the XXH64
// family: fast enough to read a whole database file per status request, and
// a chance of 2^-64 that a changed file keeps its digest (the length is
// compared as well).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace corvane::persistence::sqlite::read {

// Streaming hash: the digest does not depend on how the bytes are split
// between calls to `update`.
class ContentHash {
public:
    void update(std::span<const std::byte> bytes);
    std::uint64_t finish() const;

private:
    void stripe(const std::byte* p);

    static constexpr std::uint64_t prime1 = 0x9e3779b185ebca87ULL;
    static constexpr std::uint64_t prime2 = 0xc2b2ae3d27d4eb4fULL;

    std::uint64_t lanes_[4] = {prime1 + prime2, prime2, 0, 0 - prime1};
    std::byte pending_[32]{};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

struct FileDigest {
    bool present = false;
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

// The digest of the file's first `limit` bytes (all of it by default); a
// missing file has a digest of its own. None when the file cannot be read.
std::optional<FileDigest> digest_file(const std::filesystem::path& path, std::uint64_t limit = UINT64_MAX);

// What a fresh "PRAGMA quick_check" of the database at `database` reads: the
// file, its write-ahead log, and the head of the log's index (its two
// headers, which say how much of the log is committed, and the mark of the
// part already copied back into the file). None when one cannot be read.
std::optional<std::vector<FileDigest>> digest_database_files(const std::filesystem::path& database);

}  // namespace corvane::persistence::sqlite::read
