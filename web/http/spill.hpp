#pragma once
// Answer bytes a slow client has not taken yet, moved out of memory into an
// unnamed file under the console's state directory, so that the answer
// memory serves the next user rather than the slowest ones. What a spilled
// answer takes is still the clients' to share:
//   - its descriptor comes from the spill's part of the process's one
//     descriptor budget (server.cpp plan_descriptors), so that no number of
//     spilled answers leaves accept, handshakes or the daemon's sockets
//     without one;
//   - its bytes come from a disk room bounded in bytes, that leaves its
//     filesystem a margin of free space (the state directory also holds the
//     administrator file, the TLS identity and MIB staging, often the
//     daemon's database), and that is never memory in disguise: on a tmpfs
//     nothing spills;
//   - both are shared per client: a client within its share (the bound
//     divided among the clients holding any, the asker counted, and at
//     least two) may take them. Unlike memory, what is spilled cannot be
//     taken back from a client that goes on taking its answer, however
//     slowly: so a client alone keeps half for whoever comes next. A
//     client is an address; a /64's addresses together hold at most
//     three quarters of each (shares.hpp).
// Where any of that says no, nothing is written and the answer stays in
// memory under the memory's rules. The file has no name (O_TMPFILE): it goes
// when the answer does, and nothing is left behind by a console that stops,
// however it stops. Every open, write, read and close of the file blocks on
// the disk (on ext4 under heavy writes, a close of an unnamed file waits on
// the journal): they run on the disk threads (SpillRoom::disk), never on a
// connection's I/O thread, where every connection of the thread would wait
// with them. The disk's time is shared per client as the pool's is
// (fair_pool.hpp), and a wait on it is bounded by the console's own time
// (Limits::disk_wait), never counted as the client's stall.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "libs/sys/fd.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/shares.hpp"

namespace corvane::web::http {

class SpillRoom;

// One answer's bytes on disk.
class Spill {
public:
    // Blocks on the disk (a disk thread's call): writes `bytes` to a new
    // unnamed file in the room's directory, its file and bytes taken from
    // `room` for `client` before any byte is written; an error text when
    // there is no room or the file could not be written (the answer then
    // stays in memory).
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> write(
        const std::shared_ptr<SpillRoom>& room, const PeerGroup& client, std::string_view bytes);
    // The file is closed on the disk threads, its file and bytes given back
    // to the room once it is.
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    // Blocks on the disk: up to `n` bytes from `offset` into `out`: how many
    // (0 at the end).
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) const;

private:
    Spill(std::shared_ptr<SpillRoom> room, PeerGroup client, std::size_t size);
    std::shared_ptr<SpillRoom> room_;
    PeerGroup client_;
    sys::UniqueFd fd_;
    std::size_t size_;
};

// For tests: the next `count` spills fail as their file's object is made,
// after its room was taken, as if memory ran out.
void fail_next_spills(unsigned count);

// What the spill's filesystem has room for.
struct DiskSpace {
    std::uint64_t size = 0;  // bytes in all
    std::uint64_t free = 0;  // bytes an unprivileged writer may still take
    bool memory = false;     // tmpfs, ramfs: its bytes are memory
};
using DiskProbe = std::function<std::expected<DiskSpace, std::string>(const std::filesystem::path&)>;

// What probe_disk looks at, apart so that a test can say what it sees.
struct FsStat {
    std::uint64_t type = 0;  // statfs(2)'s f_type
    std::uint64_t size = 0;
    std::uint64_t free = 0;
};
struct DeviceId {
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const DeviceId&) const = default;
};
struct DiskLook {
    // statfs(2) of a path.
    std::function<std::expected<FsStat, std::string>(const std::filesystem::path&)> statfs;
    // The device a path lies on (stat(2)'s st_dev).
    std::function<std::expected<DeviceId, std::string>(const std::filesystem::path&)> device;
    // The process's mount table (/proc/self/mountinfo's text).
    std::function<std::expected<std::string, std::string>()> mountinfo;
    // The path with its links resolved, as the mount table names it.
    std::function<std::filesystem::path(const std::filesystem::path&)> resolve;
};
// Where the directory's bytes really go: its filesystem, or for an overlay
// the filesystem of its upper layer (named by the mount table), looked at
// in turn. An error when that cannot be told: the spill is then refused
// rather than guessed. The table names an upper layer by the path its
// mounter gave, which may be relative to the mounter's directory or lead
// elsewhere in this process's namespace: an upper layer named relatively,
// or whose path here is not on the device the table names for that path,
// cannot be told.
[[nodiscard]] std::expected<DiskSpace, std::string> probe_disk_with(const std::filesystem::path& directory,
                                                                    const DiskLook& look);
// The same, of this process's filesystems.
[[nodiscard]] std::expected<DiskSpace, std::string> probe_disk(const std::filesystem::path& directory);

