#pragma once
// Blocking work (daemon requests, password checks, file work) on the
// runtime's pool, awaited from a request without holding a worker thread.
// A request that is abandoned (its time-out answered first) stops waiting at
// once; a job that has not started by then is skipped, one that runs is left
// to finish and its result is dropped.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane::web::http {

namespace asio = boost::asio;

// The text of a job that did not complete; pages put it after "{work} worker failed: ".
inline constexpr std::string_view kJobCancelled = "task was cancelled";

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> run_blocking(asio::thread_pool& pool, F job) {
    using T = std::invoke_result_t<F&>;
    struct State {
        explicit State(asio::any_io_executor ex) : timer(ex) {}
        asio::steady_timer timer;
        std::mutex mutex;
        std::optional<std::expected<T, std::string>> result;
        std::atomic<bool> abandoned{false};
    };
    auto ex = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>(ex);
    state->timer.expires_at(asio::steady_timer::time_point::max());
    asio::post(pool, [state, job = std::move(job), guard = asio::make_work_guard(ex)]() mutable {
        if (state->abandoned.load()) return;
        std::expected<T, std::string> r = std::unexpected(std::string(kJobCancelled));
        try {
            r = job();
        } catch (const std::exception& e) {
            r = std::unexpected(std::string(e.what()));
        } catch (...) {
            r = std::unexpected(std::string("unknown failure"));
        }
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(r);
        }
        asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
    });
    while (true) {
        {
            std::lock_guard lock(state->mutex);
            if (state->result) co_return std::move(*state->result);
        }
        auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(state->mutex);
            if (state->result) co_return std::move(*state->result);
        }
        auto cs = co_await asio::this_coro::cancellation_state;
        if (ec == asio::error::operation_aborted && cs.cancelled() != asio::cancellation_type::none) {
            state->abandoned = true;
            co_return std::unexpected(std::string(kJobCancelled));
        }
    }
}

}  // namespace corvane::web::http
