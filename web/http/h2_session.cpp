#include "web/http/pipeline.hpp"
#include "web/http/transport.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// HTTP/2 over a transport, through nghttp2: its callbacks, the streams from
// their first field to their answer's last byte, the turns of the handlers
// and the one writer of the connection.

namespace corvane::web::http::detail {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// How many times the HTTP/2 writer lets handlers it started run before it writes.
constexpr int max_writer_waits = 4;
// The heads past their bound after which a connection is closed (GOAWAY,
// ENHANCE_YOUR_CALM).
constexpr unsigned max_heads_too_large = 2;

void note_heads_too_large(Tenant& connection) { connection_closed_by(CloseRule::heads_too_large, connection); }

void note_resets(Tenant& connection, Level past) {
    if (past == Level::address) return (void)connection_closed_by(CloseRule::resets, connection);
    connection_closed_by(CloseRule::resets, connection,
                         fmt::format("resets more started requests than its {}'s bound allows: the connection that "
                                     "reset is closed",
                                     past == Level::net ? "/64" : "/48"));
}

// The streams a client opened, as its HEADERS frames come (ahead of
// nghttp2, which may not have read the frames before them yet): a new
// stream's ID must be above all of them. A HEADERS frame on an ID below the
// highest is a trailer, or a frame on a stream we closed (which the
// protocol has us ignore), when that ID was opened; a connection error when
// it never was. Only the last IDs are remembered, more than one read can
// bring: a stream opened before them is one nghttp2 has read.
class OpenedStreams {
public:
    // A HEADERS frame on client stream `id` (odd; nghttp2 judges the others):
    // false when it opens no new stream and its ID is not remembered.
    bool open(std::uint32_t id) {
        if (id % 2 == 0) return true;
        if (id > highest_) {
            const auto shift = (id - highest_) / 2;
            opened_ = shift >= remembered ? decltype(opened_){} : opened_ << shift;
            opened_.set(0);
            highest_ = id;
            return true;
        }
        const auto back = (highest_ - id) / 2;
        return back < remembered && opened_.test(back);
    }

private:
    static constexpr std::size_t remembered = 2048;
    std::uint32_t highest_ = 0;
    std::bitset<remembered> opened_;  // bit i: stream highest_ - 2i
};

template <class Stream>
class H2Session final : public Session {
public:
    explicit H2Session(Transport<Stream>& transport) : t_(transport) {}
    ~H2Session() override {
        if (h2_) nghttp2_session_del(h2_);
    }

    void drain() override {
        if (h2_) h2_drain();
    }
    void shed(Clock::duration grace) override { h2_shed(grace); }
    bool room_wait_begins() override {
        ++h2_room_waits_;
        return h2_publish();
    }
    void room_wait_ends() override {
        --h2_room_waits_;
        (void)h2_publish();
    }
    bool writing() const override { return h2_write_pending_ || h2_write_broken_; }
    bool write_under_way() const override { return h2_write_pending_; }
    void stop_requests() override {
        for (auto& [id, s] : h2_streams_)
            if (s->phase == H2Stream::Phase::running) s->exchange.stop();
    }

private:
    Transport<Stream>& t_;

    struct H2Stream;

    // A handler waiting for its request's body, from construction to destruction.
    class BodyWait {
    public:
        BodyWait(H2Session& session, H2Stream& s) : session_(session), s_(s) {
            s_.waiting = true;
            ++session_.h2_body_waits_;
        }
        ~BodyWait() {
            s_.waiting = false;
            --session_.h2_body_waits_;
        }
        BodyWait(const BodyWait&) = delete;
        BodyWait& operator=(const BodyWait&) = delete;

    private:
        H2Session& session_;
        H2Stream& s_;
    };

    // The stream owns its request and the request this body, so the body
    // holds the stream and the connection weakly: strong references made a
    // cycle that kept every HTTP/2 connection (socket, TLS and nghttp2
    // state) alive after it closed. While a handler reads, the task running
    // it holds both.
    class H2Body : public BodySource {
    public:
        H2Body(const std::shared_ptr<Transport<Stream>>& transport, H2Session* session,
               const std::shared_ptr<H2Stream>& stream)
            : transport_(transport), session_(session), stream_(stream) {}
        asio::awaitable<std::expected<std::string_view, BodyError>> next_chunk() override {
            const auto keep = transport_.lock();
            auto* const conn = keep ? session_ : nullptr;
            const auto stream = stream_.lock();
            if (!conn || !stream) co_return std::unexpected(BodyError::closed);
            auto& s = *stream;
            if (!s.body_reserved) {
                s.body_reserved = true;
                if (!co_await conn->t_.reserve_body(s.body, s.declared_length))
                    co_return std::unexpected(BodyError::busy);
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
                    if (!co_await conn->t_.body_room(s.body, std::max(s.body.bytes(), s.body_handed)))
                        co_return std::unexpected(BodyError::busy);
                    if (s.closed || s.phase == H2Stream::Phase::refused) co_return std::unexpected(BodyError::closed);
                    conn->h2_consume(s, s.handed.size());
                    co_return std::string_view(s.handed);
                }
                if (s.body_ended) co_return std::string_view{};
                if (s.closed || s.phase == H2Stream::Phase::refused) co_return std::unexpected(BodyError::closed);
                if (!s.signal) s.signal = std::make_unique<asio::steady_timer>(conn->t_.stream().get_executor());
                // As on HTTP/1.1: the client must send something within the
                // stall time; while it does not, the stream waits on it.
                const auto& limits = conn->t_.limits();
                s.signal->expires_after(std::min<Clock::duration>(limits.stall_time, limits.idle_time));
                bool kept = false;
                error_code ec;
                {
                    // Counted out again however the wait ends: a stop that
                    // came before it makes it throw.
                    const BodyWait counted(*conn, s);
                    kept = conn->h2_publish();
                    if (kept) std::tie(ec) = co_await s.signal->async_wait(as_tuple(use_awaitable));
                }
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
        std::weak_ptr<Transport<Stream>> transport_;
        H2Session* session_;  // lives as long as its transport
        std::weak_ptr<H2Stream> stream_;
    };

