#pragma once
// Blocking work (daemon requests, password checks, file work) on the
// runtime's pool, awaited from a request without holding a worker thread,
// in its client's turn (fair_pool.hpp).
// A request that is abandoned (its time-out answered first) stops waiting at
// once; a job that has not started by then is skipped, one that runs is left
// to finish and its result is dropped (what it counted of its request's
// build stays counted until it ends: BuildMemory). A running job sees the
// abandonment through http::job_stop_token() (job_stop.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "web/core/peer.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/job_stop.hpp"
#include "web/http/message.hpp"

namespace corvane::web::http {

namespace asio = boost::asio;

// The text of a job that did not complete; pages put it after "{work} worker failed: ".
inline constexpr std::string_view job_cancelled = "task was cancelled";
// The text of a job refused its turn on the pool, as of one refused room.
inline constexpr std::string_view console_busy = "the console is busy";

namespace detail {

template <class T>
struct BlockingState {
    explicit BlockingState(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    std::mutex mutex;
    std::optional<std::expected<T, std::string>> result;
    std::stop_source abandoned;
};

template <class T>
asio::awaitable<std::expected<T, std::string>> await_blocking(std::shared_ptr<BlockingState<T>> state) {
    while (true) {
        {
            std::lock_guard lock(state->mutex);
            if (state->result) co_return std::move(*state->result);
        }
        boost::system::error_code ec;
        try {
            std::tie(ec) = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        } catch (...) {
            // Stopped between two waits: the job is abandoned all the same.
            state->abandoned.request_stop();
            throw;
        }
        {
            std::lock_guard lock(state->mutex);
            if (state->result) co_return std::move(*state->result);
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (ec == asio::error::operation_aborted && cs.cancelled() != asio::cancellation_type::none) {
            state->abandoned.request_stop();
            co_return std::unexpected(std::string(job_cancelled));
        }
    }
}

}  // namespace detail

namespace detail {

// Starts `job` through `submit(token, task)`, which runs the task once on
// some thread or drops it unrun; the task is skipped if the token (the
// request's abandonment) is stopped before it starts. Its state, for
// await_blocking.
template <class F, class Submit>
std::shared_ptr<BlockingState<std::invoke_result_t<F&>>> submit_blocking(asio::any_io_executor executor, F job,
                                                                         Submit submit) {
    using T = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::BlockingState<T>>(executor);
    state->timer.expires_at(asio::steady_timer::time_point::max());
    submit(state->abandoned.get_token(),
           [state, job = std::move(job), guard = asio::make_work_guard(executor)]() mutable {
               if (state->abandoned.stop_requested()) return;
               // Built in place: no assignment between the expected's states.
               std::optional<std::expected<T, std::string>> r;
               try {
                   const JobStopScope scope(state->abandoned.get_token());
                   r.emplace(job());
               } catch (const std::exception& e) {
                   r.emplace(std::unexpect, e.what());
               } catch (...) {
                   r.emplace(std::unexpect, "unknown failure");
               }
               {
                   std::lock_guard lock(state->mutex);
                   state->result.emplace(std::move(*r));
               }
               asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
           });
    return state;
}

template <class F, class Submit>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> start_blocking(asio::any_io_executor executor,
                                                                                     F job, Submit submit) {
    using T = std::invoke_result_t<F&>;
    return detail::await_blocking<T>(submit_blocking(std::move(executor), std::move(job), std::move(submit)));
}

}  // namespace detail

// `executor` is the awaiting coroutine's (co_await asio::this_coro::executor).
// Call it in a statement of its own and co_await the result in the next:
//
//   auto pending = http::run_blocking(pool, executor, [path] { ... });
//   auto result = co_await std::move(pending);
//
// g++ 12 corrupts a closure temporary with non-trivial captures (a path, a
// string) that is created inside a co_await expression.
//
// Straight to the threads, in no client's turn: for work that is no
// client's (and tests of other things); requests go through a JobPool.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(asio::thread_pool& pool,
                                                                                   asio::any_io_executor executor,
                                                                                   F job) {
    return detail::start_blocking(std::move(executor), std::move(job),
                                  [&pool](std::stop_token, auto task) { asio::post(pool, std::move(task)); });
}

// In `client`'s turn on the pool's threads (fair_pool.hpp): a job abandoned
// while it waits leaves its line unrun. `waits` (if given) is called on the
// caller's executor when the job waits in line rather than starting at once.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    FairPool& pool, const ClientKey& client, asio::any_io_executor executor, F job, std::function<void()> waits = {}) {
    return detail::start_blocking(std::move(executor), std::move(job),
                                  [&pool, &client, waits = std::move(waits)](std::stop_token abandoned, auto task) {
                                      if (pool.submit(client, std::move(abandoned), std::move(task)) && waits) waits();
                                  });
}

// The pool as a request's handler sees it: its jobs count what they build
// for the request's client (job_reserve), and a job that found no room is
// run again once the request's turn has brought it (`room`).
struct JobPool {
    asio::thread_pool& pool;
    std::shared_ptr<JobMemory> memory;
    BuildRoom* room = nullptr;
    // The line its jobs wait their turn in, as `client`'s (the request's:
    // BuildRoom::client); without one they go to `pool` at once.
    FairPool* line = nullptr;
    ClientKey client{};
};

namespace detail {
// The wait for a turn on the pool, ended when the job starts or is dropped
// unrun.
class PoolWait {
public:
    explicit PoolWait(std::shared_ptr<JobMemory> memory) : memory_(std::move(memory)) {
        if (memory_) memory_->wait_begins();
    }
    ~PoolWait() { end(); }
    PoolWait(const PoolWait&) = delete;
    PoolWait& operator=(const PoolWait&) = delete;
    void end() {
        if (memory_) memory_->wait_ends();
        memory_.reset();
    }

private:
    std::shared_ptr<JobMemory> memory_;
};

// A job of the request under way (JobMemory::job_begins), from its
// submission to its end: told as its run ends, before its result is seen,
// or when it is dropped unrun.
class JobHold {
public:
    explicit JobHold(std::shared_ptr<JobMemory> memory) : memory_(std::move(memory)) {
        if (memory_) memory_->job_begins();
    }
    ~JobHold() { end(); }
    JobHold(const JobHold&) = delete;
    JobHold& operator=(const JobHold&) = delete;
    void end() {
        if (auto memory = std::exchange(memory_, nullptr)) memory->job_ends();
    }

private:
    std::shared_ptr<JobMemory> memory_;
};

// Ends its job hold however the run ends.
class JobRun {
public:
    explicit JobRun(JobHold& hold) : hold_(hold) {}
    ~JobRun() { hold_.end(); }
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

private:
    JobHold& hold_;
};

// A job's wait in line for its turn, as its connection's standing: begun and
// ended on the connection's executor (a strand), ended when the job starts
// (posted there), when it is refused its turn, or when the request's wait
// for it is over, whichever comes first.
class TurnWait : public std::enable_shared_from_this<TurnWait> {
public:
    TurnWait(BuildRoom* room, asio::any_io_executor executor) : room_(room), executor_(std::move(executor)) {}
    // Not once the job has started (it may start before its line is looked at again).
    void begin() {
        int idle = 0;
        if (state_.compare_exchange_strong(idle, waiting)) open_ = room_ && room_->turn_wait_begins();
    }
    // On the strand, the job in line: if it has not started within `bound`
    // (zero: no bound), it is refused its turn and `refuse` runs, on the
    // strand.
    void bound(std::chrono::steady_clock::duration bound, std::function<void()> refuse) {
        if (bound <= std::chrono::steady_clock::duration::zero() || state_.load() != waiting) return;
        timer_.emplace(executor_);
        timer_->expires_after(bound);
        timer_->async_wait([self = shared_from_this(), refuse = std::move(refuse)](boost::system::error_code ec) {
            int in_line = waiting;
            if (ec || !self->state_.compare_exchange_strong(in_line, refused_state)) return;
            self->end();
            refuse();
        });
    }
    // From the thread the job starts on: only a job that waited posts its end
    // (most start at once, and cost no strand turn). False when it was
    // refused its turn meanwhile: it is not run.
    [[nodiscard]] bool started() {
        int seen = state_.load();
        do {
            if (seen == refused_state) return false;
        } while (!state_.compare_exchange_weak(seen, running));
        if (seen == waiting) asio::post(executor_, [self = shared_from_this()] { self->end(); });
        return true;
    }
    [[nodiscard]] bool refused() const { return state_.load() == refused_state; }
    void end() {
        if (timer_) timer_->cancel();
        if (!open_) return;
        open_ = false;
        room_->turn_wait_ends();
    }
    // The request no longer waits: the room may go.
    void detach() {
        end();
        room_ = nullptr;
    }

private:
    static constexpr int waiting = 1;
    static constexpr int running = 2;
    static constexpr int refused_state = 3;
    BuildRoom* room_;
    asio::any_io_executor executor_;
    std::atomic<int> state_{0};
    bool open_ = false;                        // on the strand
    std::optional<asio::steady_timer> timer_;  // the bound, on the strand
};

// What a job refused its turn runs instead, should it be taken from its
// line as it is refused.
struct TurnRefused : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return console_busy.data(); }
};

