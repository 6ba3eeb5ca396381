#pragma once
// Blocking work (daemon requests, password checks, file work) awaited from a
// request without holding a worker thread, in its client's turn (fair_pool.hpp).
// An abandoned request stops waiting at once: a job not started is skipped, a
// running one sees http::job_stop_token() stopped, finishes, and its result is
// dropped (what it counted stays counted until it ends: BuildMemory).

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

// `submit(token, task)` runs the task once on some thread or drops it unrun; the
// task is skipped if the token (the request's abandonment) is stopped first.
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

// `executor` is the awaiting coroutine's. Call it in a statement of its own and
// co_await the result in the next: g++ 12 corrupts a closure temporary with
// non-trivial captures (a path, a string) created inside a co_await expression.
// Straight to the threads, in no client's turn: for work that is no client's
// (and tests); requests go through a JobPool.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(asio::thread_pool& pool,
                                                                                   asio::any_io_executor executor,
                                                                                   F job) {
    return detail::start_blocking(std::move(executor), std::move(job),
                                  [&pool](std::stop_token, auto task) { asio::post(pool, std::move(task)); });
}

// In `client`'s turn; `waits` runs on the caller's executor if the job waits in line.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(
    FairPool& pool, const ClientKey& client, asio::any_io_executor executor, F job, std::function<void()> waits = {}) {
    return detail::start_blocking(std::move(executor), std::move(job),
                                  [&pool, &client, waits = std::move(waits)](std::stop_token abandoned, auto task) {
                                      if (pool.submit(client, std::move(abandoned), std::move(task)) && waits) waits();
                                  });
}

// The pool as a request's handler sees it: its jobs count what they build for the
// request's client (job_reserve); one that found no room is run again (`room`).
struct JobPool {
    asio::thread_pool& pool;
    std::shared_ptr<JobMemory> memory;
    BuildRoom* room = nullptr;
    // The line its jobs wait in, as `client`'s (BuildRoom::client); none: straight to `pool`.
    FairPool* line = nullptr;
    ClientKey client{};
};

namespace detail {
// The wait for a pool turn, ended when the job starts or is dropped unrun.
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

// A job under way (JobMemory::job_begins) from its submission to its end: told
// as its run ends, before its result is seen, or when it is dropped unrun.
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

class JobRun {
public:
    explicit JobRun(JobHold& hold) : hold_(hold) {}
    ~JobRun() { hold_.end(); }
    JobRun(const JobRun&) = delete;
    JobRun& operator=(const JobRun&) = delete;

private:
    JobHold& hold_;
};

// A job's wait in line as its connection's standing, on the connection's strand:
// ended when the job starts, is refused its turn, or the request stops waiting.
class TurnWait : public std::enable_shared_from_this<TurnWait> {
public:
    TurnWait(BuildRoom* room, asio::any_io_executor executor) : room_(room), executor_(std::move(executor)) {}
    // Not once the job has started (it may start before its line is looked at again).
    void begin() {
        int idle = 0;
        if (state_.compare_exchange_strong(idle, waiting)) open_ = room_ && room_->turn_wait_begins();
    }
    // If the job has not started within `bound` (zero: none), it is refused its
    // turn and `refuse` runs, on the strand.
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
    // From the job's thread: only a job that waited posts its end (most start at
    // once, costing no strand turn). False when refused meanwhile: it is not run.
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

// Thrown by a job refused its turn, should it be taken from its line anyway.
struct TurnRefused : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return console_busy.data(); }
};

// On the strand: the request's wait ends with "busy", the job leaves its line unrun.
template <class T>
void refuse_turn(BlockingState<T>& state) {
    {
        std::lock_guard lock(state.mutex);
        if (!state.result) state.result.emplace(std::unexpect, std::string(console_busy));
    }
    state.abandoned.request_stop();
    state.timer.cancel();
}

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

// A job waits for its pool turn on the console, no longer than its request may
// wait for room (BuildRoom::turn_wait): then it leaves unrun with "busy" and the
// request is refused. A job whose build found no room is run again once the
// request's turn brings the room, so no pool thread waits for room. It runs in
// place each time: it must not move from what it captured.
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