    struct H2Stream {
        explicit H2Stream(Charge answer) : exchange(std::move(answer)) {}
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
        // client has ended its body; the handler waits for body bytes.
        bool closed = false;
        bool body_ended = false;
        bool waiting = false;
        // The request, its answer and what they hold (pipeline.hpp).
        Exchange exchange;
        // (Both bounded well within 32 bits: a stream's size bounds how
        // many a connection holds.)
        std::uint32_t fields = 0;
        // The head as SETTINGS_MAX_HEADER_LIST_SIZE counts it: name, value
        // and 32 a field (add_head_bytes).
        std::uint32_t head_bytes = 0;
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
        // Answer: the exchange's, its bytes held for the client in its charge.
        std::size_t body_sent = 0;
        std::size_t dropped = 0;  // body bytes that came after the answer
        // What only some answered streams need, apart: a stream's size
        // bounds how many a connection holds (Limits::stream_bytes).
        // Beside the answer's body on its way to disk (or there, from
        // spill_base on), its timers.
        struct Later : SpilledBody {
            // The reset of an answer sent before its body came.
            std::optional<asio::steady_timer> unread;
            // Once the answer has waited on its client for
            // Limits::spill_after, what was left of it is on disk.
            std::optional<asio::steady_timer> spill_due;
        };
        std::unique_ptr<Later> later;
        Later& make_later() {
            if (!later) later = std::make_unique<Later>();
            return *later;
        }
        // False once the head is past `bound`.
        [[nodiscard]] bool add_head_bytes(std::size_t n, std::size_t bound) {
            const auto sum = std::min<std::size_t>(std::size_t{head_bytes} + n, bound + 1);
            head_bytes =
                static_cast<std::uint32_t>(std::min<std::size_t>(sum, std::numeric_limits<std::uint32_t>::max()));
            return sum <= bound;
        }
        [[nodiscard]] Spill* spill() const { return later ? later->spill.get() : nullptr; }
        // The answer's body while it is in memory.
        [[nodiscard]] std::string_view body_text() const {
            return later && later->text ? std::string_view(*later->text) : exchange.response.body();
        }

        // Everything the stream holds goes at once: its request's fields
        // and body, its answer (in memory, on its way to disk or there) and
        // the memory counted for them. The one place that gives them back,
        // whatever ended the stream: its answer done, a reset, its
        // connection's end, a refusal, an error. (Not while its handler
        // runs: what that holds goes when it has returned.)
        void end() {
            if (later) {
                later->let_go();
                if (later->spill_due) later->spill_due->cancel();
                // An answer done before its body came waits for the body
                // while the stream is open.
                if (closed && later->unread) later->unread->cancel();
            }
            exchange.end();
            std::string().swap(pending);
            std::string().swap(handed);
            field_heap = 0;
            memory.clear();
            body.clear();
        }
        ~H2Stream() { end(); }
        H2Stream(const H2Stream&) = delete;
        H2Stream& operator=(const H2Stream&) = delete;
    };

    static bool answered(const H2Stream& s) {
        return s.phase == H2Stream::Phase::answering || s.phase == H2Stream::Phase::done;
    }
    // A built answer not yet all given to nghttp2, still held.
    static bool h2_unsent(const H2Stream& s) {
        return s.phase == H2Stream::Phase::answering && !s.closed && s.exchange.answer.bytes() > 0;
    }
    // Its next piece is being read from our disk, or waits for turns other
    // clients' jobs hold: the console's wait, under the disk's bound, not
    // its client's. (Behind its own client's disk jobs it waits as on its
    // client.)
    static bool h2_on_disk(const H2Stream& s) {
        return s.phase == H2Stream::Phase::answering && !s.closed && s.later && s.later->reading && !s.later->own_line;
    }
    // A built answer that waits on its client to take it.
    static bool h2_waits_on_client(const H2Stream& s) { return h2_unsent(s) && !h2_on_disk(s); }

