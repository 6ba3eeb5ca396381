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
//   - both are shared among the clients level by level (Tally), a client
//     taking them only within its share at every level.
// Where any of that says no, the answer stays in memory under the memory's
// rules. The file has no name (O_TMPFILE): nothing is left behind by a
// console that stops, however it stops. Every open, write, read and close
// blocks on the disk, so none runs on a connection's I/O thread, where
// every connection of the thread would wait with them.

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

// How much of an answer one disk turn writes: a write takes its turns in
// pieces, as reads do, so that another client's next piece never waits
// behind a whole answer.
inline constexpr std::size_t spill_write_piece = 256u << 10;

// One answer's bytes on disk.
class Spill {
public:
    // Blocks on the disk (a disk thread's call): a new unnamed file in the
    // room's directory for `size` bytes, its file and bytes taken from
    // `room` for `client` before any byte is written; an error text when
    // there is no room or the file could not be made (the answer then
    // stays in memory). The bytes count as being written until written().
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> make(const std::shared_ptr<SpillRoom>& room,
                                                                                 const ClientKey& client,
                                                                                 std::size_t size);
    // Blocks on the disk: `bytes` at `offset`.
    [[nodiscard]] std::expected<void, std::string> write_at(std::size_t offset, std::string_view bytes);
    // The file's bytes are all on disk, or never will be.
    void written();
    // make(), then all of `bytes`, a piece at a time, on the caller's thread.
    [[nodiscard]] static std::expected<std::unique_ptr<Spill>, std::string> write(
        const std::shared_ptr<SpillRoom>& room, const ClientKey& client, std::string_view bytes);
    // The file is closed off the thread that lets it go (the room's
    // closer), its file and bytes given back to the room once it is.
    // Nothing is allocated here: the close's place was made with the file.
    ~Spill();
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    // Blocks on the disk: up to `n` bytes from `offset` into `out`: how many
    // (0 at the end).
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

// For tests: the next `count` spills fail as their file's object is made,
// after its room was taken, as if memory ran out.
void fail_next_spills(unsigned count);
// For tests: each piece of a spill's write takes `each` first, as on a
// slow disk (0: none).
void slow_spill_writes(std::chrono::milliseconds each);
// For tests: while held, each piece of a spill's write waits first, as on a
// disk that takes no more; how many wait so.
void hold_spill_writes(bool held);
[[nodiscard]] std::size_t spill_writes_held();

// A spill file's close, and its room given back once it is closed: made
// with the file, queued for the closer without allocating.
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

// Spill files' closes, on threads of their own: a close only frees space
// (on ext4 under heavy writes, the close of an unnamed file waits seconds
// on the journal), so it never holds a disk turn that a reader's next
// piece waits for, and a reader never waits behind one. Their time is
// shared per client as the disk's is: the next close is the first of the
// client with the fewest closes under way. Closes are queued without
// allocating, so that a destructor can queue one.
class FileCloser {
public:
    // `before_each` (tests) runs on a closer thread before each close.
    explicit FileCloser(std::size_t threads, std::function<void()> before_each = {});
    ~FileCloser();
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    // Closes what is queued, then the threads end; a close let go from then
    // on runs where it is let go.
    void stop();
    // Closes `close` on a closer thread (here once stopped).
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
    // Closes under way per client (the closer threads' own: queue() never
    // touches it).
    std::unordered_map<ClientKey, std::size_t, ClientKeyHash> running_;
    std::vector<std::thread> threads_;
};

// What the spill's filesystem has room for (sys::probe_disk; a test's own).
using DiskProbe = std::function<std::expected<sys::DiskSpace, std::string>(const std::filesystem::path&)>;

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
    explicit SpillRoom(Limits limits, DiskProbe probe = sys::probe_disk);
    SpillRoom(const SpillRoom&) = delete;
    SpillRoom& operator=(const SpillRoom&) = delete;

    [[nodiscard]] const Limits& limits() const { return limits_; }
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t files() const;
    [[nodiscard]] std::size_t held_by(const ClientKey& client) const;
    [[nodiscard]] std::size_t files_by(const ClientKey& client) const;
    // One file and `n` bytes for `client`, if they fit within the bounds,
    // the client's shares and the filesystem's margin; why not otherwise.
    // The bytes count as being written until written() is called. Blocks on
    // the filesystem (statfs), outside the room's lock: the margin counts
    // as unseen by it every byte taken since it began, so two takes that
    // look at once cannot both pass a margin with room for one.
    [[nodiscard]] std::expected<void, std::string> take(const ClientKey& client, std::size_t n);
    // The bytes of a take are on disk (or will never be).
    void written(std::size_t n);
    // The file and its `n` bytes go back.
    void give(const ClientKey& client, std::size_t n);

    // Where the opens, writes and reads run, in their clients' turns;
    // none: on the caller's thread (tests).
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

// One answer's spill under way: the bytes it writes, a piece a turn, until
// it has written them or its answer no longer wants them. An abandoned job
// writes nothing more and lets its bytes and its file go at once, so that
// answers given up while the disk is slow do not pile up in memory
// uncounted.
class SpillJob {
public:
    SpillJob(std::shared_ptr<const std::string> text, std::size_t from) : text_(std::move(text)), from_(from) {}
    // Blocks on the disk (a disk thread's call): the next piece, the first
    // making the file. True once all is written (take() has the file).
    [[nodiscard]] std::expected<bool, std::string> step(const std::shared_ptr<SpillRoom>& room,
                                                        const ClientKey& client);
    // The file, all written.
    [[nodiscard]] std::unique_ptr<Spill> take();
    // Every piece at once, on the caller's thread.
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

// Where a wait on the disk stands, told through the waiter's executor
// (FairPool::WaitNote): its owner stands as working on it while the disk
// does its work or the wait is for turns other clients' jobs hold, not
// while it waits behind its own client's jobs.
using DiskWaitNote = std::function<void(JobWait)>;

// Runs `work` (which returns a value) on the room's disk threads in
// `client`'s turn, and hands its value to `done` through `back`; on the
// caller's thread when the room has no disk threads. An exception in
// `work` is its value's error. If `abandoned` is stopped while the work
// waits for its turn, neither runs (both are destroyed where it was
// stopped). `where`, when given, is told through `back` where the work
// stands until it starts, each time that changes, before `done`.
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

// Writes `job`'s bytes on the room's disk threads, a piece a turn in
// `client`'s turns, and hands the file (or why not) to `done` through
// `back`. If `abandoned` is stopped while a piece waits for its turn,
// nothing more runs (the job, `done` and what they hold are destroyed
// where it was stopped).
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
            // A write's pieces are bulk: a reader's next piece never waits only behind them.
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

// The same for a coroutine (`co_await await_disk(...)`), which waits at
// most `bound`, or until `stop` is emitted: its value, back on the
// coroutine's executor (which must run one handler at a time, a strand),
// or none when the bound or the stop came first (work that has not started
// then never runs). `where` is told where the work stands while the
// coroutine waits.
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
    // However the coroutine ends (its frame destroyed while it waits too),
    // a late value finds no timer, and work not started never runs.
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
