#pragma once
// What every connection shares, whatever it speaks: the socket (through TLS
// or not), the handshake, the timers, its standing and account with the
// shares, and the graceful close. The protocol spoken over it is a Session
// (web/http/h1_session.cpp, web/http/h2_session.cpp), chosen once: ALPN on
// TLS, the HTTP/2 preface on plain TCP. Internal to the engine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "web/http/closes.hpp"
#include "web/http/connection.hpp"

namespace corvane::web::http::detail {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// What a request is counted for before its handler runs: its answer's size
// is not known yet, and requests admitted together must not all find room
// in what is left.
inline constexpr std::size_t admission_bytes = 16384;
// A connection's own memory, counted for its client as request memory for
// as long as it lives (a client holding many connections holds more, and
// its idle ones give way first when memory is short). About what 1,000 idle
// TLS HTTP/2 connections were seen to take: 85 KB each.
inline constexpr std::size_t connection_bytes = 8 * 1024;  // the transport, its socket and coroutine frames
// Asio's two record buffers and its BIO pair (17 KB each), and the SSL object.
inline constexpr std::size_t tls_bytes = 72 * 1024;
// nghttp2's session and tables, and the session's 4 KB read buffer.
inline constexpr std::size_t h2_session_bytes = 8 * 1024;

spdlog::logger& logger();
std::string lower(std::string_view text);
// Case-insensitive: whether `token` is an item of the comma-separated `value`.
bool has_token(std::string_view value, std::string_view token);
// The last of a comma-separated list of transfer codings, without blanks.
std::string_view last_coding(std::string_view codings);
inline bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }
// The time now as an answer's Date names it (IMF-fixdate, "Sun, 06 Nov 1994
// 08:49:37 GMT"): made once a second on each thread that asks, the text
// kept until the second changes. Valid until the calling thread asks again.
std::string_view http_date();
// The answer to a handler that threw; what it threw stays in the log.
Response failure_response(const std::exception_ptr& failure);
// A refusal before anything was done: safe to repeat.
Response refusal(unsigned status);
// One line of each kind every ten seconds at most, as the shares log: a
// flood must not fill the log.
struct Note {
    std::mutex mutex;
    Clock::time_point last{};
    bool due() {
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        if (last != Clock::time_point{} && now - last < std::chrono::seconds(10)) return false;
        last = now;
        return true;
    }
};
// A line in the log (a Note): an answer that could not move to disk
// (web/http/spill.hpp) stays in memory.
void note_no_spill(const std::string& why);
// What an answer holds in memory: its fields and an owned body (a
// compiled-in one costs nothing per answer).
std::size_t answer_size(const Response& res, bool with_body);