// A job refused its turn: its request's wait ends with the console's
// "busy", and the job leaves its line unrun (on the strand).
template <class T>
void refuse_turn(BlockingState<T>& state) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.result) state.result.emplace(std::unexpect, std::string(console_busy));
    }
    state.abandoned.request_stop();
    state.timer.cancel();
}

// Detaches its turn wait however the request's wait ends.
class TurnWaitScope {
public:
    explicit TurnWaitScope(std::shared_ptr<TurnWait> turn) : turn_(std::move(turn)) {}
    ~TurnWaitScope() { turn_->detach(); }
    TurnWaitScope(const TurnWaitScope&) = delete;
    TurnWaitScope& operator=(const TurnWaitScope&) = delete;

private:
    std::shared_ptr<TurnWait> turn_;
};
}  // namespace detail

// A job waiting for its turn on the pool waits on the console, not on its
// request, and no longer than the request may wait for room
// (BuildRoom::turn_wait): past that it leaves its line unrun, with the
// console's "busy", and its request is refused (BuildRoom::turn_refused).
// A job whose build found no room ends (its result is dropped) and is run
// again once the request's turn in the line has brought the room: no pool
// thread waits for room. The job is run in place each time, so it must not
// move from what it captured.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(JobPool& jobs,
                                                                                   asio::any_io_executor executor,
                                                                                   F job) {
    using T = std::invoke_result_t<F&>;
    auto shared_job = std::make_shared<F>(std::move(job));
    while (true) {
        if (jobs.room && (jobs.room->client_gone() || jobs.room->refused()))
            co_return std::unexpected(std::string(job_cancelled));
        if (jobs.memory) jobs.memory->run_begins();
        std::optional<std::expected<T, std::string>> result;
        bool refused = false;
        {
            auto turn = std::make_shared<detail::TurnWait>(jobs.room, executor);
            const detail::TurnWaitScope turn_scope(turn);
            auto run = [memory = jobs.memory, queued = std::make_shared<detail::PoolWait>(jobs.memory), turn,
                        held = std::make_shared<detail::JobHold>(jobs.memory), shared_job]() mutable {
                queued->end();
                if (!turn->started()) throw detail::TurnRefused();
                if (memory) memory->job_starts();
                const detail::JobRun running(*held);
                const JobMemoryScope scope(memory.get());
                return (*shared_job)();
            };
            std::shared_ptr<detail::BlockingState<T>> state;
            if (jobs.line) {
                state = detail::submit_blocking(
                    executor, std::move(run), [&jobs, turn](std::stop_token abandoned, auto task) {
                        if (jobs.line->submit(jobs.client, std::move(abandoned), std::move(task))) turn->begin();
                    });
                if (jobs.room) turn->bound(jobs.room->turn_wait(), [state] { detail::refuse_turn(*state); });
            } else {
                state = detail::submit_blocking(executor, std::move(run), [&jobs](std::stop_token, auto task) {
                    asio::post(jobs.pool, std::move(task));
                });
            }
            result.emplace(co_await detail::await_blocking<T>(std::move(state)));
            refused = turn->refused();
        }
        if (refused) {
            jobs.room->turn_refused();
            co_return std::move(*result);
        }
        const auto lacked = jobs.memory ? jobs.memory->shortfall() : 0;
        if (lacked == 0 || !jobs.room) co_return std::move(*result);
        auto room = jobs.room->wait(lacked);
        if (!co_await std::move(room)) co_return std::move(*result);  // its "busy" stands
    }
}

}  // namespace corvane::web::http