    static std::size_t heap_bytes(const std::string& text) {
        return text.capacity() > 15 ? text.capacity() + 1 : 0;  // beyond the small-string buffer
    }
    static std::size_t stream_memory(const H2Stream& s) {
        // What the handler was handed is counted with the rest of its body.
        return sizeof(H2Stream) + s.exchange.request.headers.capacity() * sizeof(Header) + s.field_heap +
               heap_bytes(s.exchange.request.method) + heap_bytes(s.exchange.request.target) + heap_bytes(s.pending);
    }
    // Counts what the stream holds now; false when its client has no room
    // for the growth (nothing more counted), unless it is counted whatever
    // the room (bytes a running handler will read).
    bool h2_recount(H2Stream& s, bool whatever_the_room = false) {
        const auto now_held = s.phase == H2Stream::Phase::refused ? 0 : stream_memory(s);
        if (now_held > s.memory.bytes() && !whatever_the_room) return s.memory.grow_to(now_held);
        s.memory.resize(now_held);
        return true;
    }
    // What the open streams hold of heads and bodies not yet handed out, read
    // from their charges: the connection's bound (Limits::stream_bytes). A
    // closed stream's bytes that a handler still reads stay counted for the
    // client until the handler is done, but no longer bound the connection.
    std::size_t h2_streams_held() const {
        std::size_t n = 0;
        for (const auto& entry : h2_streams_) n += entry.second->memory.bytes();
        return n;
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

    // An answer its client has not taken within Limits::spill_after: what
    // is left of it, however little, moves to disk, on the disk threads while the stream
    // goes on from memory, and its memory serves others once it is written.
    // Where the disk has no room for it, it stays in memory.
    static constexpr std::size_t spill_chunk = 64 * 1024;
    void h2_spill(H2Stream& s) {
        if (s.phase != H2Stream::Phase::answering || s.closed || s.spill() || (s.later && s.later->text)) return;
        // What stays in memory is the whole text, not what is left of it: a
        // client that took all but a little keeps the whole page held.
        if (s.body_sent >= s.body_text().size()) return;
        auto& later = s.make_later();
        later.text = std::make_shared<const std::string>(s.exchange.response.take_body());
        later.job = std::make_shared<SpillJob>(later.text, s.body_sent);
        spill_on_disk(
            t_.shared().spill, t_.client().client(), t_.stream().get_executor(), later.job.shared(),
            [weak = t_.weak_from_this(), session = this, id = s.id,
             job = later.job.shared()](std::expected<std::unique_ptr<Spill>, std::string> spilled) {
                const auto keep = weak.lock();
                auto* const self = keep ? session : nullptr;
                if (!self || !self->h2_) return;
                auto* const s = self->h2_find(id);
                if (!s || !s->later || s->later->job != job) return;
                // Still wanted while some of it is left to send.
                const bool wanted = spilled && s->phase == H2Stream::Phase::answering && !s->closed &&
                                    s->body_sent < job->from() + (*spilled)->size();
                (void)body_now_on_disk(*s->later, s->exchange, std::move(spilled), spill_chunk, wanted);
            },
            later.stop.get_token());
    }

    // The spilled answer's next piece, read on the disk threads; its stream
    // goes on once it is in.
    void h2_read_spill(H2Stream& s) {
        auto& later = *s.later;
        later.reading = true;
        later.own_line = false;
        // The disk, not the client, holds the stream up meanwhile: it waits
        // the disk's bound (h2_sweep resets it past that, rule disk-wait),
        // and its stall time starts again when the piece is in.
        h2_deadline(s, Clock::now() + t_.limits().disk_wait);
        (void)h2_publish();
        const std::size_t at = s.body_sent;
        const std::size_t n = std::min(spill_chunk, later.spill_base + later.spill->size() - at);
        std::string buffer;
        buffer.swap(later.chunk);
        run_on_disk(
            *t_.shared().spill, t_.client().client(), t_.stream().get_executor(),
            [spill = later.spill, at, n, base = later.spill_base,
             buffer = std::move(buffer)]() mutable -> std::expected<std::string, std::string> {
                buffer.resize(n);
                const auto got = spill->read(at - base, buffer.data(), n);
                if (!got) return std::unexpected(got.error());
                if (*got == 0) return std::unexpected(std::string("it ended early"));
                buffer.resize(*got);
                return std::move(buffer);
            },
            [weak = t_.weak_from_this(), session = this, id = s.id, spill = later.spill,
             at](std::expected<std::string, std::string> got) {
                const auto keep = weak.lock();
                auto* const self = keep ? session : nullptr;
                if (!self || !self->h2_) return;
                auto* const s = self->h2_find(id);
                if (!s || !s->later || s->later->spill != spill || s->phase != H2Stream::Phase::answering) return;
                s->later->reading = false;
                s->later->own_line = false;
                if (!got) {
                    closed_by(CloseRule::disk_read, self->t_.client().client(),
                              fmt::format("had an answer's spilled piece the console's disk could not read back ({}): "
                                          "its stream is reset (the console's fault, not the client's)",
                                          got.error()));
                    nghttp2_submit_rst_stream(self->h2_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
                    self->h2_kick();
                    return;
                }
                s->later->chunk = std::move(*got);
                s->later->chunk_at = at;
                // The piece begins as progress, as the answer did, unless
                // something else waits on the client meanwhile.
                const auto now = Clock::now();
                if (!self->h2_client_owes(s)) self->t_.client().began(now);
                self->h2_deadline(*s, now + self->t_.limits().stall_time);
                (void)self->h2_publish();
                nghttp2_session_resume_data(self->h2_, id);
                self->h2_kick();
            },
            later.stop.get_token(),
            [weak = t_.weak_from_this(), session = this, id = s.id, spill = later.spill](JobWait at) {
                const auto keep = weak.lock();
                auto* const self = keep ? session : nullptr;
                if (!self || !self->h2_) return;
                auto* const s = self->h2_find(id);
                if (!s || !s->later || s->later->spill != spill || !s->later->reading) return;
                s->later->own_line = disk_wait_standing(at) == Standing::waiting;
                (void)self->h2_publish();
            });
    }

    // Gives up a stream with a reset: REFUSED_STREAM before its handler ran
    // (nothing was done, the client may retry), CANCEL after. What it holds
    // goes, but for what a running handler still uses.
    void h2_refuse(H2Stream& s, std::uint32_t code) {
        if (s.phase == H2Stream::Phase::refused) return;
        if (s.phase == H2Stream::Phase::running) {
            // What its handler holds goes when the handler has returned.
            if (h2_) nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s.id, code);
            s.exchange.stop();
            h2_wake(s);
            h2_kick();
            return;
        }
        if (s.phase == H2Stream::Phase::queued) std::erase_if(h2_queue_, [&](const auto& q) { return q.get() == &s; });
        s.phase = H2Stream::Phase::refused;
        s.deadline = Clock::time_point::max();
        if (s.unconsumed > 0 && h2_) {
            nghttp2_session_consume_connection(h2_, s.unconsumed);
            s.unconsumed = 0;
        }
        s.end();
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
        if (!h2_sweep_) h2_sweep_.emplace(t_.stream().get_executor());
        h2_sweep_at_ = at;
        const auto generation = ++h2_sweep_generation_;
        h2_sweep_->expires_at(at);
        h2_sweep_->async_wait([weak = t_.weak_from_this(), session = this, generation](error_code ec) {
            const auto keep = weak.lock();
            auto* const self = keep ? session : nullptr;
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
        const auto stall = t_.limits().stall_time;
        auto next = Clock::time_point::max();
        std::vector<H2Stream*> stalled;
        std::vector<H2Stream*> on_disk;  // past the disk's bound: not their client's stall
        for (auto& [id, s] : h2_streams_) {
            if (s->deadline > now) {
                next = std::min(next, s->deadline);
                continue;
            }
            if (s->phase == H2Stream::Phase::answering && s->later && s->later->reading) {
                on_disk.push_back(s.get());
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
            connection_closed_by(CloseRule::stall_sweep, t_.client());
            t_.close_socket();
            return;
        }
        std::size_t heads = 0;
        for (auto* s : stalled) {
            s->deadline = Clock::time_point::max();
            if (s->phase == H2Stream::Phase::head) ++heads;
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        }
        if (heads > 0)
            closed_by(CloseRule::head_time, t_.client().client(),
                      "did not finish an HTTP/2 request head within the head time: its stream is reset", heads);
        if (stalled.size() > heads)
            closed_by(CloseRule::stall_sweep, t_.client().client(),
                      "let nothing of an HTTP/2 answer through for the stall time: its stream is reset",
                      stalled.size() - heads);
        for (auto* s : on_disk) {
            s->deadline = Clock::time_point::max();
            nghttp2_submit_rst_stream(h2_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        }
        if (!on_disk.empty())
            closed_by(CloseRule::disk_wait, t_.client().client(),
                      "had an HTTP/2 answer wait on the console's disk past the disk's bound: its stream is reset",
                      on_disk.size());
        if (next != Clock::time_point::max()) h2_arm_sweep(next);
        if (!stalled.empty() || !on_disk.empty()) h2_kick();
    }

    // Whether anything but `except` waits on the client to take it: a
    // write, an answer.
    bool h2_client_owes(const H2Stream* except) const {
        return h2_write_pending_ || std::any_of(h2_streams_.begin(), h2_streams_.end(), [&](const auto& e) {
                   return e.second.get() != except && h2_waits_on_client(*e.second);
               });
    }

    // Publishes what the connection is doing (see shares.hpp): working
    // while a handler runs that waits neither on the client nor for room,
    // or an answer's next piece is read from our disk; queued while one
    // waits for room; waiting while answers, a write or a request body wait
    // on the client, since its last progress; otherwise idle. False once it
    // has been chosen to give way.
    // Some answer waits on a flow-control window its client keeps shut.
    bool h2_window_shut() const {
        if (!h2_) return false;
        const bool connection_shut = nghttp2_session_get_remote_window_size(h2_) <= 0;
        return std::any_of(h2_streams_.begin(), h2_streams_.end(), [&](const auto& e) {
            return h2_waits_on_client(*e.second) &&
                   (connection_shut || nghttp2_session_get_stream_remote_window_size(h2_, e.first) <= 0);
        });
    }

    bool h2_publish() {
        const auto now = Clock::now();
        t_.client().window_shut(h2_window_shut());
        const bool on_disk =
            std::any_of(h2_streams_.begin(), h2_streams_.end(), [](const auto& e) { return h2_on_disk(*e.second); });
        if (h2_running_ > h2_body_waits_ + h2_room_waits_ || on_disk) {
            h2_open_ = false;
            return t_.client().stand(Standing::working, now);
        }
        if (h2_room_waits_ > 0) {
            h2_open_ = false;
            return t_.client().stand(Standing::queued, t_.client().progress());
        }
        if (h2_body_waits_ > 0 || h2_client_owes(nullptr)) {
            h2_open_ = false;
            return t_.client().stand(Standing::waiting, t_.client().progress());
        }
        if (!h2_open_) {
            h2_open_ = true;
            h2_open_since_ = now;
        }
        return t_.client().stand(Standing::idle, h2_open_since_);
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const bool first = self->h2_streams_.empty();
        // Past its budget the connection takes no new stream until some of
        // the heads it holds are answered; a client may retry a refused stream.
        // Nor does a connection chosen to give way, or one whose client has
        // no room for one more head. A head under way does not make the
        // connection busy: only a complete one does.
        auto s = std::make_shared<H2Stream>(self->t_.charge(Resource::answers));
        s->memory = self->t_.charge(Resource::requests);
        s->body = self->t_.charge(Resource::requests);
        if (self->h2_streams_held() >= self->t_.limits().stream_bytes || self->t_.client().claimed() ||
            !s->memory.grow_to(stream_memory(*s))) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        s->id = frame->hd.stream_id;
        s->exchange.request.peer = self->t_.peer();
        s->exchange.request.protocol = Protocol::http2;
        s->exchange.request.tls = is_tls<Stream>;
        auto& stream = *s;
        self->h2_streams_[s->id] = std::move(s);
        // The idle watchdog runs only while no stream is open.
        if (first) self->t_.disarm();
        self->h2_deadline(stream, Clock::now() + self->t_.limits().head_time);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        auto* self = static_cast<H2Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        auto* s = self->h2_find(frame->hd.stream_id);
        if (!s || s->phase == H2Stream::Phase::refused) return 0;
        if (s->phase != H2Stream::Phase::head) {
            // Trailers are dropped, but what they decode to is bounded as a
            // head's is: their references cost as much to decode.
            if (!s->add_head_bytes(namelen + valuelen + 32, self->t_.limits().head_bytes))
                return self->h2_head_too_large(*s);
            return 0;
        }
        // The list's size as SETTINGS_MAX_HEADER_LIST_SIZE counts it, the
        // pseudo-fields included: HPACK lets a few bytes on the wire stand
        // for any number of large fields, so the bound is on what they decode to.
        if (!s->add_head_bytes(namelen + valuelen + 32, self->t_.limits().head_bytes))
            return self->h2_head_too_large(*s);
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        bool kept = false;
        if (n == ":method") {
            s->exchange.request.method = std::string(v);
        } else if (n == ":path") {
            s->exchange.request.target = std::string(v);
        } else if (n == ":authority") {
            s->exchange.request.headers.push_back({"host", std::string(v)});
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
            if (s->fields <= self->t_.limits().head_fields) {
                s->exchange.request.headers.push_back({std::string(n), std::string(v)});
                kept = true;
            }
        }
        if (kept) {
            const auto& added = s->exchange.request.headers.back();
            s->field_heap += heap_bytes(added.name) + heap_bytes(added.value);
        }
        if (!self->h2_recount(*s)) self->h2_refuse(*s, NGHTTP2_REFUSED_STREAM);
        return 0;
    }

    // A head past its bound ends at the field that passes it: the stream is
    // reset and nghttp2 decodes the rest of its block only to keep the table
    // in step, calling and checking nothing. (A 431 cannot go out: the
    // stream is closing once nghttp2 stops calling for it.) Even that
    // decoding costs more than sending the references did, so a connection
    // that does it again is closed at once, the rest of its input unread.
    int h2_head_too_large(H2Stream& s) {
        h2_refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
        if (++h2_heads_too_large_ < max_heads_too_large) {
            closed_by(CloseRule::heads_too_large, t_.client().client(),
                      "sent an HTTP/2 request head past its bound: the stream is reset (ENHANCE_YOUR_CALM)");
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        h2_calm_ = true;
        note_heads_too_large(t_.client());
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // nghttp2 resets a stream whose head holds an invalid field and decodes
    // the rest of its block calling nothing: an offence like a head past its
    // bound, and the connection is closed at the second.
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
        auto* self = static_cast<H2Session*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || error != NGHTTP2_ERR_HTTP_HEADER) return 0;
        return self->h2_offence();
    }

    // A stream refused, by the session or by nghttp2 (past the streams a
    // connection may have open), is counted as its reset goes out; so is a
    // connection nghttp2 ends for an error of its client's it finds itself
    // (ours are counted where they are decided).
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& client = static_cast<H2Session*>(user)->t_.client();
        if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM)
            closed_by(CloseRule::refused_stream, client.client());
        if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
            connection_closed_by(CloseRule::bad_request, client);
        return 0;
    }

    int h2_offence() {
        if (++h2_heads_too_large_ < max_heads_too_large) {
            closed_by(CloseRule::bad_request, t_.client().client(),
                      "sent an HTTP/2 request head with an invalid field: the stream is reset");
            return 0;
        }
        h2_calm_ = true;
        note_heads_too_large(t_.client());
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // Header blocks are bounded on the wire before nghttp2 decodes them: a
    // block it decodes without calling us (its stream refused or reset, a
    // field found invalid) is counted nowhere else. A field costs at least
    // as many bytes decoded as on the wire, so a block longer than the
    // bound (with room for padding) cannot be a head within it. A frame
    // past the size we announced is judged first: its error is the
    // protocol's, not our bound's. So is a HEADERS frame opening a stream
    // below one the client opened already, which nghttp2 would drop in
    // silence. The error when one is (the connection is closed, the rest
    // of its input unread).
    std::optional<std::uint32_t> h2_scan(const std::uint8_t* data, std::size_t n) {
        const std::size_t bound = t_.limits().head_bytes + 1024;
        while (n > 0) {
            if (h2_scan_skip_ > 0) {
                const auto k = std::min<std::size_t>(n, h2_scan_skip_);
                h2_scan_skip_ -= k;
                data += k;
                n -= k;
                continue;
            }
            const auto k = std::min<std::size_t>(n, h2_scan_head_.size() - h2_scan_have_);
            std::memcpy(h2_scan_head_.data() + h2_scan_have_, data, k);
            h2_scan_have_ += k;
            data += k;
            n -= k;
            if (h2_scan_have_ < h2_scan_head_.size()) break;
            h2_scan_have_ = 0;
            const std::size_t length =
                (std::size_t{h2_scan_head_[0]} << 16) | (std::size_t{h2_scan_head_[1]} << 8) | h2_scan_head_[2];
            const auto type = h2_scan_head_[3];
            if (length > nghttp2_session_get_local_settings(h2_, NGHTTP2_SETTINGS_MAX_FRAME_SIZE))
                return NGHTTP2_FRAME_SIZE_ERROR;
            if (type == NGHTTP2_HEADERS) {
                h2_block_ = 0;
                const std::uint32_t id = ((std::uint32_t{h2_scan_head_[5]} & 0x7f) << 24) |
                                         (std::uint32_t{h2_scan_head_[6]} << 16) |
                                         (std::uint32_t{h2_scan_head_[7]} << 8) | h2_scan_head_[8];
                if (!h2_opened_.open(id) && !h2_still_open(id)) return NGHTTP2_PROTOCOL_ERROR;
            }
            if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
                h2_block_ += length;
                if (h2_block_ > bound) {
                    h2_calm_ = true;
                    note_heads_too_large(t_.client());
                    return NGHTTP2_ENHANCE_YOUR_CALM;
                }
            }
            h2_scan_skip_ = length;
        }
        return std::nullopt;
    }

    // Whether nghttp2 holds client stream `id` open (one opened long ago
    // whose trailers come now).
    bool h2_still_open(std::uint32_t id) {
        auto* stream = nghttp2_session_find_stream(h2_, static_cast<std::int32_t>(id));
        if (!stream) return false;
        const auto state = nghttp2_stream_get_state(stream);
        return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
    }

    // Input through the scan to nghttp2; false on a fatal error.
    bool h2_feed(const std::uint8_t* data, std::size_t n) {
        // The client's preface is no frame.
        const auto magic = std::min<std::size_t>(n, h2_preface_left_);
        h2_preface_left_ -= magic;
        if (const auto error = h2_scan(data + magic, n - magic)) {
            if (!h2_calm_) connection_closed_by(CloseRule::bad_request, t_.client());
            nghttp2_session_terminate_session(h2_, *error);
            return false;
        }
        const auto rv = nghttp2_session_mem_recv(h2_, data, n);
        return rv >= 0 || !h2_failed(rv);
    }

    // A client's reset of a stream whose handler started costs the console
    // the work done so far; one that keeps asking and resetting is closed.
    int h2_client_reset(std::int32_t id) {
        auto* s = h2_find(id);
        if (!s || (s->phase != H2Stream::Phase::running && s->phase != H2Stream::Phase::answering)) return 0;
        // Counted for the client, across its connections (ResetBuckets).
        const auto past = t_.shared().resets->take(t_.client().client());
        if (!past) return 0;
        h2_calm_ = true;
        note_resets(t_.client(), *past);
        return NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<H2Session*>(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM) return self->h2_client_reset(frame->hd.stream_id);
        // A window opened: our write is what the answers wait for now.
        if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) self->t_.client().window_shut(self->h2_window_shut());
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
            // The head is complete: the handler's time is its own, and what
            // the client waits for from here is the console's doing. What a
            // client sends is progress for its request memory only.
            self->t_.client().sent();
            s->deadline = Clock::time_point::max();
            s->head_bytes = 0;  // from here, its trailers'
            self->h2_start(std::move(s));
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto* self = static_cast<H2Session*>(user);
        auto* s = self->h2_find(stream_id);
        if (!s || s->phase == H2Stream::Phase::refused) {
            nghttp2_session_consume_connection(session, len);
            return 0;
        }
        self->t_.client().sent();
        if (answered(*s)) {
            // The answer is out; what still comes is dropped, and the stream
            // is reset once too much of it has come.
            nghttp2_session_consume(session, stream_id, len);
            s->dropped += len;
            if (s->dropped >= self->t_.limits().unread_bytes) {
                if (s->dropped - len < self->t_.limits().unread_bytes)
                    closed_by(CloseRule::unread_body, self->t_.client().client());
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
            }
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
        auto* self = static_cast<H2Session*>(user);
        auto it = self->h2_streams_.find(stream_id);
        if (it == self->h2_streams_.end()) return 0;
        auto s = it->second;
        self->h2_streams_.erase(it);
        s->closed = true;
        if (s->phase == H2Stream::Phase::queued) {
            s->phase = H2Stream::Phase::refused;
            std::erase(self->h2_queue_, s);
        }
        if (s->phase == H2Stream::Phase::running) {
            // Its handler is asked to stop; what it holds (the request it
            // reads, the build, the answer's room) stays counted until it
            // has returned (h2_submit).
            s->exchange.stop();
        } else {
            s->end();
        }
        s->deadline = Clock::time_point::max();
        if (s->unconsumed > 0) {
            nghttp2_session_consume_connection(session, s->unconsumed);
            s->unconsumed = 0;
        }
        self->h2_wake(*s);
        (void)self->h2_publish();
        if (self->h2_streams_.empty() && !self->t_.draining()) self->t_.arm(self->t_.limits().idle_time);
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user) {
        auto* self = static_cast<H2Session*>(user);
        auto* s = static_cast<H2Stream*>(source->ptr);
        // Its body is gone; the reset queued for it ends the stream.
        if (s->phase != H2Stream::Phase::answering) return NGHTTP2_ERR_DEFERRED;
        std::size_t n = 0;
        auto* const spill = s->spill();
        const std::size_t size = spill ? s->later->spill_base + spill->size() : s->body_text().size();
        if (spill) {
            // From what was read back; the disk is never waited on here.
            auto& later = *s->later;
            const std::size_t at = s->body_sent;
            if (at < later.chunk_at || at >= later.chunk_at + later.chunk.size()) {
                if (!later.reading) self->h2_read_spill(*s);
                return NGHTTP2_ERR_DEFERRED;
            }
            n = std::min(length, later.chunk_at + later.chunk.size() - at);
            std::memcpy(buf, later.chunk.data() + (at - later.chunk_at), n);
        } else {
            const auto body = s->body_text();
            n = std::min(length, body.size() - s->body_sent);
            std::memcpy(buf, body.data() + s->body_sent, n);
        }
        s->body_sent += n;
        if (n > 0) self->h2_taken_at_ = Clock::now();
        // Progress: the client's window let this much through.
        if (s->body_sent == size) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            s->deadline = Clock::time_point::max();
            s->phase = H2Stream::Phase::done;
            // All of it is with nghttp2: the answer is done with.
            s->end();
        } else {
            self->h2_deadline(*s, Clock::now() + self->t_.limits().stall_time);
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
    bool h2_turn_free() const { return h2_running_ < t_.limits().h2_answers; }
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
        if (t_.client().progress() > before) return;
        std::vector<H2Stream*> idle;
        for (auto& [id, s] : h2_streams_)
            if (h2_waits_on_client(*s)) idle.push_back(s.get());
        for (auto* s : idle) h2_refuse(*s, NGHTTP2_CANCEL);
        if (!idle.empty()) {
            closed_by(CloseRule::shed, t_.client().client(), {}, idle.size());
            (void)h2_publish();
        }
    }

    void h2_dispatch(std::shared_ptr<H2Stream> s) {
        // Refused, before anything is done, when the connection has been
        // chosen to give way; a client may retry a refused stream.
        if (t_.client().claimed()) {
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
        s->exchange.request.set_body_source(std::make_shared<H2Body>(t_.shared_from_this(), this, s));
        if (s->fields > t_.limits().head_fields) s->exchange.refusal = 431;
        auto slot = s->exchange.stop_slot();
        asio::co_spawn(
            t_.stream().get_executor(), h2_serve(t_.shared_from_this(), s),
            asio::bind_cancellation_slot(slot, [signal = s->exchange.signal()](std::exception_ptr) { (void)signal; }));
    }

    // The stream's request through the pipeline; its turn passes on when
    // the handler has returned, whether the stream is still open or not.
    asio::awaitable<void> h2_serve(std::shared_ptr<Transport<Stream>> keep, std::shared_ptr<H2Stream> s) {
        try {
            co_await serve(*keep, s->exchange);
        } catch (...) {
            s->exchange.response = failure_response(std::current_exception());
        }
        h2_submit(*s);
        --h2_running_;
        (void)h2_publish();
        if (h2_may_start()) h2_kick();
    }

    void h2_submit(H2Stream& s) {
        if (s.closed || !h2_ || s.phase != H2Stream::Phase::running) {
            // Nobody to answer: what the stream held goes with its handler.
            s.end();
            if (s.phase == H2Stream::Phase::running) s.phase = H2Stream::Phase::refused;
            return;
        }
        // A refusal for want of room or of a pool turn (pipeline.cpp
        // refuse_busy): the connection goes on.
        if (s.exchange.response.close && s.exchange.response.status == 503)
            closed_by(CloseRule::busy, t_.client().client(),
                      "was refused (503) for want of the console's room or a pool turn: the stream is answered so");
        const bool head_only = s.exchange.request.method == "HEAD" || s.exchange.response.head_only;
        const bool with_body =
            !head_only && !bodiless_status(s.exchange.response.status) && !s.exchange.response.body().empty();
        s.phase = with_body ? H2Stream::Phase::answering : H2Stream::Phase::done;
        const auto now = Clock::now();
        // The request's fields and body are done with.
        std::vector<Header>().swap(s.exchange.request.headers);
        std::string().swap(s.handed);
        s.body.clear();
        s.field_heap = 0;
        // The fields in place (nghttp2 copies them): no allocation for an
        // answer of ordinary size.
        std::array<nghttp2_nv, 24> fixed;
        std::vector<nghttp2_nv> more;
        const std::size_t count = 3 + std::size(security_header_fields) + s.exchange.response.headers.size();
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
                 std::to_chars(status.data(), status.data() + status.size(), s.exchange.response.status).ptr -
                 status.data())});
        add("date", http_date());
        if (s.exchange.response.security_headers)
            for (const auto& h : security_header_fields) add(h.name, h.value);
        for (const auto& h : s.exchange.response.headers) {
            if (h.name == "connection" || h.name == "transfer-encoding" || h.name == "keep-alive") continue;
            add(h.name, h.value);
        }
        std::array<char, 24> length{};
        if (!bodiless_status(s.exchange.response.status)) {
            const auto end =
                std::to_chars(length.data(), length.data() + length.size(), s.exchange.response.body().size()).ptr;
            add("content-length", {length.data(), static_cast<std::size_t>(end - length.data())});
        }
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = &H2Session::read_body;
        nghttp2_submit_response(h2_, s.id, nva, used, with_body ? &provider : nullptr);
        // A page that does not go out (a HEAD's) is not kept until the
        // fields have: nghttp2 holds its copy of those, counted instead.
        if (!with_body) s.exchange.drop_body();
        // nghttp2 has its copy of the fields; the body is all that is read later.
        std::vector<Header>().swap(s.exchange.response.headers);
        // The answer's start is progress when nothing else waited on the
        // client: from here it must let some of it through within every
        // stall time. A client that has answers waiting which it does not
        // take makes no progress by asking for more.
        if (!h2_client_owes(&s)) t_.client().began(now);
        if (with_body) h2_deadline(s, now + t_.limits().stall_time);
        if (with_body && s.exchange.response.owns_body() && t_.limits().spill_directory &&
            s.exchange.response.body().size() > t_.limits().spill_window) {
            auto& due = s.make_later().spill_due.emplace(t_.stream().get_executor(), t_.limits().spill_after);
            due.async_wait([weak = t_.weak_from_this(), session = this, id = s.id](error_code ec) {
                const auto keep = weak.lock();
                auto* const self = keep ? session : nullptr;
                if (ec || !self || !self->h2_) return;
                if (auto* stream = self->h2_find(id)) self->h2_spill(*stream);
            });
        }
        if (!s.body_ended) {
            // Answered before the body came: return what is buffered to the
            // window, then reset the stream if the rest does not come soon.
            std::string().swap(s.pending);
            h2_consume(s, s.unconsumed);
            auto& unread = s.make_later().unread.emplace(t_.stream().get_executor(), t_.limits().unread_time);
            unread.async_wait([keep = t_.shared_from_this(), self = this, id = s.id](error_code ec) {
                if (ec || !self->h2_ || !self->h2_find(id)) return;
                closed_by(CloseRule::unread_body, self->t_.client().client());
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
        // (A connection closed for a rule of ours, its heads or its
        // resets, has been logged already.)
        if (!h2_calm_) connection_closed_by(CloseRule::bad_request, t_.client());
        if (error == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
            h2_finished_ = true;
            return true;
        }
        const auto code = error == NGHTTP2_ERR_FLOODED || error == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS || h2_calm_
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
        auto timer = std::make_shared<asio::steady_timer>(t_.stream().get_executor(), std::chrono::milliseconds(200));
        timer->async_wait([keep = t_.shared_from_this(), self = this, timer](error_code) {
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
        asio::post(t_.stream().get_executor(), [keep = t_.shared_from_this(), self = this] {
            if (self->h2_finished_) {
                self->h2_writing_ = false;
                return;
            }
            asio::co_spawn(
                self->t_.stream().get_executor(), [keep, self] { return self->h2_writer(); }, asio::detached);
        });
    }

    asio::awaitable<void> h2_writer() {
        std::string out;
        Charge out_charge = t_.charge(Resource::answers);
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
                    co_await asio::post(t_.stream().get_executor(), use_awaitable);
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
            h2_write_seen_.size = out.size();
            h2_write_seen_.handed = 0;
            h2_write_seen_.handed_at = h2_write_progress_;
            (void)h2_publish();
            h2_watch_write();
            error_code ec;
            std::size_t written = 0;
            while (written < out.size()) {
                auto [wec, n] = co_await t_.stream().async_write_some(
                    asio::buffer(out.data() + written, out.size() - written), as_tuple(use_awaitable));
                if (wec) {
                    if (h2_write_cut_) connection_closed_by(CloseRule::writer_stall, t_.client(), h2_write_said_);
                    ec = wec;
                    break;
                }
                written += n;
                h2_write_cut_ = false;  // the write was done before the watch's cut
                h2_write_progress_ = Clock::now();
                h2_write_seen_.handed = written;
                h2_write_seen_.handed_at = h2_write_progress_;
                t_.client().progressed(h2_write_progress_);
            }
            ++h2_write_generation_;
            if (h2_write_watch_) h2_write_watch_->cancel();
            out_charge.clear();
            h2_write_pending_ = false;
            if (ec) h2_write_broken_ = true;
            t_.write_ended();
            (void)h2_publish();
            if (ec) {
                h2_finished_ = true;
                break;
            }
        }
        h2_writing_ = false;
        if (h2_finished_) {
            t_.close_socket();  // the write failed
        } else if (h2_ && !nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) {
            // All said: the reader stops and closes the connection gracefully.
            h2_finished_ = true;
            error_code ignored;
            t_.socket().cancel(ignored);
        }
    }

    // The writer's watch: one timer, looked at again while the socket takes
    // something within every stall time.
    void h2_watch_write() {
        // What the client acknowledged before this write is not progress made during it.
        (void)t_.client().refresh();
        if (!h2_write_watch_) h2_write_watch_.emplace(t_.stream().get_executor());
        h2_write_cut_ = false;
        h2_write_count_ = StallCount{h2_write_progress_};
        auto& seen = h2_write_seen_;
        seen.began = seen.acked_at = Clock::now();
        seen.acked_from = seen.acked = bytes_acknowledged(t_.socket().native_handle()).value_or(0);
        seen.looks = 0;
        seen.late = {};
        seen.read_from = seen.read;
        h2_write_check(++h2_write_generation_);
    }
    void h2_write_check(std::uint64_t generation) {
        h2_write_watch_->expires_at(h2_write_count_.due(t_.limits().stall_time));
        h2_write_watch_->async_wait([weak = t_.weak_from_this(), session = this, generation](error_code wait_error) {
            const auto keep = weak.lock();
            auto* const self = keep ? session : nullptr;
            if (wait_error || !self || generation != self->h2_write_generation_) return;
            // What its client acknowledged counts: a write may wait on a
            // full send buffer that a slow client is reading steadily. The
            // client is measured only while it has bytes to take: a socket
            // it has emptied waits on us, and a look our thread delayed sees
            // what the client took meanwhile.
            const auto now = Clock::now();
            self->h2_write_progress_ = std::max(self->h2_write_progress_, self->t_.client().refresh_writing(now));
            // How late the look ran is said if it cuts, not counted.
            self->h2_write_looked(now, now - self->h2_write_watch_->expiry());
            if (self->h2_write_count_.within(self->h2_write_progress_, now, self->t_.limits().stall_time)) {
                self->h2_write_check(generation);
                return;
            }
            self->h2_write_said_ = self->h2_write_seen_text(now);
            self->h2_write_cut_ = true;  // counted when the write fails for it
            error_code ignored;
            self->t_.socket().cancel(ignored);
        });
    }

    void h2_write_looked(Clock::time_point now, Clock::duration late) {
        auto& seen = h2_write_seen_;
        ++seen.looks;
        seen.late = late;
        const auto acked = bytes_acknowledged(t_.socket().native_handle());
        if (acked && *acked > seen.acked) {
            seen.acked = *acked;
            seen.acked_at = now;
        }
    }
    // The writer-stall line: its rule's sentence, then what the watch saw,
    // so that a stall of the client can be told from one of ours.
    std::string h2_write_seen_text(Clock::time_point now) const {
        const auto& seen = h2_write_seen_;
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        const auto held = bytes_unacknowledged(t_.socket().native_handle());
        return fmt::format(
            "{} (the kernel still held {} bytes for it; it acknowledged {} bytes since the write began {} ms ago, {}; "
            "the watch looked {} times, the last {} ms late; the connection's writer "
            "had handed the kernel {} of the write's {} bytes, the last {} ms ago; its reader took {} bytes "
            "meanwhile, {}; {} handlers of it running)",
            close_rule_what(CloseRule::writer_stall), held ? fmt::format("{}", *held) : std::string("?"),
            seen.acked - seen.acked_from, ms(now - seen.began),
            seen.acked_at == seen.began ? std::string("none since")
                                        : fmt::format("the last {} ms ago", ms(now - seen.acked_at)),
            seen.looks, ms(seen.late), seen.handed, seen.size, ms(now - seen.handed_at), seen.read - seen.read_from,
            seen.read_at == Clock::time_point{} ? std::string("none since its session began")
                                                : fmt::format("its last input {} ms ago", ms(now - seen.read_at)),
            h2_running_);
    }

    asio::awaitable<void> run() override {
        // Each of these fails only when memory runs out: the connection
        // then ends as any that fails.
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Session::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Session::on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Session::on_stream_close);
        nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &H2Session::on_invalid_frame);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Session::on_frame_send);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            throw std::bad_alloc();
        }
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int made = nghttp2_session_server_new2(&h2_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0) {
            h2_ = nullptr;
            throw std::bad_alloc();
        }

        const std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, t_.limits().h2_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(t_.limits().head_bytes)},
        }};
        nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
        if (t_.draining()) h2_drain();