// The disk and the descriptors the spilled answers may take, and who holds
// how much of them.
class SpillRoom {
public:
    struct Limits {
        std::filesystem::path directory;
        std::size_t bytes = 0;  // disk, for the whole process
        std::size_t files = 0;  // descriptors, for the whole process
        // What the spilled bytes leave free of their filesystem: a tenth of
        // it, and never less than keep_free_min.
        unsigned keep_free_percent = 10;
        std::uint64_t keep_free_min = 64u << 20;
    };
    explicit SpillRoom(Limits limits, DiskProbe probe = probe_disk);
    SpillRoom(const SpillRoom&) = delete;
    SpillRoom& operator=(const SpillRoom&) = delete;

    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t files() const;
    [[nodiscard]] std::size_t held_by(const PeerGroup& client) const;
    [[nodiscard]] std::size_t files_by(const PeerGroup& client) const;
    // One file and `n` bytes for `client`, if they fit within the bounds,
    // the client's shares and the filesystem's margin; why not otherwise.
    // The bytes count as being written until written() is called. Blocks on
    // the filesystem (statfs), outside the room's lock: the margin counts
    // as unseen by it every byte taken since it began, so two takes that
    // look at once cannot both pass a margin with room for one.
    [[nodiscard]] std::expected<void, std::string> take(const PeerGroup& client, std::size_t n);
    // The bytes of a take are on disk (or will never be).
    void written(std::size_t n);
    // The file and its `n` bytes go back.
    void give(const PeerGroup& client, std::size_t n);

    // Where the opens, writes, reads and closes run, in their clients'
    // turns; none: on the caller's thread (tests).
    void set_disk(std::shared_ptr<FairPool> disk) { disk_ = std::move(disk); }
    [[nodiscard]] FairPool* disk() const { return disk_.get(); }

private:
    struct Held {
        std::size_t bytes = 0;
        std::size_t files = 0;
    };
    const Limits limits_;
    const DiskProbe probe_;
    std::shared_ptr<FairPool> disk_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t files_ = 0;
    std::size_t writing_ = 0;  // taken, not yet on disk: the filesystem does not see them yet
    std::uint64_t taken_ = 0;  // every byte ever taken: what a probe under way may not see
    std::unordered_map<PeerGroup, Held, PeerGroupHash> clients_;
};

// One answer's spill under way: the bytes it writes, until it has written
// them or its answer no longer wants them. An abandoned job that has not
// started writes nothing and lets its bytes go at once, so that answers
// given up while the disk is slow do not pile up in memory uncounted.
class SpillJob {
public:
    SpillJob(std::shared_ptr<const std::string> text, std::size_t from) : text_(std::move(text)), from_(from) {}
    // Blocks on the disk (a disk thread's call).
    [[nodiscard]] std::expected<std::unique_ptr<Spill>, std::string> run(const std::shared_ptr<SpillRoom>& room,
                                                                         const PeerGroup& client);
    // On the answer's side: it no longer wants the file.
    void abandon();
    [[nodiscard]] std::size_t from() const { return from_; }

private:
    std::mutex mutex_;
    std::shared_ptr<const std::string> text_;
    const std::size_t from_;
};

// Runs `work` (which returns a value) on the room's disk threads in
// `client`'s turn, and hands its value to `done` through `back`; on the
// caller's thread when the room has no disk threads. An exception in
// `work` is its value's error. If `abandoned` is stopped while the work
// waits for its turn, neither runs (both are destroyed where it was
// stopped).
template <class Work, class Done>
void run_on_disk(const SpillRoom& room, const PeerGroup& client, boost::asio::any_io_executor back, Work work,
                 Done done, std::stop_token abandoned = {}) {
    using Result = std::invoke_result_t<Work&>;
    auto guarded = [work = std::move(work)]() mutable -> Result {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    if (room.disk() == nullptr) {
        done(guarded());
        return;
    }
    room.disk()->submit(client, std::move(abandoned),
                        [back = std::move(back), guarded = std::move(guarded), done = std::move(done)]() mutable {
                            auto result = guarded();
                            boost::asio::post(back, [done = std::move(done), result = std::move(result)]() mutable {
                                done(std::move(result));
                            });
                        });
}

// The same for a coroutine (`co_await await_disk(...)`), which waits at
// most `bound`, or until `stop` is emitted: its value, back on the
// coroutine's executor (which must run one handler at a time, a strand),
// or none when the bound or the stop came first (work that has not started
// then never runs).
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> await_disk(
    std::shared_ptr<SpillRoom> room, PeerGroup client, std::chrono::milliseconds bound, Work work,
    boost::asio::cancellation_slot stop = {}) {
    using Result = std::invoke_result_t<Work&>;
    struct Wait {
        std::optional<Result> got;
        boost::asio::steady_timer* timer = nullptr;  // while the coroutine waits
        std::stop_source abandon;
    };
    const auto wait = std::make_shared<Wait>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    wait->timer = &timer;
    // However the coroutine ends (its frame destroyed while it waits too),
    // a late value finds no timer, and work not started never runs.
    struct Leave {
        Wait& wait;
        ~Leave() {
            wait.timer = nullptr;
            if (!wait.got) wait.abandon.request_stop();
        }
    } leave{*wait};
    run_on_disk(
        *room, client, timer.get_executor(), std::move(work),
        [wait](Result value) {
            if (wait->timer == nullptr) return;
            wait->got = std::move(value);
            wait->timer->cancel();
        },
        wait->abandon.get_token());
    if (!wait->got) {
        if (stop.is_connected())
            (void)co_await timer.async_wait(
                boost::asio::bind_cancellation_slot(stop, boost::asio::as_tuple(boost::asio::use_awaitable)));
        else
            (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return std::move(wait->got);
}

}  // namespace corvane::web::http
