#include "web/http/connection.hpp"
#include "web/http/tls.hpp"

#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace corvane::web::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using error_code = boost::system::error_code;

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long, and how much, a closing connection still reads (and drops).
constexpr std::chrono::milliseconds linger_time{500};
constexpr std::size_t linger_bytes = 256 * 1024;
// How many times the HTTP/2 writer lets handlers it started run before it writes.
constexpr int max_writer_waits = 4;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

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

// Case-insensitive.
bool has_token(std::string_view value, std::string_view token) {
    bool found = false;
    for_each_item(value, [&](std::string_view item) { found = found || lower(item) == token; });
    return found;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = [] {
        if (auto existing = spdlog::get("corvane_web")) return existing;
        return spdlog::stderr_color_mt("corvane_web");
    }();
    return *instance;
}

// The answer to a handler that threw. What it threw stays in the log: its
// text may name files, addresses or daemon replies no client should see.
// (The handlers are called in the connection's own coroutines, not through a
// wrapping one: every coroutine frame is an allocation per request.)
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

// The last of a comma-separated list of transfer codings, without blanks.
std::string_view last_coding(std::string_view codings) {
    std::string_view last;
    for_each_item(codings, [&](std::string_view item) {
        if (!item.empty()) last = item;
    });
    return last;
}

using Clock = std::chrono::steady_clock;

template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

std::atomic<std::size_t> live_connection_objects{0};

// What a request is counted for before its handler runs: its answer's size
// is not known yet, and requests admitted together must not all find room
// in what is left.
constexpr std::size_t admission_bytes = 16384;
// How often a request that found no room looks again, and for how long
// before it is refused (its answer not yet begun: safe to retry).
constexpr std::chrono::milliseconds room_poll{20};
constexpr std::chrono::milliseconds admission_wait{1000};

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

private:
    std::shared_ptr<Shares> shares_;
    std::shared_ptr<Tenant> tenant_;
    Resource resource_ = Resource::answers;
    std::size_t bytes_ = 0;
};

// What an answer holds in memory: its fields and an owned body (a
// compiled-in one costs nothing per answer).
std::size_t answer_size(const Response& res, bool with_body) {
    std::size_t n = 256;
    for (const auto& h : res.headers) n += h.name.size() + h.value.size() + 4;
    if (with_body && res.owns_body()) n += res.body().size();
    return n;
}

template <class Stream>
class Conn : public Connection, public std::enable_shared_from_this<Conn<Stream>> {
public:
    template <class... Args>
    Conn(std::shared_ptr<const Shared> shared, std::uint64_t id, std::shared_ptr<Tenant> tenant, Args&&... args)
        : Connection(std::move(tenant)),
          shared_(std::move(shared)),
          id_(id),
          stream_(std::forward<Args>(args)...),
          watchdog_(stream_.get_executor()) {
        ++live_connection_objects;
    }

    ~Conn() override {
        if (h2_) nghttp2_session_del(h2_);
        // What its handlers still held goes back with it.
        shared_->shares->leave(*tenant);
        --live_connection_objects;
    }

    void start() {
        tenant->set_holder(this->weak_from_this());
        asio::co_spawn(
            stream_.get_executor(), [self = this->shared_from_this()] { return self->run(); }, asio::detached);
    }

    void drain() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->on_drain(); });
    }

    void cut() override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close_socket(); });
    }

    void shed(Clock::duration grace) override {
        asio::post(stream_.get_executor(), [self = this->shared_from_this(), grace] { self->h2_shed(grace); });
    }

