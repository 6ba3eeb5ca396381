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
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "web/http/server.hpp"

namespace corvane::web::http::detail {

using Socket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Socket>;

// The bytes of answers held for clients (built, not yet taken), for the
// whole process: a request is admitted only while there is room for it, and
// once its answer is built that answer is counted in full until the client
// has taken it. Answers held past the pressure mark make the server close
// the connections whose answers have waited on their clients the longest.
class AnswerBudget {
public:
    explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
    // Room for `n` more bytes (then counted), or none.
    [[nodiscard]] bool admit(std::size_t n);
    // Counted whatever the room: the answer of a request already admitted.
    void add(std::size_t n);
    void release(std::size_t n);
    [[nodiscard]] std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    [[nodiscard]] std::size_t limit() const { return limit_; }
    // Past three quarters of the limit; called once until relieved() is.
    std::function<void()> on_pressure;
    void relieved() { pressure_.store(false); }

private:
    void check_pressure(std::size_t now);
    std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<bool> pressure_{false};
};

// What every connection needs of its server.
struct Shared {
    Handler handler;
    Limits limits;
    bool tls = false;
    std::shared_ptr<AnswerBudget> answers;
    // Called (once, from the connection's strand) when the connection ends.
    std::function<void(std::uint64_t id)> ended;
};

// What a connection is doing, as the server's accept loop sees it (from its
// own strand) when the table is full. `open`: nothing asked of it, or a
// request head not yet complete (also its TLS handshake and HTTP/2
// preface), since when it last became so; `waiting`: its requests wait on
// the client (answers not yet taken, a request body not yet sent), since the
// oldest of them began to; `working`: a handler runs. The server replaces
// open connections first, then the one waiting longest, never a working one.
class Activity {
public:
    enum class Kind : std::uint8_t { open = 0, waiting = 1, working = 2 };
    struct Seen {
        Kind kind;
        std::int64_t since;  // steady clock ticks
        std::uint64_t raw;   // for claim()
    };

    // Publishes the state; false once the server has claimed the
    // connection, which then takes nothing more.
    [[nodiscard]] bool set(Kind kind, std::int64_t since);
    [[nodiscard]] std::optional<Seen> seen() const;
    // Claims the connection to be closed, if its state is still `raw`.
    [[nodiscard]] bool claim(std::uint64_t raw);
    [[nodiscard]] bool claimed() const { return state_.load() == claimed_state; }

    // Bytes of answers this connection holds against the process's budget.
    std::atomic<std::size_t> held{0};
    // Since when the oldest of its built answers has waited on its client
    // (ticks), or no_answers: what shed() would give up, for a connection
    // that cannot be closed while a handler runs.
    static constexpr std::int64_t no_answers = std::numeric_limits<std::int64_t>::max();
    std::atomic<std::int64_t> answers_since{no_answers};

private:
    static constexpr std::uint64_t claimed_state = ~std::uint64_t{0};
    std::atomic<std::uint64_t> state_{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << 2};
};

class Connection {
public:
    virtual ~Connection() = default;
    // Both post onto the connection's strand; callable from any thread.
    virtual void drain() = 0;  // finish what is under way, take nothing new
    virtual void cut() = 0;    // close now
    // Resets the streams whose built answers wait on the client, giving
    // their bytes back; the handlers still running go on.
    virtual void shed() = 0;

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

// A line in the engine's log.
void warn(const std::string& text);

// Returns the memory the allocator holds free to the system (after a flood).
void give_back_memory();

}  // namespace corvane::web::http::detail
