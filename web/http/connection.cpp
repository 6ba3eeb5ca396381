#include "web/http/connection.hpp"
#include "web/http/tls.hpp"
#include "web/http/transport.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace corvane::web::http::detail {

namespace {

bool peer_gone(int fd) {
    pollfd watched{fd, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the handshake got past the client's hello: ours answered, our keys made.
bool hello_answered(SSL* ssl) {
    const auto state = SSL_get_state(ssl);
    return state != TLS_ST_BEFORE && state != TLS_ST_SR_CLNT_HELLO;
}

using asio::as_tuple;
using asio::use_awaitable;

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long, and how much, a closing connection still reads (and drops).
constexpr std::chrono::milliseconds linger_time{500};
constexpr std::size_t linger_bytes = 256 * 1024;
// The lingering moments a cut waits at most for a write under way.
constexpr int cut_lingers = 4;
std::atomic<std::chrono::milliseconds::rep> cut_moment{linger_time.count()};
std::atomic<int> cut_moments{cut_lingers};
std::atomic<bool> cut_moments_taking{false};
std::atomic<std::uint64_t> cut_waits_began{0};
std::atomic<std::uint64_t> cut_waits_write_ended{0};
std::atomic<std::uint64_t> cut_waits_silent{0};
std::atomic<std::uint64_t> cut_waits_capped{0};

std::atomic<std::size_t> live_connection_objects{0};
std::atomic<unsigned> setups_to_fail{0};

std::atomic<unsigned> accepts_to_fail{0};
std::atomic<int> accept_error{0};
std::atomic<unsigned> sockets_to_fail{0};
std::atomic<unsigned> sessions_to_fail{0};
std::atomic<unsigned> pieces_to_fail{0};

std::atomic<unsigned> early_close_wakes{0};

// Whether one of the times a test asked for is left, taking it.
bool one_left(std::atomic<unsigned>& times) {
    auto left = times.load();
    while (left > 0)
        if (times.compare_exchange_weak(left, left - 1)) return true;
    return false;
}

void fail_if_asked(std::atomic<unsigned>& times) {
    if (one_left(times)) throw std::bad_alloc();
}

void set_up() { fail_if_asked(setups_to_fail); }

// Each item of a comma-separated field value, without its blanks.
template <class Visit>
void for_each_item(std::string_view value, Visit&& visit) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        auto item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        visit(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_token(std::string_view value, std::string_view token) {
    bool found = false;
    for_each_item(value, [&](std::string_view item) { found = found || lower(item) == token; });
    return found;
}

std::string_view last_coding(std::string_view codings) {
    std::string_view last;
    for_each_item(codings, [&](std::string_view item) {
        if (!item.empty()) last = item;
    });
    return last;
}

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane_web")) return existing;
        return spdlog::stderr_color_mt("corvane_web");
    }();
    return *instance;
}

Response refusal(unsigned status) {
    Response res(status);
    res.security_headers = true;
    return res;
}

// Handlers run in the sessions' own coroutines, not a catching wrapper: each frame is an allocation.
Response failure_response(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger().error("request handler failed: {}", e.what());
    } catch (...) {
        logger().error("request handler failed");
    }
    return text_response(500, "request failed");
}

std::size_t answer_size(const Response& res, bool with_body) {
    std::size_t n = 256;
    for (const auto& h : res.headers) n += h.name.size() + h.value.size() + 4;
    if (with_body) n += res.body_held();
    return n;
}

// The most in this minute or the last: a small answer (a redirect for a client
// not signed in) does not lower what the next signed-in request reserves.
std::size_t AnswerSizes::expected(std::string_view path, std::size_t floor) const {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(std::string(path));
    if (it == sizes_.end()) return floor;
    const auto minute = minute_of(Clock::now());
    const auto& noted = it->second;
    std::size_t most = 0;
    if (noted.minute == minute)
        most = std::max(noted.now, noted.before);
    else if (noted.minute + 1 == minute)
        most = noted.now;
    return std::max(floor, most);
}

// A full table drops its stalest, then smallest path, so a client naming endless
// paths does not make every large page forget its size.
void AnswerSizes::note(std::string_view path, std::size_t bytes, std::size_t floor) {
    constexpr std::size_t max_paths = 512;
    constexpr std::size_t max_path = 256;
    if (path.size() > max_path) return;
    std::lock_guard lock(mutex_);
    const auto minute = minute_of(Clock::now());
    const bool known = sizes_.contains(std::string(path));
    if (!known && bytes <= floor) return;
    if (!known && sizes_.size() >= max_paths) {
        auto least = sizes_.begin();
        const auto rank = [&](const Noted& n) { return std::pair{n.minute + 1 >= minute, std::max(n.now, n.before)}; };
        for (auto it = sizes_.begin(); it != sizes_.end(); ++it)
            if (rank(it->second) < rank(least->second)) least = it;
        sizes_.erase(least);
    }
    auto& noted = sizes_[std::string(path)];
    if (noted.minute != minute) {
        noted.before = noted.minute + 1 == minute ? noted.now : 0;
        noted.now = 0;
        noted.minute = minute;
    }
    noted.now = std::max(noted.now, bytes);
}

std::int64_t AnswerSizes::minute_of(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::minutes>(at.time_since_epoch()).count();
}

std::optional<Level> ResetBuckets::take(const ClientKey& client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    return rates_.take(client, now);
}

// What the jobs still hold goes back with their account.
BuildMemory::~BuildMemory() {
    if (jobs_account_) shares_->leave(*jobs_account_);
}

// Under the lock: made when the jobs first hold something of their own.
Tenant& BuildMemory::jobs_account() {
    if (!jobs_account_) jobs_account_ = shares_->join_job(tenant_->client());
    return *jobs_account_;
}

// Under the lock: from the credit, then what an earlier run took, then the
// shares, which have none once the connection has ended or been chosen to give way.
bool BuildMemory::use(std::size_t bytes, bool whatever_the_room) {
    const auto from_credit = std::min(credit_, bytes);
    const auto from_spare = std::min(spare_, bytes - from_credit);
    const auto need = bytes - from_credit - from_spare;
    if (need > 0) {
        auto& account = jobs_account();
        const bool room =
            !lease_->connection_gone() && !tenant_->claimed() && shares_->take(account, Resource::answers, need);
        if (!room) {
            if (!whatever_the_room) return false;
            shares_->add(account, Resource::answers, need);
        }
    }
    credit_ -= from_credit;
    spare_ -= from_spare;
    reserved_ += need;
    used_ += bytes;
    run_ += bytes;
    return true;
}

void BuildMemory::run_begins() {
    std::lock_guard lock(mutex_);
    run_ = 0;
}

bool BuildMemory::reserve(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (use(bytes, !repeatable_)) return true;
    // The job ends and runs again once room is granted; what this run used is
    // left for the next, which asks for it again.
    const auto from_credit = std::min(credit_, bytes);
    const auto from_spare = std::min(spare_, bytes - from_credit);
    shortfall_ = bytes - from_credit - from_spare;
    spare_ += run_;
    used_ -= run_;
    run_ = 0;
    return false;
}

void BuildMemory::count(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    (void)use(bytes, true);
}

void BuildMemory::job_begins() {
    std::lock_guard lock(mutex_);
    ++jobs_;
}

void BuildMemory::job_ends() {
    std::lock_guard lock(mutex_);
    if (jobs_ > 0) --jobs_;
    if (!closed_ || jobs_ > 0) return;
    if (const auto held = reserved_.exchange(0); held > 0) shares_->give(jobs_account(), Resource::answers, held);
}

// What passes between the answer and the jobs passes between their
// accounts: the connection's may give way while a job runs, the jobs' never.
void BuildMemory::close(Charge& answer) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (jobs_ == 0) {
        const auto held = reserved_.exchange(0);
        if (held > 0) shares_->pass(jobs_account(), *tenant_, Resource::answers, held);
        answer.adopt(held);
    } else if (const auto drawn = answer.hand_over(granted_ - credit_); drawn > 0) {
        shares_->pass(*tenant_, jobs_account(), Resource::answers, drawn);
        reserved_ += drawn;
    }
    credit_ = 0;
    spare_ = 0;
}

