#pragma once
// The console's HTTP server: an Asio runtime (one worker thread per core and
// a blocking pool whose time the clients take in turn), listeners for plain
// HTTP (HTTP/1.1, and HTTP/2 by prior knowledge) or TLS (HTTP/2 or HTTP/1.1
// by ALPN), a registry of open connections and the drain on SIGINT.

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

// Who holds what of the shared resources below, and who gives way when one
// runs short, is web/http/shares.hpp's to say; these are the sizes.
struct Limits {
    std::chrono::milliseconds head_time{std::chrono::seconds(10)};  // a request head, from its first byte
    std::chrono::milliseconds idle_time{std::chrono::seconds(60)};  // a connection with nothing to do
    std::chrono::milliseconds handshake_time{std::chrono::seconds(10)};
    std::size_t head_bytes = 16384;
    std::size_t head_fields = 100;
    unsigned h2_streams = 100;  // concurrent streams per HTTP/2 connection
    // Handlers of one HTTP/2 connection running at once; its further
    // streams wait their turn in order of arrival, holding only their heads
    // (and what the connection's window lets through of their bodies). Few:
    // what a handler has fetched from the daemon waits for a worker to
    // render it.
    unsigned h2_answers = 2;
    // The connection table. The process's descriptors are one budget
    // (server.cpp plan_descriptors): reserved_descriptors are kept for
    // accept, handshakes, the daemon's sockets (at most
    // control::max_control_connections), the validator's pipes and the
    // runtime's own; the connections and the spilled answers' files
    // (spill_files) share the rest, each shrinking in proportion under a
    // descriptor limit that leaves no room for both.
    std::size_t connections = 1024;
    std::size_t reserved_descriptors = 128;
    // TLS handshakes in progress.
    std::size_t handshakes = 256;
    // TLS handshakes each address may start (web/http/handshake_turns.hpp): a
    // burst, then this many a second; past them a connection waits for its
    // turn, and is closed only when that would not come within handshake_time.
    unsigned handshake_burst = 64;
    double handshakes_per_second = 32;
    // The same for an IPv6 /64 as a whole (a LAN): four addresses' worth,
    // so that a LAN of users is served while one host rotating its
    // addresses is held to it; and for its /48 (a site, commonly one host or
    // customer): four /64s' worth, so that a host's /64s are held together.
    unsigned handshake_net_burst = 256;
    double handshake_net_per_second = 128;
    unsigned handshake_site_burst = 1024;
    double handshake_site_per_second = 512;
    // All clients' handshakes together, a second: what about half the
    // console's cores can key (0: measured as the server starts, from a
    // handshake with its own identity).
    double handshakes_all_per_second = 0;
    // After an answer sent before its body arrived: the stream is reset once
    // this much more has come, or this long has passed.
    std::size_t unread_bytes = 65536;
    std::chrono::milliseconds unread_time{std::chrono::seconds(5)};
    // A client that takes nothing of its answers, or sends nothing of a
    // request body it owes, for this long is cut off (the stream on HTTP/2
    // when its window is shut, the connection when its socket takes
    // nothing); as is a request head that has not ended within head_time.
    // There is no minimum rate beyond it: a slow link is not an attacker.
    std::chrono::milliseconds stall_time{std::chrono::seconds(10)};
    // What one HTTP/2 connection may hold of request heads and bodies of
    // streams not yet answered before it refuses new streams.
    std::size_t stream_bytes = 65536;
    // Answers held for clients (built, not yet taken), for the whole
    // process. Ten pages of the largest size fit.
    std::size_t answer_bytes = 48u << 20;
    // How long a request waits its turn for answer memory before it is
    // refused (503, before any byte): long enough for a burst of users at
    // once to drain through the pool at LAN speed on a small machine.
    std::chrono::milliseconds answer_wait{std::chrono::seconds(30)};
    // Request heads and bodies held for handlers, for the whole process;
    // the largest upload fits twice.
    std::size_t request_bytes = 40u << 20;
    // An answer its client has not taken after spill_after moves, past
    // its first spill_window bytes, to an unnamed file in spill_directory
    // (none: answers stay in memory), within spill_bytes of disk and
    // spill_files descriptors for the whole process, leaving its filesystem
    // spill_keep_free_percent free (web/http/spill.hpp): the answer memory
    // then serves the next user rather than the slowest ones.
    std::optional<std::filesystem::path> spill_directory;
    std::size_t spill_bytes = 1u << 30;
    std::size_t spill_files = 1024;
    unsigned spill_keep_free_percent = 10;
    std::size_t spill_window = 256u << 10;
    std::chrono::milliseconds spill_after{std::chrono::seconds(1)};
    // How long an answer waits on the console's own disk for a piece of its
    // spilled bytes before it is given up (the HTTP/2 stream reset, the
    // HTTP/1.1 connection closed: rule disk-wait). The console's time, not
    // its client's: a wait on the disk is never counted as a stall.
    std::chrono::milliseconds disk_wait{std::chrono::seconds(30)};
};

