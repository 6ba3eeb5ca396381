#pragma once
// What every connection shares, whatever it speaks: the socket, the handshake,
// the timers, its account with the shares and the graceful close. Its protocol,
// a Session, is chosen once: ALPN on TLS, the HTTP/2 preface on plain TCP.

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

#include "libs/sys/tcp_counts.hpp"
#include "web/http/closes.hpp"
#include "web/http/connection.hpp"

namespace corvane::web::http::detail {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

template <class Stream>
inline constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

// A request's count before its handler runs: its answer's size is unknown,
// and requests admitted together must not all find room in what is left.
inline constexpr std::size_t admission_bytes = 16384;
// A connection's own memory, counted for its client as request memory while it
// lives; with the two below, the 85 KB each idle TLS HTTP/2 connection was seen to take.
inline constexpr std::size_t connection_bytes = 8 * 1024;  // the transport, its socket and coroutine frames
// Asio's two record buffers and its BIO pair (17 KB each), and the SSL object.
inline constexpr std::size_t tls_bytes = 72 * 1024;
// nghttp2's session and tables, and the session's 4 KB read buffer.
inline constexpr std::size_t h2_session_bytes = 8 * 1024;

spdlog::logger& logger();
std::string lower(std::string_view text);
// Whether `token` (lower case) is an item, in any case, of the comma-separated `value`.
bool has_token(std::string_view value, std::string_view token);
// The last of a comma-separated list of transfer codings, without blanks.
std::string_view last_coding(std::string_view codings);
inline bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }
// The Date value for now, made once a second per thread: valid until the thread asks again.
std::string_view http_date();
// The answer to a handler that threw. What it threw stays in the log: its text
// may name files, addresses or daemon replies no client should see.
Response failure_response(const std::exception_ptr& failure);
// A refusal before anything was done: safe to repeat.
Response refusal(unsigned status);
// One line of a kind every ten seconds at most: a flood must not fill the log.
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
// Logs (a Note) that an answer which could not move to disk stays in memory.
void note_no_spill(const std::string& why);
// An answer's memory: its fields and an owned body (a compiled-in one costs nothing).
std::size_t answer_size(const Response& res, bool with_body);

// Bytes of one resource counted for a client, given back when the charge goes.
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

    // To `n` in all if there is room (made where the rules allow); false, nothing counted, if not.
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
    // Takes over `n` bytes already counted for the same client and resource.
    void adopt(std::size_t n) { bytes_ += n; }
    // Hands up to `n` of its bytes, still counted, to another holder of the same account.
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

