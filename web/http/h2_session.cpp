#include "web/http/h2_session.hpp"

namespace corvane::web::http::detail {

namespace {

// The offences (h2_offence) at which a connection is closed with ENHANCE_YOUR_CALM.
constexpr unsigned max_heads_too_large = 2;

void note_heads_too_large(Tenant& connection) { connection_closed_by(CloseRule::heads_too_large, connection); }

}  // namespace

template <class Stream>
int H2Session<Stream>::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const bool first = self->h2_streams_.empty();
    // Refused (a client may retry) past the connection's stream_bytes, when it was
    // chosen to give way, or when its client has no room for one more head. A head
    // under way does not make the connection busy: only a complete one does.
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

template <class Stream>
int H2Session<Stream>::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                                 std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                                 void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = self->h2_find(frame->hd.stream_id);
    if (!s || s->phase == H2Stream::Phase::refused) return 0;
    if (s->phase != H2Stream::Phase::head) {
        // Trailers are dropped, but bounded as a head: they cost as much to decode.
        if (!s->add_head_bytes(namelen + valuelen + 32, self->t_.limits().head_bytes))
            return self->h2_head_too_large(*s);
        return 0;
    }
    // Bounded on what the fields decode to, pseudo-fields included: HPACK lets a
    // few bytes on the wire stand for any number of large fields.
    if (!s->add_head_bytes(namelen + valuelen + 32, self->t_.limits().head_bytes)) return self->h2_head_too_large(*s);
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

// The stream is reset at the field past the bound (no 431: it is closing); nghttp2
// decodes the rest of its block only to keep its table in step, which still costs more
// than sending the references did, so a second offence closes the connection at once.
template <class Stream>
int H2Session<Stream>::h2_head_too_large(H2Stream& s) {
    h2_refuse(s, NGHTTP2_ENHANCE_YOUR_CALM);
    return h2_offence(CloseRule::heads_too_large,
                      "sent an HTTP/2 request head past its bound: the stream is reset (ENHANCE_YOUR_CALM)",
                      NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
}

// nghttp2 resets a stream with an invalid field, decoding the rest unseen: an offence too.
template <class Stream>
int H2Session<Stream>::on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || error != NGHTTP2_ERR_HTTP_HEADER) return 0;
    return self->h2_offence(CloseRule::bad_request,
                            "sent an HTTP/2 request head with an invalid field: the stream is reset", 0);
}

// Counted as the frame goes out: a refused stream (ours, or nghttp2's past the open-stream
// limit), a connection nghttp2 ends for a client error it found (ours are counted where decided).
template <class Stream>
int H2Session<Stream>::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& client = static_cast<H2Session*>(user)->t_.client();
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM)
        closed_by(CloseRule::refused_stream, client.client());
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
        connection_closed_by(CloseRule::bad_request, client);
    return 0;
}