void BuildMemory::wait_begins() {
    std::lock_guard lock(wait_mutex_);
    if (waits_++ == 0) waiting_since_ = Clock::now();
}

void BuildMemory::wait_ends() {
    std::lock_guard lock(wait_mutex_);
    if (waits_ > 0 && --waits_ == 0) waited_ += Clock::now() - waiting_since_;
}

Clock::duration BuildMemory::waited() const {
    std::lock_guard lock(wait_mutex_);
    return waited_ + (waits_ > 0 ? Clock::now() - waiting_since_ : Clock::duration::zero());
}

bool PeerLook::gone() {
    std::lock_guard lock(mutex_);
    return fd_ < 0 || peer_gone(fd_);
}

template <class Stream>
void Transport<Stream>::counted() {
    ++live_connection_objects;
}

template <class Stream>
Transport<Stream>::~Transport() {
    tenant->unwatch();
    if (peer_look_) peer_look_->let_go();
    if (lingering_) {
        error_code ignored;
        socket().close(ignored);
        shared_->shares->leave(*lingering_);
    }
    session_.reset();
    own_.clear();
    lease_->connection_ended();
    lease_.reset();
    --live_connection_objects;
}

template <class Stream>
void Transport<Stream>::start() {
    tenant->set_holder(this->weak_from_this());
    own_.resize(connection_bytes + (is_tls<Stream> ? tls_bytes : 0));
    asio::co_spawn(
        stream_.get_executor(), [self = this->shared_from_this()] { return self->run(); }, asio::detached);
}

