#include "web/http/spill.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <charconv>
#include <new>
#include <thread>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/sys/os_error.hpp"

namespace corvane::web::http {

namespace {

constexpr std::uint64_t overlay_magic = 0x794c7630;  // OVERLAYFS_SUPER_MAGIC

// A mount table field with its octal escapes ("\040" for a space) undone.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) { return at < field.size() && field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A layer's path as its overlay keeps it: its mounter escapes a comma or a
// backslash in its name with a backslash (a\,b), the overlay keeps that,
// and the mount table escapes both again (a\134\054b).
std::string overlay_unescaped(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && i + 1 < path.size()) ++i;
        out += path[i];
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> out;
    while (true) {
        const auto at = text.find(by);
        out.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return out;
        text.remove_prefix(at + 1);
    }
}

bool within(const std::filesystem::path& path, const std::filesystem::path& mount) {
    auto p = path.begin();
    for (auto m = mount.begin(); m != mount.end(); ++m, ++p) {
        if (m->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *m) return false;
    }
    return true;
}

// A line of the mount table.
struct Mount {
    std::optional<DeviceId> device;
    std::filesystem::path point;
    std::string type;
    std::optional<std::string> upper;  // an overlay's upperdir, unescaped
};

std::optional<DeviceId> device_of(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    DeviceId id;
    const auto number = [](std::string_view digits, unsigned& out) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        return ec == std::errc() && end == digits.data() + digits.size() && !digits.empty();
    };
    if (!number(field.substr(0, colon), id.major) || !number(field.substr(colon + 1), id.minor)) return std::nullopt;
    return id;
}

std::vector<Mount> mounts_of(std::string_view table) {
    std::vector<Mount> out;
    for (const auto line : split(table, '\n')) {
        // id parent major:minor root point options [optional...] - type source super-options
        const auto fields = split(line, ' ');
        if (fields.size() < 5) continue;
        const auto dash = std::find(fields.begin() + 5, fields.end(), std::string_view("-"));
        if (dash == fields.end() || fields.end() - dash < 4) continue;
        Mount mount{device_of(fields[2]), std::filesystem::path(unescaped(fields[4])), unescaped(*(dash + 1)), {}};
        for (const auto option : split(*(dash + 3), ','))
            if (option.starts_with("upperdir=")) mount.upper = overlay_unescaped(unescaped(option.substr(9)));
        out.push_back(std::move(mount));
    }
    return out;
}

// The mount `path` lies on: the last of those whose point holds the path,
// the longest first.
const Mount* holding(const std::vector<Mount>& mounts, const std::filesystem::path& path) {
    const Mount* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& mount : mounts) {
        const auto length = static_cast<std::size_t>(std::distance(mount.point.begin(), mount.point.end()));
        if (!within(path, mount.point) || (best != nullptr && length < best_length)) continue;
        best = &mount;
        best_length = length;
    }
    return best;
}

// The upper layer of the overlay mounted over `path`, where this process
// sees it.
std::expected<std::filesystem::path, std::string> overlay_upper(const std::vector<Mount>& mounts,
                                                                const std::filesystem::path& path,
                                                                const DiskLook& look) {
    const auto* const overlay = holding(mounts, path);
    if (overlay == nullptr || overlay->type != "overlay")
        return std::unexpected(fmt::format("the mount table does not name the overlay over {}", path.string()));
    if (!overlay->upper || overlay->upper->empty())
        return std::unexpected(fmt::format("the overlay over {} has no upper layer", path.string()));
    // Relative to its mounter's directory then, not to ours now.
    const std::filesystem::path named(*overlay->upper);
    if (!named.is_absolute())
        return std::unexpected(
            fmt::format("the overlay over {} names its upper layer relatively ({}): where it lies cannot be told",
                        path.string(), named.string()));
    // The path was its mounter's, perhaps in another mount namespace: here it
    // must lie on the mount the table names for it.
    auto upper = look.resolve(named);
    const auto device = look.device(upper);
    if (!device) return std::unexpected(device.error());
    const auto* const under = holding(mounts, upper);
    if (under == nullptr || under->device != *device)
        return std::unexpected(
            fmt::format("the upper layer of the overlay over {} ({}) is not on the device the mount table names for it",
                        path.string(), upper.string()));
    return upper;
}