        // What came with the preface (plain) is fed first.
        bool failed = false;
        if (t_.buffer().size() > 0) {
            auto data = t_.buffer().data();
            failed = !h2_feed(static_cast<const std::uint8_t*>(data.data()), data.size());
            t_.buffer().consume(t_.buffer().size());
        }
        h2_kick();
        // Requests that came with the preface may have opened streams already.
        if (h2_streams_.empty()) t_.arm(t_.limits().idle_time);
        std::array<std::uint8_t, 4096> in{};
        while (!failed && !h2_finished_) {
            auto [ec, n] = co_await t_.stream().async_read_some(asio::buffer(in), as_tuple(use_awaitable));
            if (ec) {
                if (t_.timed_out()) connection_closed_by(CloseRule::idle_time, t_.client());
                break;
            }
            h2_write_seen_.read_at = Clock::now();
            h2_write_seen_.read += n;
            failed = !h2_feed(in.data(), n);
            h2_kick();
            if (!nghttp2_session_want_read(h2_) && !nghttp2_session_want_write(h2_)) break;
        }
        t_.disarm();
        // Let the writer send what is queued: the last answers and the final
        // GOAWAY (after an input error, the GOAWAY naming it).
        if (!h2_finished_ || h2_writing_) {
            t_.arm(std::chrono::seconds(1));
            while (h2_writing_ && !t_.timed_out()) {
                asio::steady_timer pause(t_.stream().get_executor(), std::chrono::milliseconds(5));
                co_await pause.async_wait(as_tuple(use_awaitable));
            }
            if (!h2_writing_) {
                h2_kick();
                while (h2_writing_ && !t_.timed_out()) {
                    asio::steady_timer pause(t_.stream().get_executor(), std::chrono::milliseconds(5));
                    co_await pause.async_wait(as_tuple(use_awaitable));
                }
            }
            t_.disarm();
            // Its time ran out: the write under way was cancelled with the
            // rest, or what was still to be written is dropped.
            if (t_.timed_out()) connection_closed_by(CloseRule::closing_write, t_.client());
        }
        h2_finished_ = true;
        h2_queue_.clear();
        for (auto& [id, s] : h2_streams_) {
            s->closed = true;
            h2_wake(*s);
            // A stream whose handler runs ends when the handler has returned.
            if (s->phase == H2Stream::Phase::running)
                s->exchange.stop();
            else
                s->end();
        }
        h2_streams_.clear();
    }

