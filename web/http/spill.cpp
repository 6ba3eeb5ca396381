#include "web/http/spill.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <cstring>

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::web::http {

std::expected<DiskSpace, std::string> probe_disk(const std::filesystem::path& directory) {
    struct statfs fs {};
    if (::statfs(directory.c_str(), &fs) != 0) return std::unexpected(sys::os_error_text(errno));
    const auto block = static_cast<std::uint64_t>(fs.f_bsize);
    DiskSpace space;
    space.size = static_cast<std::uint64_t>(fs.f_blocks) * block;
    space.free = static_cast<std::uint64_t>(fs.f_bavail) * block;
    space.memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
    return space;
}

SpillRoom::SpillRoom(Limits limits, DiskProbe probe) : limits_(std::move(limits)), probe_(std::move(probe)) {}

std::size_t SpillRoom::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t SpillRoom::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

std::size_t SpillRoom::held_by(const PeerGroup& client) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.bytes;
}

std::size_t SpillRoom::files_by(const PeerGroup& client) const {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second.files;
}

std::expected<void, std::string> SpillRoom::take(const PeerGroup& client, std::size_t n) {
    // The filesystem is looked at outside the lock: statfs may wait on it.
    const auto space = probe_(limits_.directory);
    if (!space)
        return std::unexpected(fmt::format("could not look at {}: {}", limits_.directory.string(), space.error()));
    if (space->memory)
        return std::unexpected(fmt::format("{} is held in memory (tmpfs), not on disk", limits_.directory.string()));
    const std::uint64_t keep =
        std::max<std::uint64_t>(space->size / 100 * limits_.keep_free_percent, limits_.keep_free_min);
    std::lock_guard lock(mutex_);
    if (files_ + 1 > limits_.files) return std::unexpected(std::string("no descriptor left for answer files"));
    if (held_ + n > limits_.bytes) return std::unexpected(std::string("no room on disk for the answer"));
    // What is being written is not yet seen by the filesystem.
    if (space->free < keep + writing_ + n)
        return std::unexpected(
            fmt::format("{} keeps its free space for the rest of the system", limits_.directory.string()));
    // The holders, the asker counted, and never fewer than two: a client
    // alone keeps half for whoever comes next, as what it spilled cannot be
    // taken back while its client goes on taking it.
    const auto it = clients_.find(client);
    const std::size_t holders = std::max<std::size_t>(clients_.size() + (it == clients_.end() ? 1 : 0), 2);
    const Held mine = it == clients_.end() ? Held{} : it->second;
    if (mine.bytes + n > limits_.bytes / holders || mine.files + 1 > limits_.files / holders)
        return std::unexpected(std::string("the client holds its share of the answer files"));
    auto& entry = clients_[client];
    entry.bytes += n;
    entry.files += 1;
    held_ += n;
    files_ += 1;
    writing_ += n;
    return {};
}

void SpillRoom::written(std::size_t n) {
    std::lock_guard lock(mutex_);
    writing_ -= std::min(n, writing_);
}

void SpillRoom::give(const PeerGroup& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(client);
    if (it == clients_.end()) return;
    n = std::min(n, it->second.bytes);
    it->second.bytes -= n;
    held_ -= std::min(n, held_);
    if (it->second.files > 0) {
        --it->second.files;
        --files_;
    }
    if (it->second.files == 0) clients_.erase(it);
}

namespace {
std::atomic<unsigned> spills_to_fail{0};
}  // namespace

void fail_next_spills(unsigned count) { spills_to_fail = count; }

Spill::Spill(std::shared_ptr<SpillRoom> room, PeerGroup client, std::size_t size)
    : room_(std::move(room)), client_(std::move(client)), size_(size) {
    auto left = spills_to_fail.load();
    while (left > 0)
        if (spills_to_fail.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
}

Spill::~Spill() { room_->give(client_, size_); }

std::expected<std::unique_ptr<Spill>, std::string> Spill::write(const std::shared_ptr<SpillRoom>& room,
                                                                const PeerGroup& client, std::string_view bytes) {
    if (auto taken = room->take(client, bytes.size()); !taken) return std::unexpected(std::move(taken.error()));
    // The bytes count as being written until they are, or never will be.
    struct Written {
        SpillRoom& room;
        std::size_t n;
        ~Written() { room.written(n); }
    } done{*room, bytes.size()};
    // The file and bytes taken go back here until the file's object holds
    // them (its making may throw); from then on its destructor gives them.
    struct Taken {
        SpillRoom* room;
        const PeerGroup& client;
        std::size_t n;
        ~Taken() {
            if (room) room->give(client, n);
        }
    } taken{room.get(), client, bytes.size()};
    std::unique_ptr<Spill> spill(new Spill(room, client, bytes.size()));
    taken.room = nullptr;
    const auto& directory = room->limits().directory;
    spill->fd_ = sys::UniqueFd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill->fd_)
        return std::unexpected(
            fmt::format("could not make a file in {}: {}", directory.string(), sys::os_error_text(errno)));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n =
            ::pwrite(spill->fd_.get(), bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(
                fmt::format("could not write to {}: {}", directory.string(), sys::os_error_text(errno)));
        written += static_cast<std::size_t>(n);
    }
    return spill;
}

std::expected<std::unique_ptr<Spill>, std::string> SpillJob::run(const std::shared_ptr<SpillRoom>& room,
                                                                 const PeerGroup& client) {
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(mutex_);
        text = std::move(text_);
    }
    if (!text) return std::unexpected(std::string("the answer was given up"));
    return Spill::write(room, client, std::string_view(*text).substr(std::min(from_, text->size())));
}

void SpillJob::abandon() {
    std::shared_ptr<const std::string> text;
    std::lock_guard lock(mutex_);
    text.swap(text_);
}

std::expected<std::size_t, std::string> Spill::read(std::size_t offset, char* out, std::size_t n) const {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    while (true) {
        const auto got = ::pread(fd_.get(), out, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(sys::os_error_text(errno));
        if (got == 0) return std::unexpected(std::string("the answer's file ended early"));
        return static_cast<std::size_t>(got);
    }
}

}  // namespace corvane::web::http
