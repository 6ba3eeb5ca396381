#include "libs/persistence/read/file_digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "libs/persistence/files.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

constexpr std::uint64_t p1 = 0x9e3779b185ebca87ULL;
constexpr std::uint64_t p2 = 0xc2b2ae3d27d4eb4fULL;
constexpr std::uint64_t p3 = 0x165667b19e3779f9ULL;
constexpr std::uint64_t p4 = 0x85ebca77c2b2ae63ULL;
constexpr std::uint64_t p5 = 0x27d4eb2f165667c5ULL;

std::uint64_t load64(const std::byte* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

std::uint32_t load32(const std::byte* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

std::uint64_t mix(std::uint64_t acc, std::uint64_t input) {
    acc += input * p2;
    acc = std::rotl(acc, 31);
    return acc * p1;
}

std::uint64_t merge(std::uint64_t h, std::uint64_t lane) {
    h ^= mix(0, lane);
    return h * p1 + p4;
}

// The -shm file starts with two copies of the log index header (48 bytes
// each) followed by the count of log frames copied back into the database.
constexpr std::uint64_t log_index_head_bytes = 100;
// Small enough that the hash reads what the kernel just copied from cache.
constexpr std::size_t read_chunk = 256 << 10;

}  // namespace

void ContentHash::stripe(const std::byte* p) {
    for (int i = 0; i < 4; ++i) lanes_[i] = mix(lanes_[i], load64(p + 8 * i));
}

void ContentHash::update(std::span<const std::byte> bytes) {
    total_ += bytes.size();
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    if (buffered_ > 0) {
        const std::size_t take = std::min(n, sizeof pending_ - buffered_);
        std::memcpy(pending_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        if (buffered_ < sizeof pending_) return;
        stripe(pending_);
        buffered_ = 0;
    }
    for (; n >= 32; p += 32, n -= 32) stripe(p);
    if (n > 0) std::memcpy(pending_, p, n);
    buffered_ = n;
}

std::uint64_t ContentHash::finish() const {
    std::uint64_t h;
    if (total_ >= 32) {
        h = std::rotl(lanes_[0], 1) + std::rotl(lanes_[1], 7) + std::rotl(lanes_[2], 12) + std::rotl(lanes_[3], 18);
        for (std::uint64_t lane : lanes_) h = merge(h, lane);
    } else {
        h = lanes_[2] + p5;
    }
    h += total_;
    const std::byte* p = pending_;
    std::size_t n = buffered_;
    for (; n >= 8; p += 8, n -= 8) {
        h ^= mix(0, load64(p));
        h = std::rotl(h, 27) * p1 + p4;
    }
    if (n >= 4) {
        h ^= static_cast<std::uint64_t>(load32(p)) * p1;
        h = std::rotl(h, 23) * p2 + p3;
        p += 4;
        n -= 4;
    }
    for (; n > 0; ++p, --n) {
        h ^= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(*p)) * p5;
        h = std::rotl(h, 11) * p1;
    }
    h ^= h >> 33;
    h *= p2;
    h ^= h >> 29;
    h *= p3;
    h ^= h >> 32;
    return h;
}

std::optional<FileDigest> digest_file(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return FileDigest{};
        return std::nullopt;
    }
    const auto buffer = std::make_unique_for_overwrite<std::byte[]>(read_chunk);
    ContentHash hash;
    FileDigest digest{true, 0, 0};
    bool failed = false;
    while (digest.size < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, limit - digest.size));
        const ssize_t got = ::pread(fd, buffer.get(), want, static_cast<off_t>(digest.size));
        if (got < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (got == 0) break;
        hash.update(std::span(buffer.get(), static_cast<std::size_t>(got)));
        digest.size += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    digest.hash = hash.finish();
    return digest;
}

std::optional<std::vector<FileDigest>> digest_database_files(const std::filesystem::path& database) {
    std::vector<FileDigest> digests;
    for (auto [suffix, limit] : {std::pair<std::string_view, std::uint64_t>{"", UINT64_MAX},
                                 {"-wal", UINT64_MAX},
                                 {"-shm", log_index_head_bytes}}) {
        auto digest = digest_file(suffix.empty() ? database : sidecar(database, suffix), limit);
        if (!digest) return std::nullopt;
        digests.push_back(*digest);
    }
    return digests;
}

}  // namespace corvane::persistence::sqlite::read