// Bytes of one resource counted for a connection's client, given back when
// the charge goes.
class Charge {
public:
    Charge() = default;
    Charge(std::shared_ptr<Shares> shares, std::shared_ptr<Tenant> tenant, Resource resource)
        : shares_(std::move(shares)), tenant_(std::move(tenant)), resource_(resource) {}
    Charge(Charge&& other) noexcept
        : shares_(std::move(other.shares_)),
          tenant_(std::move(other.tenant_)),
          resource_(other.resource_),
          bytes_(std::exchange(other.bytes_, 0)) {}
    Charge& operator=(Charge&& other) noexcept {
        if (this != &other) {
            clear();
            shares_ = std::move(other.shares_);
            tenant_ = std::move(other.tenant_);
            resource_ = other.resource_;
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~Charge() { clear(); }

    // To `n` in all if there is room (room is made where the rules allow);
    // false, and nothing more counted, when there is none now.
    [[nodiscard]] bool grow_to(std::size_t n) {
        if (!shares_ || n <= bytes_) return true;
        if (!shares_->take(*tenant_, resource_, n - bytes_)) return false;
        bytes_ = n;
        return true;
    }
    // To `n` in all, whatever the room: bytes already in memory.
    void resize(std::size_t n) {
        if (!shares_) return;
        if (n > bytes_)
            shares_->add(*tenant_, resource_, n - bytes_);
        else if (n < bytes_)
            shares_->give(*tenant_, resource_, bytes_ - n);
        bytes_ = n;
    }
    void clear() { resize(0); }
    [[nodiscard]] std::size_t bytes() const { return bytes_; }
    // Takes over `n` bytes already counted for the same client and resource
    // (a build's reservation becoming its answer's).
    void adopt(std::size_t n) { bytes_ += n; }
    // Hands over up to `n` of its bytes, still counted, to another holder of
    // the same client and resource (a build a job still uses); how many.
    std::size_t hand_over(std::size_t n) {
        n = std::min(n, bytes_);
        bytes_ -= n;
        return n;
    }

    [[nodiscard]] Resource resource() const { return resource_; }
    [[nodiscard]] const std::shared_ptr<Shares>& shares() const { return shares_; }
    [[nodiscard]] const std::shared_ptr<Tenant>& tenant() const { return tenant_; }

private:
    std::shared_ptr<Shares> shares_;
    std::shared_ptr<Tenant> tenant_;
    Resource resource_ = Resource::answers;
    std::size_t bytes_ = 0;
};

// A connection's place in the shares, held by the connection and by the
// builds of its requests: a job may outlive its request and its
// connection, and what it counted stays counted for its client until it
// ends. The tenant leaves the shares when the last holder lets go.
class Lease {
public:
    Lease(std::shared_ptr<Shares> shares, std::shared_ptr<Tenant> tenant)
        : shares(std::move(shares)), tenant(std::move(tenant)) {}
    ~Lease() { shares->leave(*tenant); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // The connection has ended: whatever its tenant still holds is a running
    // job's. It stands as working (cut, it would give back what the job
    // still holds; asked to shed, nobody is there) and takes no more room.
    void connection_ended() {
        gone_ = true;
        (void)tenant->stand(Standing::working, Clock::now());
    }
    [[nodiscard]] bool connection_gone() const { return gone_.load(); }

    const std::shared_ptr<Shares> shares;
    const std::shared_ptr<Tenant> tenant;

private:
    std::atomic<bool> gone_{false};
};

// A request's reservation for what its handler's jobs build (JobMemory):
// answer memory, taken into the answer's charge when the handler returns,
// given back if it never is. Reserved from the pool's threads, which never
// wait for it: what admission reserved goes first (the credit), then room
// is taken if there is some; when there is none, a request that may be
// repeated (GET, HEAD) gives its job back (the job ends "busy" and is run
// again once the request's turn has brought the room, on the connection's
// executor: run_blocking), and any other has its build counted whatever the
// room, since its request has done what it asked. A job takes room from the
// shares while its connection lives and has not been chosen to give way
// (Lease), and holds what it counted until it ends: beyond the credit, and
// all of it once the request is done, it is counted for the jobs' own
// account (Shares::join_job), which never gives way for anyone.
class BuildMemory final : public JobMemory {
public:
    BuildMemory(std::shared_ptr<Lease> lease, std::size_t credit, bool repeatable)
        : lease_(std::move(lease)),
          shares_(lease_->shares),
          tenant_(lease_->tenant),
          credit_(credit),
          granted_(credit),
          repeatable_(repeatable) {}
    ~BuildMemory() override;
    BuildMemory(const BuildMemory&) = delete;
    BuildMemory& operator=(const BuildMemory&) = delete;

    [[nodiscard]] bool reserve(std::size_t bytes) override;
    [[nodiscard]] std::size_t shortfall() override { return shortfall_.exchange(0); }
    void run_begins() override;
    void count(std::size_t bytes) override;
    void wait_begins() override;
    void wait_ends() override;
    [[nodiscard]] Clock::duration waited() const override;
    void job_begins() override;
    void job_ends() override;
    void job_starts() override { started_ = true; }
    // Whether a job of the request has run (or runs).
    [[nodiscard]] bool started() const { return started_.load(); }
    // Room granted to the request for its build (counted in its answer's charge).
    void credit(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        credit_ += bytes;
        granted_ += bytes;
    }
    // The request is done with its build (its handler returned; its credit
    // goes back with `answer`, its answer's charge). With no job of it under
    // way, what its jobs counted beyond the credit becomes the answer's.
    // With one under way (stopped, abandoned, left by a time limit), the
    // build keeps all its jobs counted, the credit they drew included (taken
    // from `answer`), and gives it back when the last job ends; such a job
    // counts what it goes on building from the shares.
    void close(Charge& answer);
    // What its jobs asked for in all.
    [[nodiscard]] std::size_t used() const { return used_.load(); }

private:
    const std::shared_ptr<Lease> lease_;
    const std::shared_ptr<Shares> shares_;
    const std::shared_ptr<Tenant> tenant_;
    std::mutex mutex_;  // the credit and the shortfall change together
    bool use(std::size_t bytes, bool whatever_the_room);
    Tenant& jobs_account();
    std::shared_ptr<Tenant> jobs_account_;  // what reserved_ counts is counted for
    std::size_t credit_;
    std::size_t granted_;  // the credit in all, drawn or not
    unsigned jobs_ = 0;    // under way
    bool closed_ = false;
    // Counted by an earlier run of a job that gave it back (within
    // reserved_), for its next run; and what the run under way used.
    std::size_t spare_ = 0;
    std::size_t run_ = 0;
    const bool repeatable_;
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> shortfall_{0};
    std::atomic<bool> started_{false};
    // Waits ended, and since when at least one is under way.
    mutable std::mutex wait_mutex_;
    Clock::duration waited_{};
    unsigned waits_ = 0;
    Clock::time_point waiting_since_;
};

// The protocol spoken over a transport: it turns frames into requests and
// answers into frames; a request is served by the pipeline (pipeline.hpp).
// Everything runs on the transport's strand; a session lives exactly as
// long as its transport.
class Session {
public:
    virtual ~Session() = default;
    // Serves until the connection is done with; the transport then closes it.
    virtual asio::awaitable<void> run() = 0;
    // Finish what is under way and take nothing new.
    virtual void drain() {}
    // Reset answers that made no progress for `grace` (Holder::shed).
    virtual void shed(Clock::duration) {}
    // A request waits for room (for its answer, its build or its body): the
    // connection stands as waiting meanwhile, not working, since such a
    // request holds nothing a close would lose; false when the connection
    // has been chosen to give way.
    virtual bool room_wait_begins() = 0;
    virtual void room_wait_ends() {}
    // The connection is gone (cut, or its session ended): every request
    // still being served is asked to stop.
    virtual void stop_requests() {}
    // The client has closed its side already (seen without waiting): its
    // request's work need not start.
    virtual bool client_closed() { return false; }
    // A write is under way, or one ended before it was whole: a TLS record
    // may be part sent, and nothing more can follow it (no close_notify).
    [[nodiscard]] virtual bool writing() const { return false; }
    // A write is under way (its end is told to Transport::write_ended).
    [[nodiscard]] virtual bool write_under_way() const { return false; }
};

// A connection's descriptor as other threads look at it (the handshake
// line's, as a turn comes): let go before its socket closes, so that a look
// never finds another connection's socket under the same number.
class PeerLook {
public:
    explicit PeerLook(int fd) : fd_(fd) {}
    // Whether its client has reset the connection or closed its side; true
    // once let go.
    [[nodiscard]] bool gone();
    void let_go() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }

private:
    std::mutex mutex_;  // a look ends before the descriptor is let go
    int fd_;
};

// The kernel's counts of a TCP connection's output (taken.cpp): the bytes
// its peer acknowledged, and those it still holds for the peer (SIOCOUTQ).
std::optional<std::uint64_t> bytes_acknowledged(int fd);
std::optional<std::size_t> bytes_unacknowledged(int fd);

// How a connection whose answer's piece waits on the disk stands: behind
// its own client's disk jobs it waits as on its client; while the disk
// works, or other clients' jobs hold its turns, it is the console's wait.
inline Standing disk_wait_standing(JobWait at) {
    return at == JobWait::own_line ? Standing::waiting : Standing::working;
}

// What a write's watch counts against its client: the time since its last
// progress as the look at each check finds it. The look decides, not the
// check's time: a check that fires late, its thread held by our side, sees
// what the client took meanwhile (acknowledged growth, or a socket the
// client emptied, is progress at the look), so only a client that took
// nothing for a stall time while it still had bytes to take is cut.
struct StallCount {
    Clock::time_point since;
    // A look at `now` that found `progress`: whether the client is still
    // within `stall`.
    bool within(Clock::time_point progress, Clock::time_point now, Clock::duration stall) {
        since = std::max(since, progress);
        return now < due(stall);
    }
    [[nodiscard]] Clock::time_point due(Clock::duration stall) const { return since + stall; }
};

template <class Stream>
class Transport : public Connection, public std::enable_shared_from_this<Transport<Stream>> {
public:
    template <class... Args>
    Transport(std::shared_ptr<const Shared> shared, std::uint64_t id, std::shared_ptr<Tenant> tenant, Args&&... args)
        : Connection(std::move(tenant)),
          shared_(std::move(shared)),
          id_(id),
          stream_(std::forward<Args>(args)...),
          lease_(std::make_shared<Lease>(shared_->shares, this->tenant)),
          own_(shared_->shares, this->tenant, Resource::requests),
          watchdog_(stream_.get_executor()) {
        counted();
    }
    ~Transport() override;

    // When its handshake may start (HandshakeTurns, its address's turn
    // taken at accept), and whose turns it takes.
    void set_handshake_turn(Clock::time_point turn, const ClientKey& client) {
        handshake_turn_ = turn;
        handshake_client_ = client;
    }
    void start();
    void drain() override;
    void cut() override;
    void shed(Clock::duration grace) override;

    [[nodiscard]] const Shared& shared() const { return *shared_; }
    [[nodiscard]] const Limits& limits() const { return shared_->limits; }
    [[nodiscard]] Tenant& client() const { return *tenant; }
    [[nodiscard]] Charge charge(Resource r) const { return Charge(shared_->shares, tenant, r); }
    [[nodiscard]] const std::shared_ptr<Lease>& lease() const { return lease_; }
    [[nodiscard]] Stream& stream() { return stream_; }
    [[nodiscard]] Socket& socket();
    [[nodiscard]] beast::flat_buffer& buffer() { return buffer_; }
    [[nodiscard]] const asio::ip::tcp::endpoint& peer() const { return peer_; }
    [[nodiscard]] bool timed_out() const { return timed_out_; }
    [[nodiscard]] bool draining() const { return draining_; }
    // Waiting for a request with nothing under way: a drain closes it at once.
    void set_idle(bool idle) { idle_ = idle; }
    void close_socket();
    // A write of the session's has ended, whole or not.
    void write_ended();
    // A time limit on whatever the connection is waiting for: when it
    // passes, the socket's operations are cancelled and timed_out() is set.
    void arm(Clock::duration limit);
    void disarm();
    // Like arm, for as long as the client makes progress (Tenant::progressed)
    // within every stall time.
    void watch_stall();
    // Waits until `charge` can grow to `n`, in its turn among the requests
    // waiting for room, until `deadline`: woken by the release that makes
    // room, and ended at once when the connection gives way or the request
    // is stopped (its coroutine's cancellation). False if it could not.
    asio::awaitable<bool> room_for(Charge& charge, std::size_t n, Clock::time_point deadline);
    // Room to hold `n` bytes of a request body, waited for within the stall time.
    asio::awaitable<bool> body_room(Charge& charge, std::size_t n);
    // A body of announced length is counted whole before any of it is read.
    asio::awaitable<bool> reserve_body(Charge& charge, std::optional<std::uint64_t> declared);
    Session& session() { return *session_; }

private:
    static void counted();
    asio::awaitable<void> run();
    asio::awaitable<void> serve_connection();
    // Waits, within the handshake time, for its client's first bytes (its
    // ClientHello); false when none came.
    asio::awaitable<bool> hello_came();
    // Waits, on the watchdog's timer, for the handshake's turn; false when
    // the connection was cut or drained meanwhile.
    asio::awaitable<bool> handshake_turn();
    // Waits in the line for its /64's and everyone's turn, within the
    // handshake time; false when it was refused, cut or drained meanwhile.
    asio::awaitable<bool> handshake_line();
    asio::awaitable<void> close_gracefully();
    // Whether a TLS close_notify may go out now: the handshake done, none
    // sent yet, no write under way or cut short.
    bool close_notify_due();
    // A cut that finds a TLS write under way: the close waits for its end,
    // within a bound, so that close_notify can follow it. False when it
    // need not wait.
    bool close_after_write();
    void ring_cut_bell(std::uint64_t acknowledged, int left);
    // Our close_notify, in one try that does not wait (the client's is
    // never waited for): what the socket takes at once goes.
    void close_notify_now();
    void stall_check(std::uint64_t generation);
    void time_out();
    void on_drain();

    std::shared_ptr<const Shared> shared_;
    const std::uint64_t id_;
    Stream stream_;
    std::shared_ptr<Lease> lease_;  // its tenant's place in the shares
    Charge own_;                    // the connection's own memory
    bool timed_out_ = false;
    bool idle_ = false;
    bool awaiting_preface_ = false;
    bool awaiting_turn_ = false;  // its handshake waits for its client's turn
    Clock::time_point handshake_turn_{};
    ClientKey handshake_client_{};
    std::shared_ptr<asio::steady_timer> turn_bell_;  // rung when its place in the line is granted
    std::shared_ptr<PeerLook> peer_look_;            // the line's look at its socket
    bool draining_ = false;
    bool closing_ = false;                        // its socket is closing: a drain does not end it
    bool close_after_write_ = false;              // cut, closing once the write under way ends
    std::optional<asio::steady_timer> cut_bell_;  // the bound on that wait
    std::shared_ptr<Tenant> lingering_;           // its descriptor's slot meanwhile, once its own went
    bool drained_ = false;  // a drain reached it open: its end is the drain's, unless another rule's
    beast::flat_buffer buffer_;
    asio::ip::tcp::endpoint peer_;
    asio::steady_timer watchdog_;
    std::uint64_t watch_generation_ = 0;
    StallCount stall_count_;  // watch_stall's
    std::unique_ptr<Session> session_;
};

// The sessions, made for a transport whose handshake (if any) is done.
template <class Stream>
std::unique_ptr<Session> make_h1_session(Transport<Stream>& transport);
template <class Stream>
std::unique_ptr<Session> make_h2_session(Transport<Stream>& transport);

}  // namespace corvane::web::http::detail