template <class Stream>
void Transport<Stream>::drain() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->on_drain(); });
}

template <class Stream>
void Transport<Stream>::cut() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
        if (self->session_) self->session_->stop_requests();
        if (self->awaiting_turn_) self->watchdog_.cancel();
        if (self->turn_bell_) self->turn_bell_->cancel();
        if (!self->close_after_write()) self->close_socket();
    });
}

// The wait (often for a completion only queued) lasts while the client takes
// something every lingering moment, a few at most. A connection whose slot went to
// another still holds its descriptor: counted for its client on an account never
// asked to give way (a job's) until the socket closes.
template <class Stream>
bool Transport<Stream>::close_after_write() {
    if constexpr (is_tls<Stream>) {
        if (closing_ || !session_ || !session_->write_under_way() || !socket().is_open()) return false;
        if (tenant->claimed()) {
            lingering_ = shared_->shares->join_job(tenant->client());
            shared_->shares->add(*lingering_, Resource::slots, 1);
        }
        closing_ = true;
        close_after_write_ = true;
        cut_bell_.emplace(stream_.get_executor());
        ++cut_waits_began;
        ring_cut_bell(sys::bytes_acknowledged(socket().native_handle()).value_or(0), cut_moments.load());
        return true;
    } else {
        return false;
    }
}

template <class Stream>
void Transport<Stream>::ring_cut_bell(std::uint64_t acknowledged, int left) {
    cut_bell_->expires_after(std::chrono::milliseconds(cut_moment.load()));
    cut_bell_->async_wait([weak = this->weak_from_this(), acknowledged, left](error_code ec) {
        const auto self = weak.lock();
        if (ec || !self || !self->close_after_write_) return;
        const auto now = sys::bytes_acknowledged(self->socket().native_handle()).value_or(0);
        const bool took = now > acknowledged || cut_moments_taking.load();
        if (took && left > 1) {
            self->ring_cut_bell(now, left - 1);
            return;
        }
        ++(took ? cut_waits_capped : cut_waits_silent);
        self->close_socket();
    });
}

template <class Stream>
void Transport<Stream>::write_ended() {
    if (!close_after_write_) return;
    ++cut_waits_write_ended;
    close_socket();
}

template <class Stream>
void Transport<Stream>::shed(Clock::duration grace) {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), grace] {
        if (self->session_) self->session_->shed(grace);
    });
}

template <class Stream>
Socket& Transport<Stream>::socket() {
    if constexpr (is_tls<Stream>)
        return stream_.next_layer();
    else
        return stream_;
}

template <class Stream>
void Transport<Stream>::close_socket() {
    // However it ends, a TLS connection says close_notify first if it still can.
    close_notify_now();
    closing_ = true;
    close_after_write_ = false;
    if (cut_bell_) cut_bell_->cancel();
    tenant->unwatch();
    if (peer_look_) peer_look_->let_go();
    error_code ignored;
    socket().shutdown(Socket::shutdown_both, ignored);
    socket().close(ignored);
    if (lingering_) shared_->shares->leave(*std::exchange(lingering_, nullptr));
}

