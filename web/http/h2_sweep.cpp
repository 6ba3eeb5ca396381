#include "web/http/h2_session.hpp"

namespace corvane::web::http::detail {

namespace {

void note_resets(Tenant& connection, Level past) {
    if (past == Level::address) return (void)connection_closed_by(CloseRule::resets, connection);
    connection_closed_by(CloseRule::resets, connection,
                         fmt::format("resets more started requests than its part of its {}'s bound allows: the "
                                     "connection that reset is closed",
                                     past == Level::net ? "/64" : "/48"));
}

}  // namespace

// One timer per connection, at its streams' earliest deadline.
template <class Stream>
void H2Session<Stream>::h2_deadline(H2Stream& s, Clock::time_point at) {
    s.deadline = at;
    if (at < h2_sweep_at_) h2_arm_sweep(at);
}

template <class Stream>
void H2Session<Stream>::h2_arm_sweep(Clock::time_point at) {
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

// Whether the client's window, not our writer or its socket, holds the answer back.
template <class Stream>
bool H2Session<Stream>::h2_window_shut(const H2Stream& s) const {
    return nghttp2_session_get_stream_remote_window_size(h2_, s.id) <= 0 ||
           nghttp2_session_get_remote_window_size(h2_) <= 0;
}

// Resets a head not ended in time, and an answer its client let nothing of through
// for the stall time. If it took no answer byte for that long and no handler runs,
// the connection goes: it would otherwise linger, its stalled streams reset a turn at a time.
template <class Stream>
void H2Session<Stream>::h2_sweep() {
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

// A reset of a started stream costs the console the work done so far; a client
// that keeps asking and resetting is closed (ResetBuckets, across connections).
template <class Stream>
int H2Session<Stream>::h2_client_reset(std::int32_t id) {
    auto* s = h2_find(id);
    if (!s || (s->phase != H2Stream::Phase::running && s->phase != H2Stream::Phase::answering)) return 0;
    const auto past = t_.shared().resets->take(t_.client().client());
    if (!past) return 0;
    h2_calm_ = true;
    note_resets(t_.client(), *past);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// An answer not taken within Limits::spill_after moves to disk while the stream
// goes on from memory, which is freed once written; without room, it stays.
template <class Stream>
void H2Session<Stream>::h2_spill(H2Stream& s) {
    if (s.phase != H2Stream::Phase::answering || s.closed || s.spill() || (s.later && s.later->text)) return;
    // However little is left: memory holds the whole text, not what is left of it.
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

// The spilled answer's next piece, read on the disk threads.
template <class Stream>
void H2Session<Stream>::h2_read_spill(H2Stream& s) {
    auto& later = *s.later;
    later.reading = true;
    later.own_line = false;
    // The disk holds the stream up meanwhile, within the disk's bound (h2_sweep
    // resets it past that, rule disk-wait); its stall time restarts with the piece.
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
            // The piece begins as progress, as the answer did, unless something else waits on the client.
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

template <class Stream>
ssize_t H2Session<Stream>::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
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
    // Progress: the client's window let this much through.
    if (n > 0) self->h2_taken_at_ = Clock::now();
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

// What the other parts call.
template void H2Session<Socket>::h2_deadline(H2Stream& s, Clock::time_point at);
template void H2Session<TlsStream>::h2_deadline(H2Stream& s, Clock::time_point at);
template int H2Session<Socket>::h2_client_reset(std::int32_t id);
template int H2Session<TlsStream>::h2_client_reset(std::int32_t id);
template void H2Session<Socket>::h2_spill(H2Stream& s);
template void H2Session<TlsStream>::h2_spill(H2Stream& s);
template ssize_t H2Session<Socket>::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                              std::uint32_t* flags, nghttp2_data_source* source, void* user);
template ssize_t H2Session<TlsStream>::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                                 std::uint32_t* flags, nghttp2_data_source* source, void* user);

}  // namespace corvane::web::http::detail
