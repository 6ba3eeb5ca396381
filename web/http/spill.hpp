#pragma once
// Answer bytes a slow client has not taken, moved to an unnamed file (O_TMPFILE:
// nothing is left behind however the console stops) under the state directory,
// so answer memory serves the next user rather than the slowest. Still shared per
// client, level by level (Tally): the descriptor from the spill's part of the one
// descriptor budget (server.cpp plan_descriptors), so accept, handshakes and the
// daemon's sockets always have one; the bytes from a disk room that leaves its
// filesystem a margin (the directory also holds the TLS identity, often the daemon's
// database) and is never memory in disguise (no spill on tmpfs). Where any says no,
// the answer stays in memory. Every file call blocks: none runs on an I/O thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <condition_variable>
#include <thread>
#include <vector>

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

#include "libs/sys/disk_space.hpp"
#include "libs/sys/fd.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/clients.hpp"

namespace corvane::web::http {

class SpillRoom;
struct FileClose;

// One disk turn's write: in pieces, as reads, so no client's next piece waits behind a whole answer.
inline constexpr std::size_t spill_write_piece = 256u << 10;

class Spill {
public:
    // Blocks on the disk: a file for `size` bytes, taken from `room` for `client`
    // before any byte is written, or why not. Counted as being written until written().
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> make(const std::shared_ptr<SpillRoom>& room,
                                                                                 const ClientKey& client,
                                                                                 std::size_t size);
    // Blocks on the disk: `bytes` at `offset`.
    [[nodiscard]] std::expected<void, std::string> write_at(std::size_t offset, std::string_view bytes);
    // The file's bytes are all on disk, or never will be.
    void written();
    // make(), then all of `bytes` a piece at a time, on the caller's thread.
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> write(
        const std::shared_ptr<SpillRoom>& room, const ClientKey& client, std::string_view bytes);
    // Closed on the room's closer, which then gives the file and bytes back;
    // allocates nothing (the close was made with the file).
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    // Blocks on the disk: how many bytes were read (0 at the end).
    [[nodiscard]] std::expected<std::size_t, std::string> read(std::size_t offset, char* out, std::size_t n) const;

private:
    Spill(std::shared_ptr<SpillRoom> room, ClientKey client, std::size_t size);
    std::shared_ptr<SpillRoom> room_;
    ClientKey client_;
    sys::UniqueFd fd_;
    std::size_t size_;
    bool written_ = false;
    std::unique_ptr<FileClose> close_;  // made with the file, used by the destructor
};

// For tests: the next `count` spills fail after their room is taken, as if out of memory.
void fail_next_spills(unsigned count);
// For tests: each piece of a spill's write takes `each` first, as on a slow disk (0: none).
void slow_spill_writes(std::chrono::milliseconds each);
// For tests: while held, each piece waits first, as on a stalled disk; how many wait.
void hold_spill_writes(bool held);
[[nodiscard]] std::size_t spill_writes_held();

// A spill file's close and its room's return, made with the file so queueing allocates nothing.
struct FileClose {
    std::shared_ptr<SpillRoom> room;
    sys::UniqueFd fd;
    ClientKey client;
    std::size_t size = 0;
    FileClose* next = nullptr;  // in the closer's line
    FileClose() = default;
    FileClose(const FileClose&) = delete;
    FileClose& operator=(const FileClose&) = delete;
    ~FileClose();
};

// Spill files' closes, on threads of their own: on ext4 under heavy writes an
// unnamed file's close waits seconds on the journal, and must not hold a disk turn
// a reader waits for. Shared per client: the next close is the first of the client
// with the fewest under way. Queued without allocating, so a destructor can queue.
class FileCloser {
public:
    // `before_each` (tests) runs on a closer thread before each close.
    explicit FileCloser(std::size_t threads, std::function<void()> before_each = {});
    ~FileCloser();
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    // Closes what is queued and ends the threads; later closes run where let go.
    void stop();
    // On a closer thread (here once stopped).
    void queue(std::unique_ptr<FileClose> close) noexcept;
    [[nodiscard]] std::size_t queued() const;

private:
    void run();
    const std::function<void()> before_each_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    FileClose* head_ = nullptr;
    FileClose* tail_ = nullptr;
    std::size_t queued_ = 0;
    bool stopping_ = false;
    // Closes under way per client: the closer threads' own, queue() never touches it.
    std::unordered_map<ClientKey, std::size_t, ClientKeyHash> running_;
    std::vector<std::thread> threads_;
};

using DiskProbe = std::function<std::expected<sys::DiskSpace, std::string>(const std::filesystem::path&)>;

// The disk and descriptors spilled answers may take, and who holds how much.
class SpillRoom {
public:
    struct Limits {
        std::filesystem::path directory;
        std::size_t bytes = 0;  // disk, for the whole process
        std::size_t files = 0;  // descriptors, for the whole process
        // The free space spilled bytes leave their filesystem, at least keep_free_min.
        unsigned keep_free_percent = 10;
        std::uint64_t keep_free_min = 64u << 20;
    };
    explicit SpillRoom(Limits limits, DiskProbe probe = sys::probe_disk);
    SpillRoom(const SpillRoom&) = delete;
    SpillRoom& operator=(const SpillRoom&) = delete;

    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t files() const;
    [[nodiscard]] std::size_t held_by(const ClientKey& client) const;
    [[nodiscard]] std::size_t files_by(const ClientKey& client) const;
    // One file and `n` bytes for `client` within the bounds, its shares and the
    // filesystem's margin, or why not; the bytes count as being written until
    // written(). statfs runs outside the lock, counting every byte taken since it
    // began as unseen, so two takes at once cannot both pass a margin with room for one.
    [[nodiscard]] std::expected<void, std::string> take(const ClientKey& client, std::size_t n);
    // A take's bytes are on disk (or never will be).
    void written(std::size_t n);
    void give(const ClientKey& client, std::size_t n);

