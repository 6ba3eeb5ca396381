#pragma once
// One accepted connection, as the server sees it: started, drained, and
// ended. Its transport (web/http/transport.hpp) does the TLS handshake and
// chooses the protocol; an HTTP/1.1 or HTTP/2 session serves it. Everything
// of one connection runs on its own strand. Internal to the engine.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "web/http/handshake_turns.hpp"
#include "web/http/server.hpp"
#include "web/http/shares.hpp"
#include "web/http/spill.hpp"

namespace corvane::web::http::detail {

using Socket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Socket>;

// What the requests for a path lately needed of answer memory, built and
// held: admission reserves as much before a handler runs, so that a burst
// of large pages waits its turn before building rather than in the middle.
// An estimate picks the reservation only: what is built is counted as it is.
class AnswerSizes {
public:
    // At least `floor`.
    [[nodiscard]] std::size_t expected(std::string_view path, std::size_t floor) const;
    // What a request for `path` needed; `floor` is what admission reserves anyway.
    void note(std::string_view path, std::size_t bytes, std::size_t floor);

private:
    using Clock = std::chrono::steady_clock;
    struct Noted {
        std::int64_t minute = 0;  // of `now`
        std::size_t now = 0;      // the most in that minute
        std::size_t before = 0;   // the most in the minute before it
    };
    static std::int64_t minute_of(Clock::time_point at);
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Noted> sizes_;
};

// Resets of HTTP/2 streams whose handlers had started, that each client may
// send across all its connections: a burst (quick navigations cancel a
// few), then a few a second, at every level of its key (Rates): its net four
// addresses' worth, its site four nets' worth, each divided among those
// resetting in it. A client past its own bound, or past its part of a
// prefix's, has the connection that reset closed, each of its connections
// in turn as it resets again; one within its part is not refused for what
// its neighbours ran up.
class ResetBuckets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Rates::Rate address{64, 8};
    static constexpr Rates::Rate net{4 * address.burst, 4 * address.per_second};
    static constexpr Rates::Rate site{4 * net.burst, 4 * net.per_second};
    // One reset of `client` at `now`: none when within its bounds, or the
    // level whose bound it is past.
    [[nodiscard]] std::optional<Level> take(const ClientKey& client, Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    Rates rates_{{.levels = {site, net, address}}};
};

// What every connection needs of its server.
struct Shared {
    Handler handler;
    Limits limits;
    bool tls = false;
    std::shared_ptr<Shares> shares;
    std::shared_ptr<AnswerSizes> sizes = std::make_shared<AnswerSizes>();
    std::shared_ptr<ResetBuckets> resets = std::make_shared<ResetBuckets>();
    std::shared_ptr<HandshakeTurns> handshake_turns = std::make_shared<HandshakeTurns>(HandshakeTurns::Limits{});
    std::shared_ptr<SpillRoom> spill = std::make_shared<SpillRoom>(SpillRoom::Limits{});
    // Called (once, from the connection's strand) when the connection ends.
    std::function<void(std::uint64_t id)> ended;
};

class Connection : public Holder {
public:
    explicit Connection(std::shared_ptr<Tenant> tenant) : tenant(std::move(tenant)) {}
    // Finishes what is under way and takes nothing new: posts onto the
    // connection's strand, callable from any thread.
    virtual void drain() = 0;

    // Its account with the shares (its slot among them).
    const std::shared_ptr<Tenant> tenant;
};

// Starts serving an accepted socket; the connection keeps itself alive until
// it ends and then calls shared->ended(id).
std::shared_ptr<Connection> start_plain(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                        std::shared_ptr<Tenant> tenant, Socket socket);
// Its handshake starts once its ClientHello has come, at `handshake_turn`
// (its address's, reserved at accept) and its turn in the line
// (HandshakeTurns, for `client`).
std::shared_ptr<Connection> start_tls(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                      std::shared_ptr<Tenant> tenant, Socket socket, asio::ssl::context& context,
                                      std::chrono::steady_clock::time_point handshake_turn, const ClientKey& client);

// For tests: the next `count` connection set-ups fail as if memory ran out.
void fail_next_setups(unsigned count);
// For tests: the next `count` accepted connections fail as if memory ran
// out once they hold their turn and slot, before their set-up;
// accepted_set_up() throws while due.
void fail_next_accepts(unsigned count);
void accepted_set_up();
// For tests: the listener's next accept fails with `error` before it takes
// a connection (which stays in the backlog); accept_refused() says the
// error once while it is due, 0 otherwise.
void refuse_next_accept(int error);
[[nodiscard]] int accept_refused();
// For tests: the next `count` accepts fail as if memory ran out once they
// hold their descriptor, before its socket is made; accepted_socket()
// throws while due.
void fail_next_accepted_sockets(unsigned count);
void accepted_socket();
// For tests: the next `count` sessions (HTTP/1.1 or HTTP/2) fail as they
// start, once the connection is served, as if memory ran out.
void fail_next_sessions(unsigned count);
// Throws std::bad_alloc while a failure asked for above is due.
void session_set_up();
// For tests: the next `count` pieces of a large HTTP/1.1 answer fail as
// they are made, as if memory ran out; answer_piece_made() throws while due.
void fail_next_answer_pieces(unsigned count);
void answer_piece_made();
// For tests: the next `count` close watches of HTTP/1.1 (web/http/h1_session.cpp)
// wake once with nothing to read, as a wait for readiness may.
void wake_next_close_watches(unsigned count);
// True, once for each asked for above, while such a wake is due.
bool close_watch_wakes_early();

// For tests: a cut that finds a TLS write under way waits for the write's
// end while its client takes something within every `moment`, `moments`
// at the most (a lingering moment, 500 ms, and 4 unless set); `taking`:
// each moment finds that its client took something, whatever it took.
void set_cut_wait(std::chrono::milliseconds moment, int moments, bool taking = false);
// How the cuts' waits for a write under way have ended, in this process.
struct CutWaits {
    std::uint64_t began = 0;
    std::uint64_t write_ended = 0;  // the write ended: close_notify may follow it
    std::uint64_t silent = 0;       // its client took nothing in a moment
    std::uint64_t capped = 0;       // its moments ran out, its client still taking
};
[[nodiscard]] CutWaits cut_waits();

// How many connection objects of this process are alive; for tests that a
// closed connection is freed.
[[nodiscard]] std::size_t live_connections();

void warn(const std::string& text);

// Returns the memory the allocator holds free to the system (after a flood).
void give_back_memory();

}  // namespace corvane::web::http::detail
