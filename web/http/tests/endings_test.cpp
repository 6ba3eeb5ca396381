// What an answer holds goes back however the answer ends. A table of the
// ways an answer ends (its answer done, a reset of its stream, its client
// closing, its connection giving way to a newcomer, a drain, an error) by
// what it holds meanwhile (a spill job queued behind a busy disk, its file
// on disk, a pool job of its request still running): afterwards the
// client's answer memory, the spill room's bytes and files are all back to
// zero, a queued spill job writes nothing and its bytes leave memory at
// once, and what a running job builds stays counted until the job ends,
// whoever gave way meanwhile. The close tally grows by exactly one for
// each connection the console ended.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/http/blocking.hpp"
#include "web/http/closes.hpp"
#include "web/http/connection.hpp"
#include "web/http/fair_pool.hpp"
#include "web/http/pipeline.hpp"
#include "web/http/server.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web::endings {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::test_support::poll_until;
using loopback::dial;
using loopback::send_text;

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    for (const auto byte : {n >> 16, n >> 8, n}) f += static_cast<char>(byte);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (const auto byte : {stream >> 24, stream >> 16, stream >> 8, stream}) f += static_cast<char>(byte);
    f.append(payload);
    return f;
}

// GET `path` on stream 1 of a new HTTP/2 connection whose windows are wide
// open (what holds the answer back is the client not reading).
std::string h2_get(std::string_view path) {
    std::string block("\x82\x86\x41\x01t\x44", 6);
    block += static_cast<char>(path.size());
    block += path;
    return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
           h2_frame(4, 0, 0, std::string("\0\x4\x7f\xff\xff\xff", 6)) +
           h2_frame(8, 0, 0, std::string("\x7f\xff\0\0", 4)) + h2_frame(1, 0x5, 1, block);
}

// A header block past any head's bound, in frames within the frame size:
// one field, its value (40,000 bytes, within what the decoder takes) still
// being read when the block passes the bound, so that nothing of it is
// decoded or judged before the connection ends.
std::string h2_large_head(std::uint32_t stream) {
    std::string block("\x00\x08x-filler\x7f\xc1\xb7\x02", 14);
    block.append(40000, 'a');
    constexpr std::size_t frame_size = 16384;
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += frame_size)
        frames += h2_frame(at == 0 ? 1 : 9, at + frame_size >= block.size() ? 0x4 : 0x0, stream,
                           std::string_view(block).substr(at, frame_size));
    return frames;
}

std::string h1_get(std::string_view path) {
    return fmt::format("GET {} HTTP/1.1\r\nhost: t\r\nconnection: close\r\n\r\n", path);
}

// Reads until `enough` holds, the peer closes or `limit` passes: what came.
std::string drain_socket(const sys::UniqueFd& fd, std::chrono::milliseconds limit,
                         const std::function<bool(std::size_t)>& enough = {}) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!(enough && enough(got.size()))) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[65536];
        const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Whatever has come, without waiting.