template <class Stream>
void Transport<Stream>::arm(Clock::duration limit) {
    timed_out_ = false;
    const auto generation = ++watch_generation_;
    watchdog_.expires_after(limit);
    watchdog_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
        if (!ec && generation == self->watch_generation_) self->time_out();
    });
}

template <class Stream>
void Transport<Stream>::disarm() {
    ++watch_generation_;
    watchdog_.cancel();
}

// One timer, looked at again when it fires, not one set per piece written.
template <class Stream>
void Transport<Stream>::watch_stall() {
    // What the client acknowledged before this is not progress made later.
    stall_count_ = StallCount{tenant->refresh()};
    timed_out_ = false;
    stall_check(++watch_generation_);
}

template <class Stream>
void Transport<Stream>::stall_check(std::uint64_t generation) {
    watchdog_.expires_at(stall_count_.due(shared_->limits.stall_time));
    watchdog_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
        if (ec || generation != self->watch_generation_) return;
        const auto now = Clock::now();
        if (self->stall_count_.within(self->tenant->refresh_writing(now), now, self->shared_->limits.stall_time)) {
            self->stall_check(generation);
            return;
        }
        self->time_out();
    });
}

template <class Stream>
void Transport<Stream>::time_out() {
    timed_out_ = true;
    error_code ignored;
    socket().cancel(ignored);
}

template <class Stream>
void Transport<Stream>::on_drain() {
    if (draining_) return;
    draining_ = true;
    // Counted as it ends, unless another rule (a grace, a stall) ends it first.
    drained_ = !closing_;
    // A plain connection whose client has sent something may hold HTTP/2
    // requests, answered or refused by GOAWAY rather than lost in a close.
    error_code ignored;
    const bool spoken = awaiting_preface_ && (buffer_.size() > 0 || socket().available(ignored) > 0);
    if (idle_ && !spoken) socket().cancel(ignored);
    if (awaiting_turn_) watchdog_.cancel();
    if (turn_bell_) turn_bell_->cancel();
    if (session_) session_->drain();
}

// However serving ends, its slot goes back and the server forgets it (a drain waits for that).
template <class Stream>
asio::awaitable<void> Transport<Stream>::run() {
    std::optional<std::string> failed;
    try {
        co_await serve_connection();
    } catch (const std::exception& e) {
        failed = e.what();
    } catch (...) {
        failed = "an unknown error";
    }
    if (failed) {
        logger().error("connection failed: {}", *failed);
        if (session_) session_->stop_requests();
        disarm();
        close_socket();
        // Its own rule, even when a drain had reached it.
        connection_closed_by(
            CloseRule::engine_error, *tenant,
            fmt::format("had its connection end on an error of the console's own ({}): it is closed", *failed));
    }
    if (drained_) connection_closed_by(CloseRule::drain, *tenant);
    // A client whose handshake was done has used its connection lately.
    if constexpr (is_tls<Stream>)
        if (SSL_is_init_finished(stream_.native_handle()) == 1)
            shared_->handshake_turns->proved(handshake_client_, Clock::now());
    shared_->shares->give(*tenant, Resource::slots, 1);
    if (shared_->ended) shared_->ended(id_);
}