// A connection's place in the shares, held by it and its requests' builds (a job
// may outlive both); the tenant leaves the shares when the last holder lets go.
class Lease {
public:
    Lease(std::shared_ptr<Shares> shares, std::shared_ptr<Tenant> tenant)
        : shares(std::move(shares)), tenant(std::move(tenant)) {}
    ~Lease() { shares->leave(*tenant); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // What the tenant still holds is a running job's: it stands as working (a cut
    // would give back what the job holds; nobody is there to shed) and takes no more room.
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

// A request's answer memory for what its jobs build (JobMemory). Pool threads
// never wait for it: admission's credit goes first, then room from the shares;
// with none, a repeatable request (GET, HEAD) gives its job back, to run again
// once its turn brings the room, and any other is counted whatever the room,
// since it has done what it asked. Beyond the credit, jobs count on their own
// account (Shares::join_job), which never gives way, until they end.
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
    [[nodiscard]] bool started() const { return started_.load(); }
    // Room granted to the request for its build (counted in its answer's charge).
    void credit(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        credit_ += bytes;
        granted_ += bytes;
    }
    // The handler has returned: what the jobs counted beyond the credit becomes
    // `answer`'s; or, with a job under way, the build keeps it all, the drawn
    // credit taken from `answer`, until the last job ends.
    void close(Charge& answer);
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
    // What a run that gave its job back had counted (within reserved_), for
    // the next run; and what the run under way used.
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

// The protocol over a transport, serving requests through the pipeline. It runs
// on the transport's strand and lives exactly as long as the transport.
class Session {
public:
    virtual ~Session() = default;
    // Serves until the connection is done with; the transport then closes it.
    virtual asio::awaitable<void> run() = 0;
    virtual void drain() {}
    // Reset answers that made no progress for `grace` (Holder::shed).
    virtual void shed(Clock::duration) {}
    // A request waits for room: the connection stands as waiting, not working, since
    // it holds nothing a close would lose; false once it has been chosen to give way.
    virtual bool room_wait_begins() = 0;
    virtual void room_wait_ends() {}
    // The connection is gone: every request still served is asked to stop.
    virtual void stop_requests() {}
    // The client has closed its side (seen without waiting): work need not start.
    virtual bool client_closed() { return false; }
    // A write is under way, or one ended before it was whole: a TLS record
    // may be part sent, and nothing more can follow it (no close_notify).
    [[nodiscard]] virtual bool writing() const { return false; }
    // A write is under way (its end is told to Transport::write_ended).
    [[nodiscard]] virtual bool write_under_way() const { return false; }
};

// A connection's descriptor as the handshake line's thread looks at it: let go
// before the socket closes, so a look never finds another socket under its number.
class PeerLook {
public:
    explicit PeerLook(int fd) : fd_(fd) {}
    // Whether the client reset the connection or closed its side; true once let go.
    [[nodiscard]] bool gone();
    void let_go() {
        std::lock_guard lock(mutex_);
        fd_ = -1;
    }

private:
    std::mutex mutex_;  // a look ends before the descriptor is let go
    int fd_;
};

// An answer waiting on the disk behind its own client's jobs waits on its
// client; while the disk works or other clients hold the turns, on the console.
inline Standing disk_wait_standing(JobWait at) {
    return at == JobWait::own_line ? Standing::waiting : Standing::working;
}

// A write watch's count against its client: the time since its last progress as
// each look finds it, so a check our side delayed still sees what the client took
// (bytes acknowledged, a socket emptied); only one that took nothing is cut.
struct StallCount {
    Clock::time_point since;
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

    // When its handshake may start (its address's turn, taken at accept), and whose turns it takes.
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
    // When `limit` passes, the socket's operations are cancelled and timed_out() is set.
    void arm(Clock::duration limit);
    void disarm();
    // Like arm, for as long as the client makes progress within every stall time.
    void watch_stall();
    // Waits in turn until `charge` can grow to `n`, until `deadline`; ended at once
    // when the connection gives way or the request is stopped (cancellation).
    asio::awaitable<bool> room_for(Charge& charge, std::size_t n, Clock::time_point deadline);
    // Room to hold `n` bytes of a request body, waited for within the stall time.
    asio::awaitable<bool> body_room(Charge& charge, std::size_t n);
    // A body of announced length is counted whole before any is read: bodies each
    // holding a part while waiting for the rest could all wait until they timed out.
    asio::awaitable<bool> reserve_body(Charge& charge, std::optional<std::uint64_t> declared);
    Session& session() { return *session_; }

private:
    static void counted();
    asio::awaitable<void> run();
    asio::awaitable<void> serve_connection();
    asio::awaitable<bool> hello_came();
    asio::awaitable<bool> handshake_turn();
    // Waits in the line for its /64's and everyone's turns, within the handshake time.
    asio::awaitable<bool> handshake_line();
    asio::awaitable<void> close_gracefully();
    // Whether close_notify may go now: the handshake done, none sent, no write under way or cut short.
    bool close_notify_due();
    // A cut finding a TLS write under way waits (bounded) for its end, so close_notify can follow.
    bool close_after_write();
    void ring_cut_bell(std::uint64_t acknowledged, int left);
    // Our close_notify in one try that does not wait; the client's is never waited for.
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