void sip(const sys::UniqueFd& fd) {
    char buffer[65536];
    while (::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
}

std::size_t live_heap_bytes() {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// What this process has written to files (and pipes) so far: the kernel's
// count, whoever wrote (a spill job on a disk thread included). Sockets
// written by sendmsg are not in it.
std::size_t written_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::size_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// Holds every disk thread of a server until released: spill jobs posted
// meanwhile wait in the disk's queue. Declared after its server, so that it
// lets the threads go before the server stops.
class DiskHold {
public:
    explicit DiskHold(http::FairPool& disk) : disk_(disk) {}
    ~DiskHold() { release(); }
    DiskHold(const DiskHold&) = delete;
    DiskHold& operator=(const DiskHold&) = delete;

    // Every disk turn busy, each hold a client of its own: with as many
    // clients as turns no one's part of them is a whole turn past the taken
    // ones, and no place is left for another's job.
    void hold() {
        release_ = false;
        const auto threads = disk_.turns();
        for (std::size_t i = 0; i < threads; ++i)
            disk_.submit(http::client_of(asio::ip::make_address(fmt::format("198.51.100.{}", 10 + i))), {}, [this] {
                ++running_;
                while (!release_) std::this_thread::sleep_for(1ms);
                --running_;
            });
        ASSERT_TRUE(poll_until([&] { return running_ == threads; }, 10s, 1ms)) << "the disk threads were not held";
    }
    void release() {
        release_ = true;
        EXPECT_TRUE(poll_until([&] { return running_ == 0; }, 10s, 1ms));
    }
    // Whatever was queued has run.
    void flush() {
        EXPECT_TRUE(poll_until([&] { return disk_.running() == 0 && disk_.queued() == 0; }, 20s, 1ms));
    }

private:
    http::FairPool& disk_;
    std::atomic<std::size_t> running_{0};
    std::atomic<bool> release_{false};
};

enum class Holding { queued, on_disk, reading, job };
enum class Ending { done, reset, close, cut, drain, error };

std::string_view holding_name(Holding h) {
    switch (h) {
        case Holding::queued: return "a spill job queued behind a busy disk";
        case Holding::on_disk: return "its file on disk";
        case Holding::reading: return "its next piece's read queued behind a busy disk";
        case Holding::job: return "a pool job of it running";
    }
    return "?";
}

std::string_view ending_name(Ending e) {
    switch (e) {
        case Ending::done: return "its answer done";
        case Ending::reset: return "its stream reset by the client";
        case Ending::close: return "its client closing the connection";
        case Ending::cut: return "its connection giving way to a newcomer";
        case Ending::drain: return "a drain, then its stall time";
        case Ending::error: return "an error";
    }
    return "?";
}

struct Row {
    Holding holding;
    Ending ending;
    bool h2;
};

constexpr std::size_t built = 3u << 20;  // what a pool job of the request builds

void run_row(const Row& row, const std::filesystem::path& directory) {
    SCOPED_TRACE(fmt::format("{}, {}, ended by {}", row.h2 ? "HTTP/2" : "HTTP/1.1", holding_name(row.holding),
                             ending_name(row.ending)));
    const std::string page(std::size_t{16} << 20, 'p');
    std::atomic<int> phase{0};
    std::atomic<bool> job_released{false};
    std::atomic<int> jobs_ended{0};
    asio::thread_pool pool(2);
    http::Limits limits;
    limits.connections = row.ending == Ending::cut ? 1 : 16;
    limits.head_time = 30s;
    limits.idle_time = 30s;
    limits.handshake_time = 30s;
    limits.stall_time = row.ending == Ending::drain ? 1s : 30s;
    limits.answer_bytes = 256u << 20;
    limits.spill_directory = directory;
    limits.spill_after = 100ms;
    // "/page" is the large answer; "/job?wait" awaits a pool job that builds
    // and then runs until released, "/job?answer" answers once the job has
    // built, "/job?throw" throws then.
    const auto factory = [&](http::Runtime&) -> http::Handler {
        return [&](http::Request& r) -> asio::awaitable<http::Response> {
            if (r.path() != "/job") co_return http::text_response(200, page);
            http::JobPool jobs{pool, r.job_memory(), r.build_room()};
            const auto executor = co_await asio::this_coro::executor;
            auto job = http::run_blocking(jobs, executor, [&] {
                struct Ended {
                    std::atomic<int>& n;
                    ~Ended() { ++n; }
                } count{jobs_ended};
                if (!http::job_reserve(built)) return 0;
                phase = 1;
                while (!job_released) std::this_thread::sleep_for(1ms);
                return 1;
            });
            if (r.query() == "wait") {
                (void)co_await std::move(job);
                co_return http::text_response(200, "built");
            }
            // The handler stops waiting once the job has built (as its own
            // time limit would have it); the job runs on.
            auto built_yet = [&]() -> asio::awaitable<void> {
                asio::steady_timer pause(executor);
                while (phase != 1) {
                    pause.expires_after(2ms);
                    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            };
            using namespace asio::experimental::awaitable_operators;
            (void)co_await (std::move(job) || built_yet());
            if (r.query() == "throw") throw std::runtime_error("the handler failed");
            co_return http::text_response(200, "gave up");
        };
    };
    test_support::TestServer server(factory, nullptr, limits);
    DiskHold disk(*server.runtime().disk());
    const auto answers = [&] { return server.server().holdings()[2]; };
    const bool spill = row.holding != Holding::job;
    if (row.holding == Holding::queued) disk.hold();

    const auto heap_before = live_heap_bytes();
    auto fd = dial(server.port(), 4096);
    ASSERT_TRUE(fd);
    std::string path = "/page";
    if (!spill)
        path = row.ending == Ending::error                                 ? "/job?throw"
               : (row.ending == Ending::done || row.ending == Ending::cut) ? "/job?answer"
                                                                           : "/job?wait";
    send_text(fd, row.h2 ? h2_get(path) : fmt::format("GET {} HTTP/1.1\r\nhost: t\r\n\r\n", path));

    // The answer holds what the row says.
    switch (row.holding) {
        case Holding::queued:
            ASSERT_TRUE(poll_until([] { return http::detail::spill_jobs_held() == 1; }, 20s, 2ms))
                << "no spill job was queued";
            break;
        case Holding::on_disk:
        case Holding::reading:
            ASSERT_TRUE(poll_until([&] { return server.server().spilled() > 0 && answers() < (std::size_t{1} << 20); },
                                   20s, 5ms))
                << "spilled " << server.server().spilled() << ", answer memory " << answers();
            if (row.holding == Holding::on_disk) break;
            // The client takes all it is sent, until its next piece waits
            // for the disk.
            disk.hold();
            ASSERT_TRUE(poll_until(
                [&] {
                    sip(fd);
                    return server.runtime().disk()->queued() > 0;
                },
                30s, 2ms))
                << "no read waited on the disk";
            break;
        case Holding::job:
            ASSERT_TRUE(poll_until([&] { return phase == 1; }, 20s, 1ms));
            // A handler that stops waiting for its job has answered before
            // the row goes on: its connection no longer works.
            if (path == "/job?answer") {
                std::string got;
                ASSERT_TRUE(poll_until(
                    [&] {
                        got += drain_socket(fd, 10ms);
                        return got.find("gave up") != std::string::npos;
                    },
                    20s, 1ms))
                    << "no answer came";
            }
            break;
    }
    const auto written_before = written_bytes();

    // It ends.
    switch (row.ending) {
        case Ending::done:
            if (spill) {
                const auto whole = row.h2 ? page.size() + page.size() / 16384 * 9 : page.size();
                const auto got = drain_socket(fd, 60s, [&](std::size_t n) { return n >= whole; });
                EXPECT_GE(got.size(), whole) << "the answer did not come whole";
            }
            break;
        case Ending::reset: send_text(fd, h2_frame(3, 0, 1, std::string("\0\0\0\x8", 4))); break;
        case Ending::close: fd = sys::UniqueFd(); break;
        case Ending::cut: {
            // The one slot goes to a newcomer of the same client, which is
            // past its part with it: this connection is not working (its
            // answer waits on its client, or its handler has answered), so
            // it gives way to its own client's newcomer. (Another client's
            // newcomer, which has proved nothing, would be refused: an
            // answer in progress within its client's part stays.)
            auto other = dial(server.port(), 0, 1);
            send_text(other, h1_get("/"));
            const auto got = drain_socket(other, 20s);
            EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << "the newcomer was not served";
            break;
        }
        case Ending::drain: server.drain(); break;
        case Ending::error:
            if (spill && row.h2) {
                // A header block past any head's bound, in frames within
                // the frame size: the connection ends at once (GOAWAY,
                // ENHANCE_YOUR_CALM).
                send_text(fd, h2_large_head(3));
            } else if (spill) {
                // The next piece of the answer fails as if memory ran out.
                http::detail::fail_next_answer_pieces(1);
                (void)drain_socket(fd, 30s);
            }
            break;
    }

    if (spill) {
        // Its bytes leave the shares and memory at once, the disk still
        // busy for a queued job, which no longer holds them. (A client
        // still there takes what its connection's writer holds.)
        EXPECT_TRUE(poll_until(
            [&] {
                if (fd) sip(fd);
                return answers() == 0 && http::detail::spill_jobs_held() == 0 &&
                       live_heap_bytes() < heap_before + page.size() / 2;
            },
            30s, 5ms))
            << "answer memory " << answers() << ", spill jobs held " << http::detail::spill_jobs_held()
            << ", heap grown by " << (live_heap_bytes() - std::min(live_heap_bytes(), heap_before));
        // A disk job of it still in line leaves the line at once, and
        // holds nothing: its file is closed and given back, the disk still
        // busy.
        if (row.holding == Holding::queued || row.holding == Holding::reading) {
            EXPECT_TRUE(poll_until(
                [&] {
                    return server.runtime().disk()->queued() == 0 &&
                           (row.holding == Holding::queued || server.server().spill_files() == 0);
                },
                20s, 2ms))
                << "disk jobs in line " << server.runtime().disk()->queued() << ", files "
                << server.server().spill_files();
        }
        if (row.holding == Holding::reading) disk.release();
        if (row.holding == Holding::queued) {
            disk.release();
            disk.flush();
            EXPECT_LT(written_bytes() - written_before, page.size() / 2)
                << "the queued job wrote an answer nobody takes";
        }
    } else {
        // The request has ended (its connection too, when it gave way or
        // was closed): what its job built is still counted.
        if (row.ending == Ending::close || row.ending == Ending::cut) {
            EXPECT_TRUE(poll_until([] { return http::detail::live_connections() == 0; }, 20s, 5ms));
        }
        // A reset is waited for: frames are handled in order, so a PING sent
        // after it and answered shows it seen.
        if (row.ending == Ending::reset) {
            send_text(fd, h2_frame(6, 0, 0, "endings!"));
            const auto ack = h2_frame(6, 1, 0, "endings!");
            std::string got;
            EXPECT_TRUE(poll_until(
                [&] {
                    got += drain_socket(fd, 10ms);
                    return got.find(ack) != std::string::npos;
                },
                30s, 1ms))
                << "no answer to a PING after the reset";
        }
        if (row.ending == Ending::drain) (void)drain_socket(fd, 200ms);
        EXPECT_GE(answers(), built) << "what a running job built stopped being counted";
        job_released = true;
        EXPECT_TRUE(poll_until([&] { return jobs_ended == 1; }, 20s, 1ms));
    }
    fd = sys::UniqueFd();
    EXPECT_TRUE(poll_until(
        [&] {
            const auto held = server.server().holdings();
            return held[0] == 0 && held[2] == 0 && held[3] == 0 && server.server().spilled() == 0 &&
                   server.server().spill_files() == 0;
        },
        30s, 5ms))
        << fmt::format("held {}, spilled {} in {} files", fmt::join(server.server().holdings(), " "),
                       server.server().spilled(), server.server().spill_files());
    job_released = true;
}

// Every close the console decided in this process, all rules together.
std::uint64_t close_tally_sum() {
    std::uint64_t sum = 0;
    for (std::size_t r = 0; r < http::close_rule_count; ++r) sum += http::close_tally(static_cast<http::CloseRule>(r));
    return sum;
}

std::vector<Row> rows() {
    using enum Holding;
    using enum Ending;
    return {
        {queued, done, true},   {queued, reset, true},  {queued, close, true},  {queued, cut, true},
        {queued, drain, true},  {queued, error, true},  {queued, done, false},  {queued, close, false},
        {queued, cut, false},   {queued, drain, false}, {queued, error, false}, {on_disk, done, true},
        {on_disk, reset, true}, {on_disk, close, true}, {on_disk, cut, true},   {on_disk, close, false},
        {on_disk, cut, false},  {reading, reset, true}, {reading, close, true}, {job, done, false},
        {job, close, false},    {job, cut, false},      {job, error, false},    {job, drain, false},
        {job, reset, true},     {job, close, true},     {job, cut, true},       {job, error, true},
    };
}

// A case a row, each with a server of its own: under a sanitizer on two
// loaded cores the rows took some two minutes in all, more than one ctest
// entry should. One row by hand: --gtest_filter='Rows/Endings.*/N' (N from 0).
class Endings : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Endings, WhatAnAnswerHoldsGoesBackHoweverItEnds) {
    auto dir = corvane::test_support::TempDir::create("web-endings");
    ASSERT_TRUE(dir);
    const auto row = rows().at(GetParam());
    const auto before = close_tally_sum();
    run_row(row, dir->path());
    if (HasFatalFailure()) return;
    // The server is gone: each connection the console ended was counted
    // once (giving way, a drain or its stall, an error); one its client
    // ended, or whose stream its client reset, not at all.
    using enum Ending;
    const bool ended = row.ending == cut || row.ending == drain || (row.ending == error && row.holding != Holding::job);
    EXPECT_EQ(close_tally_sum() - before, ended ? 1u : 0u)
        << fmt::format("row {} ({}, {}, ended by {}): {}", GetParam(), row.h2 ? "HTTP/2" : "HTTP/1.1",
                       holding_name(row.holding), ending_name(row.ending), http::close_tally_text());
}

INSTANTIATE_TEST_SUITE_P(Rows, Endings, ::testing::Range<std::size_t>(0, rows().size()));

}  // namespace
}  // namespace corvane::web::endings