DiskLook this_process() {
    DiskLook look;
    look.statfs = [](const std::filesystem::path& path) -> std::expected<FsStat, std::string> {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) != 0) return std::unexpected(sys::os_error_text(errno));
        const auto block = static_cast<std::uint64_t>(fs.f_bsize);
        return FsStat{static_cast<std::uint64_t>(fs.f_type), static_cast<std::uint64_t>(fs.f_blocks) * block,
                      static_cast<std::uint64_t>(fs.f_bavail) * block};
    };
    look.mountinfo = []() -> std::expected<std::string, std::string> {
        const sys::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        if (!fd) return std::unexpected(sys::os_error_text(errno));
        std::string text;
        char buffer[16384];
        while (true) {
            const auto n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(sys::os_error_text(errno));
            if (n == 0) return text;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    };
    look.device = [](const std::filesystem::path& path) -> std::expected<DeviceId, std::string> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(sys::os_error_text(errno));
        return DeviceId{major(st.st_dev), minor(st.st_dev)};
    };
    look.resolve = [](const std::filesystem::path& path) {
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        return ec ? std::filesystem::absolute(path, ec).lexically_normal() : resolved;
    };
    return look;
}

}  // namespace

std::expected<DiskSpace, std::string> probe_disk_with(const std::filesystem::path& directory, const DiskLook& look) {
    auto path = look.resolve(directory);
    // An overlay's upper layer may itself be an overlay; a few in turn.
    for (int depth = 0; depth < 8; ++depth) {
        const auto fs = look.statfs(path);
        if (!fs) return std::unexpected(fs.error());
        if (fs->type != overlay_magic) {
            DiskSpace space;
            space.size = fs->size;
            space.free = fs->free;
            space.memory = fs->type == TMPFS_MAGIC || fs->type == RAMFS_MAGIC;
            return space;
        }
        // The overlay's bytes go to its upper layer.
        const auto table = look.mountinfo();
        if (!table) return std::unexpected(fmt::format("could not read the mount table: {}", table.error()));
        auto upper = overlay_upper(mounts_of(*table), path, look);
        if (!upper) return std::unexpected(upper.error());
        path = std::move(*upper);
    }
    return std::unexpected(
        fmt::format("{} lies under too many overlays to tell where its bytes go", directory.string()));
}

std::expected<DiskSpace, std::string> probe_disk(const std::filesystem::path& directory) {
    static const DiskLook look = this_process();
    return probe_disk_with(directory, look);
}

SpillRoom::SpillRoom(Limits limits, DiskProbe probe) : limits_(std::move(limits)), probe_(std::move(probe)) {}

std::size_t SpillRoom::held() const {
    std::lock_guard lock(mutex_);
    return bytes_.held();
}

std::size_t SpillRoom::files() const {
    std::lock_guard lock(mutex_);
    return files_.held();
}

std::size_t SpillRoom::held_by(const ClientKey& client) const {
    std::lock_guard lock(mutex_);
    return bytes_.held(client);
}

std::size_t SpillRoom::files_by(const ClientKey& client) const {
    std::lock_guard lock(mutex_);
    return files_.held(client);
}

namespace {

// The widest level at which `n` more of `client` would pass its share of
// `limit` (Tally::past); none when it is within at every level. What is
// spilled is not taken back while its client goes on taking it: a client
// alone keeps half for whoever comes next, its share asked of half the
// limit.
std::optional<Level> over_share(const Tally& tally, const ClientKey& client, std::size_t n, std::size_t limit) {
    const bool alone = tally.holders(Level::site) == (tally.held(client, Level::site) > 0 ? 1u : 0u);
    return tally.past(client, n, alone ? limit / 2 : limit);
}

// Who holds its share, as the refusal names it: an IPv4 address is its own
// prefix at every level.
std::string_view whose(const ClientKey& client, Level level) {
    if (client.at(level) == client.address()) return "the client";
    return level == Level::site ? "the client's /48" : "the client's /64";
}

}  // namespace

