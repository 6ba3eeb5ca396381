#include "web/core/control_client.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>

#include "libs/control/server.hpp"
#include "web/http/job_stop.hpp"

namespace corvane::web::control_client {
namespace {

template <std::size_t I>
control::RequestCommand* make_command(void* source) {
    using C = std::variant_alternative_t<I, control::RequestCommand>;
    return new control::RequestCommand(std::in_place_index<I>, std::move(*static_cast<C*>(source)));
}

template <std::size_t... I>
constexpr auto command_makers(std::index_sequence<I...>) {
    return std::array<control::RequestCommand* (*)(void*), sizeof...(I)>{&make_command<I>...};
}

template <std::size_t K>
void take_answer(control::ResponseData& data, void* out) {
    using T = std::variant_alternative_t<K, control::ResponseData>;
    static_cast<std::optional<T>*>(out)->emplace(std::move(*std::get_if<K>(&data)));
}

template <std::size_t... K>
constexpr auto answer_takers(std::index_sequence<K...>) {
    return std::array<void (*)(control::ResponseData&, void*), sizeof...(K)>{&take_answer<K>...};
}

using Clock = std::chrono::steady_clock;

// The daemon serves `max_control_connections` connections at once and closes
// any further one unanswered, while the console's blocking pool can run more
// requests than that. Requests beyond the bound wait here, first come first
// served, until their deadline or until their job is abandoned: the route
// has answered (408) by then, so a request not yet sent is never sent.
class DaemonSlots {
public:
    // False when no slot came free before the deadline or the stop.
    bool acquire(Clock::time_point deadline, std::stop_token stop) {
        std::unique_lock lock(mutex_);
        const auto ticket = queue_.insert(queue_.end(), next_ticket_++);
        const bool turn = freed_.wait_until(lock, stop, deadline, [&] {
            return in_use_ < control::max_control_connections && queue_.begin() == ticket;
        }) && !stop.stop_requested();
        queue_.erase(ticket);
        if (turn) ++in_use_;
        // The next in line may go now: a slot is left, or this one gave up.
        freed_.notify_all();
        return turn;
    }

