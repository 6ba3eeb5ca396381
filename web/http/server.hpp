#pragma once
// The console's HTTP server: an Asio runtime (a worker thread per core and a
// blocking pool whose time clients take in turn), a plain or TLS listener, a
// registry of open connections and the drain on SIGINT.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http/fair_pool.hpp"
#include "web/http/message.hpp"

namespace corvane::web::http {

class FileCloser;

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The sizes; who holds what of them, and who gives way, is shares.hpp's to say.
struct Limits {
    std::chrono::milliseconds head_time{std::chrono::seconds(10)};  // a request head, from its first byte
    std::chrono::milliseconds idle_time{std::chrono::seconds(60)};  // a connection with nothing to do
    std::chrono::milliseconds handshake_time{std::chrono::seconds(10)};
    std::size_t head_bytes = 16384;
    std::size_t head_fields = 100;
    unsigned h2_streams = 100;  // concurrent streams per HTTP/2 connection
    // Handlers of one HTTP/2 connection at once, later streams waiting with their heads
    // only. Few: what a handler fetched from the daemon waits for a worker to render it.
    unsigned h2_answers = 2;
    // The connection table. Descriptors are one budget: the reserved ones for accept,
    // handshakes, the daemon's sockets, the validator's pipes and the runtime; the
    // table and spill_files share the rest, in proportion under a limit too low for both.
    std::size_t connections = 1024;
    std::size_t reserved_descriptors = 128;
    // TLS handshakes in progress.
    std::size_t handshakes = 256;
    // TLS handshakes each address may start: a burst, then this many a second;
    // past them a connection waits, closed if its turn is beyond handshake_time.
    unsigned handshake_burst = 64;
    double handshakes_per_second = 32;
    // The same for an IPv6 /64 (a LAN of users, or one host rotating addresses) and
    // its /48 (a site, often one customer), each four of the next narrower's worth.
    unsigned handshake_net_burst = 256;
    double handshake_net_per_second = 128;
    unsigned handshake_site_burst = 1024;
    double handshake_site_per_second = 512;
    // All clients' handshakes a second: about what half the cores can key (0: measured at start).
    double handshakes_all_per_second = 0;
    // After an answer sent before its body came, the stream is reset past these.
    std::size_t unread_bytes = 65536;
    std::chrono::milliseconds unread_time{std::chrono::seconds(5)};
    // A client that takes nothing of its answers, or sends nothing of a body it owes,
    // for this long is cut off. No minimum rate: a slow link is not an attacker.
    std::chrono::milliseconds stall_time{std::chrono::seconds(10)};
    // What one HTTP/2 connection's unanswered streams may hold before new ones are refused.
    std::size_t stream_bytes = 65536;
    // Answers built, not yet taken, for the whole process: ten of the largest pages.
    std::size_t answer_bytes = 48u << 20;
    // A request's wait for answer memory before a 503: long enough for a burst
    // of users to drain through the pool at LAN speed on a small machine.
    std::chrono::milliseconds answer_wait{std::chrono::seconds(30)};
    // Request heads and bodies held for handlers, for the whole process: the largest upload twice.
    std::size_t request_bytes = 40u << 20;
    // An answer not taken after spill_after moves, past spill_window, to an unnamed file
    // in spill_directory (none: memory), so memory serves the next user, not the slowest.
    std::optional<std::filesystem::path> spill_directory;
    std::size_t spill_bytes = 1u << 30;
    std::size_t spill_files = 1024;
    unsigned spill_keep_free_percent = 10;
    std::size_t spill_window = 256u << 10;
    std::chrono::milliseconds spill_after{std::chrono::seconds(1)};
    // An answer's wait on the disk for a spilled piece before it is given up
    // (rule disk-wait): the console's time, never counted as a client's stall.
    std::chrono::milliseconds disk_wait{std::chrono::seconds(30)};
};

// `workers` run connections and handlers; `blocking` threads run run_blocking's
// jobs, `turns` at once in their clients' turns (0: from the cores), the rest
// holding jobs that gave their turn back to wait on the daemon. As many again
// run, below the rest, a client's jobs beyond its first.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, std::size_t blocking = 64, std::size_t turns = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    // The pool requests' jobs take turns in; its threads() for work of no client's.
    FairPool& blocking() { return turns_; }
    // The threads that wait on the disk for spilled answers, in their clients' turns.
    const std::shared_ptr<FairPool>& disk() { return disk_; }
    const std::shared_ptr<FileCloser>& closer() { return closer_; }
    unsigned workers() const { return workers_; }

    // Runs the io_context on the worker threads, the caller's among them, until it runs out of work.
    void run();

private:
    unsigned workers_;
    asio::io_context io_;
    asio::thread_pool blocking_;
    asio::thread_pool below_;  // a client's jobs beyond its first (fair_pool.hpp)
    FairPool turns_;
    // Spilled answers' file work, so a slow disk holds up only the answers that need it.
    // Twice as many threads as turns: a client within its part starts at once, and a
    // reader finds a place writes cannot take. Closed before the threads stop.
    asio::thread_pool disk_threads_{8};
    std::shared_ptr<FairPool> disk_ = std::make_shared<FairPool>(disk_threads_, 4);
    // Closes apart: a close only frees space, and a reader never waits behind
    // one. Stopped after the disk threads; a file let go later is closed in place.
    std::shared_ptr<FileCloser> closer_;
};

// TLS 1.2 and 1.3, no client certificates, ALPN "h2" then "http/1.1". The error is
// the cause alone (the caller puts "could not load HTTPS identity: " before it).
std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls_context(
    const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key);

struct ServerOptions {
    asio::ip::tcp::endpoint listen;
    std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
    // From the first drain signal to the cut of connections still open; none: no limit.
    std::optional<std::chrono::milliseconds> drain_grace;
    Limits limits;
    // Signals that start the drain (SIGINT by default).
    std::vector<int> drain_signals = {2};
    // Called once when the drain has ended every connection.
    std::function<void()> on_drained;
};

class Server {
public:
    // Binds the listener; the error is the operating system's text.
    static std::expected<std::unique_ptr<Server>, std::string> bind(Runtime& runtime, ServerOptions options,
                                                                    Handler handler);
    ~Server();

    // The bound address (port 0 resolved).
    asio::ip::tcp::endpoint local_endpoint() const;

    // Runs the runtime until drained: every connection ended, or cut after the grace.
    void serve();

    // Starts the drain as the signal would (any thread).
    void drain();

    // The drain's grace ran out and connections were cut: pool jobs may still run.
    [[nodiscard]] bool cut() const;
    // How many times the listener failed to accept and waited to try again.
    [[nodiscard]] std::uint64_t accept_failures() const;

    // Limits::connections, or less under a descriptor limit too low for it.
    [[nodiscard]] std::size_t connection_table() const;
    // Limits::spill_files, or less under such a limit.
    [[nodiscard]] std::size_t spill_file_budget() const;

    // Held now: connection slots, TLS handshakes, answer memory and request memory.
    [[nodiscard]] std::array<std::size_t, 4> holdings() const;
    // The bytes and files of the answers moved to disk.
    [[nodiscard]] std::size_t spilled() const;
    [[nodiscard]] std::size_t spill_files() const;

    struct Impl;

private:
    Server() = default;
    std::shared_ptr<Impl> holder_;  // shared with the server's own handlers
};

}  // namespace corvane::web::http
