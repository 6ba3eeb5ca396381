#include "libs/persistence/read/file_digest.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "libs/persistence/files.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// The -shm file starts with two copies of the log index header (48 bytes
// each) followed by the count of log frames copied back into the database.
constexpr std::uint64_t log_index_head_bytes = 100;
// Small enough that the hash reads what the kernel just copied from cache.
constexpr std::size_t read_chunk = 256 << 10;

}  // namespace

ContentHash::ContentHash() : state_(XXH64_createState()) {
    if (!state_) throw std::bad_alloc();
    XXH64_reset(state_.get(), 0);
}

void ContentHash::Free::operator()(XXH64_state_s* state) const { XXH64_freeState(state); }

void ContentHash::update(std::span<const std::byte> bytes) { XXH64_update(state_.get(), bytes.data(), bytes.size()); }

std::uint64_t ContentHash::finish() const { return XXH64_digest(state_.get()); }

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
    // Closing any descriptor of a file drops every POSIX lock the descriptor
    // table's owner holds on it, and this process's SQLite connections hold
    // theirs on these very files. Without them another process would take the
    // database for unused and reset the log index under our connections. So
    // the files are read on a thread with a descriptor table of its own,
    // whose closes drop only that table's locks: none.
    std::optional<std::vector<FileDigest>> digests;
    auto read_all = [&]() noexcept {
        if (::unshare(CLONE_FILES) != 0) return;
        // The table's copies would keep every file the process closes
        // meanwhile open (a peer would wait for its socket's end); closing
        // them here drops this table's locks only.
        (void)::close_range(3, ~0U, 0);
        try {
            std::vector<FileDigest> read;
            for (auto [suffix, limit] : {std::pair<std::string_view, std::uint64_t>{"", UINT64_MAX},
                                         {"-wal", UINT64_MAX},
                                         {"-shm", log_index_head_bytes}}) {
                auto digest = digest_file(suffix.empty() ? database : sidecar(database, suffix), limit);
                if (!digest) return;
                read.push_back(*digest);
            }
            digests = std::move(read);
        } catch (const std::bad_alloc&) {
            // No digest: the caller checks afresh.
        }
    };
    try {
        std::thread(read_all).join();
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread to spare: no digest either
    }
    return digests;
}

}  // namespace corvane::persistence::sqlite::read