std::expected<void, std::string> SpillRoom::take(const ClientKey& client, std::size_t n) {
    // What the probe may not see: what was being written when it began, and
    // whatever is taken until the decision (written or not by then). The
    // filesystem is looked at outside the lock, as statfs may wait on it.
    std::uint64_t unseen_before = 0;
    std::uint64_t taken_before = 0;
    {
        std::lock_guard lock(mutex_);
        unseen_before = writing_;
        taken_before = taken_;
    }
    const auto space = probe_(limits_.directory);
    if (!space)
        return std::unexpected(fmt::format("could not look at {}: {}", limits_.directory.string(), space.error()));
    if (space->memory)
        return std::unexpected(fmt::format("{} is held in memory (tmpfs), not on disk", limits_.directory.string()));
    const std::uint64_t keep =
        std::max<std::uint64_t>(space->size / 100 * limits_.keep_free_percent, limits_.keep_free_min);
    std::lock_guard lock(mutex_);
    if (files_.held() + 1 > limits_.files) return std::unexpected(std::string("no descriptor left for answer files"));
    if (bytes_.held() + n > limits_.bytes) return std::unexpected(std::string("no room on disk for the answer"));
    const std::uint64_t unseen = unseen_before + (taken_ - taken_before);
    if (space->free < keep + unseen + n)
        return std::unexpected(
            fmt::format("{} keeps its free space for the rest of the system", limits_.directory.string()));
    auto over = over_share(files_, client, 1, limits_.files);
    if (!over) over = over_share(bytes_, client, n, limits_.bytes);
    if (over) return std::unexpected(fmt::format("{} holds its share of the answer files", whose(client, *over)));
    files_.add(client, 1);
    bytes_.add(client, n);
    writing_ += n;
    taken_ += n;
    return {};
}

void SpillRoom::written(std::size_t n) {
    std::lock_guard lock(mutex_);
    writing_ -= std::min(n, writing_);
}

void SpillRoom::give(const ClientKey& client, std::size_t n) {
    std::lock_guard lock(mutex_);
    bytes_.remove(client, n);
    files_.remove(client, 1);
}

namespace {
std::atomic<unsigned> spills_to_fail{0};
std::atomic<std::int64_t> slow_writes_ms{0};
struct WritesHold {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> held = false;
    std::size_t waiting = 0;
};
WritesHold& writes_hold() {
    static WritesHold hold;
    return hold;
}
}  // namespace

void fail_next_spills(unsigned count) { spills_to_fail = count; }

void slow_spill_writes(std::chrono::milliseconds each) { slow_writes_ms = each.count(); }

void hold_spill_writes(bool held) {
    auto& hold = writes_hold();
    std::lock_guard lock(hold.mutex);
    hold.held = held;
    hold.changed.notify_all();
}

std::size_t spill_writes_held() {
    auto& hold = writes_hold();
    std::lock_guard lock(hold.mutex);
    return hold.waiting;
}

Spill::Spill(std::shared_ptr<SpillRoom> room, ClientKey client, std::size_t size)
    : room_(std::move(room)), client_(client), size_(size), close_(std::make_unique<FileClose>()) {
    auto left = spills_to_fail.load();
    while (left > 0)
        if (spills_to_fail.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
}

FileClose::~FileClose() {
    if (!room) return;
    fd = sys::UniqueFd();
    room->give(client, size);
}

Spill::~Spill() {
    written();
    auto close = std::move(close_);
    close->room = std::move(room_);
    close->fd = std::move(fd_);
    close->client = client_;
    close->size = size_;
    // An empty file is given back here: there is nothing to wait on.
    if (auto* const closer = close->room->closer(); closer != nullptr && close->fd) closer->queue(std::move(close));
}

void Spill::written() {
    if (written_) return;
    written_ = true;
    room_->written(size_);
}

std::expected<std::unique_ptr<Spill>, std::string> Spill::make(const std::shared_ptr<SpillRoom>& room,
                                                               const ClientKey& client, std::size_t size) {
    if (auto taken = room->take(client, size); !taken) return std::unexpected(std::move(taken.error()));
    // The file and bytes taken go back here until the file's object holds
    // them (its making may throw); from then on its destructor gives them.
    struct Taken {
        SpillRoom* room;
        const ClientKey& client;
        std::size_t n;
        ~Taken() {
            if (room) {
                room->written(n);
                room->give(client, n);
            }
        }
    } taken{room.get(), client, size};
    std::unique_ptr<Spill> spill(new Spill(room, client, size));
    taken.room = nullptr;
    const auto& directory = room->limits().directory;
    spill->fd_ = sys::UniqueFd(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill->fd_)
        return std::unexpected(
            fmt::format("could not make a file in {}: {}", directory.string(), sys::os_error_text(errno)));
    return spill;
}

std::expected<void, std::string> Spill::write_at(std::size_t offset, std::string_view bytes) {
    if (const auto slow = slow_writes_ms.load(); slow > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    if (auto& hold = writes_hold(); hold.held) {
        std::unique_lock lock(hold.mutex);
        ++hold.waiting;
        hold.changed.wait(lock, [&] { return !hold.held; });
        --hold.waiting;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return std::unexpected(fmt::format("could not write to {}: {}", room_->limits().directory.string(),
                                               sys::os_error_text(errno)));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::unique_ptr<Spill>, std::string> Spill::write(const std::shared_ptr<SpillRoom>& room,
                                                                const ClientKey& client, std::string_view bytes) {
    auto spill = make(room, client, bytes.size());
    if (!spill) return spill;
    for (std::size_t at = 0; at < bytes.size(); at += spill_write_piece)
        if (auto wrote = (*spill)->write_at(at, bytes.substr(at, spill_write_piece)); !wrote)
            return std::unexpected(std::move(wrote.error()));
    (*spill)->written();
    return spill;
}

FileCloser::FileCloser(std::size_t threads, std::function<void()> before_each) : before_each_(std::move(before_each)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { run(); });
}

FileCloser::~FileCloser() { stop(); }

void FileCloser::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void FileCloser::queue(std::unique_ptr<FileClose> close) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            auto* const node = close.release();
            node->next = nullptr;
            (tail_ != nullptr ? tail_->next : head_) = node;
            tail_ = node;
            ++queued_;
        }
    }
    if (close) return;  // stopping: closed here, as it goes
    changed_.notify_one();
}

