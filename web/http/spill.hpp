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
//     slowly: so a client alone keeps half for whoever comes next.
// Where any of that says no, nothing is written and the answer stays in
// memory under the memory's rules. The file has no name (O_TMPFILE): it goes
// when the answer does, and nothing is left behind by a console that stops,
// however it stops. Writes and reads block on the disk: they run on the
// disk threads (SpillRoom::disk), never on a connection's I/O thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "libs/sys/fd.hpp"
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
// statfs(2) of the directory.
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
    // The bytes count as being written until written() is called.
    [[nodiscard]] std::expected<void, std::string> take(const PeerGroup& client, std::size_t n);
    // The bytes of a take are on disk (or will never be).
    void written(std::size_t n);
    // The file and its `n` bytes go back.
    void give(const PeerGroup& client, std::size_t n);

    // Where the writes and reads run; none: on the caller's thread (tests).
    void set_disk(boost::asio::any_io_executor disk) { disk_ = std::move(disk); }
    [[nodiscard]] const boost::asio::any_io_executor& disk() const { return disk_; }

private:
    struct Held {
        std::size_t bytes = 0;
        std::size_t files = 0;
    };
    const Limits limits_;
    const DiskProbe probe_;
    boost::asio::any_io_executor disk_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t files_ = 0;
    std::size_t writing_ = 0;  // taken, not yet on disk: the filesystem does not see them yet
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

// Runs `work` (which returns a value) where the room's disk work runs, and
// hands its value to `done` through `back`; on the caller's thread when
// the room has no disk threads. An exception in `work` is its value's error.
template <class Work, class Done>
void run_on_disk(const SpillRoom& room, boost::asio::any_io_executor back, Work work, Done done) {
    using Result = std::invoke_result_t<Work&>;
    auto guarded = [work = std::move(work)]() mutable -> Result {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    if (!room.disk()) {
        done(guarded());
        return;
    }
    boost::asio::post(
        room.disk(), [back = std::move(back), guarded = std::move(guarded), done = std::move(done)]() mutable {
            auto result = guarded();
            boost::asio::post(
                back, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
}

// The same for a coroutine (`co_await await_disk(...)`): resumes it on its
// own executor with the value.
template <class Work>
auto await_disk(std::shared_ptr<SpillRoom> room, Work work) {
    using Result = std::invoke_result_t<Work&>;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result)>(
        [](auto handler, std::shared_ptr<SpillRoom> r, Work w) {
            auto back = boost::asio::get_associated_executor(handler);
            run_on_disk(*r, std::move(back), std::move(w),
                        [handler = std::move(handler)](Result v) mutable { std::move(handler)(std::move(v)); });
        },
        boost::asio::use_awaitable, std::move(room), std::move(work));
}

}  // namespace corvane::web::http
