#pragma once
// A request's life in one place, whatever protocol brought it: from its
// complete head to its answer counted for its client. Admission (room for
// what such a request lately needed, waited for in turn), the build's
// memory, the handler and the answer's charge are one coroutine that both
// sessions run; a session only turns frames into the Exchange's request
// and its response into frames. Internal to the engine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "web/http/transport.hpp"

namespace corvane::web::http::detail {

// How many spill jobs the answers hold now: handed to the disk threads and
// neither back nor let go. For tests (a job queued behind a busy disk).
[[nodiscard]] std::size_t spill_jobs_held();

// An answer's spill job, held by the answer: letting it go (reset, a new
// one, or the holder's end) abandons it, so that a job still waiting for a
// disk thread writes nothing and its bytes go at once, however the answer
// ended.
class HeldSpillJob {
public:
    HeldSpillJob() = default;
    HeldSpillJob(const HeldSpillJob&) = delete;
    HeldSpillJob& operator=(const HeldSpillJob&) = delete;
    ~HeldSpillJob() { reset(); }
    HeldSpillJob& operator=(std::shared_ptr<SpillJob> job);
    void reset();
    [[nodiscard]] explicit operator bool() const { return job_ != nullptr; }
    [[nodiscard]] SpillJob* operator->() const { return job_.get(); }
    // For the disk's side, which runs it.
    [[nodiscard]] const std::shared_ptr<SpillJob>& shared() const { return job_; }
    friend bool operator==(const HeldSpillJob& held, const std::shared_ptr<SpillJob>& job) { return held.job_ == job; }

private:
    std::shared_ptr<SpillJob> job_;
};

// An answer's body on its way to disk, or there: the text while it is
// written, the job writing it, the file, and the piece read back. Its end
// (let_go, or its destruction) gives all of it back, whatever ended the
// answer.
struct SpilledBody {
    SpilledBody() = default;
    SpilledBody(const SpilledBody&) = delete;
    SpilledBody& operator=(const SpilledBody&) = delete;
    ~SpilledBody() { let_go(); }
    void let_go() {
        // Its disk jobs still in line leave it at once, with what they hold.
        stop.request_stop();
        spill.reset();
        job.reset();
        text.reset();
        std::string().swap(chunk);
    }

    // Every disk job of the answer waits with this: its owner's stop.
    std::stop_source stop;

    // While the spill is written: the body, moved out of the answer, which
    // the answer goes on sending from.
    std::shared_ptr<const std::string> text;
    HeldSpillJob job;
    std::shared_ptr<Spill> spill;
    std::size_t spill_base = 0;  // where the file starts in the body
    // What was read back of it, from chunk_at on; a read under way.
    std::string chunk;
    std::size_t chunk_at = 0;
    bool reading = false;
    // The read waits behind its own client's disk jobs: its client's wait,
    // not the console's.
    bool own_line = false;
};

// One request and everything it holds: its answer memory (admission's
// reservation, then its build, then its answer), its build's account and
// its place in any line for room, all of which end with it. Its session
// keeps it until the pipeline has returned: a stream reset or a connection
// gone only asks it to stop (stop()), and what its handler holds stays
// counted until the handler has returned; what a job of it still holds,
// until the job ends (BuildMemory::close).
class Exchange {
public:
    explicit Exchange(Charge answer) : answer(std::move(answer)) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Request request;
    Response response;
    Charge answer;
    // The answer's body once it may move to disk (HTTP/1.1: an HTTP/2
    // stream keeps its own beside its timers). Owned here alone: the disk's
    // callbacks see it weakly, so that whatever ends the exchange (its end,
    // or its destruction by an exception) ends the spill with it.
    std::shared_ptr<SpilledBody> on_disk;

    // The pipeline's cancellation: bound to its coroutine by the session.
    // A completion handler that outlives the exchange keeps the signal
    // (`signal()`): the slot is cleared after the coroutine's frame is gone.
    asio::cancellation_slot stop_slot() { return stop_->slot(); }
    [[nodiscard]] std::shared_ptr<asio::cancellation_signal> signal() const { return stop_; }
    // Asks the pipeline to stop: its waits end at once, its handler's pool
    // jobs see their stop token, and it returns as soon as the handler does.
    // On the connection's strand.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        stop_->emit(asio::cancellation_type::terminal);
    }
    [[nodiscard]] bool stopped() const { return stopped_; }

    // Everything the request holds goes: its fields, its answer, its spill
    // and the memory counted for them. Once its pipeline has returned.
    void end() {
        on_disk.reset();
        std::vector<Header>().swap(request.headers);
        std::string().swap(request.target);
        // Exchanged, and the old one dropped: assigning an empty answer
        // over it would keep its body's buffer.
        (void)std::exchange(response, Response());
        answer.clear();
    }

    // The answer's body is no longer held (a HEAD's page once its fields are
    // out, an answer nobody will take): freed, and its bytes given back.
    void drop_body() {
        response.set_body(std::string());
        answer.resize(std::min(answer.bytes(), answer_size(response, false)));
    }

    // A refusal decided from the head (HTTP/2's field count): answered at
    // once. (Beside stopped_: an HTTP/2 stream's size bounds how many a
    // connection holds.)
    std::uint16_t refusal = 0;

private:
    bool stopped_ = false;
    std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
};

// The spill's value is back: where it was written and the answer still
// wants it (`wanted`), the body is on disk from the job's start, leaves
// memory, and a piece read back at a time is held instead (`piece`). The
// one place either protocol moves an answer to disk. True when it did.
bool body_now_on_disk(SpilledBody& body, Exchange& exchange, std::expected<std::unique_ptr<Spill>, std::string> spilled,
                      std::size_t piece, bool wanted);

// Serves the exchange's request: on return its response is set and counted
// in `answer`, whatever happened (a refusal, the handler's answer, the
// answer to a handler that threw or was stopped).
template <class Stream>
asio::awaitable<void> serve(Transport<Stream>& transport, Exchange& exchange);

}  // namespace corvane::web::http::detail
