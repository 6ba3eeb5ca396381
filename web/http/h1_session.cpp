#include "web/http/pipeline.hpp"
#include "web/http/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

// HTTP/1.1 over a transport: Beast's parser for the heads, one request at a
// time, each answer written whole before the next head is read.

namespace corvane::web::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

template <class Stream>
class H1Session final : public Session {
public:
    explicit H1Session(Transport<Stream>& transport) : t_(transport) {}

    bool room_wait_begins() override { return t_.client().stand(Standing::queued, t_.client().progress()); }
    void room_wait_ends() override { (void)t_.client().stand(Standing::working, Clock::now()); }
    void stop_requests() override {
        if (exchange_) exchange_->stop();
        cut_ = true;
        if (disk_wait_) disk_wait_->emit(asio::cancellation_type::terminal);
    }
    bool writing() const override { return writing_; }
    bool write_under_way() const override { return write_under_way_; }
    // A close or reset already in the socket (on TLS, waiting bytes may be a close_notify).
    bool client_closed() override {
        char c = 0;
        const auto n = ::recv(t_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

private:
    Transport<Stream>& t_;
    Exchange* exchange_ = nullptr;  // the request being served
    std::uint64_t watch_ = 0;       // the watch for a close under way (watch_for_close)
    bool watching_ = false;
    bool tls_reading_ = false;  // the watch reads through TLS
    std::optional<asio::steady_timer> read_done_;
    bool cut_ = false;                                // the connection is gone: no answer's piece is waited for
    bool writing_ = false;                            // a send under way or cut short (h1_send)
    bool write_under_way_ = false;                    // a socket write not yet ended
    asio::cancellation_signal* disk_wait_ = nullptr;  // a piece's wait on our disk under way

    // Nothing is read while a handler runs, so the socket is watched: a close (or
    // reset) stops the request. On TLS, what arrives is read through TLS (a
    // close_notify comes first); a next request's bytes end the watch, kept for
    // it. A wake with nothing to read (readiness already taken) watches on.
    void watch_for_close() {
        watching_ = true;
        auto woken = [this, keep = t_.shared_from_this(), watch = ++watch_](error_code ec) {
            if (ec || watch != watch_ || !exchange_) {
                watching_ = false;
                return;
            }
            char c = 0;
            const auto n = ::recv(t_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                watch_for_close();
                return;
            }
            if constexpr (is_tls<Stream>) {
                if (n > 0) {
                    read_through_tls(watch);
                    return;
                }
            }
            watching_ = false;
            if (n <= 0) exchange_->stop();
        };
        if (close_watch_wakes_early())
            asio::post(t_.stream().get_executor(), [woken = std::move(woken)] { woken(error_code{}); });
        else
            t_.socket().async_wait(Socket::wait_read, std::move(woken));
    }
    void read_through_tls(std::uint64_t watch) {
        tls_reading_ = true;
        t_.stream().async_read_some(t_.buffer().prepare(4096),
                                    [this, keep = t_.shared_from_this(), watch](error_code ec, std::size_t n) {
                                        tls_reading_ = false;
                                        watching_ = false;
                                        if (!ec) t_.buffer().commit(n);
                                        if (read_done_) read_done_->cancel();
                                        if (ec && ec != asio::error::operation_aborted && watch == watch_ && exchange_)
                                            exchange_->stop();
                                    });
    }
    // Ends the watch; a TLS read under way is waited for, so that what it
    // read keeps its place before the next request's bytes.
    asio::awaitable<void> unwatch() {
        ++watch_;
        if (!watching_) co_return;
        error_code ignored;
        t_.socket().cancel(ignored);
        while (tls_reading_) {
            if (!read_done_) read_done_.emplace(t_.stream().get_executor());
            read_done_->expires_at(Clock::time_point::max());
            (void)co_await read_done_->async_wait(as_tuple(use_awaitable));
        }
        watching_ = false;
    }

    class H1Body : public BodySource {
    public:
        H1Body(H1Session& conn, bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
            : conn_(conn),
              parser_(parser),
              expect_continue_(expect_continue),
              charge_(conn.t_.charge(Resource::requests)) {}

        asio::awaitable<std::expected<std::string_view, BodyError>> next_chunk() override {
            if (broken_) co_return std::unexpected(BodyError::closed);
            const auto& limits = conn_.t_.limits();
            while (!parser_.is_done()) {
                // Counted before the client is invited to send it.
                if (!reserved_) {
                    reserved_ = true;
                    if (!co_await conn_.t_.reserve_body(charge_, declared_length())) {
                        broken_ = busy_ = true;
                        co_return std::unexpected(BodyError::busy);
                    }
                }
                if (expect_continue_) {
                    // An interim answer waits on its client like any answer.
                    expect_continue_ = false;
                    static constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
                    const std::array<asio::const_buffer, 1> interim{asio::buffer(continue_line)};
                    if (!co_await conn_.h1_send(interim)) {
                        broken_ = true;
                        co_return std::unexpected(conn_.t_.timed_out() ? BodyError::timed_out : BodyError::closed);
                    }
                }
                // Most requests have no body: the buffer is made at the first read.
                if (!chunk_) chunk_ = std::make_unique<std::array<char, 16384>>();
                parser_.get().body().data = chunk_->data();
                parser_.get().body().size = chunk_->size();
                if (!conn_.t_.client().stand(Standing::waiting, conn_.t_.client().progress())) {
                    broken_ = true;
                    co_return std::unexpected(BodyError::closed);
                }
                conn_.t_.arm(std::min<Clock::duration>(limits.stall_time, limits.idle_time));
                auto [ec, n] = co_await bhttp::async_read_some(conn_.t_.stream(), conn_.t_.buffer(), parser_,
                                                               as_tuple(use_awaitable));
                conn_.t_.disarm();
                if (ec == bhttp::error::need_buffer) ec = {};
                if (ec) {
                    broken_ = true;
                    if (conn_.t_.timed_out()) connection_closed_by(CloseRule::body_stall, conn_.t_.client());
                    co_return std::unexpected(conn_.t_.timed_out() ? BodyError::timed_out : BodyError::closed);
                }
                conn_.t_.client().sent();
                const std::size_t got = chunk_->size() - parser_.get().body().size;
                if (got > 0) {
                    // Held by the handler until it answers, counted for the client,
                    // which waits (no more is read) while there is no room.
                    handed_ += got;
                    if (!co_await conn_.t_.body_room(charge_, std::max(charge_.bytes(), handed_))) {
                        broken_ = busy_ = true;
                        co_return std::unexpected(BodyError::busy);
                    }
                }
                if (!conn_.t_.client().stand(Standing::working, Clock::now())) {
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
        bool busy() const { return busy_; }
        // The handler has answered: what it was given is done with.
        void release() {
            charge_.clear();
            chunk_.reset();
        }

    private:
        H1Session& conn_;
        bhttp::request_parser<bhttp::buffer_body>& parser_;
        bool expect_continue_;
        bool broken_ = false;
        bool busy_ = false;
        std::unique_ptr<std::array<char, 16384>> chunk_;
        Charge charge_;
        bool reserved_ = false;
        std::size_t handed_ = 0;
    };

    std::string h1_head(const Response& res, bool keep_alive) {
        std::string head;
        head.reserve(512);
        const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
        fmt::format_to(std::back_inserter(head), "HTTP/1.1 {} {}\r\ndate: {}\r\n", res.status,
                       std::string_view(reason.data(), reason.size()), http_date());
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

    // `exchange`, when given, holds `res`: a page that does not go out (a
    // HEAD's) is dropped once the head is made, not kept while it is written.
    asio::awaitable<bool> h1_write(const Response& res, bool keep_alive, bool head_only, Exchange* exchange = nullptr) {
        std::string head = h1_head(res, keep_alive);
        std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::const_buffer{}};
        const bool with_body = !head_only && !res.head_only && !bodiless_status(res.status);
        if (!with_body && exchange) exchange->drop_body();
        if (with_body && exchange && res.owns_body() && t_.limits().spill_directory &&
            res.body().size() > t_.limits().spill_window)
            co_return co_await h1_write_spillable(std::move(head), *exchange);
        if (with_body) {
            const auto body = res.body();
            // TLS writes a record per buffer: a small body goes in the head's record.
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

    // A piece at a time from the writer's own buffer; not taken within Limits::spill_after,
    // the rest moves to disk (the writer going on), freed once written, read back by pieces.
    asio::awaitable<bool> h1_write_spillable(std::string head, Exchange& exchange) {
        constexpr std::size_t piece = 64 * 1024;
        // Owned by the exchange alone, whose end (or unwinding) abandons the job: the
        // timer and the disk's callback see it weakly, reaching the exchange through it.
        struct State : SpilledBody {
            Exchange* exchange = nullptr;
            std::size_t next = 0;  // where the piece after the one under way starts
            bool done = false;
        };
        const auto state = std::make_shared<State>();
        state->exchange = &exchange;
        state->text = std::make_shared<const std::string>(exchange.response.take_body());
        exchange.on_disk = state;
        const std::weak_ptr<State> weak = state;
        const std::size_t size = state->text->size();
        exchange.answer.resize(exchange.answer.bytes() + piece);
        const auto room = t_.shared().spill;
        asio::steady_timer due(t_.stream().get_executor(), t_.limits().spill_after);
        due.async_wait([this, weak, room, size, keep = t_.shared_from_this()](error_code ec) {
            const auto state = weak.lock();
            if (ec || !state || state->done || size - state->next <= t_.limits().spill_window) return;
            state->job = std::make_shared<SpillJob>(state->text, state->next);
            spill_on_disk(
                room, t_.client().client(), t_.stream().get_executor(), state->job.shared(),
                [weak](std::expected<std::unique_ptr<Spill>, std::string> spilled) {
                    // A done writer no longer holds the exchange; else it leaves memory now.
                    const auto state = weak.lock();
                    if (!state || state->done) return;
                    (void)body_now_on_disk(*state, *state->exchange, std::move(spilled), piece, true);
                },
                state->stop.get_token());
        });
        std::string buffer;
        bool ok = true;
        bool first = true;
        while (ok && state->next < size) {
            const std::size_t at = state->next;
            const std::size_t n = std::min(piece, size - at);
            answer_piece_made();
            if (state->spill) {
                auto read = [spill = state->spill, at, n,
                             base = state->spill_base]() -> std::expected<std::string, std::string> {
                    std::string bytes(n, '\0');
                    const auto got = spill->read(at - base, bytes.data(), n);
                    if (!got) return std::unexpected(got.error());
                    if (*got == 0) return std::unexpected(std::string("it ended early"));
                    bytes.resize(*got);
                    return bytes;
                };
                // The console's own wait, under the disk's bound: working while the
                // disk works or other clients' jobs hold its turns; behind its own
                // client's jobs, waiting on its client. The piece then begins as progress.
                if (cut_ || !t_.client().stand(Standing::working, Clock::now())) {
                    ok = false;
                    break;
                }
                const auto where = [this](JobWait at) {
                    const auto standing = disk_wait_standing(at);
                    (void)t_.client().stand(standing,
                                            standing == Standing::waiting ? t_.client().progress() : Clock::now());
                };
                // A cut (a drain's grace run out) ends the wait too.
                asio::cancellation_signal cut;
                disk_wait_ = &cut;
                auto got = co_await await_disk(room, t_.client().client(), t_.limits().disk_wait, std::move(read),
                                               where, cut.slot());
                disk_wait_ = nullptr;
                if (!got) {
                    // Our disk missed its bound (a cut is counted where it was decided).
                    if (!cut_) connection_closed_by(CloseRule::disk_wait, t_.client());
                    ok = false;
                    break;
                }
                if (!*got) {
                    connection_closed_by(
                        CloseRule::disk_read, t_.client(),
                        fmt::format("had an answer's spilled piece the console's disk could not read back ({}): its "
                                    "connection is closed (the console's fault, not the client's)",
                                    got->error()));
                    ok = false;
                    break;
                }
                buffer = std::move(**got);
            } else {
                buffer.assign(state->text->data() + at, n);
            }
            state->next = at + buffer.size();
            std::array<asio::const_buffer, 2> buffers{asio::buffer(buffer), asio::const_buffer{}};
            if (first) buffers = {asio::buffer(head), asio::buffer(buffer)};
            first = false;
            ok = co_await h1_send(buffers);
        }
        // What it holds goes with the exchange (Exchange::end).
        state->done = true;
        co_return ok;
    }

    // Waiting on the client since its last progress (the answer's start is one),
    // cut when it takes nothing for the stall time however slowly it takes the
    // rest. False when the write failed or the connection was chosen to give way.
    template <class Buffers>
    asio::awaitable<bool> h1_send(const Buffers& buffers) {
        beast::buffers_suffix<Buffers> rest(buffers);
        t_.client().progressed();
        t_.watch_stall();
        writing_ = true;
        bool sent = true;
        bool broken = false;
        while (asio::buffer_size(rest) > 0) {
            if (!t_.client().stand(Standing::waiting, t_.client().progress())) {
                sent = false;
                break;
            }
            write_under_way_ = true;
            auto [ec, n] = co_await t_.stream().async_write_some(rest, as_tuple(use_awaitable));
            write_under_way_ = false;
            if (ec) {
                if (t_.timed_out()) connection_closed_by(CloseRule::answer_stall, t_.client());
                sent = false;
                broken = true;
                break;
            }
            rest.consume(n);
            t_.client().progressed();
            // Each write ends on a whole TLS record: a close may follow it.
            if (cut_) {
                sent = false;
                break;
            }
        }
        t_.disarm();
        writing_ = broken;
        t_.write_ended();
        co_return sent;
    }

    // Answered while the body still came: shut our side and drop a bounded amount,
    // so the peer's unsent bytes do not turn our close into a reset that destroys the answer.
    asio::awaitable<void> h1_linger() {
        t_.arm(t_.limits().unread_time);
        if constexpr (is_tls<Stream>) {
            auto [sec] = co_await t_.stream().async_shutdown(as_tuple(use_awaitable));
            (void)sec;
            if (t_.timed_out()) co_return;
        }
        error_code ignored;
        t_.socket().shutdown(Socket::shutdown_send, ignored);
        std::size_t dropped = 0;
        std::array<char, 16384> sink{};
        while (dropped < t_.limits().unread_bytes * 4) {
            auto [ec, n] = co_await t_.socket().async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
            if (ec) break;
            dropped += n;
        }
        t_.disarm();
    }

    asio::awaitable<void> h1_refuse(CloseRule rule, unsigned status) {
        connection_closed_by(rule, t_.client());
        Response res(status);
        res.security_headers = true;
        co_await h1_write(res, false, false);
    }

    // Empty lines before a request line are ignored (RFC 9112, section 2.2), within
    // the head's time and size: true once the buffer starts with something else.
    asio::awaitable<bool> h1_skip_empty_lines(Clock::time_point head_by) {
        std::size_t skipped = 0;
        while (true) {
            auto data = t_.buffer().data();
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
            t_.buffer().consume(blank);
            skipped += blank;
            // A lone CR may begin one more empty line.
            if (t_.buffer().size() > 1 || (t_.buffer().size() == 1 && seen[blank] != '\r')) co_return true;
            if (skipped > t_.limits().head_bytes) {
                connection_closed_by(CloseRule::bad_request, t_.client());
                co_return false;
            }
            const auto now = Clock::now();
            if (now >= head_by) co_return false;
            t_.arm(head_by - now);
            auto [ec, n] = co_await t_.stream().async_read_some(t_.buffer().prepare(4096), as_tuple(use_awaitable));
            t_.disarm();
            if (ec) co_return false;
            t_.buffer().commit(n);
        }
    }

    asio::awaitable<void> run() override {
        while (true) {
            // No complete head yet: replaceable like an idle connection.
            if (!t_.client().stand(Standing::idle, Clock::now())) co_return;
            if (t_.buffer().size() == 0) {
                if (t_.draining()) co_return;
                t_.set_idle(true);
                t_.arm(t_.limits().idle_time);
                auto [ec, n] = co_await t_.stream().async_read_some(t_.buffer().prepare(4096), as_tuple(use_awaitable));
                t_.disarm();
                t_.set_idle(false);
                if (ec) {
                    if (t_.timed_out()) connection_closed_by(CloseRule::idle_time, t_.client());
                    co_return;
                }
                t_.buffer().commit(n);
            }
            // The head's time runs from its first byte.
            const auto head_by = Clock::now() + t_.limits().head_time;
            if (!co_await h1_skip_empty_lines(head_by)) {
                if (t_.timed_out()) co_await h1_refuse(CloseRule::head_time, 408);
                co_return;
            }
            bhttp::request_parser<bhttp::buffer_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(t_.limits().head_bytes));
            parser.body_limit(boost::none);
            t_.arm(std::max<Clock::duration>(head_by - Clock::now(), Clock::duration::zero()));
            auto [ec, n] = co_await bhttp::async_read_header(t_.stream(), t_.buffer(), parser, as_tuple(use_awaitable));
            t_.disarm();
            if (ec) {
                if (t_.timed_out())
                    co_await h1_refuse(CloseRule::head_time, 408);
                else if (ec == bhttp::error::header_limit)
                    co_await h1_refuse(CloseRule::bad_request, 431);
                else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
                         ec != asio::error::operation_aborted && ec != asio::error::connection_reset)
                    co_await h1_refuse(CloseRule::bad_request, 400);
                co_return;
            }
            // From here the client waits on the console; not once chosen to make room.
            t_.client().sent();
            if (!t_.client().stand(Standing::working, Clock::now())) co_return;
            auto& message = parser.get();
            Exchange exchange(t_.charge(Resource::answers));
            auto& request = exchange.request;
            // The head is in memory twice, in the parser and in the request,
            // for as long as the request is served: counted for its client.
            Charge head = t_.charge(Resource::requests);
            std::size_t head_size = 0;
            for (const auto& field : message) head_size += field.name_string().size() + field.value().size() + 64;
            head.resize(2 * (head_size + message.target().size()) + 512);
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
            if (fields > t_.limits().head_fields) {
                co_await h1_refuse(CloseRule::bad_request, 431);
                co_return;
            }
            // Framed by anything but a final "chunked", a body would be read as the next
            // request, where a front end (a TLS terminator) may have passed it as this one's.
            const bool bad_framing =
                !codings.empty() && (message.version() < 11 || !has_token(last_coding(codings), "chunked"));
            if (bad_framing || hosts > 1 || (hosts == 0 && message.version() >= 11)) {
                co_await h1_refuse(CloseRule::bad_request, 400);
                co_return;
            }
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            request.peer = t_.peer();
            request.protocol = Protocol::http1;
            request.tls = is_tls<Stream>;
            const bool expect = message.version() >= 11 && request.header("expect") &&
                                has_token(*request.header("expect"), "100-continue");
            auto body = std::make_shared<H1Body>(*this, parser, expect);
            request.set_body_source(body);
            const bool head_only = request.method == "HEAD";
            const bool wants_keep_alive = message.keep_alive();

            exchange_ = &exchange;
            // Armed only for a request still served after two strand turns (a post that posts
            // again runs after the pipeline's continuation), sparing quick ones two system calls.
            if (body->finished())
                asio::post(t_.stream().get_executor(), [this, keep = t_.shared_from_this(), watch = watch_] {
                    asio::post(t_.stream().get_executor(), [this, keep, watch] {
                        if (watch == watch_ && exchange_) watch_for_close();
                    });
                });
            try {
                auto served = asio::co_spawn(t_.stream().get_executor(), serve(t_, exchange),
                                             asio::bind_cancellation_slot(exchange.stop_slot(), use_awaitable));
                co_await std::move(served);
            } catch (...) {
                exchange.response = failure_response(std::current_exception());
            }
            exchange_ = nullptr;
            co_await unwatch();
            body->release();
            const auto& response = exchange.response;
            const bool finished = body->finished();
            const bool keep_alive = wants_keep_alive && !response.close && !t_.draining() && finished;
            // The console's own reasons to end a connection its client would keep
            // (a drain is counted as the connection ends).
            std::optional<CloseRule> ends_by;
            std::string_view why;
            if (!keep_alive && wants_keep_alive && !t_.draining()) {
                if (!finished && !body->broken()) {
                    ends_by = CloseRule::unread_body;
                    why = "was answered before the body of its request came: its connection is closed";
                } else if (body->busy()) {
                    ends_by = CloseRule::busy;
                    why = "found no room for the body of its request: its connection is closed after the answer";
                }
            }
            // A refusal for want of room or a pool turn, whatever the client asked.
            if (!ends_by && response.close && response.status == 503) ends_by = CloseRule::busy;
            const bool written = co_await h1_write(response, keep_alive, head_only, &exchange);
            exchange.end();
            if (!written) co_return;
            if (ends_by) connection_closed_by(*ends_by, t_.client(), why);
            if (!keep_alive) {
                if (!finished && !body->broken()) co_await h1_linger();
                co_return;
            }
        }
    }
};

}  // namespace

template <class Stream>
std::unique_ptr<Session> make_h1_session(Transport<Stream>& transport) {
    session_set_up();
    return std::make_unique<H1Session<Stream>>(transport);
}

template std::unique_ptr<Session> make_h1_session(Transport<Socket>&);
template std::unique_ptr<Session> make_h1_session(Transport<TlsStream>&);

}  // namespace corvane::web::http::detail
