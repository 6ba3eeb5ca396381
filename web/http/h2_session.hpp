#pragma once
// HTTP/2 over a transport, through nghttp2: the streams from their first field to
// their answer's last byte, the handlers' turns and the connection's one writer.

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

namespace corvane::web::http::detail {

using asio::as_tuple;
using asio::use_awaitable;

// The client's stream IDs as its HEADERS frames come, ahead of nghttp2: one below the
// highest is a trailer (or on a stream we closed, ignored) if that ID was opened, else a
// connection error. Only the last are kept, more than a read brings: nghttp2 read older ones.
class OpenedStreams {
public:
    // False when `id` opens no new stream and is not remembered (even IDs: nghttp2's).
    bool open(std::uint32_t id) {
        if (id % 2 == 0) return true;
        if (id > highest_) {
            // Skipped IDs and this one reuse the bits of IDs a whole ring below.
            forget(highest_ / 2 + 1, std::min((id - highest_) / 2, remembered));
            opened_[bit(id) / 64] |= std::uint64_t{1} << (bit(id) % 64);
            highest_ = id;
            return true;
        }
        const auto back = (highest_ - id) / 2;
        return back < remembered && (opened_[bit(id) / 64] >> (bit(id) % 64) & 1) != 0;
    }

private:
    static constexpr std::uint32_t remembered = 2048;  // a multiple of 64
    static std::uint32_t bit(std::uint32_t id) { return id / 2 % remembered; }
    // Clears `count` bits of the ring from bit `from` (of ID 2 * from + 1) on.
    void forget(std::uint32_t from, std::uint32_t count) {
        while (count > 0) {
            const auto at = from % remembered;
            const auto bits = std::min(count, 64 - at % 64);
            const auto mask = bits == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1) << (at % 64);
            opened_[at / 64] &= ~mask;
            from += bits;
            count -= bits;
        }
    }
    std::uint32_t highest_ = 0;
    std::array<std::uint64_t, remembered / 64> opened_{};  // a ring: bit(id) set, client stream `id` opened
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

    // Holds the stream and the connection weakly: the stream owns the request
    // that owns this body, so strong references would keep a closed connection
    // alive. While a handler reads, the task running it holds both.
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
                    // Held by the handler until it answers, counted for the
                    // client, which waits (its window not reopened) without room.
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
                const auto& limits = conn->t_.limits();
                s.signal->expires_after(std::min<Clock::duration>(limits.stall_time, limits.idle_time));
                bool kept = false;
                error_code ec;
                {
                    // Counted out however the wait ends: a stop that came first makes it throw.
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
        // In any phase: nghttp2 closed it; the client ended its body; the handler waits for body bytes.
        bool closed = false;
        bool body_ended = false;
        bool waiting = false;
        Exchange exchange;
        // 32 bits: a stream's size bounds how many a connection holds.
        std::uint32_t fields = 0;
        // As SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 a field.
        std::uint32_t head_bytes = 0;
        std::size_t field_heap = 0;  // the fields' own allocations
        // Its head and unfinished body, as allocated: against stream_bytes and the client's share.
        Charge memory;
        // When the head must have ended, or the answer progressed: the sweep looks then.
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
        std::size_t body_sent = 0;
        std::size_t dropped = 0;  // body bytes that came after the answer
        // Apart, as only some answered streams need it (a stream's size bounds
        // how many a connection holds): the spilled body and the answer's timers.
        struct Later : SpilledBody {
            // The reset of an answer sent before its body came.
            std::optional<asio::steady_timer> unread;
            // Moves what is left to disk once the answer waited Limits::spill_after.
            std::optional<asio::steady_timer> spill_due;
        };
        std::unique_ptr<Later> later;
        Later& make_later() {
            if (!later) later = std::make_unique<Later>();
            return *later;
        }
        [[nodiscard]] bool add_head_bytes(std::size_t n, std::size_t bound) {
            const auto sum = std::min<std::size_t>(std::size_t{head_bytes} + n, bound + 1);
            head_bytes =
                static_cast<std::uint32_t>(std::min<std::size_t>(sum, std::numeric_limits<std::uint32_t>::max()));
            return sum <= bound;
        }
        [[nodiscard]] Spill* spill() const { return later ? later->spill.get() : nullptr; }
        [[nodiscard]] std::string_view body_text() const {
            return later && later->text ? std::string_view(*later->text) : exchange.response.body();
        }

        // The one place that gives back all the stream holds (request, answer in
        // memory or on disk, their charges), whatever ended it. Not while its
        // handler runs: what that holds goes when it has returned.
        void end() {
            if (later) {
                later->let_go();
                if (later->spill_due) later->spill_due->cancel();
                // `unread` waits for the body only while the stream is open.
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
    // Its next piece is read from our disk, or waits for turns other clients'
    // jobs hold: the console's wait, under the disk's bound, not its client's.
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
    // Against Limits::stream_bytes: open streams only. A closed stream's bytes a
    // handler still reads stay counted for the client, not against this bound.
    std::size_t h2_streams_held() const {
        std::size_t n = 0;
        for (const auto& entry : h2_streams_) n += entry.second->memory.bytes();
        return n;
    }

    void h2_wake(H2Stream& s) {
        if (s.waiting && s.signal) s.signal->cancel();
    }

    H2Stream* h2_find(std::int32_t id) {
        auto it = h2_streams_.find(id);
        return it == h2_streams_.end() ? nullptr : it->second.get();
    }

    static constexpr std::size_t spill_chunk = 64 * 1024;

    // A turn passes on when its handler returns, however slowly the client takes
    // the answer, so a small request is not held behind a large download.
    bool h2_turn_free() const { return h2_running_ < t_.limits().h2_answers; }
    bool h2_may_start() const { return !h2_queue_.empty() && h2_turn_free(); }

    // Frames and settings, nghttp2's callbacks and the session's run (h2_session.cpp).
    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user);
    int h2_head_too_large(H2Stream& s);
    static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
    // An offence (a head past its bound, an invalid field): `first` until a repeat closes.
    int h2_offence(CloseRule rule, std::string_view what, int first);
    std::optional<std::uint32_t> h2_scan(const std::uint8_t* data, std::size_t n);
    bool h2_still_open(std::uint32_t id);
    bool h2_feed(const std::uint8_t* data, std::size_t n);
    static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                             std::size_t len, void* user);
    static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user);
    bool h2_failed(ssize_t error);
    void h2_drain();
    asio::awaitable<void> run() override;

