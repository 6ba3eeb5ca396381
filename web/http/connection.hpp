#pragma once
// One accepted connection as the server sees it: started, drained, ended. Its
// transport (transport.hpp) does the handshake and picks the protocol; all of
// one connection runs on its own strand. Internal to the engine.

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

// What requests for a path lately needed of answer memory, reserved at admission so
// a burst of large pages waits before building, not midway; what is built is counted.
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

// Resets of started HTTP/2 streams per client: a burst, then a few a second, at
// each level of its key (a net four addresses' worth, a site four nets'), divided
// among those resetting in it. Past its part, the connection that reset closes.
class ResetBuckets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Rates::Rate address{64, 8};
    static constexpr Rates::Rate net{4 * address.burst, 4 * address.per_second};
    static constexpr Rates::Rate site{4 * net.burst, 4 * net.per_second};
    // The level whose bound this reset is past, if any.
    [[nodiscard]] std::optional<Level> take(const ClientKey& client, Clock::time_point now = Clock::now());

private:
    std::mutex mutex_;
    Rates rates_{{.levels = {site, net, address}}};
};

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
    // Finishes what is under way and takes nothing new; callable from any thread.
    virtual void drain() = 0;

    // Its account with the shares (its slot among them).
    const std::shared_ptr<Tenant> tenant;
};

// The connection keeps itself alive until it ends, then calls shared->ended(id).
std::shared_ptr<Connection> start_plain(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                        std::shared_ptr<Tenant> tenant, Socket socket);
// Its handshake starts once its ClientHello has come, at `handshake_turn` (its
// address's, taken at accept) and at `client`'s turn in the line.
std::shared_ptr<Connection> start_tls(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                      std::shared_ptr<Tenant> tenant, Socket socket, asio::ssl::context& context,
                                      std::chrono::steady_clock::time_point handshake_turn, const ClientKey& client);

// For tests: the next `count` connection set-ups fail as if memory ran out.
void fail_next_setups(unsigned count);
// For tests, the same for accepts holding their turn and slot: accepted_set_up() throws.
void fail_next_accepts(unsigned count);
void accepted_set_up();
// For tests: the listener's next accept fails with `error`, the connection left
// in its backlog; accept_refused() says the error once.
void refuse_next_accept(int error);
[[nodiscard]] int accept_refused();
// For tests, the same for accepts holding their descriptor: accepted_socket() throws.
void fail_next_accepted_sockets(unsigned count);
void accepted_socket();
// For tests, the same for sessions as they start: session_set_up() throws.
void fail_next_sessions(unsigned count);
void session_set_up();
// For tests, the same for pieces of a large HTTP/1.1 answer: answer_piece_made() throws.
void fail_next_answer_pieces(unsigned count);
void answer_piece_made();
// For tests: the next `count` HTTP/1.1 close watches wake once with nothing to
// read, as a readiness wait may; close_watch_wakes_early() says when.
void wake_next_close_watches(unsigned count);
bool close_watch_wakes_early();

// For tests: a cut's wait for a TLS write lasts while the client takes something every
// `moment`, `moments` at most (500 ms and 4 unless set); `taking`: it always does.
void set_cut_wait(std::chrono::milliseconds moment, int moments, bool taking = false);
// How the cuts' waits for a write under way have ended, in this process.
struct CutWaits {
    std::uint64_t began = 0;
    std::uint64_t write_ended = 0;  // the write ended: close_notify may follow it
    std::uint64_t silent = 0;       // its client took nothing in a moment
    std::uint64_t capped = 0;       // its moments ran out, its client still taking
};
[[nodiscard]] CutWaits cut_waits();

// Connection objects alive, for tests that a closed connection is freed.
[[nodiscard]] std::size_t live_connections();

void warn(const std::string& text);

// Returns the memory the allocator holds free to the system (after a flood).
void give_back_memory();

}  // namespace corvane::web::http::detail
