#pragma once
// A request's life, whatever protocol brought it: admission (room for what such
// a request lately needed, waited for in turn), the build's memory, the handler
// and the answer's charge are one coroutine both sessions run. A session only
// turns frames into the Exchange's request, and its response into frames.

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

// For tests: spill jobs the answers hold, handed to the disk and neither back nor let go.
[[nodiscard]] std::size_t spill_jobs_held();

// An answer's spill job: letting it go (reset, a new one, the holder's end) abandons
// it, so a job still waiting for a disk thread writes nothing and its bytes go at once.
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
    [[nodiscard]] const std::shared_ptr<SpillJob>& shared() const { return job_; }
    friend bool operator==(const HeldSpillJob& held, const std::shared_ptr<SpillJob>& job) { return held.job_ == job; }

private:
    std::shared_ptr<SpillJob> job_;
};

// An answer's body on its way to disk, or there. Its end (let_go, or its
// destruction) gives all of it back, whatever ended the answer.
struct SpilledBody {
    SpilledBody() = default;
    SpilledBody(const SpilledBody&) = delete;
    SpilledBody& operator=(const SpilledBody&) = delete;
    ~SpilledBody() { let_go(); }
    void let_go() {
        // Its disk jobs still in line leave at once, with what they hold.
        stop.request_stop();
        spill.reset();
        job.reset();
        text.reset();
        std::string().swap(chunk);
    }

    std::stop_source stop;  // every disk job of the answer waits with it

    // While the spill is written: the body, moved out of the answer, still sent from.
    std::shared_ptr<const std::string> text;
    HeldSpillJob job;
    std::shared_ptr<Spill> spill;
    std::size_t spill_base = 0;  // where the file starts in the body
    // What was read back of it, from chunk_at on; a read under way.
    std::string chunk;
    std::size_t chunk_at = 0;
    bool reading = false;
    // The read waits behind its own client's disk jobs: its client's wait, not ours.
    bool own_line = false;
};

// One request and all it holds (answer memory from admission to answer, its
// build's account, its place in any line), ending with it. Its session keeps it
// until the pipeline returns: a reset or a lost connection only asks it to
// stop(); what a job still holds stays counted until the job ends (BuildMemory::close).
class Exchange {
public:
    explicit Exchange(Charge answer) : answer(std::move(answer)) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    Request request;
    Response response;
    Charge answer;
    // HTTP/1.1's body once it may move to disk (HTTP/2 streams keep their own): owned
    // here alone, seen weakly by the disk's callbacks, so whatever ends the exchange ends the spill.
    std::shared_ptr<SpilledBody> on_disk;

    // Bound to the pipeline's coroutine by the session. A completion handler that
    // outlives the exchange keeps signal(): the slot is cleared after the frame goes.
    asio::cancellation_slot stop_slot() { return stop_->slot(); }
    [[nodiscard]] std::shared_ptr<asio::cancellation_signal> signal() const { return stop_; }
    // On the strand: the pipeline's waits end at once, its pool jobs see their
    // stop token, and it returns as soon as the handler does.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        stop_->emit(asio::cancellation_type::terminal);
    }
    [[nodiscard]] bool stopped() const { return stopped_; }

    // All the request holds goes, once its pipeline has returned.
    void end() {
        on_disk.reset();
        std::vector<Header>().swap(request.headers);
        std::string().swap(request.target);
        // Not assigned: an empty answer assigned over it would keep its body's buffer.
        (void)std::exchange(response, Response());
        answer.clear();
    }

    // For a body no longer held (a HEAD's page once its fields are out, an answer nobody takes).
    void drop_body() {
        response.set_body(std::string());
        answer.resize(std::min(answer.bytes(), answer_size(response, false)));
    }

    // A refusal decided from the head (HTTP/2's field count), answered at once.
    // Beside stopped_: an HTTP/2 stream's size bounds how many a connection holds.
    std::uint16_t refusal = 0;

private:
    bool stopped_ = false;
    std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
};

// The spill is back: if written and `wanted`, the body is on disk from the job's
// start and leaves memory, a `piece` read back at a time held instead. The one
// place either protocol moves an answer to disk; true when it did.
bool body_now_on_disk(SpilledBody& body, Exchange& exchange, std::expected<std::unique_ptr<Spill>, std::string> spilled,
                      std::size_t piece, bool wanted);

// On return the response is set and counted in `answer`, whatever happened (a
// refusal, the handler's answer, the answer to a throw or a stop).
template <class Stream>
asio::awaitable<void> serve(Transport<Stream>& transport, Exchange& exchange);

}  // namespace corvane::web::http::detail
