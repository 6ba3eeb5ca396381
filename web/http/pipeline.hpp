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
#include <string>
#include <utility>
#include <vector>

#include "web/http/transport.hpp"

namespace corvane::web::http::detail {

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
    // A refusal decided from the head (HTTP/2's field count): answered at once.
    std::uint16_t refusal = 0;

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

    // Everything the request holds goes: its fields, its answer and the
    // memory counted for them. Once its pipeline has returned.
    void end() {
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

private:
    bool stopped_ = false;
    std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
};

// Serves the exchange's request: on return its response is set and counted
// in `answer`, whatever happened (a refusal, the handler's answer, the
// answer to a handler that threw or was stopped).
template <class Stream>
asio::awaitable<void> serve(Transport<Stream>& transport, Exchange& exchange);

}  // namespace corvane::web::http::detail