std::size_t FileCloser::queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void FileCloser::run() {
    while (true) {
        std::unique_ptr<FileClose> close;
        ClientKey client;
        bool counted = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return head_ != nullptr || stopping_; });
            if (head_ == nullptr) return;
            // The first of the client with the fewest closes under way.
            FileClose* before = nullptr;
            FileClose* best_before = nullptr;
            FileClose* best = nullptr;
            std::size_t fewest = 0;
            for (auto* at = head_; at != nullptr; before = at, at = at->next) {
                const auto it = running_.find(at->client);
                const std::size_t under_way = it == running_.end() ? 0 : it->second;
                if (best == nullptr || under_way < fewest) {
                    best = at;
                    best_before = before;
                    fewest = under_way;
                    if (under_way == 0) break;
                }
            }
            (best_before != nullptr ? best_before->next : head_) = best->next;
            if (tail_ == best) tail_ = best_before;
            close.reset(best);
            client = best->client;
            try {
                ++running_[client];
                counted = true;
            } catch (...) {
                // Closed all the same, uncounted.
            }
        }
        try {
            if (before_each_) before_each_();
        } catch (...) {}
        close.reset();
        std::lock_guard lock(mutex_);
        --queued_;
        if (const auto it = running_.find(client); counted && it != running_.end() && --it->second == 0)
            running_.erase(it);
    }
}

std::expected<bool, std::string> SpillJob::step(const std::shared_ptr<SpillRoom>& room, const ClientKey& client) {
    // The file is this step's while it writes: an abandon meanwhile finds
    // none, and the file goes when the step ends.
    std::shared_ptr<const std::string> text;
    std::unique_ptr<Spill> spill;
    std::size_t done = 0;
    {
        std::lock_guard lock(mutex_);
        text = text_;
        spill = std::move(spill_);
        done = done_;
    }
    if (!text) return std::unexpected(std::string("the answer was given up"));
    const auto bytes = std::string_view(*text).substr(std::min(from_, text->size()));
    if (!spill) {
        auto made = Spill::make(room, client, bytes.size());
        if (!made) return std::unexpected(std::move(made.error()));
        spill = std::move(*made);
    }
    const auto piece = bytes.substr(done, spill_write_piece);
    if (auto wrote = spill->write_at(done, piece); !wrote) return std::unexpected(std::move(wrote.error()));
    done += piece.size();
    const bool all = done >= bytes.size();
    if (all) spill->written();
    text.reset();
    std::lock_guard lock(mutex_);
    if (!text_) return std::unexpected(std::string("the answer was given up"));
    spill_ = std::move(spill);
    done_ = done;
    return all;
}

std::unique_ptr<Spill> SpillJob::take() {
    std::lock_guard lock(mutex_);
    return std::move(spill_);
}

std::expected<std::unique_ptr<Spill>, std::string> SpillJob::run(const std::shared_ptr<SpillRoom>& room,
                                                                 const ClientKey& client) {
    while (true) {
        const auto step = this->step(room, client);
        if (!step) return std::unexpected(step.error());
        if (*step) return take();
    }
}

void SpillJob::abandon() {
    std::shared_ptr<const std::string> text;
    std::unique_ptr<Spill> spill;
    std::lock_guard lock(mutex_);
    text.swap(text_);
    spill.swap(spill_);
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