template <class Stream>
asio::awaitable<void> Transport<Stream>::serve_connection() {
    error_code ec;
    peer_ = socket().remote_endpoint(ec);
    socket().set_option(asio::ip::tcp::no_delay(true), ec);
    tenant->watch(socket().native_handle());
    if constexpr (is_tls<Stream>) {
        // A handshake in progress is counted for its client: one that
        // opens them faster than it finishes them gives way to itself.
        Charge handshake(shared_->shares, tenant, Resource::handshakes);
        error_code hs = asio::error::connection_refused;
        if (!co_await hello_came()) {
            // Its address's turn was no handshake's: it goes back.
            shared_->handshake_turns->give_back(handshake_client_, Clock::now());
        } else if (!co_await handshake_turn() || !co_await handshake_line()) {
            // Cut, drained or refused while it waited for its turn.
        } else if (handshake.grow_to(1)) {
            watch_tls_client(stream_.native_handle(), socket().native_handle());
            idle_ = true;
            arm(shared_->limits.handshake_time);
            std::tie(hs) = co_await stream_.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
            disarm();
            idle_ = false;
            if (hs && timed_out_) {
                connection_closed_by(CloseRule::handshake_time, *tenant);
            } else if (hs && hs.category() == asio::error::get_ssl_category() && !peer_gone(socket().native_handle())) {
                // Refused by TLS itself; a client that only went away is no refusal.
                connection_closed_by(
                    CloseRule::handshake_failed, *tenant,
                    fmt::format("failed its TLS handshake ({}): its connection is closed", hs.message()));
            } else if (hs && !closing_ && !draining_ && hello_answered(stream_.native_handle())) {
                // Gone once our keys were made: a flood of replayed hellos shows here.
                connection_closed_by(CloseRule::handshake_abandoned, *tenant);
            }
        } else if (!tenant->claimed()) {
            connection_closed_by(CloseRule::handshakes, *tenant,
                                 "has no room for one more TLS handshake: its connection is closed");
        }
        handshake.clear();
        if (!hs) {
            tenant->proved();
            shared_->handshake_turns->proved(handshake_client_, Clock::now());
            const unsigned char* alpn = nullptr;
            unsigned alpn_length = 0;
            SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_length);
            // HTTP/2 starts even when draining: its GOAWAY tells the client which
            // requests were taken, where a bare close leaves them unanswered.
            if (alpn_length == 2 && std::memcmp(alpn, "h2", 2) == 0) {
                session_ = make_h2_session(*this);
                own_.resize(own_.bytes() + h2_session_bytes);
            } else if (!draining_) {
                session_ = make_h1_session(*this);
            }
        }
    } else {
        // Prior knowledge: a client that opens with the HTTP/2 preface speaks HTTP/2.
        idle_ = true;
        awaiting_preface_ = true;
        arm(shared_->limits.idle_time);
        bool preface = true;
        while (buffer_.size() < h2_preface.size()) {
            auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), as_tuple(use_awaitable));
            if (rec) {
                if (timed_out_) connection_closed_by(CloseRule::idle_time, *tenant);
                break;
            }
            buffer_.commit(n);
            std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
            if (h2_preface.substr(0, std::min(seen.size(), h2_preface.size())) !=
                seen.substr(0, std::min(seen.size(), h2_preface.size()))) {
                preface = false;
                break;
            }
        }
        disarm();
        idle_ = false;
        awaiting_preface_ = false;
        if (preface && buffer_.size() >= h2_preface.size()) {
            session_ = make_h2_session(*this);  // also while draining, as above
            own_.resize(own_.bytes() + h2_session_bytes);
        } else if (buffer_.size() > 0 && !draining_) {
            session_ = make_h1_session(*this);
        }
    }
    if (session_) {
        // A drain that began meanwhile reaches the session as it starts.
        co_await session_->run();
        // Requests still served (HTTP/2 handlers) have nobody to answer.
        session_->stop_requests();
    }
    disarm();
    co_await close_gracefully();
}

