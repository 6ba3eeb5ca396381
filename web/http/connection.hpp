#pragma once
// One accepted connection: TLS handshake (with its time limit), the choice
// of protocol (ALPN on TLS, the HTTP/2 preface on plain TCP), then HTTP/1.1
// through Beast's parser or HTTP/2 through nghttp2. Everything of one
// connection runs on its own strand. Internal to the engine.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "web/http/server.hpp"

namespace corvane::web::http::detail {

using Socket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Socket>;

// What every connection needs of its server.
struct Shared {
    Handler handler;
    Limits limits;
    bool tls = false;
    // Called (once, from the connection's strand) when the connection ends.
    std::function<void(std::uint64_t id)> ended;
};

// Whether a connection has a request in flight and, if not, since when: the
// server's accept loop reads it from its own strand to choose which idle
// connection a new one replaces when the table is full.
class Activity {
public:
    // Nothing in flight from now on (unless the connection is being evicted).
    void idle();
    // The same from an earlier time (steady clock ticks): a connection whose
    // answers only stall counts as idle since one last made progress.
    void idle_from(std::int64_t since);
    // A request begins; false once the server has chosen this connection to
    // make room, which then takes nothing more.
    [[nodiscard]] bool busy();
    // Since when it has been idle (steady clock ticks), or none while busy.
    [[nodiscard]] std::optional<std::int64_t> idle_since() const;
    // Claims an idle connection for eviction, if it is still idle since `since`.
    [[nodiscard]] bool evict(std::int64_t since);
    [[nodiscard]] bool evicted() const { return state_.load() == evicted_state; }

private:
    static constexpr std::int64_t busy_state = -1;
    static constexpr std::int64_t evicted_state = -2;
    std::atomic<std::int64_t> state_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

class Connection {
public:
    virtual ~Connection() = default;
    // Both post onto the connection's strand; callable from any thread.
    virtual void drain() = 0;  // finish what is under way, take nothing new
    virtual void cut() = 0;    // close now

    Activity activity;
};

// Starts serving an accepted socket; the connection keeps itself alive until
// it ends and then calls shared->ended(id).
std::shared_ptr<Connection> start_plain(std::shared_ptr<const Shared> shared, std::uint64_t id, Socket socket);
std::shared_ptr<Connection> start_tls(std::shared_ptr<const Shared> shared, std::uint64_t id, Socket socket,
                                      asio::ssl::context& context);

// How many connection objects of this process are alive; for tests that a
// closed connection is freed.
[[nodiscard]] std::size_t live_connections();

}  // namespace corvane::web::http::detail
