#include "web/http/h2_session.hpp"

namespace corvane::web::http::detail {

// False when the client has no room for the growth (nothing more counted),
// unless counted whatever the room (bytes a running handler will read).
template <class Stream>
bool H2Session<Stream>::h2_recount(H2Stream& s, bool whatever_the_room) {
    const auto now_held = s.phase == H2Stream::Phase::refused ? 0 : stream_memory(s);
    if (now_held > s.memory.bytes() && !whatever_the_room) return s.memory.grow_to(now_held);
    s.memory.resize(now_held);
    return true;
}

template <class Stream>
void H2Session<Stream>::h2_consume(H2Stream& s, std::size_t n) {
    if (!h2_ || n == 0) return;
    n = std::min(n, s.unconsumed);
    s.unconsumed -= n;
    if (!s.closed)
        nghttp2_session_consume(h2_, s.id, n);
    else
        nghttp2_session_consume_connection(h2_, n);
    h2_kick();
}

// REFUSED_STREAM before its handler ran (nothing was done: the client may retry),
// CANCEL after. What a running handler holds goes when it has returned.
template <class Stream>
void H2Session<Stream>::h2_refuse(H2Stream& s, std::uint32_t code) {
    if (s.phase == H2Stream::Phase::refused) return;
    if (s.phase == H2Stream::Phase::running) {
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

// Whether anything but `except` (a write, an answer) waits on the client.
template <class Stream>
bool H2Session<Stream>::h2_client_owes(const H2Stream* except) const {
    return h2_write_pending_ || std::any_of(h2_streams_.begin(), h2_streams_.end(), [&](const auto& e) {
               return e.second.get() != except && h2_waits_on_client(*e.second);
           });
}

// Some answer waits on a flow-control window its client keeps shut.
template <class Stream>
bool H2Session<Stream>::h2_window_shut() const {
    if (!h2_) return false;
    const bool connection_shut = nghttp2_session_get_remote_window_size(h2_) <= 0;
    return std::any_of(h2_streams_.begin(), h2_streams_.end(), [&](const auto& e) {
        return h2_waits_on_client(*e.second) &&
               (connection_shut || nghttp2_session_get_stream_remote_window_size(h2_, e.first) <= 0);
    });
}

// The connection's standing (shares.hpp): working while a handler runs that waits
// neither on its client nor for room, or a piece is read from our disk; queued
// while one waits for room; waiting, since the client's last progress, while
// anything waits on it; otherwise idle. False once chosen to give way.
template <class Stream>
bool H2Session<Stream>::h2_publish() {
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

// Queued streams hold only their counted heads and what their window let through:
// no body byte goes back to the window before its handler reads it, so the
// connection's 65,535-byte window bounds them.
template <class Stream>
void H2Session<Stream>::h2_start(std::shared_ptr<H2Stream> s) {
    if (h2_queue_.empty() && h2_turn_free()) {
        h2_dispatch(std::move(s));
    } else {
        s->phase = H2Stream::Phase::queued;
        h2_queue_.push_back(std::move(s));
    }
}

template <class Stream>
void H2Session<Stream>::h2_next() {
    while (h2_ && !h2_finished_ && h2_may_start()) {
        auto next = std::move(h2_queue_.front());
        h2_queue_.pop_front();
        h2_dispatch(std::move(next));
    }
}

// When the client must give back answer memory and the connection may not close
// (a handler runs): answers idle for `grace` are reset and their bytes given back
// now, not once the reset gets past a client that does not read.
template <class Stream>
void H2Session<Stream>::h2_shed(Clock::duration grace) {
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

template <class Stream>
void H2Session<Stream>::h2_dispatch(std::shared_ptr<H2Stream> s) {
    // Chosen to give way: refused before anything is done (a client may retry).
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

template <class Stream>
asio::awaitable<void> H2Session<Stream>::h2_serve(std::shared_ptr<Transport<Stream>> keep,
                                                  std::shared_ptr<H2Stream> s) {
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

template <class Stream>
void H2Session<Stream>::h2_submit(H2Stream& s) {
    if (s.closed || !h2_ || s.phase != H2Stream::Phase::running) {
        // Nobody to answer: what the stream held goes with its handler.
        s.end();
        if (s.phase == H2Stream::Phase::running) s.phase = H2Stream::Phase::refused;
        return;
    }
    // A refusal for want of room or a pool turn (refuse_busy): the connection goes on.
    if (s.exchange.response.close && s.exchange.response.status == 503)
        closed_by(CloseRule::busy, t_.client().client(),
                  "was refused (503) for want of the console's room or a pool turn: the stream is answered so");
    const bool head_only = s.exchange.request.method == "HEAD" || s.exchange.response.head_only;
    const bool with_body =
        !head_only && !bodiless_status(s.exchange.response.status) && !s.exchange.response.body().empty();
    s.phase = with_body ? H2Stream::Phase::answering : H2Stream::Phase::done;
    const auto now = Clock::now();
    std::vector<Header>().swap(s.exchange.request.headers);
    std::string().swap(s.handed);
    s.body.clear();
    s.field_heap = 0;
    // Fields in place (nghttp2 copies them): no allocation for an ordinary answer.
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
    add(":status", {status.data(),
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
    // nghttp2 has its copy of the fields: a page that does not go out (a HEAD's)
    // goes now, and the body is all that is read later.
    if (!with_body) s.exchange.drop_body();
    std::vector<Header>().swap(s.exchange.response.headers);
    // Its start is progress unless something else waits on the client (asking for
    // more is no progress); from here it must take some every stall time.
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
        // Answered before the body came: the buffer goes back to the window; reset if the rest is slow.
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

// What the other parts call.
template bool H2Session<Socket>::h2_recount(H2Stream& s, bool whatever_the_room);
template bool H2Session<TlsStream>::h2_recount(H2Stream& s, bool whatever_the_room);
template void H2Session<Socket>::h2_consume(H2Stream& s, std::size_t n);
template void H2Session<TlsStream>::h2_consume(H2Stream& s, std::size_t n);
template void H2Session<Socket>::h2_refuse(H2Stream& s, std::uint32_t code);
template void H2Session<TlsStream>::h2_refuse(H2Stream& s, std::uint32_t code);
template bool H2Session<Socket>::h2_client_owes(const H2Stream* except) const;
template bool H2Session<TlsStream>::h2_client_owes(const H2Stream* except) const;
template bool H2Session<Socket>::h2_window_shut() const;
template bool H2Session<TlsStream>::h2_window_shut() const;
template bool H2Session<Socket>::h2_publish();
template bool H2Session<TlsStream>::h2_publish();
template void H2Session<Socket>::h2_start(std::shared_ptr<H2Stream> s);
template void H2Session<TlsStream>::h2_start(std::shared_ptr<H2Stream> s);
template void H2Session<Socket>::h2_next();
template void H2Session<TlsStream>::h2_next();
template void H2Session<Socket>::h2_shed(Clock::duration grace);
template void H2Session<TlsStream>::h2_shed(Clock::duration grace);

}  // namespace corvane::web::http::detail