// Nothing is spent before the client sends something, and it waits as idle: a
// drain ends the wait, and a full table may take its slot.
template <class Stream>
asio::awaitable<bool> Transport<Stream>::hello_came() {
    if (closing_ || draining_) co_return false;
    idle_ = true;
    arm(shared_->limits.handshake_time);
    bool came = false;
    while (!closing_ && !draining_) {
        auto [ec] = co_await socket().async_wait(Socket::wait_read, as_tuple(use_awaitable));
        if (ec) break;
        // The reactor may wake with nothing behind it: only a byte, an end or an error says what came.
        char first = 0;
        const auto n = ::recv(socket().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            came = true;
            break;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    }
    disarm();
    idle_ = false;
    if (timed_out_) {
        connection_closed_by(CloseRule::handshake_time, *tenant);
        co_return false;
    }
    co_return came && !closing_ && !draining_;
}

// A connection past its address's burst waits for its turn as idle, and the
// handshake then has its own time.
template <class Stream>
asio::awaitable<bool> Transport<Stream>::handshake_turn() {
    if (handshake_turn_ <= Clock::now()) co_return !closing_;
    ++watch_generation_;  // no watch is armed meanwhile
    idle_ = true;
    awaiting_turn_ = true;
    watchdog_.expires_at(handshake_turn_);
    auto [ec] = co_await watchdog_.async_wait(as_tuple(use_awaitable));
    awaiting_turn_ = false;
    idle_ = false;
    co_return !ec && !draining_ && !closing_;
}

// Woken by the grant, its client found gone, its deadline, a cut or a drain;
// refused, under its own rule, when the deadline passes.
template <class Stream>
asio::awaitable<bool> Transport<Stream>::handshake_line() {
    if (closing_ || draining_) co_return false;
    auto& turns = *shared_->handshake_turns;
    auto bell = std::make_shared<asio::steady_timer>(stream_.get_executor());
    peer_look_ = std::make_shared<PeerLook>(socket().native_handle());
    auto place = turns.wait(
        handshake_client_, Clock::now(),
        [bell, ex = stream_.get_executor()] { asio::post(ex, [bell] { bell->cancel(); }); },
        [look = peer_look_] { return look->gone(); });
    if (place->granted()) co_return true;
    // Its place leaves the line however the wait ends, an exception included.
    const struct Leave {
        HandshakeTurns& turns;
        HandshakeTurns::Place& place;
        ~Leave() { (void)turns.withdraw(place); }
    } leave{turns, *place};
    const auto deadline = Clock::now() + shared_->limits.handshake_time;
    turn_bell_ = bell;
    idle_ = true;
    while (!place->ended() && !closing_ && !draining_ && Clock::now() < deadline) {
        bell->expires_at(deadline);
        (void)co_await bell->async_wait(as_tuple(use_awaitable));
    }
    idle_ = false;
    turn_bell_.reset();
    if (turns.withdraw(*place)) co_return !closing_ && !draining_;
    // A client that went while it waited failed nothing.
    if (!closing_ && !draining_ && !place->gone())
        connection_closed_by(CloseRule::handshake_turn, *tenant,
                             "waited for a TLS handshake turn past the handshake time (the console's handshakes "
                             "all together, or its /64's or /48's, were at their bound): its connection is closed");
    co_return false;
}

template <class Stream>
bool Transport<Stream>::close_notify_due() {
    if constexpr (is_tls<Stream>) {
        SSL* ssl = stream_.native_handle();
        return socket().is_open() && SSL_is_init_finished(ssl) == 1 &&
               (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0 && !(session_ && session_->writing());
    } else {
        return false;
    }
}

// SSL_shutdown is told the client's close_notify came, so it sends ours rather than
// wait. A TLS 1.2 session is kept for resumption only when its connection said it.
template <class Stream>
void Transport<Stream>::close_notify_now() {
    if constexpr (is_tls<Stream>) {
        if (!close_notify_due()) return;
        SSL* ssl = stream_.native_handle();
        SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
        error_code ec;
        socket().non_blocking(true, ec);
        if (!ec) stream_.shutdown(ec);
    }
}

// Closing with unread input resets the connection, which can destroy answers the
// client has not read: so our side is shut first and what still comes is dropped,
// briefly. close_notify goes before, behind the answer's bytes while the client
// takes them: without it the client cannot tell our close from a cut-off answer.
template <class Stream>
asio::awaitable<void> Transport<Stream>::close_gracefully() {
    if constexpr (is_tls<Stream>) {
        if (close_notify_due()) {
            SSL* ssl = stream_.native_handle();
            SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
            watch_stall();
            (void)co_await stream_.async_shutdown(as_tuple(use_awaitable));
            disarm();
        }
    }
    closing_ = true;
    error_code ec;
    socket().shutdown(Socket::shutdown_send, ec);
    if (!ec) {
        arm(linger_time);
        std::array<char, 4096> sink{};
        std::size_t dropped = 0;
        while (dropped < linger_bytes && !timed_out_) {
            auto [rec, n] = co_await socket().async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
            if (rec) break;
            dropped += n;
        }
        disarm();
    }
    close_socket();
}

template <class Stream>
asio::awaitable<bool> Transport<Stream>::room_for(Charge& charge, std::size_t n, Clock::time_point deadline) {
    if (charge.grow_to(n)) co_return true;
    if (const auto state = co_await asio::this_coro::cancellation_state;
        state.cancelled() != asio::cancellation_type::none)
        co_return false;
    const auto ask = n - charge.bytes();
    auto bell = std::make_shared<asio::steady_timer>(stream_.get_executor());
    auto waiter = shared_->shares->wait(tenant, charge.resource(), ask, [bell, ex = stream_.get_executor()] {
        asio::post(ex, [bell] { bell->cancel(); });
    });
    if (!waiter) co_return false;  // more than there is at all
    auto& shares = *shared_->shares;
    // A stop ends the wait under way, or throws at the next one.
    try {
        while (!shares.granted(*waiter) && !shares.ended(*waiter) && Clock::now() < deadline) {
            bell->expires_at(deadline);
            (void)co_await bell->async_wait(as_tuple(use_awaitable));
            if (const auto state = co_await asio::this_coro::cancellation_state;
                state.cancelled() != asio::cancellation_type::none)
                break;
        }
    } catch (const boost::system::system_error&) {}
    // Granted meanwhile: counted for the charge, which gives it back when it goes.
    if (shares.withdraw(*waiter)) {
        charge.adopt(ask);
        co_return true;
    }
    co_return false;
}

template <class Stream>
asio::awaitable<bool> Transport<Stream>::body_room(Charge& charge, std::size_t n) {
    if (charge.grow_to(n)) co_return true;
    const bool kept = session_->room_wait_begins();
    bool room = false;
    if (kept) room = co_await room_for(charge, n, Clock::now() + shared_->limits.stall_time);
    session_->room_wait_ends();
    co_return room;
}

template <class Stream>
asio::awaitable<bool> Transport<Stream>::reserve_body(Charge& charge, std::optional<std::uint64_t> declared) {
    if (!declared || *declared == 0) co_return true;
    const bool room = co_await body_room(
        charge, static_cast<std::size_t>(std::min<std::uint64_t>(*declared, shared_->limits.request_bytes)));
    co_return room;
}

template class Transport<Socket>;
template class Transport<TlsStream>;

std::size_t live_connections() { return live_connection_objects.load(); }

void warn(const std::string& text) { logger().warn("{}", text); }

void note_no_spill(const std::string& why) {
    static Note note;
    if (note.due()) logger().warn("an answer a client takes slowly stays in memory: {}", why);
}

void give_back_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

void fail_next_setups(unsigned count) { setups_to_fail = count; }

void fail_next_accepts(unsigned count) { accepts_to_fail = count; }

void accepted_set_up() { fail_if_asked(accepts_to_fail); }

void refuse_next_accept(int error) { accept_error = error; }

int accept_refused() { return accept_error.exchange(0); }

void fail_next_accepted_sockets(unsigned count) { sockets_to_fail = count; }

void accepted_socket() { fail_if_asked(sockets_to_fail); }

void set_cut_wait(std::chrono::milliseconds moment, int moments, bool taking) {
    cut_moment = moment.count();
    cut_moments = std::max(moments, 1);
    cut_moments_taking = taking;
}

CutWaits cut_waits() {
    return {cut_waits_began.load(), cut_waits_write_ended.load(), cut_waits_silent.load(), cut_waits_capped.load()};
}

void fail_next_sessions(unsigned count) { sessions_to_fail = count; }

void session_set_up() { fail_if_asked(sessions_to_fail); }

void fail_next_answer_pieces(unsigned count) { pieces_to_fail = count; }

void answer_piece_made() { fail_if_asked(pieces_to_fail); }

void wake_next_close_watches(unsigned count) { early_close_wakes = count; }

bool close_watch_wakes_early() { return one_left(early_close_wakes); }

std::shared_ptr<Connection> start_plain(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                        std::shared_ptr<Tenant> tenant, Socket socket) {
    set_up();
    auto conn = std::make_shared<Transport<Socket>>(std::move(shared), id, std::move(tenant), std::move(socket));
    conn->start();
    return conn;
}

std::shared_ptr<Connection> start_tls(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                      std::shared_ptr<Tenant> tenant, Socket socket, asio::ssl::context& context,
                                      std::chrono::steady_clock::time_point handshake_turn, const ClientKey& client) {
    set_up();
    auto conn =
        std::make_shared<Transport<TlsStream>>(std::move(shared), id, std::move(tenant), std::move(socket), context);
    conn->set_handshake_turn(handshake_turn, client);
    conn->start();
    return conn;
}

}  // namespace corvane::web::http::detail