    nghttp2_session* h2_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> h2_streams_;
    std::deque<std::shared_ptr<H2Stream>> h2_queue_;  // complete heads waiting for a turn
    std::size_t h2_running_ = 0;                      // handlers that have not returned
    std::size_t h2_body_waits_ = 0;                   // of them, those waiting for their request's body
    std::size_t h2_room_waits_ = 0;                   // and those waiting for the console's room
    // Since when the connection has had nothing waiting on its client.
    Clock::time_point h2_open_since_ = Clock::now();
    bool h2_open_ = true;
    bool h2_write_pending_ = false;  // a write the socket has not all taken
    bool h2_write_broken_ = false;   // a write ended before the socket took it all
    bool h2_writing_ = false;
    bool h2_finished_ = false;
    // Heads past their bound, and whether the connection is to end for them.
    unsigned h2_heads_too_large_ = 0;
    bool h2_calm_ = false;
    // The scan of the input's frames (h2_scan): the client preface still
    // to come, a frame's head being read, the rest of a frame to skip, and
    // the header block under way.
    std::size_t h2_preface_left_ = 24;
    std::array<std::uint8_t, 9> h2_scan_head_{};
    std::size_t h2_scan_have_ = 0;
    std::size_t h2_scan_skip_ = 0;
    std::size_t h2_block_ = 0;
    OpenedStreams h2_opened_;  // the streams the client's HEADERS opened
    // When the client's windows last let answer bytes through, and when the
    // write under way last made progress (or began).
    Clock::time_point h2_taken_at_ = Clock::now();
    Clock::time_point h2_write_progress_ = Clock::now();
    std::optional<asio::steady_timer> h2_sweep_;
    Clock::time_point h2_sweep_at_ = Clock::time_point::max();
    std::uint64_t h2_sweep_generation_ = 0;
    std::optional<asio::steady_timer> h2_write_watch_;
    std::uint64_t h2_write_generation_ = 0;
    bool h2_write_cut_ = false;  // the watch cut the write under way
    StallCount h2_write_count_;  // what the watch counts against the client
    // What the watch saw of the write under way, said when it cuts: the
    // client's acknowledgements (the kernel's count), its looks, and the
    // writer's own progress.
    struct WriteSeen {
        Clock::time_point began;
        std::uint64_t acked_from = 0;
        std::uint64_t acked = 0;
        Clock::time_point acked_at;  // `began` while none came
        unsigned looks = 0;
        Clock::duration late{};  // the last look's
        std::size_t size = 0;
        std::size_t handed = 0;
        Clock::time_point handed_at;
        // The connection's reader: what it took in all, and when last.
        std::uint64_t read = 0;
        std::uint64_t read_from = 0;  // at the write's start
        Clock::time_point read_at;
    } h2_write_seen_;
    std::string h2_write_said_;  // the writer-stall line, made at the cut
};

}  // namespace

template <class Stream>
std::unique_ptr<Session> make_h2_session(Transport<Stream>& transport) {
    session_set_up();
    return std::make_unique<H2Session<Stream>>(transport);
}

template std::unique_ptr<Session> make_h2_session(Transport<Socket>&);
template std::unique_ptr<Session> make_h2_session(Transport<TlsStream>&);

}  // namespace corvane::web::http::detail