    void release() {
        {
            std::lock_guard lock(mutex_);
            --in_use_;
        }
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    // _any: its waits can end at a stop token.
    std::condition_variable_any freed_;
    std::uint32_t in_use_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::list<std::uint64_t> queue_;
};

DaemonSlots& daemon_slots() {
    static DaemonSlots slots;
    return slots;
}

// One slot for the length of a request, or until its answer is in.
class DaemonSlot {
public:
    DaemonSlot(Clock::time_point deadline, std::stop_token stop)
        : held_(daemon_slots().acquire(deadline, std::move(stop))) {}
    DaemonSlot(const DaemonSlot&) = delete;
    DaemonSlot& operator=(const DaemonSlot&) = delete;
    ~DaemonSlot() { release(); }
    [[nodiscard]] bool held() const { return held_; }
    void release() {
        if (std::exchange(held_, false)) daemon_slots().release();
    }

private:
    bool held_;
};

// How the daemon turns a connection away: closed before anything was read,
// which the client sees as a reset (or a broken pipe when the close came
// before the request was written). The request was never seen there.
bool turned_away(const control::ControlError& error) {
    return error == control::ControlError::os(ECONNRESET) || error == control::ControlError::os(EPIPE);
}

constexpr auto retry_pause = std::chrono::milliseconds(10);

// A page built from a daemon answer holds the answer's records and the
// view made of them while it renders: about twice the answer's bytes. The
// page itself is counted as it grows (frame::render).
constexpr std::size_t build_factor = 2;
constexpr std::string_view console_busy_kind = "console_busy";

// One request within the daemon's connection bound. The daemon counts a
// connection until its thread ends, a little after the answer arrived here,
// so a request sent on a freed slot may still be turned away: it is sent
// again every 10 ms. Waiting and sending again end when the client would
// stop waiting for a full listen backlog, or when the job is abandoned (the
// daemon has not seen the request then). Once sent, a request runs to its
// end: the daemon may be carrying it out. The slot goes once the answer is
// in, before `admit` is asked (which may wait for the job's turn).
std::expected<control::Response, control::ControlError> send(const control::ControlClient& client,
                                                             const control::Request& request, std::size_t* answer_bytes,
                                                             const std::function<bool(std::size_t)>& admit) {
    const auto deadline = Clock::now() + client.timeout_for(request);
    const auto stop = http::job_stop_token();
    DaemonSlot slot(deadline, stop);
    if (!slot.held()) return std::unexpected(control::ControlError::os(stop.stop_requested() ? ECANCELED : EAGAIN));
    const std::function<bool(std::size_t)> answered = [&](std::size_t bytes) {
        slot.release();
        return admit(bytes);
    };
    for (;;) {
        auto response = client.request(request, answer_bytes, &answered);
        if (response || !turned_away(response.error()) || Clock::now() + retry_pause >= deadline) return response;
        std::this_thread::sleep_for(retry_pause);
        if (stop.stop_requested()) return response;
    }
}

template <class T>
std::expected<T, std::string> as_text_error(std::expected<T, ControlResponseError> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace

Command::Command(std::size_t index, void* source) {
    static constexpr auto makers = command_makers(std::make_index_sequence<control::command_count>{});
    command_.reset(makers[index](source));
}
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

control::RequestCommand Command::take() && {
    control::RequestCommand command = std::move(*command_);
    command_.reset();
    return command;
}

std::expected<void, ControlResponseError> detail::exchange(const control::ControlClient& client, Command command,
                                                           std::size_t kind, void* out,
                                                           std::string_view unexpected_text) {
    std::size_t answer_bytes = 0;
    // What the page builds from the answer (its records and their view) is
    // reserved for the client before the answer is decoded, in turn with
    // the other requests waiting for answer memory: a job that finds no
    // room drops the answer undecoded and is run again with its room.
    // The job's pool turn is the console's CPU: it is given back while the
    // request waits on the daemon, and taken again once the answer is in,
    // to decode it and draw. The answer is counted before that wait.
    bool busy = false;
    http::JobAside aside;
    const std::function<bool(std::size_t)> admit = [&busy, &aside](std::size_t bytes) {
        busy = !http::job_reserve(bytes * build_factor);
        aside.end();
        return !busy;
    };
    auto response =
        send(client, control::Request{control::protocol_version, std::move(command).take()}, &answer_bytes, admit);
    aside.end();
    if (busy) return std::unexpected(ControlResponseError::make(console_busy_kind, "the console is busy"));
    if (!response) return std::unexpected(ControlResponseError::from_client(response.error()));
    if (const auto* error = response->protocol_error())
        return std::unexpected(ControlResponseError::from_protocol(*error));
    auto* data = std::get_if<control::ResponseData>(&response->outcome);
    if (!data || data->index() != kind) return std::unexpected(ControlResponseError::unexpected(unexpected_text));
    constexpr auto takers = answer_takers(std::make_index_sequence<control::response_kinds.size()>{});
    takers[kind](*data, out);
    return {};
}

std::expected<control::MutationResult, ControlResponseError> mutate(const control::ControlClient& client,
                                                                    Command command, std::string_view unexpected_text) {
    return request<control::MutationResult>(client, std::move(command), unexpected_text);
}

std::expected<std::string, ControlResponseError> request_mutation(const std::filesystem::path& socket, Command command,
                                                                  std::string_view unexpected_text) {
    const control::ControlClient client(socket, std::chrono::seconds(2));
    auto result = mutate(client, std::move(command), unexpected_text);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::move(result->message);
}

std::expected<control::ServiceStatus, std::string> status(const control::ControlClient& client) {
    return as_text_error(request<control::ServiceStatus>(client, control::command::Status{}, unexpected_status));
}

std::expected<records::InventorySummary, std::string> inventory_summary(const control::ControlClient& client) {
    return as_text_error(
        request<records::InventorySummary>(client, control::command::InventorySummary{}, unexpected_inventory_summary));
}

std::expected<records::DevicePage, std::string> device_page(const control::ControlClient& client,
                                                            records::DeviceListFilter filter,
                                                            std::optional<records::DevicePageCursor> cursor,
                                                            std::uint32_t limit) {
    return as_text_error(request<records::DevicePage>(
        client, control::command::DevicePage{std::move(filter), std::move(cursor), limit}, unexpected_device_page));
}

}  // namespace corvane::web::control_client
