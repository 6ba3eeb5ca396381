#include "web/http/h2_session.hpp"

namespace corvane::web::http::detail {

namespace {

// How many times the HTTP/2 writer lets handlers it started run before it writes.
constexpr int max_writer_waits = 4;

}  // namespace

// From the strand's queue, never inline: a kick may come from within nghttp2's
// callbacks, where the session must not be asked to send.
template <class Stream>
void H2Session<Stream>::h2_kick() {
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

template <class Stream>
asio::awaitable<void> H2Session<Stream>::h2_writer() {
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
                // Streams whose turn came start here, their handlers given a few
                // strand turns to answer: most answers then go out in this write.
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
        // Held for the client until the socket takes them: one that takes nothing for
        // the stall time is cut off, whatever streams it has open; a slow one is not.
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

// One timer, set again while the socket takes something within every stall time.
template <class Stream>
void H2Session<Stream>::h2_watch_write() {
    // What the client acknowledged before this write is not progress made during it.
    (void)t_.client().refresh();
    if (!h2_write_watch_) h2_write_watch_.emplace(t_.stream().get_executor());
    h2_write_cut_ = false;
    h2_write_count_ = StallCount{h2_write_progress_};
    auto& seen = h2_write_seen_;
    seen.began = seen.acked_at = Clock::now();
    seen.acked_from = seen.acked = sys::bytes_acknowledged(t_.socket().native_handle()).value_or(0);
    seen.looks = 0;
    seen.late = {};
    seen.read_from = seen.read;
    h2_write_check(++h2_write_generation_);
}

template <class Stream>
void H2Session<Stream>::h2_write_check(std::uint64_t generation) {
    h2_write_watch_->expires_at(h2_write_count_.due(t_.limits().stall_time));
    h2_write_watch_->async_wait([weak = t_.weak_from_this(), session = this, generation](error_code wait_error) {
        const auto keep = weak.lock();
        auto* const self = keep ? session : nullptr;
        if (wait_error || !self || generation != self->h2_write_generation_) return;
        // Acknowledged bytes count: a full send buffer may be read steadily by a slow
        // client. Only while it has bytes to take: a socket it emptied waits on us,
        // and a look our thread delayed sees what the client took meanwhile.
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

template <class Stream>
void H2Session<Stream>::h2_write_looked(Clock::time_point now, Clock::duration late) {
    auto& seen = h2_write_seen_;
    ++seen.looks;
    seen.late = late;
    const auto acked = sys::bytes_acknowledged(t_.socket().native_handle());
    if (acked && *acked > seen.acked) {
        seen.acked = *acked;
        seen.acked_at = now;
    }
}

// The writer-stall line says what the watch saw, to tell a client's stall from ours.
template <class Stream>
std::string H2Session<Stream>::h2_write_seen_text(Clock::time_point now) const {
    const auto& seen = h2_write_seen_;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const auto held = sys::bytes_unacknowledged(t_.socket().native_handle());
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

// What the other parts call.
template void H2Session<Socket>::h2_kick();
template void H2Session<TlsStream>::h2_kick();

}  // namespace corvane::web::http::detail