template <class Stream>
int H2Session<Stream>::h2_offence(CloseRule rule, std::string_view what, int first) {
    if (++h2_heads_too_large_ < max_heads_too_large) {
        closed_by(rule, t_.client().client(), what);
        return first;
    }
    h2_calm_ = true;
    note_heads_too_large(t_.client());
    return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Header blocks are bounded on the wire before nghttp2 decodes them: one it decodes
// without calling us (stream refused or reset, an invalid field) is counted nowhere else,
// and a field decodes to at least its wire size. Protocol errors come first: a frame past
// our announced size, a HEADERS opening a stream below an opened one (nghttp2 would drop
// it in silence). The error to close the connection with, if any.
template <class Stream>
std::optional<std::uint32_t> H2Session<Stream>::h2_scan(const std::uint8_t* data, std::size_t n) {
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
                                     (std::uint32_t{h2_scan_head_[6]} << 16) | (std::uint32_t{h2_scan_head_[7]} << 8) |
                                     h2_scan_head_[8];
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

// An old stream nghttp2 still holds open: its trailers may come now.
template <class Stream>
bool H2Session<Stream>::h2_still_open(std::uint32_t id) {
    auto* stream = nghttp2_session_find_stream(h2_, static_cast<std::int32_t>(id));
    if (!stream) return false;
    const auto state = nghttp2_stream_get_state(stream);
    return state != NGHTTP2_STREAM_STATE_IDLE && state != NGHTTP2_STREAM_STATE_CLOSED;
}

// Input through the scan to nghttp2; false on a fatal error.
template <class Stream>
bool H2Session<Stream>::h2_feed(const std::uint8_t* data, std::size_t n) {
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

template <class Stream>
int H2Session<Stream>::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Session*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) return self->h2_client_reset(frame->hd.stream_id);
    // A window opened: our write is what the answers wait for now.
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) self->t_.client().window_shut(self->h2_window_shut());
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = self->h2_streams_.find(frame->hd.stream_id);
    if (it == self->h2_streams_.end()) return 0;
    auto s = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        // A client answered early that ends its body closes the stream with nothing
        // left to send; curl 7.88 notices the close only on input, so a PING follows.
        if (answered(*s) && !s->body_ended) nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
        s->body_ended = true;
        self->h2_wake(*s);
    }
    if (frame->hd.type == NGHTTP2_HEADERS && s->phase == H2Stream::Phase::head) {
        // The head is complete: from here the client waits on the console. What it sends is
        // progress for its request memory only.
        self->t_.client().sent();
        s->deadline = Clock::time_point::max();
        s->head_bytes = 0;  // from here, its trailers'
        self->h2_start(std::move(s));
    }
    return 0;
}

template <class Stream>
int H2Session<Stream>::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<H2Session*>(user);
    auto* s = self->h2_find(stream_id);
    if (!s || s->phase == H2Stream::Phase::refused) {
        nghttp2_session_consume_connection(session, len);
        return 0;
    }
    self->t_.client().sent();
    if (answered(*s)) {
        // The answer is out: the rest is dropped, and too much of it resets the stream.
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
    // Counted for the client until its handler reads it; a window is no promise
    // of memory. Without room, a stream not yet running is given up; a running
    // handler's bytes are held (its unreturned window bounds them) while it waits.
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

template <class Stream>
int H2Session<Stream>::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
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
        // What its handler holds stays counted until it has returned (h2_submit).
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

// A fatal input error: a GOAWAY names it (unless nghttp2 queued one
// already), except for a client that is not speaking HTTP/2 at all.
template <class Stream>
bool H2Session<Stream>::h2_failed(ssize_t error) {
    // One closed for a rule of ours (heads, resets) was logged already.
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

template <class Stream>
void H2Session<Stream>::h2_drain() {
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

template <class Stream>
asio::awaitable<void> H2Session<Stream>::run() {
    // These fail only for want of memory: the connection then ends as any that fails.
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
    // Let the writer send the last answers and the final GOAWAY (naming any error).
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
        // Out of time: the write under way was cancelled, or what was left is dropped.
        if (t_.timed_out()) connection_closed_by(CloseRule::closing_write, t_.client());
    }
    h2_finished_ = true;
    h2_queue_.clear();
    for (auto& [id, s] : h2_streams_) {
        s->closed = true;
        h2_wake(*s);
        if (s->phase == H2Stream::Phase::running)
            s->exchange.stop();
        else
            s->end();
    }
    h2_streams_.clear();
}

template <class Stream>
std::unique_ptr<Session> make_h2_session(Transport<Stream>& transport) {
    session_set_up();
    return std::make_unique<H2Session<Stream>>(transport);
}

template std::unique_ptr<Session> make_h2_session(Transport<Socket>&);
template std::unique_ptr<Session> make_h2_session(Transport<TlsStream>&);

// What the other parts call.
template void H2Session<Socket>::h2_drain();
template void H2Session<TlsStream>::h2_drain();

}  // namespace corvane::web::http::detail
