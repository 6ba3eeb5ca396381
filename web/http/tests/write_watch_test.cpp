// The stall watch on a connection's writes, when the wait is on our side: the
// client has taken every byte the kernel held for it while the connection's
// thread could not write more. Its last acknowledged growth may have been
// counted by the shares' look from another thread long before the thread
// comes back; the connection must not be cut for that.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <ostream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <cstdint>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "libs/sys/fd.hpp"
#include "web/http/blocking.hpp"
#include "web/http/server.hpp"
#include "web/http/transport.hpp"
#include "web/http/tests/loopback_client.hpp"
#include "web/tests/engine_support.hpp"

namespace corvane::web {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t body_size = 32u << 20;
constexpr auto stall = 500ms;

// What the server's end of the connection from local port `client_port`
// holds that its client has not acknowledged (/proc/net/tcp's tx_queue);
// none when the socket is not listed. The table may list tens of thousands
// of other tests' connections waiting out their close, and a look then
// takes seconds on a loaded machine: callers look only when they must.
std::optional<std::size_t> server_unacknowledged(unsigned short server_port, unsigned short client_port) {
    std::ifstream table("/proc/net/tcp");
    const auto local = fmt::format("0100007F:{:04X}", server_port);
    const auto remote = fmt::format(":{:04X}", client_port);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        if (line.find(local) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string slot, from, to, state, queues;
        fields >> slot >> from >> to >> state >> queues;
        if (from != local || !to.ends_with(remote)) continue;
        return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return std::nullopt;
}

// Polls `done` until it holds or a generous deadline passes.
template <class F>
bool eventually(F done) {
    const auto deadline = Clock::now() + 60s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What `fd` holds now, up to `most` bytes, without waiting; false once the
// peer closed.
bool read_available(int fd, std::size_t& got, std::size_t most) {
    char buffer[65536];
    for (std::size_t taken = 0; taken < most;) {
        const auto n = ::recv(fd, buffer, std::min(sizeof buffer, most - taken), MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            taken += static_cast<std::size_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// The taker's bite at each look (a look a millisecond at most): it takes
// bytes steadily, well within the stall time, but slowly enough that its
// answer is still under way however long the other client's job takes to
// start on a loaded machine.
constexpr std::size_t bite = 4096;

// An HTTP/2 frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    const auto n = payload.size();
    for (const auto byte : {n >> 16, n >> 8, n}) f += static_cast<char>(byte);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (const auto byte : {stream >> 24, stream >> 16, stream >> 8, stream}) f += static_cast<char>(byte);
    f.append(payload);
    return f;
}

std::string h2c_request() {
    // Windows opened wide (SETTINGS_INITIAL_WINDOW_SIZE and the
    // connection's), then GET / in HPACK with the authority "t".
    const std::string widest("\x7f\xff\xff\xff", 4);
    const std::string more("\x7f\xff\x00\x00", 4);  // the widest less the first 65535
    return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, std::string("\x00\x04", 2) + widest) +
           frame(8, 0, 0, more) + frame(1, 0x5, 1, "\x82\x86\x84\x41\x01t");
}

struct Case {
    const char* name;
    std::string request;
    // What the whole answer is at least: its head, and over HTTP/2 a frame
    // header for each 16 KB of body.
    std::size_t whole;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class WriteWatch : public ::testing::TestWithParam<Case> {};

// Every worker thread held on a task of its own until released.
class Block {
public:
    explicit Block(http::Runtime& runtime) {
        for (unsigned i = 0; i < runtime.workers(); ++i)
            asio::post(runtime.io(), [this, go = go_released_] {
                ++entered_;
                go.wait();
            });
    }
    ~Block() { release(); }
    [[nodiscard]] unsigned entered() const { return entered_.load(); }
    void release() {
        if (!released_) go_.set_value();
        released_ = true;
    }

private:
    // The tasks wait on this future: declared before them, released last.
    std::promise<void> go_;
    std::shared_future<void> go_released_ = go_.get_future().share();
    std::atomic<unsigned> entered_{0};
    bool released_ = false;
};

// A client taking a large answer (HTTP/1.1, HTTP/2) while every worker thread is
// held for several stall times: it drains all the kernel held, and another
// client's build, short of memory, looks at its progress meanwhile. Once the
// threads come back the answer goes on to its end.
TEST_P(WriteWatch, WaitOnOurSideIsNoStall) {
    const auto& c = GetParam();
    // The pressing client's job, on a pool of the test's: it asks for more
    // answer memory than is left when told to, and says when it asked.
    // The flags outlive the pool, whose thread is joined before they go.
    std::atomic<bool> pressing_flag{false};
    std::atomic<bool> pressed_flag{false};
    auto* const pressing = &pressing_flag;
    auto* const pressed = &pressed_flag;
    asio::thread_pool jobs(1);
    std::promise<void> press;
    auto press_now = press.get_future().share();
    const std::string big(body_size, 'b');
    http::Handler handler = [&](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() == "/press") {
            // Named, not temporaries beside a co_await: g++ 12 may destroy
            // such a temporary twice, and this one holds the build's memory.
            auto memory = r.job_memory();
            const auto executor = co_await asio::this_coro::executor;
            auto job = [memory, press_now, pressing, pressed] {
                pressing->store(true);
                press_now.wait();
                const bool room = memory && memory->reserve(30u << 20);
                pressed->store(true);
                return room;
            };
            auto pending = http::run_blocking(jobs, executor, std::move(job));
            (void)co_await std::move(pending);
            co_return http::text_response(200, "pressed");
        }
        co_return http::text_response(200, big);
    };
    http::Limits limits;
    limits.stall_time = stall;
    limits.answer_bytes = 40u << 20;
    test_support::TestServer server(handler, nullptr, limits);
    // However the test ends, the job ends and its pool is joined before the
    // server goes: no pool thread is still inside a post to it then.
    struct Pressed {
        std::promise<void>& press;
        asio::thread_pool& jobs;
        bool set = false;
        void now() {
            if (!set) press.set_value();
            set = true;
        }
        ~Pressed() {
            now();
            jobs.join();
        }
    } press_once{press, jobs};

    auto taker = loopback::dial(server.port(), 65536, 2);
    ASSERT_TRUE(taker.valid());
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    ASSERT_EQ(::getsockname(taker.get(), reinterpret_cast<sockaddr*>(&own), &own_length), 0);
    const auto taker_port = ntohs(own.sin_port);
    loopback::send_text(taker, c.request);
    std::size_t got = 0;
    bool open = true;
    ASSERT_TRUE(eventually([&] { return read_available(taker.get(), got, bite) && got > 0; }));

    // The pressing client's job waits on the pool of the test's.
    auto presser = loopback::dial(server.port(), 0, 3);
    ASSERT_TRUE(presser.valid());
    loopback::send_text(presser, "GET /press HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(eventually([&] {
        open = read_available(taker.get(), got, bite);
        return !open || pressing->load();
    }));
    ASSERT_TRUE(open) << "cut before the block, after " << got << " bytes";

    // The taker reads on while the workers are taken.
    Block block(server.runtime());
    ASSERT_TRUE(eventually([&] {
        open = read_available(taker.get(), got, bite);
        return !open || block.entered() == server.runtime().workers();
    }));
    ASSERT_TRUE(open) << "cut before the block, after " << got << " bytes";
    // It takes everything the kernel held: its acknowledged count grows, and
    // nothing more can come while the workers are held, so it takes all
    // there is at each look, and asks the kernel's table only when it finds
    // nothing (at a bite a look it took half a megabyte of some 4 MB in 60 s
    // while the table listed 27,000 closed connections).
    ASSERT_TRUE(eventually([&] {
        const auto before = got;
        open = read_available(taker.get(), got, std::numeric_limits<std::size_t>::max());
        return !open || (got == before && server_unacknowledged(server.port(), taker_port) == 0);
    }));
    ASSERT_TRUE(open);
    const auto drained_at = Clock::now();
    ASSERT_LT(got, body_size) << "the answer must still be under way";
    // Once its progress is older than the grace (the stall time), the press
    // looks at it and takes the growth; the threads come back a stall time
    // after that. The states waited for here are the clock's alone, counted
    // from the drain (which may itself take longer than both).
    std::this_thread::sleep_until(drained_at + 2 * stall);
    press_once.now();
    ASSERT_TRUE(eventually([&] { return pressed->load(); }));
    const auto looked_at = Clock::now();
    std::this_thread::sleep_until(looked_at + 2 * stall);
    block.release();

    // The rest of the answer, to its end.
    timeval limit{30, 0};
    ::setsockopt(taker.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[65536];
    while (got < c.whole) {
        const auto n = ::recv(taker.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_GE(got, c.whole) << "cut after " << got << " bytes of a body of " << body_size;
}

// A steady reader (HTTP/1.1, HTTP/2) while its connection's own thread is
// held by our side (a task on the connection's strand blocks it while the
// writer waits on the socket, as disk work on that thread would): the
// reader takes everything the kernel held, slowly, and then has nothing to
// take; meanwhile the watch's time comes, and another client's build looks
// at the reader's progress. When the thread comes back, its late check must
// not blame the reader for the time our side held it: the reader takes the
// rest steadily to its end.
TEST_P(WriteWatch, HoldOnOurSideIsNoStallOfASteadyReader) {
    const auto& c = GetParam();
    std::atomic<bool> pressing_flag{false};
    std::atomic<bool> pressed_flag{false};
    std::atomic<bool> hold_flag{false};
    std::atomic<bool> holding_flag{false};
    auto* const pressing = &pressing_flag;
    auto* const pressed = &pressed_flag;
    auto* const hold = &hold_flag;
    auto* const holding = &holding_flag;
    asio::thread_pool jobs(1);
    std::promise<void> press;
    auto press_now = press.get_future().share();
    std::promise<void> go;
    auto released = go.get_future().share();
    const std::string big(body_size, 'b');
    http::Handler handler = [&](http::Request& r) -> asio::awaitable<http::Response> {
        if (r.path() == "/press") {
            auto memory = r.job_memory();
            const auto executor = co_await asio::this_coro::executor;
            auto job = [memory, press_now, pressing, pressed] {
                pressing->store(true);
                press_now.wait();
                const bool room = memory && memory->reserve(30u << 20);
                pressed->store(true);
                return room;
            };
            auto pending = http::run_blocking(jobs, executor, std::move(job));
            (void)co_await std::move(pending);
            co_return http::text_response(200, "pressed");
        }
        // On the connection's strand: waits for its turn to hold, then
        // blocks the connection's thread, not a pool's.
        auto holder = [hold, holding, released]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            // A test that ends before the hold releases it too.
            while (!hold->load() && released.wait_for(0s) != std::future_status::ready) {
                tick.expires_after(1ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
            holding->store(true);
            released.wait();
        };
        asio::co_spawn(co_await asio::this_coro::executor, holder, asio::detached);
        co_return http::text_response(200, big);
    };
    http::Limits limits;
    limits.stall_time = stall;
    limits.answer_bytes = 40u << 20;
    test_support::TestServer server(handler, nullptr, limits);
    if (server.runtime().workers() < 2) GTEST_SKIP() << "SKIPPED: a held connection thread needs another worker";
    struct Once {
        std::promise<void>& p;
        bool set = false;
        void now() {
            if (!set) p.set_value();
            set = true;
        }
        ~Once() { now(); }
    } press_once{press}, release_once{go};

    auto taker = loopback::dial(server.port(), 65536, 2);
    ASSERT_TRUE(taker.valid());
    sockaddr_in own{};
    socklen_t own_length = sizeof own;
    ASSERT_EQ(::getsockname(taker.get(), reinterpret_cast<sockaddr*>(&own), &own_length), 0);
    const auto taker_port = ntohs(own.sin_port);
    loopback::send_text(taker, c.request);
    std::size_t got = 0;
    bool open = true;
    ASSERT_TRUE(eventually([&] { return read_available(taker.get(), got, bite) && got > 0; }));

    auto presser = loopback::dial(server.port(), 0, 3);
    ASSERT_TRUE(presser.valid());
    loopback::send_text(presser, "GET /press HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(eventually([&] {
        open = read_available(taker.get(), got, bite);
        return !open || pressing->load();
    }));
    ASSERT_TRUE(open) << "cut before the hold, after " << got << " bytes";

    // The hold begins once the kernel holds a good part of the answer for
    // the reader (the writer waits on the socket), while the reader takes
    // it at a steady rate and never pauses: a piece every 50 ms, slower
    // than the writer. A thread of its own reads the kernel's table, which
    // may take seconds under load: a reader that paused for that state
    // paused for seconds, a stall of its own.
    std::jthread looker([&, port = server.port()](std::stop_token stop) {
        constexpr std::size_t good_part = 256u << 10;
        while (!stop.stop_requested()) {
            const auto queued = server_unacknowledged(port, taker_port);
            if (queued && *queued >= good_part) {
                hold->store(true);
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    char buffer[65536];
    const auto hold_deadline = Clock::now() + 60s;
    while (!holding->load()) {
        ASSERT_LT(Clock::now(), hold_deadline) << "the hold never began";
        const auto n = ::recv(taker.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        ASSERT_TRUE(n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
            << "cut before the hold, after " << got << " bytes";
        if (n > 0) got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(50ms);
    }
    const auto held = server_unacknowledged(server.port(), taker_port);
    ASSERT_TRUE(held && *held > 0) << "the hold must begin while the kernel holds bytes for the reader";
    // The reader takes what the kernel holds at the same rate, a piece every
    // 50 ms, so that the kernel's share takes some 4 s to go. The watch's
    // time comes meanwhile; the socket has room for more only once a good
    // part has gone, and what the writer hands it then waits on our thread.
    const std::size_t piece = std::max<std::size_t>(4096, (*held + 65536) / 80);
    std::size_t idle_looks = 0;
    while (idle_looks < 10) {
        const auto n = ::recv(taker.get(), buffer, std::min(piece, sizeof buffer), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        if (n > 0) got += static_cast<std::size_t>(n);
        idle_looks = n <= 0 && server_unacknowledged(server.port(), taker_port) == 0 ? idle_looks + 1 : 0;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(got, body_size) << "the answer must still be under way";
    // Once its progress is older than the grace, the press looks at it and
    // takes the growth; the thread comes back a stall time after that.
    std::this_thread::sleep_for(2 * stall);
    press_once.now();
    ASSERT_TRUE(eventually([&] { return pressed->load(); }));
    std::this_thread::sleep_for(2 * stall);
    release_once.now();

    // The rest, taken steadily as before (a piece every 5 ms): a connection
    // that gave up on its client would end within the close's own grace.
    timeval limit{30, 0};
    ::setsockopt(taker.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (got < c.whole) {
        const auto n = ::recv(taker.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(got, c.whole) << "cut after " << got << " bytes of a body of " << body_size;
}

INSTANTIATE_TEST_SUITE_P(Protocols, WriteWatch,
                         ::testing::Values(Case{"http1", "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n",
                                                body_size + 1},
                                           Case{"h2c", h2c_request(), body_size + 9 * (body_size / 16384)}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the watch counts against its client at a check: the look's progress
// decides, the check's time only says when. A check that fires late gives
// nothing back by itself: what spares a reader our thread kept waiting is
// the progress its look finds (stamped at the look, or by another's look
// meanwhile).
TEST(StallCount, TheLookDecides) {
    constexpr auto stall_time = 10s;
    const Clock::time_point t0{1000s};
    struct Row {
        const char* name;
        Clock::duration progress;  // from t0: what the look found
        Clock::duration now;
        bool within;
        Clock::duration due;  // the next check's time after it
    };
    const Row rows[] = {
        {"no progress, before its time", 0s, 9999ms, true, 10s},
        {"no progress, at its time", 0s, 10s, false, 10s},
        {"no progress, the check 30 s late", 0s, 40s, false, 10s},
        {"progress the late look found", 40s, 40s, true, 50s},
        {"progress another look stamped meanwhile, a stall ago", 25s, 40s, false, 35s},
        {"progress another look stamped meanwhile, within a stall", 31s, 40s, true, 41s},
        {"an older look's progress takes nothing back", -5s, 9s, true, 10s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        http::detail::StallCount count{t0};
        EXPECT_EQ(count.within(t0 + row.progress, t0 + row.now, stall_time), row.within);
        EXPECT_EQ(count.due(stall_time) - t0, row.due);
    }
}

}  // namespace
}  // namespace corvane::web