    // Streams and their turns, and what the connection publishes (h2_streams.cpp).
    bool h2_recount(H2Stream& s, bool whatever_the_room = false);
    void h2_consume(H2Stream& s, std::size_t n);
    void h2_refuse(H2Stream& s, std::uint32_t code);
    bool h2_client_owes(const H2Stream* except) const;
    bool h2_window_shut() const;
    bool h2_publish();
    void h2_start(std::shared_ptr<H2Stream> s);
    void h2_next();
    void h2_shed(Clock::duration grace);
    void h2_dispatch(std::shared_ptr<H2Stream> s);
    asio::awaitable<void> h2_serve(std::shared_ptr<Transport<Stream>> keep, std::shared_ptr<H2Stream> s);
    void h2_submit(H2Stream& s);

    // The writer and its watch (h2_writer.cpp).
    void h2_kick();
    asio::awaitable<void> h2_writer();
    void h2_watch_write();
    void h2_write_check(std::uint64_t generation);
    void h2_write_looked(Clock::time_point now, Clock::duration late);
    std::string h2_write_seen_text(Clock::time_point now) const;

    // The sweep and resets, and spilled answers' reads (h2_sweep.cpp).
    void h2_deadline(H2Stream& s, Clock::time_point at);
    void h2_arm_sweep(Clock::time_point at);
    bool h2_window_shut(const H2Stream& s) const;
    void h2_sweep();
    int h2_client_reset(std::int32_t id);
    void h2_spill(H2Stream& s);
    void h2_read_spill(H2Stream& s);
    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user);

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
    // Offences so far (h2_offence); calm: closed for a rule of ours, logged already.
    unsigned h2_heads_too_large_ = 0;
    bool h2_calm_ = false;
    // h2_scan's: preface bytes to come, a frame head being read, bytes to skip, the header block so far.
    std::size_t h2_preface_left_ = 24;
    std::array<std::uint8_t, 9> h2_scan_head_{};
    std::size_t h2_scan_have_ = 0;
    std::size_t h2_scan_skip_ = 0;
    std::size_t h2_block_ = 0;
    OpenedStreams h2_opened_;  // the streams the client's HEADERS opened
    // When the windows last let answer bytes through; when the write last progressed.
    Clock::time_point h2_taken_at_ = Clock::now();
    Clock::time_point h2_write_progress_ = Clock::now();
    std::optional<asio::steady_timer> h2_sweep_;
    Clock::time_point h2_sweep_at_ = Clock::time_point::max();
    std::uint64_t h2_sweep_generation_ = 0;
    std::optional<asio::steady_timer> h2_write_watch_;
    std::uint64_t h2_write_generation_ = 0;
    bool h2_write_cut_ = false;  // the watch cut the write under way
    StallCount h2_write_count_;  // what the watch counts against the client
    // What the watch saw of the write under way, said in the writer-stall line.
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
        std::uint64_t read = 0;
        std::uint64_t read_from = 0;  // at the write's start
        Clock::time_point read_at;
    } h2_write_seen_;
    std::string h2_write_said_;  // the writer-stall line, made at the cut
};
}  // namespace corvane::web::http::detail
