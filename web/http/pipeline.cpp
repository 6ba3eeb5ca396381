#include "web/http/pipeline.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>

namespace corvane::web::http::detail {

namespace {

// The build's room, waited for on the connection's executor in the request's turn.
template <class Stream>
class ExchangeRoom final : public BuildRoom {
public:
    ExchangeRoom(Transport<Stream>& transport, Exchange& exchange, BuildMemory& build)
        : transport_(transport), exchange_(exchange), build_(build) {}
    asio::awaitable<bool> wait(std::size_t bytes) override {
        auto& build = build_;
        build.wait_begins();
        const bool kept = transport_.session().room_wait_begins();
        bool room = false;
        if (kept) {
            try {
                auto waited = transport_.room_for(exchange_.answer, exchange_.answer.bytes() + bytes,
                                                  Clock::now() + transport_.limits().answer_wait);
                room = co_await std::move(waited);
            } catch (...) {
                // Stopped: the job's "busy" stands.
            }
        }
        transport_.session().room_wait_ends();
        build.wait_ends();
        if (room) build.credit(bytes);
        co_return room;
    }
    // Waiting for a pool turn stands as waiting for room: a full table may take the slot.
    bool turn_wait_begins() override { return transport_.session().room_wait_begins(); }
    void turn_wait_ends() override { transport_.session().room_wait_ends(); }
    // Seen before the page's work starts, not only by the close watch, which may
    // come too late. Not stopped from here: a stop emitted before the coroutine
    // ever waited breaks co_spawn's ending; the close watch stops it.
    bool client_gone() override { return exchange_.stopped() || transport_.session().client_closed(); }
    Clock::duration turn_wait() override { return transport_.limits().answer_wait; }
    void turn_refused() override { refused_ = true; }
    bool refused() const override { return refused_; }
    const ClientKey* client() const override { return &transport_.client().client(); }

private:
    Transport<Stream>& transport_;
    Exchange& exchange_;
    BuildMemory& build_;
    bool refused_ = false;  // on the strand
};

bool repeatable(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

// For want of room or time, before anything was done: safe to ask again.
void refuse_busy(Exchange& exchange) {
    exchange.response = refusal(503);
    exchange.response.close = true;
}

}  // namespace

namespace {
std::atomic<std::size_t> spill_jobs{0};
}  // namespace

std::size_t spill_jobs_held() { return spill_jobs.load(); }

HeldSpillJob& HeldSpillJob::operator=(std::shared_ptr<SpillJob> job) {
    reset();
    job_ = std::move(job);
    if (job_) ++spill_jobs;
    return *this;
}

// A job whose result came back is done with: abandoning it changes nothing.
void HeldSpillJob::reset() {
    if (!job_) return;
    job_->abandon();
    job_.reset();
    --spill_jobs;
}

bool body_now_on_disk(SpilledBody& body, Exchange& exchange, std::expected<std::unique_ptr<Spill>, std::string> spilled,
                      std::size_t piece, bool wanted) {
    const std::size_t from = body.job ? body.job->from() : 0;
    body.job.reset();
    if (!spilled) {
        note_no_spill(spilled.error());
        return false;
    }
    if (!wanted) return false;
    body.spill = std::move(*spilled);
    body.spill_base = from;
    body.text.reset();
    exchange.drop_body();
    exchange.answer.resize(answer_size(exchange.response, false) + piece);
    return true;
}

template <class Stream>
asio::awaitable<void> serve(Transport<Stream>& transport, Exchange& exchange) {
    // A stop ends the wait under way and makes the next throw: the handler's code,
    // nested in this, must see a stop that came between two of its waits.
    auto& request = exchange.request;
    const auto& shared = transport.shared();
    if (exchange.refusal != 0) {
        exchange.response = refusal(exchange.refusal);
    } else {
        // Never more than all there is: a larger page is served alone, not refused for good.
        const auto expected = std::min(shared.sizes->expected(request.path(), admission_bytes),
                                       std::max(admission_bytes, shared.shares->limit(Resource::answers)));
        // Most find room at once, and their connection's standing (costly on HTTP/2) is left alone.
        bool admitted = exchange.answer.grow_to(expected);
        if (!admitted) {
            if (transport.session().room_wait_begins()) {
                try {
                    auto waited =
                        transport.room_for(exchange.answer, expected, Clock::now() + shared.limits.answer_wait);
                    admitted = co_await std::move(waited);
                } catch (...) {
                    // Stopped before its turn: nothing was done.
                }
            }
            transport.session().room_wait_ends();
        }
        if (!admitted || exchange.stopped()) {
            refuse_busy(exchange);
        } else {
            const auto build =
                std::make_shared<BuildMemory>(transport.lease(), expected - admission_bytes, repeatable(request));
            request.set_job_memory(build);
            ExchangeRoom<Stream> room(transport, exchange, *build);
            request.set_build_room(&room);
            std::exception_ptr failure;
            try {
                exchange.response = co_await shared.handler(request);
            } catch (...) {
                failure = std::current_exception();
            }
            request.set_build_room(nullptr);
            if (!failure && exchange.response.vouched) transport.client().vouch();
            // A handler stopped part-way may throw; nobody takes its answer.
            if (failure) exchange.response = exchange.stopped() ? refusal(503) : failure_response(failure);
            // Refused as without room when a job was refused its pool turn, unless a job
            // ran (something may have been done: the answer, with the job's "busy", stands).
            if (room.refused() && (repeatable(request) || !build->started())) refuse_busy(exchange);
            // Its jobs' count becomes the answer's, or stays with a job still under way.
            build->close(exchange.answer);
            request.set_job_memory(nullptr);
            shared.sizes->note(request.path(),
                               std::max(admission_bytes + build->used(), answer_size(exchange.response, true)),
                               admission_bytes);
        }
    }
    // Counted whatever the room (admission is where requests wait), a HEAD's page
    // too until its session drops it; what was reserved beyond it goes back.
    exchange.answer.resize(answer_size(exchange.response, true));
}

template asio::awaitable<void> serve(Transport<Socket>&, Exchange&);
template asio::awaitable<void> serve(Transport<TlsStream>&, Exchange&);

}  // namespace corvane::web::http::detail