    // Where opens, writes and reads run in their clients' turns; none: the caller's thread (tests).
    void set_disk(std::shared_ptr<FairPool> disk) { disk_ = std::move(disk); }
    [[nodiscard]] FairPool* disk() const { return disk_.get(); }
    // Where the files are closed; none: where they are let go (tests).
    void set_closer(std::shared_ptr<FileCloser> closer) { closer_ = std::move(closer); }
    [[nodiscard]] FileCloser* closer() const { return closer_.get(); }

private:
    const Limits limits_;
    const DiskProbe probe_;
    std::shared_ptr<FairPool> disk_;
    std::shared_ptr<FileCloser> closer_;
    mutable std::mutex mutex_;
    Tally bytes_;
    Tally files_;
    std::size_t writing_ = 0;  // taken, not yet on disk: the filesystem does not see them yet
    std::uint64_t taken_ = 0;  // every byte ever taken: what a probe under way may not see
};

// One answer's spill under way, a piece a turn. An abandoned job writes no more
// and lets its bytes and file go at once, so answers given up while the disk is
// slow do not pile up in memory uncounted.
class SpillJob {
public:
    SpillJob(std::shared_ptr<const std::string> text, std::size_t from) : text_(std::move(text)), from_(from) {}
    // Blocks on the disk: the next piece, the first making the file; true once all is written.
    [[nodiscard]] std::expected<bool, std::string> step(const std::shared_ptr<SpillRoom>& room,
                                                        const ClientKey& client);
    [[nodiscard]] std::unique_ptr<Spill> take();
    // Every piece, on the caller's thread.
    [[nodiscard]] std::expected<std::unique_ptr<Spill>, std::string> run(const std::shared_ptr<SpillRoom>& room,
                                                                         const ClientKey& client);
    // On the answer's side: it no longer wants the file.
    void abandon();
    [[nodiscard]] std::size_t from() const { return from_; }

private:
    std::mutex mutex_;
    std::shared_ptr<const std::string> text_;
    std::unique_ptr<Spill> spill_;  // between pieces
    std::size_t done_ = 0;          // written of the text past from_
    const std::size_t from_;
};

// Where a disk wait stands (FairPool::WaitNote), told through the waiter's executor:
// its owner stands as working unless it waits behind its own client's jobs.
using DiskWaitNote = std::function<void(JobWait)>;

// Runs `work` on the room's disk threads in `client`'s turn (without any: on the
// caller's), its value, an exception as its error, to `done` through `back`.
// Stopping `abandoned` while it waits runs neither (both destroyed where stopped).
// `where` is told through `back` where the work stands until it starts.
template <class Work, class Done>
void run_on_disk(const SpillRoom& room, const ClientKey& client, boost::asio::any_io_executor back, Work work,
                 Done done, std::stop_token abandoned = {}, DiskWaitNote where = {}) {
    using Result = std::invoke_result_t<Work&>;
    auto guarded = [work = std::move(work)]() mutable -> Result {
        try {
            return work();
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    };
    if (room.disk() == nullptr) {
        if (where) where(JobWait::started);
        done(guarded());
        return;
    }
    FairPool::WaitNote noted;
    if (where)
        noted = [back, where = std::move(where)](JobWait at) { boost::asio::post(back, [where, at] { where(at); }); };
    room.disk()->submit(
        client, std::move(abandoned),
        [back = std::move(back), guarded = std::move(guarded), done = std::move(done)]() mutable {
            auto result = guarded();
            boost::asio::post(
                back, [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        },
        std::move(noted));
}

// Writes `job` on the disk threads a piece per `client`'s turn, the file (or why
// not) to `done` through `back`. Stopping `abandoned` while a piece waits runs
// nothing more (what they hold is destroyed where stopped).
template <class Done>
void spill_on_disk(std::shared_ptr<SpillRoom> room, const ClientKey& client, boost::asio::any_io_executor back,
                   std::shared_ptr<SpillJob> job, Done done, std::stop_token abandoned) {
    using Result = std::expected<std::unique_ptr<Spill>, std::string>;
    if (room->disk() == nullptr) {
        done(job->run(room, client));
        return;
    }
    struct Writing : std::enable_shared_from_this<Writing> {
        std::shared_ptr<SpillRoom> room;
        ClientKey client;
        boost::asio::any_io_executor back;
        std::shared_ptr<SpillJob> job;
        Done done;
        std::stop_token abandoned;
        Writing(std::shared_ptr<SpillRoom> room, ClientKey client, boost::asio::any_io_executor back,
                std::shared_ptr<SpillJob> job, Done done, std::stop_token abandoned)
            : room(std::move(room)),
              client(client),
              back(std::move(back)),
              job(std::move(job)),
              done(std::move(done)),
              abandoned(std::move(abandoned)) {}
        void next() {
            // Bulk: a reader's next piece never waits only behind a write.
            room->disk()->submit(
                client, abandoned,
                [self = this->shared_from_this()]() mutable {
                    Result result;
                    try {
                        const auto step = self->job->step(self->room, self->client);
                        if (step && !*step) {
                            self->next();
                            return;
                        }
                        result = step ? Result(self->job->take()) : Result(std::unexpected(step.error()));
                    } catch (const std::exception& e) {
                        result = std::unexpected(std::string(e.what()));
                    }
                    auto back = self->back;
                    boost::asio::post(back, [self = std::move(self), result = std::move(result)]() mutable {
                        self->done(std::move(result));
                    });
                },
                {}, FairPool::Kind::bulk);
        }
    };
    std::make_shared<Writing>(std::move(room), client, std::move(back), std::move(job), std::move(done),
                              std::move(abandoned))
        ->next();
}

// run_on_disk for a coroutine on a strand, its value back there: none when `bound`
// or `stop` came first (work not started then never runs).
template <class Work>
boost::asio::awaitable<std::optional<std::invoke_result_t<Work&>>> await_disk(
    std::shared_ptr<SpillRoom> room, ClientKey client, std::chrono::milliseconds bound, Work work,
    DiskWaitNote where = {}, boost::asio::cancellation_slot stop = {}) {
    using Result = std::invoke_result_t<Work&>;
    struct Wait {
        std::optional<Result> got;
        boost::asio::steady_timer* timer = nullptr;  // while the coroutine waits
        std::stop_source abandon;
    };
    const auto wait = std::make_shared<Wait>();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound);
    wait->timer = &timer;
    // However the coroutine ends: a late value finds no timer, unstarted work never runs.
    struct Leave {
        Wait& wait;
        ~Leave() {
            wait.timer = nullptr;
            if (!wait.got) wait.abandon.request_stop();
        }
    } leave{*wait};
    DiskWaitNote told;
    if (where)
        told = [wait, where = std::move(where)](JobWait at) {
            if (wait->timer != nullptr && !wait->got) where(at);
        };
    run_on_disk(
        *room, client, timer.get_executor(), std::move(work),
        [wait](Result value) {
            if (wait->timer == nullptr) return;
            wait->got = std::move(value);
            wait->timer->cancel();
        },
        wait->abandon.get_token(), std::move(told));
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