// The threads: `workers` run the connections and handlers, `blocking` runs
// the jobs of run_blocking, `turns` of them at once in their clients' turns
// (fair_pool.hpp; 0: default_turns(), from the cores). Jobs past the turns
// wait in the pool's lines, not on its threads; the threads beyond the
// turns hold jobs that gave theirs back while they wait on the daemon. As
// many threads again run, below the rest, a client's jobs beyond its first.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, std::size_t blocking = 64, std::size_t turns = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    // The pool requests' jobs take turns in; its threads() for work of no client's.
    FairPool& blocking() { return turns_; }
    // The threads that wait on the disk for spilled answers, in their
    // clients' turns.
    const std::shared_ptr<FairPool>& disk() { return disk_; }
    // The threads that close spilled answers' files (spill.hpp FileCloser).
    const std::shared_ptr<FileCloser>& closer() { return closer_; }
    unsigned workers() const { return workers_; }

    // Runs the io_context on the worker threads (the caller's among them)
    // until it runs out of work.
    void run();

private:
    unsigned workers_;
    asio::io_context io_;
    asio::thread_pool blocking_;
    asio::thread_pool below_;  // a client's jobs beyond its first (fair_pool.hpp)
    FairPool turns_;
    // Spilled answers' opens, writes, reads and closes (spill.hpp): a disk
    // that is slow holds up the answers that need it, not the connections'
    // threads. Its turns are shared per client; twice as many threads, so
    // that a client within its part of the disk starts at once, past the
    // turns, however long the jobs under way, and a reader finds a place
    // writes cannot take (fair_pool.hpp). Held by the
    // spill rooms too, closed before the threads stop: a file let go after
    // that is closed where it is let go.
    asio::thread_pool disk_threads_{8};
    std::shared_ptr<FairPool> disk_ = std::make_shared<FairPool>(disk_threads_, 4);
    // Their closes, apart: a close only frees space, and a reader's next
    // piece never waits behind one. Stopped after the disk threads: a file
    // let go after that is closed where it is let go.
    std::shared_ptr<FileCloser> closer_;
};

// The TLS server set-up from a PEM chain and one PEM private key: TLS 1.2
// and 1.3, no client certificates, ALPN "h2" then "http/1.1". The error is
// the cause alone (the caller puts "could not load HTTPS identity: " before it).
std::expected<std::shared_ptr<asio::ssl::context>, std::string> load_tls_context(
    const std::filesystem::path& certificate_chain, const std::filesystem::path& private_key);

struct ServerOptions {
    asio::ip::tcp::endpoint listen;
    std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
    // From the first drain signal to the cut of the connections still open;
    // none waits for them without limit.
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

    // Accepts and serves until drained; returns when every connection has
    // ended (or was cut after the grace period). Runs the runtime.
    void serve();

    // Starts the drain as the signal would (any thread).
    void drain();

    // The drain's grace period ran out and connections were cut: their pool
    // jobs may still be running.
    [[nodiscard]] bool cut() const;
    // How many times the listener failed to accept (for want of descriptors
    // or memory) and waited to try again.
    [[nodiscard]] std::uint64_t accept_failures() const;

    // The connection table's size: Limits::connections, or less under a
    // descriptor limit that leaves no room for it.
    [[nodiscard]] std::size_t connection_table() const;
    // How many files the spilled answers may hold at once: Limits::spill_files,
    // or less under such a limit.
    [[nodiscard]] std::size_t spill_file_budget() const;

    // What the clients hold now: connection slots, TLS handshakes, answer
    // memory and request memory (web/http/shares.hpp), in that order.
    [[nodiscard]] std::array<std::size_t, 4> holdings() const;
    // What the answers moved to disk take of it, and their files.
    [[nodiscard]] std::size_t spilled() const;
    [[nodiscard]] std::size_t spill_files() const;

    struct Impl;

private:
    Server() = default;
    std::shared_ptr<Impl> holder_;  // shared with the server's own handlers
};

}  // namespace corvane::web::http