private:
    // ------------------------------------------------------------ common

    Socket& socket() {
        if constexpr (is_tls<Stream>)
            return stream_.next_layer();
        else
            return stream_;
    }

    void close_socket() {
        error_code ignored;
        socket().shutdown(Socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    // A time limit on whatever the connection is waiting for: when it
    // passes, the socket's operations are cancelled and timed_out_ is set.
    void arm(Clock::duration limit) {
        timed_out_ = false;
        const auto generation = ++watch_generation_;
        watchdog_.expires_after(limit);
        watchdog_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->watch_generation_) return;
            self->timed_out_ = true;
            error_code ignored;
            self->socket().cancel(ignored);
        });
    }
    void disarm() {
        ++watch_generation_;
        watchdog_.cancel();
    }
    // Like arm, for as long as the client makes progress (Tenant::progressed)
    // within every stall time: one timer, looked at again when it fires,
    // rather than one set for each piece written.
    void watch_stall() {
        timed_out_ = false;
        stall_check(++watch_generation_);
    }
    void stall_check(std::uint64_t generation) {
        watchdog_.expires_at(tenant->progress() + shared_->limits.stall_time);
        watchdog_.async_wait([self = this->shared_from_this(), generation](error_code ec) {
            if (ec || generation != self->watch_generation_) return;
            if (Clock::now() < self->tenant->progress() + self->shared_->limits.stall_time) {
                self->stall_check(generation);
                return;
            }
            self->timed_out_ = true;
            error_code ignored;
            self->socket().cancel(ignored);
        });
    }

    void on_drain() {
        if (draining_) return;
        draining_ = true;
        // A plain connection whose client has already sent something is not
        // idle, even before its first read: it may be HTTP/2 requests, which
        // are answered or refused by GOAWAY rather than lost in a close.
        error_code ignored;
        const bool spoken = awaiting_preface_ && (buffer_.size() > 0 || socket().available(ignored) > 0);
        if (idle_ && !spoken) socket().cancel(ignored);
        if (h2_) h2_drain();
    }

    asio::awaitable<void> run() {
        error_code ec;
        peer_ = socket().remote_endpoint(ec);
        socket().set_option(asio::ip::tcp::no_delay(true), ec);
        if constexpr (is_tls<Stream>) {
            // A handshake in progress is counted for its client: one that
            // opens them faster than it finishes them gives way to itself.
            Charge handshake(shared_->shares, tenant, Resource::handshakes);
            error_code hs = asio::error::connection_refused;
            if (handshake.grow_to(1)) {
                // A hello whose client has gone by the time it is read costs
                // no key exchange.
                watch_tls_client(stream_.native_handle(), socket().native_handle());
                idle_ = true;
                arm(shared_->limits.handshake_time);
                std::tie(hs) =
                    co_await stream_.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
                disarm();
                idle_ = false;
            }
            handshake.clear();
            if (!hs) {
                const unsigned char* alpn = nullptr;
                unsigned alpn_length = 0;
                SSL_get0_alpn_selected(stream_.native_handle(), &alpn, &alpn_length);
                // HTTP/2 starts even when a drain has begun: its GOAWAY tells
                // the client which requests were taken, where a bare close
                // would leave those it already sent unanswered.
                if (alpn_length == 2 && std::memcmp(alpn, "h2", 2) == 0)
                    co_await run_h2();
                else if (!draining_)
                    co_await run_h1();
            }
        } else {
            // Prior knowledge: a client that opens with the HTTP/2 preface speaks HTTP/2.
            idle_ = true;
            awaiting_preface_ = true;
            arm(shared_->limits.idle_time);
            bool preface = true;
            while (buffer_.size() < h2_preface.size()) {
                auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), as_tuple(use_awaitable));
                if (rec) break;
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
            if (preface && buffer_.size() >= h2_preface.size())
                co_await run_h2();  // also while draining, as above
            else if (buffer_.size() > 0 && !draining_)
                co_await run_h1();
        }
        disarm();
        co_await close_gracefully();
        // Its slot goes at once; what running handlers hold goes with them.
        shared_->shares->give(*tenant, Resource::slots, 1);
        if (shared_->ended) shared_->ended(id_);
    }

    // Closing a socket with unread input resets the connection, and the
    // reset can destroy answers the client has not read yet. So the sending
    // side is shut first and what still comes is read and dropped, briefly.
    asio::awaitable<void> close_gracefully() {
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

    // Waits until `charge` can grow to `n`, looking every room_poll, for at most
    // `limit`; false if it could not.
    asio::awaitable<bool> room_for(Charge& charge, std::size_t n, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        while (!charge.grow_to(n)) {
            if (Clock::now() >= until) co_return false;
            asio::steady_timer pause(stream_.get_executor(), room_poll);
            co_await pause.async_wait(as_tuple(use_awaitable));
        }
        co_return true;
    }

    // Room to hold `n` bytes of a request body for the client, waited for
    // within the stall time. Meanwhile the connection counts as waiting, not
    // working: a handler waiting for the console's room holds nothing, and is
    // no reason to keep a slot that a full table could give another client.
    asio::awaitable<bool> body_room(Charge& charge, std::size_t n) {
        if (charge.grow_to(n)) co_return true;
        bool kept = false;
        if (h2_) {
            ++h2_body_waits_;
            kept = h2_publish();
        } else {
            kept = tenant->stand(Standing::waiting, tenant->progress());
        }
        bool room = false;
        if (kept) room = co_await room_for(charge, n, shared_->limits.stall_time);
        if (h2_) {
            --h2_body_waits_;
            (void)h2_publish();
        }
        co_return room;
    }
    // A body of announced length is counted whole before any of it is read:
    // bodies that each held a part while waiting for room for the rest could
    // all wait until they timed out.
    asio::awaitable<bool> reserve_body(Charge& charge, std::optional<std::uint64_t> declared) {
        if (!declared || *declared == 0) co_return true;
        const bool room = co_await body_room(
            charge, static_cast<std::size_t>(std::min<std::uint64_t>(*declared, shared_->limits.request_bytes)));
        co_return room;
    }

    // A built answer is held until its client takes it: counted when there
    // is room, or while its client is within its share. A read whose client
    // is over its share and finds no room is refused instead (nothing of it
    // was sent, and repeating it is safe); any other answer goes out counted,
    // since its request has done what it asked.
    void room_for_answer(Charge& charge, Response& response, std::string_view method, bool with_body) {
        if (charge.grow_to(answer_size(response, with_body))) return;
        if (method == "GET" || method == "HEAD") {
            response = Response(503);
            response.security_headers = true;
            response.close = true;
        }
        charge.resize(answer_size(response, with_body));
    }

    // ------------------------------------------------------------ HTTP/1.1

    class H1Body : public BodySource {
    public:
        H1Body(Conn& conn, bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
            : conn_(conn),
              parser_(parser),
              expect_continue_(expect_continue),
              charge_(conn.shared_->shares, conn.tenant, Resource::requests) {}

        asio::awaitable<std::expected<std::string_view, BodyError>> next_chunk() override {
            if (broken_) co_return std::unexpected(BodyError::closed);
            const auto& limits = conn_.shared_->limits;
            while (!parser_.is_done()) {
                if (expect_continue_) {
                    // An interim answer waits on its client like any answer.
                    expect_continue_ = false;
                    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
                    const std::array<asio::const_buffer, 1> interim{asio::buffer(continue_line)};
                    if (!co_await conn_.h1_send(interim)) {
                        broken_ = true;
                        co_return std::unexpected(conn_.timed_out_ ? BodyError::timed_out : BodyError::closed);
                    }
                }
                if (!reserved_) {
                    reserved_ = true;
                    if (!co_await conn_.reserve_body(charge_, declared_length())) {
                        broken_ = true;
                        co_return std::unexpected(BodyError::busy);
                    }
                }
                // Most requests have no body: the buffer is made at the first read.
                if (!chunk_) chunk_ = std::make_unique<std::array<char, 16384>>();
                parser_.get().body().data = chunk_->data();
                parser_.get().body().size = chunk_->size();
                // Waiting on the client, which must send something within
                // the stall time; the connection may be replaced meanwhile.
                if (!conn_.tenant->stand(Standing::waiting, conn_.tenant->progress())) {
                    broken_ = true;
                    co_return std::unexpected(BodyError::closed);
                }
                conn_.arm(std::min<Clock::duration>(limits.stall_time, limits.idle_time));
                auto [ec, n] =
                    co_await bhttp::async_read_some(conn_.stream_, conn_.buffer_, parser_, as_tuple(use_awaitable));
                conn_.disarm();
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) {
                    broken_ = true;
                    co_return std::unexpected(conn_.timed_out_ ? BodyError::timed_out : BodyError::closed);
                }
                conn_.tenant->progressed();
                const std::size_t got = chunk_->size() - parser_.get().body().size;
                if (got > 0) {
                    // The handler holds what it is given until it answers:
                    // counted for the client, which waits (reading no more)
                    // while it holds more than there is room for.
                    handed_ += got;
                    if (!co_await conn_.body_room(charge_, std::max(charge_.bytes(), handed_))) {
                        broken_ = true;
                        co_return std::unexpected(BodyError::busy);
                    }
                }
                if (!conn_.tenant->stand(Standing::working, Clock::now())) {
                    broken_ = true;
                    co_return std::unexpected(BodyError::closed);
                }
                if (got > 0) co_return std::string_view(chunk_->data(), got);
            }
            co_return std::string_view{};
        }

        std::optional<std::uint64_t> declared_length() const override {
            auto length = parser_.content_length();
            if (!length) return std::nullopt;
            return *length;
        }
        bool finished() const override { return !broken_ && parser_.is_done(); }
        bool broken() const { return broken_; }
        // The handler has answered: what it was given is done with.
        void release() {
            charge_.clear();
            chunk_.reset();
        }

    private:
        Conn& conn_;
        bhttp::request_parser<bhttp::buffer_body>& parser_;
        bool expect_continue_;
        bool broken_ = false;
        std::unique_ptr<std::array<char, 16384>> chunk_;
        Charge charge_;
        bool reserved_ = false;
        std::size_t handed_ = 0;
    };

    std::string h1_head(const Response& res, bool keep_alive) {
        std::string head;
        head.reserve(512);
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
        fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\n", res.status,
                       std::string_view(reason.data(), reason.size()));
        if (res.security_headers)
            for (const auto& h : security_header_fields)
                fmt::format_to(std::back_inserter(head), "{}: {}\r\n", h.name, h.value);
        for (const auto& h : res.headers) fmt::format_to(std::back_inserter(head), "{}: {}\r\n", h.name, h.value);
        if (!bodiless_status(res.status))
            fmt::format_to(std::back_inserter(head), "content-length: {}\r\n", res.body().size());
        if (!keep_alive) head += "connection: close\r\n";
        head += "\r\n";
        return head;
    }

    asio::awaitable<bool> h1_write(const Response& res, bool keep_alive, bool head_only) {
        std::string head = h1_head(res, keep_alive);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer{}};
        if (!head_only && !res.head_only && !bodiless_status(res.status)) {
            const auto body = res.body();
            // TLS writes one buffer per record (and per send): a small body
            // goes in the head's record.
            if (is_tls<Stream> && body.size() <= 16384) {
                head.append(body);
                buffers[0] = asio::buffer(head);
            } else {
                buffers[1] = asio::buffer(body.data(), body.size());
            }
        }
        const bool sent = co_await h1_send(buffers);
        co_return sent;
    }

    // Writes what waits on the client: the connection waits on it since its
    // last progress (the answer begins as progress: nothing was asked of
    // the client before), and is cut when the client takes nothing for the
    // stall time, however slowly it takes the rest. False when the write
    // failed or the connection was chosen to give way.
    template <class Buffers>
    asio::awaitable<bool> h1_send(const Buffers& buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        tenant->progressed();
        watch_stall();
        bool sent = true;
        while (asio::buffer_size(rest) > 0) {
            if (!tenant->stand(Standing::waiting, tenant->progress())) {
                sent = false;
                break;
            }
            auto [ec, n] = co_await stream_.async_write_some(rest, as_tuple(use_awaitable));
            if (ec) {
                sent = false;
                break;
            }
            rest.consume(n);
            tenant->progressed();
        }
        disarm();
        co_return sent;
    }

    // An answer went out while the body was still coming: say we are done
    // writing and read (and drop) a bounded amount, so the peer's unsent
    // bytes do not turn our close into a reset that destroys the answer.
    asio::awaitable<void> h1_linger() {
        arm(shared_->limits.unread_time);
        if constexpr (is_tls<Stream>) {
            auto [sec] = co_await stream_.async_shutdown(as_tuple(use_awaitable));
            (void)sec;
            if (timed_out_) co_return;
        }
        error_code ignored;
        socket().shutdown(Socket::shutdown_send, ignored);
        std::size_t dropped = 0;
        std::array<char, 16384> sink{};
        while (dropped < shared_->limits.unread_bytes * 4) {
            auto [ec, n] = co_await socket().async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
            if (ec) break;
            dropped += n;
        }
        disarm();
    }

    asio::awaitable<void> h1_refuse(unsigned status) {
        Response res(status);
        res.security_headers = true;
        co_await h1_write(res, false, false);
    }

    // Empty lines before a request line are ignored (RFC 9112, section
    // 2.2), within the head's time and size: true once the buffer starts
    // with something else.
    asio::awaitable<bool> h1_skip_empty_lines(Clock::time_point head_by) {
        std::size_t skipped = 0;
        while (true) {
            auto data = buffer_.data();
            std::string_view seen(static_cast<const char*>(data.data()), data.size());
            std::size_t blank = 0;
            while (blank < seen.size()) {
                if (seen[blank] == '\n') {
                    ++blank;
                } else if (seen[blank] == '\r' && blank + 1 < seen.size() && seen[blank + 1] == '\n') {
                    blank += 2;
                } else {
                    break;
                }
            }
            buffer_.consume(blank);
            skipped += blank;
            // A lone CR may begin one more empty line.
            if (buffer_.size() > 1 || (buffer_.size() == 1 && seen[blank] != '\r')) co_return true;
            if (skipped > shared_->limits.head_bytes) co_return false;
            const auto now = Clock::now();
            if (now >= head_by) co_return false;
            arm(head_by - now);
            auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), as_tuple(use_awaitable));
            disarm();
            if (ec) co_return false;
            buffer_.commit(n);
        }
    }

    asio::awaitable<void> run_h1() {
        while (true) {
            // No complete head yet: replaceable like an idle connection.
            if (!tenant->stand(Standing::idle, Clock::now())) co_return;
            if (buffer_.size() == 0) {
                if (draining_) co_return;
                idle_ = true;
                arm(shared_->limits.idle_time);
                auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), as_tuple(use_awaitable));
                disarm();
                idle_ = false;
                if (ec) co_return;
                buffer_.commit(n);
            }
            // The head's time runs from its first byte.
            const auto head_by = Clock::now() + shared_->limits.head_time;
            if (!co_await h1_skip_empty_lines(head_by)) {
                if (timed_out_) co_await h1_refuse(408);
                co_return;
            }
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(shared_->limits.head_bytes));
            parser.body_limit(boost::none);
            arm(std::max<Clock::duration>(head_by - Clock::now(), Clock::duration::zero()));
            auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, as_tuple(use_awaitable));
            disarm();
            if (ec) {
                if (timed_out_)
                    co_await h1_refuse(408);
                else if (ec == bhttp::error::header_limit)
                    co_await h1_refuse(431);
                else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                         ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
                    co_await h1_refuse(400);
                co_return;
            }
            // A complete head: a request in flight. Not when the server has
            // meanwhile chosen this connection to make room.
            if (!tenant->stand(Standing::working, Clock::now())) co_return;
            auto& message = parser.get();
            Request request;
            std::size_t fields = 0;
            std::size_t hosts = 0;
            std::string codings;
            for (const auto& field : message) {
                ++fields;
                request.headers.push_back({lower(field.name_string()), std::string(field.value())});
                if (field.name() == bhttp::field::host) ++hosts;
                if (field.name() == bhttp::field::transfer_encoding) {
                    if (!codings.empty()) codings += ',';
                    codings.append(field.value());
                }
            }
            if (fields > shared_->limits.head_fields) {
                co_await h1_refuse(431);
                co_return;
            }
            // A body framed by anything but a final "chunked" would be read
            // here as no body and its bytes as the next request, where a front
            // end (a TLS terminator) may have passed them on as this one's body.
            const bool bad_framing =
                !codings.empty() && (message.version() < 11 || !has_token(last_coding(codings), "chunked"));
            if (bad_framing || hosts > 1 || (hosts == 0 && message.version() >= 11)) {
                co_await h1_refuse(400);
                co_return;
            }
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            request.peer = peer_;
            request.protocol = Protocol::http1;
            request.tls = is_tls<Stream>;
            const bool expect = message.version() >= 11 && request.header("expect") &&
                                has_token(*request.header("expect"), "100-continue");
            auto body = std::make_shared<H1Body>(*this, parser, expect);
            request.set_body_source(body);
            const bool head_only = request.method == "HEAD";
            const bool wants_keep_alive = message.keep_alive();

            // No room for one more answer: refused before anything is done.
            Charge charge(shared_->shares, tenant, Resource::answers);
            if (!co_await room_for(charge, admission_bytes, admission_wait)) {
                co_await h1_refuse(503);
                if (!body->finished()) co_await h1_linger();
                co_return;
            }
            Response response;
            std::exception_ptr failure;
            try {
                response = co_await shared_->handler(request);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) response = failure_response(failure);
            body->release();
            room_for_answer(charge, response, request.method, !head_only);
            const bool finished = body->finished();
            const bool keep_alive = wants_keep_alive && !response.close && !draining_ && finished;
            const bool written = co_await h1_write(response, keep_alive, head_only);
            charge.clear();
            if (!written) co_return;
            if (!keep_alive) {
                if (!finished && !body->broken()) co_await h1_linger();
                co_return;
            }
        }
    }

    // ------------------------------------------------------------ HTTP/2

    struct H2Stream;

    // The stream owns its request and the request this body, so the body
    // holds the stream and the connection weakly: strong references made a
    // cycle that kept every HTTP/2 connection (socket, TLS and nghttp2
    // state) alive after it closed. While a handler reads, the task running
    // it holds both.
    class H2Body : public BodySource {
    public:
        H2Body(const std::shared_ptr<Conn>& conn, const std::shared_ptr<H2Stream>& stream)
            : conn_(conn), stream_(stream) {}
        asio::awaitable<std::expected<std::string_view, BodyError>> next_chunk() override {
            const auto conn = conn_.lock();
            const auto stream = stream_.lock();
            if (!conn || !stream) co_return std::unexpected(BodyError::closed);
            auto& s = *stream;
            if (!s.body_reserved) {
                s.body_reserved = true;
                if (!co_await conn->reserve_body(s.body, s.declared_length)) co_return std::unexpected(BodyError::busy);
            }
            while (true) {
                if (!s.pending.empty()) {
                    s.handed = std::move(s.pending);
                    std::string().swap(s.pending);
                    conn->h2_recount(s);
                    // As on HTTP/1.1: what the handler is given it holds
                    // until it answers, counted for the client, which waits
                    // (its window not reopened) while it has no room.
                    s.body_handed += s.handed.size();
                    if (!co_await conn->body_room(s.body, std::max(s.body.bytes(), s.body_handed)))
                        co_return std::unexpected(BodyError::busy);
                    if (s.closed || s.phase == H2Stream::Phase::refused) co_return std::unexpected(BodyError::closed);
                    conn->h2_consume(s, s.handed.size());
                    co_return std::string_view(s.handed);
                }
                if (s.body_ended) co_return std::string_view{};
                if (s.closed || s.phase == H2Stream::Phase::refused) co_return std::unexpected(BodyError::closed);
                if (!s.signal) s.signal = std::make_unique<asio::steady_timer>(conn->stream_.get_executor());
                // As on HTTP/1.1: the client must send something within the
                // stall time; while it does not, the stream waits on it.
                const auto& limits = conn->shared_->limits;
                s.signal->expires_after(std::min<Clock::duration>(limits.stall_time, limits.idle_time));
                s.waiting = true;
                ++conn->h2_body_waits_;
                const bool kept = conn->h2_publish();
                error_code ec;
                if (kept) std::tie(ec) = co_await s.signal->async_wait(as_tuple(use_awaitable));
                s.waiting = false;
                --conn->h2_body_waits_;
                if (!kept || !conn->h2_publish()) co_return std::unexpected(BodyError::closed);
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none) co_return std::unexpected(BodyError::closed);
                if (!ec && s.pending.empty() && !s.body_ended && !s.closed)
                    co_return std::unexpected(BodyError::timed_out);
            }
        }
        std::optional<std::uint64_t> declared_length() const override {
            const auto stream = stream_.lock();
            return stream ? stream->declared_length : std::nullopt;
        }
        bool finished() const override {
            const auto stream = stream_.lock();
            return stream && stream->body_ended && stream->pending.empty();
        }

    private:
        std::weak_ptr<Conn> conn_;
        std::weak_ptr<H2Stream> stream_;
    };

    struct H2Stream {
        // Where a stream is, from its first field to its answer's last byte.
        enum class Phase : std::uint8_t {
            head,       // fields arriving, within head_time
            queued,     // a complete head waiting for a turn (Limits::h2_answers)
            running,    // its handler runs, holding a turn
            answering,  // its answer given to nghttp2, the body going as the window lets it
            done,       // all of the answer given to nghttp2
            refused,    // refused or given up, with a reset; nothing more of it is kept
        };
        std::int32_t id = 0;
        Phase phase = Phase::head;
        // Beside the phase: nghttp2 has closed the stream (in any phase); the
        // client has ended its body; the head passed head_bytes (answered
        // 431, nothing more of it kept); the handler waits for body bytes.
        bool closed = false;
        bool body_ended = false;
        bool head_too_large = false;
        bool waiting = false;
        Request request;
        std::size_t fields = 0;
        // The head as SETTINGS_MAX_HEADER_LIST_SIZE counts it: name, value and 32 a field.
        std::size_t head_bytes = 0;
        std::size_t field_heap = 0;  // the fields' own allocations
        // What the stream holds in memory (its head, its body not yet done
        // with), as allocated: against the connection's stream_bytes, and
        // counted for the client's share of request memory.
        Charge memory;
        // When the head must have ended, or the answer made progress; the
        // connection's sweep looks at the stream then.
        Clock::time_point deadline = Clock::time_point::max();
        std::optional<std::uint64_t> declared_length;
        // Request body: received and not yet handed out, and the piece handed out last.
        std::string pending;
        std::string handed;
        std::size_t unconsumed = 0;  // received, not yet returned to the flow-control window
        std::unique_ptr<asio::steady_timer> signal;
        Charge body;  // all of the body handed to the handler, until it answers
        std::size_t body_handed = 0;
        bool body_reserved = false;
        // Answer.
        Charge charge;  // its bytes held for the client
        Response response;
        std::size_t body_sent = 0;
        std::size_t dropped = 0;  // body bytes that came after the answer
        std::unique_ptr<asio::steady_timer> unread_timer;
    };

    static bool answered(const H2Stream& s) {
        return s.phase == H2Stream::Phase::answering || s.phase == H2Stream::Phase::done;
    }
    // A built answer not yet all given to nghttp2, still held.
    static bool h2_unsent(const H2Stream& s) {
        return s.phase == H2Stream::Phase::answering && !s.closed && s.charge.bytes() > 0;
    }

    static std::size_t heap_bytes(const std::string& text) {
        return text.capacity() > 15 ? text.capacity() + 1 : 0;  // beyond the small-string buffer
    }
    static std::size_t stream_memory(const H2Stream& s) {
        // What the handler was handed is counted with the rest of its body.
        return sizeof(H2Stream) + s.request.headers.capacity() * sizeof(Header) + s.field_heap +
               heap_bytes(s.request.method) + heap_bytes(s.request.target) + heap_bytes(s.pending);
    }
    // Counts what the stream holds now; false when its client has no room
    // for the growth (nothing more counted), unless it is counted whatever
    // the room (bytes a running handler will read).
    bool h2_recount(H2Stream& s, bool whatever_the_room = false) {
        const auto now_held = s.phase == H2Stream::Phase::refused ? 0 : stream_memory(s);
        const auto before = s.memory.bytes();
        if (now_held > before && !whatever_the_room) {
            if (!s.memory.grow_to(now_held)) return false;
        } else {
            s.memory.resize(now_held);
        }
        h2_held_ = h2_held_ + now_held - before;
        return true;
    }

    void h2_wake(H2Stream& s) {
        if (s.waiting && s.signal) s.signal->cancel();
    }

    void h2_consume(H2Stream& s, std::size_t n) {
        if (!h2_ || n == 0) return;
        n = std::min(n, s.unconsumed);
        s.unconsumed -= n;
        if (!s.closed)
            nghttp2_session_consume(h2_, s.id, n);
        else
            nghttp2_session_consume_connection(h2_, n);
        h2_kick();
    }

    H2Stream* h2_find(std::int32_t id) {
        auto it = h2_streams_.find(id);
        return it == h2_streams_.end() ? nullptr : it->second.get();
    }

    // Gives up a stream with a reset: REFUSED_STREAM before its handler ran
    // (nothing was done, the client may retry), CANCEL after. What it holds
    // goes, but for what a running handler still uses.
    void h2_refuse(H2Stream& s, std::uint32_t code) {
        if (s.phase == H2Stream::Phase::refused) return;
        const bool before_handler = s.phase == H2Stream::Phase::head || s.phase == H2Stream::Phase::queued;
        if (s.phase == H2Stream::Phase::queued) std::erase_if(h2_queue_, [&](const auto& q) { return q.get() == &s; });
        s.phase = H2Stream::Phase::refused;
        s.deadline = Clock::time_point::max();
        if (before_handler) {
            std::vector<Header>().swap(s.request.headers);
            std::string().swap(s.request.target);
            s.field_heap = 0;
        }
        std::string().swap(s.pending);
        if (s.unconsumed > 0 && h2_) {
            nghttp2_session_consume_connection(h2_, s.unconsumed);
            s.unconsumed = 0;
        }
        s.charge.clear();
        s.response = Response();
        h2_recount(s);
        if (h2_) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s.id, code);
        h2_wake(s);
        h2_kick();
    }

    // One timer per connection watches every stream's deadline: it wakes at
    // the earliest and looks at the streams that are past theirs.
    void h2_deadline(H2Stream& s, Clock::time_point at) {
        s.deadline = at;
        if (at < h2_sweep_at_) h2_arm_sweep(at);
    }
    void h2_arm_sweep(Clock::time_point at) {
        if (!h2_sweep_) h2_sweep_.emplace(stream_.get_executor());
        h2_sweep_at_ = at;
        const auto generation = ++h2_sweep_generation_;
        h2_sweep_->expires_at(at);
        h2_sweep_->async_wait([weak = this->weak_from_this(), generation](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || generation != self->h2_sweep_generation_) return;
            self->h2_sweep();
        });
    }
    // Whether the client's flow-control window is what holds the stream's
    // answer back (rather than our writer, or a socket the writer watches).
    bool h2_window_shut(const H2Stream& s) const {
        return nghttp2_session_get_stream_remote_window_size(h2_, s.id) <= 0 ||
               nghttp2_session_get_remote_window_size(h2_) <= 0;
    }
    // A head that has not ended in time is reset; so is an answer whose
    // client has let none of it through for the stall time. When that
    // client has taken no answer byte for the stall time and no handler of
    // its runs, the connection goes, queued streams and all: it would
    // otherwise linger, its stalled streams reset a turn at a time.
    void h2_sweep() {
        h2_sweep_at_ = Clock::time_point::max();
        if (!h2_ || h2_finished_) return;
        const auto now = Clock::now();
        const auto stall = shared_->limits.stall_time;
        auto next = Clock::time_point::max();
        std::vector<H2Stream*> stalled;
        for (auto& [id, s] : h2_streams_) {
            if (s->deadline > now) {
                next = std::min(next, s->deadline);
                continue;
            }
            if (s->phase == H2Stream::Phase::answering && !h2_window_shut(*s)) {
                s->deadline = now + stall;  // it waits on our side, not its client's window
                next = std::min(next, s->deadline);
                continue;
            }
            stalled.push_back(s.get());
        }
        if (!stalled.empty() && h2_running_ == 0 && now - h2_taken_at_ >= stall &&
            std::any_of(stalled.begin(), stalled.end(), [](const H2Stream* s) { return answered(*s); })) {
            h2_finished_ = true;
            close_socket();
            return;
        }
        for (auto* s : stalled) {
            s->deadline = Clock::time_point::max();
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        }
        if (next != Clock::time_point::max()) h2_arm_sweep(next);
        if (!stalled.empty()) h2_kick();
    }

    // Publishes what the connection is doing (see shares.hpp): working
    // while a handler runs that does not wait on the client; waiting while
    // answers, a write or a request body wait on the client, since its last
    // progress; otherwise idle. False once it has been chosen to give way.
    bool h2_publish() {
        const auto now = Clock::now();
        if (h2_running_ > h2_body_waits_) {
            h2_open_ = false;
            return tenant->stand(Standing::working, now);
        }
        const bool waits = h2_write_pending_ || h2_body_waits_ > 0 ||
                           std::any_of(h2_streams_.begin(), h2_streams_.end(),
                                       [](const auto& entry) { return h2_unsent(*entry.second); });
        if (waits) {
            h2_open_ = false;
            return tenant->stand(Standing::waiting, tenant->progress());
        }
        if (!h2_open_) {
            h2_open_ = true;
            h2_open_since_ = now;
        }
        return tenant->stand(Standing::idle, h2_open_since_);
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const bool first = self->h2_streams_.empty();
        // Past its budget the connection takes no new stream until some of
        // the heads it holds are answered; a client may retry a refused stream.
        // Nor does a connection chosen to give way, or one whose client has
        // no room for one more head. A head under way does not make the
        // connection busy: only a complete one does.
        auto s = std::make_shared<H2Stream>();
        s->memory = Charge(self->shared_->shares, self->tenant, Resource::requests);
        s->body = Charge(self->shared_->shares, self->tenant, Resource::requests);
        if (self->h2_held_ >= self->shared_->limits.stream_bytes || self->tenant->claimed() ||
            !s->memory.grow_to(stream_memory(*s))) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        self->h2_held_ += s->memory.bytes();
        s->id = frame->hd.stream_id;
        s->request.peer = self->peer_;
        s->request.protocol = Protocol::http2;
        s->request.tls = is_tls<Stream>;
        auto& stream = *s;
        self->h2_streams_[s->id] = std::move(s);
        // The idle watchdog runs only while no stream is open.
        if (first) self->disarm();
        self->h2_deadline(stream, Clock::now() + self->shared_->limits.head_time);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = static_cast<Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = self->h2_find(frame->hd.stream_id);
        // Trailers, and the rest of a head refused or too large, are dropped.
        if (!s || s->phase != H2Stream::Phase::head || s->head_too_large) return 0;
        // The list's size as SETTINGS_MAX_HEADER_LIST_SIZE counts it, the
        // pseudo-fields included: HPACK lets a few bytes on the wire stand
        // for any number of large fields, so the bound is on what they decode to.
        s->head_bytes += namelen + valuelen + 32;
        if (s->head_bytes > self->shared_->limits.head_bytes) {
            s->head_too_large = true;
            std::vector<Header>().swap(s->request.headers);
            std::string().swap(s->request.target);
            s->field_heap = 0;
            self->h2_recount(*s);
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        bool kept = false;
        if (n == ":method") {
            s->request.method = std::string(v);
        } else if (n == ":path") {
            s->request.target = std::string(v);
        } else if (n == ":authority") {
            s->request.headers.push_back({"host", std::string(v)});
            kept = true;
        } else if (!n.empty() && n.front() == ':') {
            return 0;
        } else {
            ++s->fields;
            if (n == "content-length") {
                std::uint64_t length = 0;
                auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
                if (ec == std::errc{} && p == v.data() + v.size()) s->declared_length = length;
            }
            if (s->fields <= self->shared_->limits.head_fields) {
                s->request.headers.push_back({std::string(n), std::string(v)});
                kept = true;
            }
        }
        if (kept) {
            const auto& added = s->request.headers.back();
            s->field_heap += heap_bytes(added.name) + heap_bytes(added.value);
        }
        if (!self->h2_recount(*s)) self->h2_refuse(*s, NGHTTP2_REFUSED_STREAM);
        return 0;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        auto it = self->h2_streams_.find(frame->hd.stream_id);
        if (it == self->h2_streams_.end()) return 0;
        auto s = it->second;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            // A client answered early that then ends its body closes the
            // stream with nothing left for us to send; curl 7.88 waits for
            // input before it notices the close, so a PING follows.
            if (answered(*s) && !s->body_ended) nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
            s->body_ended = true;
            self->h2_wake(*s);
        }
        if (frame->hd.type == NGHTTP2_HEADERS && s->phase == H2Stream::Phase::head) {
            // The head is complete: the handler's time is its own.
            s->deadline = Clock::time_point::max();
            self->h2_start(std::move(s));
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* self = static_cast<Conn*>(user);
        auto* s = self->h2_find(stream_id);
        if (!s || s->phase == H2Stream::Phase::refused) {
            nghttp2_session_consume_connection(session, len);
            return 0;
        }
        self->tenant->progressed();
        if (answered(*s)) {
            // The answer is out; what still comes is dropped, and the stream
            // is reset once too much of it has come.
            nghttp2_session_consume(session, stream_id, len);
            s->dropped += len;
            if (s->dropped >= self->shared_->limits.unread_bytes)
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
            return 0;
        }
        // Grown a frame's worth at a time, not doubled: the window bounds it.
        if (s->pending.capacity() < s->pending.size() + len)
            s->pending.reserve((s->pending.size() + len + 16383) / 16384 * 16384);
        s->pending.append(reinterpret_cast<const char*>(data), len);
        s->unconsumed += len;
        // Held until its handler has read it: counted for the client. A
        // stream still waiting for its turn is given up, before anything was
        // done, when its client has no room for it (a client's window is no
        // promise of memory); a running handler's is held, the window it
        // has not returned bounding it, while the handler waits for room.
        if (!self->h2_recount(*s)) {
            if (s->phase != H2Stream::Phase::running) {
                self->h2_refuse(*s, NGHTTP2_REFUSED_STREAM);
                return 0;
            }
            self->h2_recount(*s, true);
        }
        self->h2_wake(*s);
        return 0;
    }

    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
        auto* self = static_cast<Conn*>(user);
        auto it = self->h2_streams_.find(stream_id);
        if (it == self->h2_streams_.end()) return 0;
        auto s = it->second;
        self->h2_streams_.erase(it);
        s->closed = true;
        if (s->phase == H2Stream::Phase::queued) {
            s->phase = H2Stream::Phase::refused;
            std::erase(self->h2_queue_, s);
        }
        // Its head and body go unless its handler still runs (and reads them).
        if (s->phase != H2Stream::Phase::running) {
            std::vector<Header>().swap(s->request.headers);
            std::string().swap(s->pending);
            std::string().swap(s->handed);
            s->field_heap = 0;
        }
        self->h2_held_ -= std::min(self->h2_held_, s->memory.bytes());
        s->memory.clear();
        s->charge.clear();
        s->deadline = Clock::time_point::max();
        if (s->unconsumed > 0) {
            nghttp2_session_consume_connection(session, s->unconsumed);
            s->unconsumed = 0;
        }
        if (s->unread_timer) s->unread_timer->cancel();
        self->h2_wake(*s);
        (void)self->h2_publish();
        if (self->h2_streams_.empty() && !self->draining_) self->arm(self->shared_->limits.idle_time);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* self = static_cast<Conn*>(user);
        auto* s = static_cast<H2Stream*>(source->ptr);
        // Its body is gone; the reset queued for it ends the stream.
        if (s->phase != H2Stream::Phase::answering) return NGHTTP2_ERR_DEFERRED;
        const auto body = s->response.body();
        const std::size_t n = std::min(length, body.size() - s->body_sent);
        std::memcpy(buf, body.data() + s->body_sent, n);
        s->body_sent += n;
        if (n > 0) self->h2_taken_at_ = Clock::now();
        // Progress: the client's window let this much through.
        if (s->body_sent == body.size()) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s->deadline = Clock::time_point::max();
            s->phase = H2Stream::Phase::done;
        } else {
            self->h2_deadline(*s, Clock::now() + self->shared_->limits.stall_time);
        }
        return static_cast<ssize_t>(n);
    }

    // A complete head: its handler starts when the connection has a turn
    // free. The rest wait in order of arrival, holding only their (counted)
    // heads and what their window let through of their bodies: nothing of
    // a body is returned to the window before its handler reads it, so the
    // connection's 65,535-byte window bounds what its queued streams hold.
    void h2_start(std::shared_ptr<H2Stream> s) {
        if (h2_queue_.empty() && h2_turn_free()) {
            h2_dispatch(std::move(s));
        } else {
            s->phase = H2Stream::Phase::queued;
            h2_queue_.push_back(std::move(s));
        }
    }

    // A turn is a handler running: it passes on when the handler has
    // returned, whatever its answer's size and however slowly the client
    // takes it, so a small request is not held behind a large download.
    bool h2_turn_free() const { return h2_running_ < shared_->limits.h2_answers; }
    bool h2_may_start() const { return !h2_queue_.empty() && h2_turn_free(); }
    void h2_next() {
        while (h2_ && !h2_finished_ && h2_may_start()) {
            auto next = std::move(h2_queue_.front());
            h2_queue_.pop_front();
            h2_dispatch(std::move(next));
        }
    }

    // For a connection that may not be closed while a handler runs, when
    // its client must give back answer memory: its built answers that made
    // no progress for `grace` are reset (CANCEL) and their bytes given back
    // at once, not when the reset has gone out past a client that does not read.
    void h2_shed(Clock::duration grace) {
        if (!h2_ || h2_finished_) return;
        const auto before = Clock::now() - grace;
        if (tenant->progress() > before) return;
        std::vector<H2Stream*> idle;
        for (auto& [id, s] : h2_streams_)
            if (h2_unsent(*s)) idle.push_back(s.get());
        for (auto* s : idle) h2_refuse(*s, NGHTTP2_CANCEL);
        if (!idle.empty()) (void)h2_publish();
    }

    void h2_dispatch(std::shared_ptr<H2Stream> s) {
        // Refused, before anything is done, when its client has no room for
        // one more answer or the connection has been chosen to give way; a
        // client may retry a refused stream.
        s->charge = Charge(shared_->shares, tenant, Resource::answers);
        if (!s->charge.grow_to(admission_bytes) || tenant->claimed()) {
            s->phase = H2Stream::Phase::queued;  // refused before its handler
            h2_refuse(*s, NGHTTP2_REFUSED_STREAM);
            (void)h2_publish();
            return;
        }
        s->phase = H2Stream::Phase::running;
        ++h2_running_;
        if (!h2_publish()) {
            --h2_running_;
            s->phase = H2Stream::Phase::queued;
            h2_refuse(*s, NGHTTP2_REFUSED_STREAM);
            (void)h2_publish();
            return;
        }
        s->request.set_body_source(std::make_shared<H2Body>(this->shared_from_this(), s));
        asio::co_spawn(
            stream_.get_executor(),
            [self = this->shared_from_this(), s]() -> asio::awaitable<void> {
                Response response;
                if (s->head_too_large || s->fields > self->shared_->limits.head_fields) {
                    response = Response(431);
                    response.security_headers = true;
                } else {
                    std::exception_ptr failure;
                    try {
                        response = co_await self->shared_->handler(s->request);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (failure) response = failure_response(failure);
                }
                self->h2_submit(*s, std::move(response));
                --self->h2_running_;
                (void)self->h2_publish();
                if (self->h2_may_start()) self->h2_kick();
            },
            asio::detached);
    }

    void h2_submit(H2Stream& s, Response response) {
        if (s.closed || !h2_ || s.phase != H2Stream::Phase::running) {
            s.charge.clear();
            s.body.clear();
            return;
        }
        s.response = std::move(response);
        // Held until the client has taken it.
        room_for_answer(s.charge, s.response, s.request.method, s.request.method != "HEAD" && !s.response.head_only);
        const bool head_only = s.request.method == "HEAD" || s.response.head_only;
        const bool with_body = !head_only && !bodiless_status(s.response.status) && !s.response.body().empty();
        s.phase = with_body ? H2Stream::Phase::answering : H2Stream::Phase::done;
        const auto now = Clock::now();
        // The request's fields and body are done with.
        std::vector<Header>().swap(s.request.headers);
        std::string().swap(s.handed);
        s.body.clear();
        s.field_heap = 0;
        // The fields in place (nghttp2 copies them): no allocation for an
        // answer of ordinary size.
        std::array<nghttp2_nv, 24> fixed;
        std::vector<nghttp2_nv> more;
        const std::size_t count = 2 + std::size(security_header_fields) + s.response.headers.size();
        if (count > fixed.size()) more.resize(count);
        nghttp2_nv* const nva = count > fixed.size() ? more.data() : fixed.data();
        std::size_t used = 0;
        auto add = [&](std::string_view name, std::string_view value) {
            nva[used++] = nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                     value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        std::array<char, 8> status{};
        add(":status",
            {status.data(),
             static_cast<std::size_t>(
                 std::to_chars(status.data(), status.data() + status.size(), s.response.status).ptr - status.data())});
        if (s.response.security_headers)
            for (const auto& h : security_header_fields) add(h.name, h.value);
        for (const auto& h : s.response.headers) {
            if (h.name == "connection" || h.name == "transfer-encoding" || h.name == "keep-alive") continue;
            add(h.name, h.value);
        }
        std::array<char, 24> length{};
        if (!bodiless_status(s.response.status)) {
            const auto end = std::to_chars(length.data(), length.data() + length.size(), s.response.body().size()).ptr;
            add("content-length", {length.data(), static_cast<std::size_t>(end - length.data())});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = &Conn::read_body;
        nghttp2_submit_response(h2_, s.id, nva, used, with_body ? &provider : nullptr);
        // nghttp2 has its copy of the fields; the body is all that is read later.
        std::vector<Header>().swap(s.response.headers);
        // The answer's start is progress; from here its client must let some
        // of it through within every stall time.
        if (with_body) h2_deadline(s, now + shared_->limits.stall_time);
        if (!s.body_ended) {
            // Answered before the body came: return what is buffered to the
            // window, then reset the stream if the rest does not come soon.
            std::string().swap(s.pending);
            h2_consume(s, s.unconsumed);
            s.unread_timer = std::make_unique<asio::steady_timer>(stream_.get_executor(), shared_->limits.unread_time);
            s.unread_timer->async_wait([self = this->shared_from_this(), id = s.id](error_code ec) {
                if (ec || !self->h2_ || !self->h2_find(id)) return;
                nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
                self->h2_kick();
            });
        }
        h2_recount(s);
        h2_kick();
    }

    // A fatal input error: a GOAWAY names it (unless nghttp2 queued one
    // already), except for a client that is not speaking HTTP/2 at all.
    bool h2_failed(ssize_t error) {
        if (error == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
            h2_finished_ = true;
            return true;
        }
        const auto code = error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                              ? NGHTTP2_ENHANCE_YOUR_CALM
                              : NGHTTP2_PROTOCOL_ERROR;
        nghttp2_session_terminate_session(h2_, code);
        return true;
    }

    void h2_drain() {
        // A notice first, so requests already on the wire are still taken;
        // the final GOAWAY names the last stream a little later.
        nghttp2_submit_shutdown_notice(h2_);
        h2_kick();
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(200));
        timer->async_wait([self = this->shared_from_this(), timer](error_code) {
            if (!self->h2_) return;
            nghttp2_submit_goaway(self->h2_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(self->h2_),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            self->h2_kick();
        });
    }

    // The writer starts from the strand's queue, never inline: a kick may
    // come from within nghttp2's callbacks (an answer made at once, a turn
    // passed on), where the session must not be asked to send.
    void h2_kick() {
        if (h2_writing_ || h2_finished_) return;
        h2_writing_ = true;
        asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
            if (self->h2_finished_) {
                self->h2_writing_ = false;
                return;
            }
            asio::co_spawn(
                self->stream_.get_executor(), [self] { return self->h2_writer(); }, asio::detached);
        });
    }

    asio::awaitable<void> h2_writer() {
        std::string out;
        Charge out_charge(shared_->shares, tenant, Resource::answers);
        while (h2_ && !h2_finished_) {
            out.clear();
            bool started = false;
            int waits = 0;
            while (out.size() < 65536) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(h2_, &data);
                if (n < 0) {
                    h2_finished_ = true;
                    break;
                }
                if (n == 0) {
                    // Streams whose turn came in this pass start here, and
                    // their handlers get a few turns of the strand to answer:
                    // most answers then go out in this write, not one write
                    // for each set of turns.
                    if (h2_may_start()) {
                        h2_next();
                        started = true;
                        continue;
                    }
                    if (!started || h2_running_ == 0 || waits == max_writer_waits) break;
                    ++waits;
                    co_await asio::post(stream_.get_executor(), use_awaitable);
                    if (!h2_ || h2_finished_) break;
                    continue;
                }
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (out.empty()) break;
            // Until the socket has taken them the bytes are held for the
            // client, and the connection waits on it: a client that takes
            // nothing for the stall time is cut off, whatever streams it has
            // open; one that takes them slowly is not.
            out_charge.resize(out.size());
            h2_write_pending_ = true;
            h2_write_progress_ = Clock::now();
            (void)h2_publish();
            h2_watch_write();
            error_code ec;
            std::size_t written = 0;
            while (written < out.size()) {
                auto [wec, n] = co_await stream_.async_write_some(
                    asio::buffer(out.data() + written, out.size() - written), as_tuple(use_awaitable));
                if (wec) {
                    ec = wec;
                    break;
                }
                written += n;
                h2_write_progress_ = Clock::now();
                tenant->progressed(h2_write_progress_);
            }
            ++h2_write_generation_;
            if (h2_write_watch_) h2_write_watch_->cancel();
            out_charge.clear();
            h2_write_pending_ = false;
            (void)h2_publish();
            if (ec) {
                h2_finished_ = true;
                break;
            }
        }
        h2_writing_ = false;
        if (h2_finished_) {
            close_socket();  // the write failed
        } else if (h2_ && !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
            // All said: the reader stops and closes the connection gracefully.
            h2_finished_ = true;
            error_code ignored;
            socket().cancel(ignored);
        }
    }

    // The writer's watch: one timer, looked at again while the socket takes
    // something within every stall time.
    void h2_watch_write() {
        if (!h2_write_watch_) h2_write_watch_.emplace(stream_.get_executor());
        h2_write_check(++h2_write_generation_);
    }
    void h2_write_check(std::uint64_t generation) {
        h2_write_watch_->expires_at(h2_write_progress_ + shared_->limits.stall_time);
        h2_write_watch_->async_wait([weak = this->weak_from_this(), generation](error_code wait_error) {
            auto self = weak.lock();
            if (wait_error || !self || generation != self->h2_write_generation_) return;
            if (Clock::now() < self->h2_write_progress_ + self->shared_->limits.stall_time) {
                self->h2_write_check(generation);
                return;
            }
            error_code ignored;
            self->socket().cancel(ignored);
        });
    }

    asio::awaitable<void> run_h2() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Conn::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Conn::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Conn::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Conn::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Conn::on_stream_close);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_server_new2(&h2_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);

        const std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, shared_->limits.h2_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(shared_->limits.head_bytes)},
        }};
        nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        if (draining_) h2_drain();

        // What came with the preface (plain) is fed first.
        bool failed = false;
        if (buffer_.size() > 0) {
            auto data = buffer_.data();
            const auto rv = nghttp2_session_mem_recv(h2_, static_cast<const std::uint8_t*>(data.data()), data.size());
            buffer_.consume(buffer_.size());
            if (rv < 0) failed = h2_failed(rv);
        }
        h2_kick();
        // Requests that came with the preface may have opened streams already.
        if (h2_streams_.empty()) arm(shared_->limits.idle_time);
        std::array<std::uint8_t, 16384> in{};
        while (!failed && !h2_finished_) {
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(in), as_tuple(use_awaitable));
            if (ec) break;
            const auto rv = nghttp2_session_mem_recv(h2_, in.data(), n);
            if (rv < 0) failed = h2_failed(rv);
            h2_kick();
            if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) break;
        }
        disarm();
        // Let the writer send what is queued: the last answers and the final
        // GOAWAY (after an input error, the GOAWAY naming it).
        if (!h2_finished_ || h2_writing_) {
            arm(std::chrono::seconds(1));
            while (h2_writing_ && !timed_out_) {
                asio::steady_timer pause(stream_.get_executor(), std::chrono::milliseconds(5));
                co_await pause.async_wait(as_tuple(use_awaitable));
            }
            if (!h2_writing_) {
                h2_kick();
                while (h2_writing_ && !timed_out_) {
                    asio::steady_timer pause(stream_.get_executor(), std::chrono::milliseconds(5));
                    co_await pause.async_wait(as_tuple(use_awaitable));
                }
            }
            disarm();
        }
        h2_finished_ = true;
        h2_queue_.clear();
        for (auto& [id, s] : h2_streams_) {
            s->closed = true;
            if (s->unread_timer) s->unread_timer->cancel();
            h2_wake(*s);
        }
        // Handlers still running hold the streams; the session goes with the connection.
        h2_streams_.clear();
    }

    std::shared_ptr<const Shared> shared_;
    std::uint64_t id_;
    Stream stream_;
    asio::steady_timer watchdog_;
    std::uint64_t watch_generation_ = 0;
    bool timed_out_ = false;
    bool idle_ = false;
    bool awaiting_preface_ = false;
    bool draining_ = false;
    beast::flat_buffer buffer_;
    asio::ip::tcp::endpoint peer_;

    nghttp2_session* h2_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> h2_streams_;
    std::deque<std::shared_ptr<H2Stream>> h2_queue_;  // complete heads waiting for a turn
    std::size_t h2_running_ = 0;                      // handlers that have not returned
    std::size_t h2_body_waits_ = 0;                   // of them, those waiting for their request's body
    // Since when the connection has had nothing waiting on its client.
    Clock::time_point h2_open_since_ = Clock::now();
    bool h2_open_ = true;
    bool h2_write_pending_ = false;  // a write the socket has not all taken
    bool h2_writing_ = false;
    bool h2_finished_ = false;
    std::size_t h2_held_ = 0;  // the streams' held bytes together (Limits::stream_bytes)
    // When the client's windows last let answer bytes through, and when the
    // write under way last made progress (or began).
    Clock::time_point h2_taken_at_ = Clock::now();
    Clock::time_point h2_write_progress_ = Clock::now();
    std::optional<asio::steady_timer> h2_sweep_;
    Clock::time_point h2_sweep_at_ = Clock::time_point::max();
    std::uint64_t h2_sweep_generation_ = 0;
    std::optional<asio::steady_timer> h2_write_watch_;
    std::uint64_t h2_write_generation_ = 0;
};

}  // namespace

std::size_t live_connections() { return live_connection_objects.load(); }

void warn(const std::string& text) { logger().warn("{}", text); }

void give_back_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

std::shared_ptr<Connection> start_plain(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                        std::shared_ptr<Tenant> tenant, Socket socket) {
    auto conn = std::make_shared<Conn<Socket>>(std::move(shared), id, std::move(tenant), std::move(socket));
    conn->start();
    return conn;
}

std::shared_ptr<Connection> start_tls(std::shared_ptr<const Shared> shared, std::uint64_t id,
                                      std::shared_ptr<Tenant> tenant, Socket socket, asio::ssl::context& context) {
    auto conn = std::make_shared<Conn<TlsStream>>(std::move(shared), id, std::move(tenant), std::move(socket), context);
    conn->start();
    return conn;
}

}  // namespace corvane::web::http::detail
