#pragma once
// The console's daemon requests. Every page sends its requests from one
// blocking-pool job, one after another, each on its own connection:
//
//   control::ControlClient client(state.socket, std::chrono::seconds(2));
//   auto page = control_client::request<records::DevicePage>(
//       client, control::command::DevicePage{filter, cursor, 50},
//       "daemon returned an unexpected device-page response");
//   if (!page) return render_error(page.error().http_status(...), title, page.error().message);
//
// `request<T>` insists on the answer kind whose value type is T; a mutation
// expects control::MutationResult. The three named wrappers give the error
// as a text alone, as the dashboard and the export want it.
//
// The whole console has at most control::max_control_connections requests
// at the daemon at once, as many as it serves; the others wait their turn,
// at most the client's time-out for the request. A request whose blocking
// job is abandoned (http::job_stop_token(): its route has answered 408)
// before it was sent is never sent; one already sent runs to its end.
// While a request waits for its slot and its answer, its job's pool turn
// is given back (http::JobAside), and taken again to decode the answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/control/client.hpp"
#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"

namespace corvane::web {

// A daemon request of a page that did not give the expected answer.
struct ControlResponseError {
    std::string code;     // snake_case
    std::string message;  // shown to the operator unchanged

    static constexpr std::string_view control_unavailable_kind = "control_unavailable";
    static constexpr std::string_view unexpected_response_kind = "unexpected_response";

    [[nodiscard]] static ControlResponseError make(std::string_view code, std::string_view message) {
        return {std::string(code), std::string(message)};
    }
    // The client failed: "control_unavailable" with its display text.
    [[nodiscard]] static ControlResponseError from_client(const control::ControlError& error) {
        return make(control_unavailable_kind, error.message());
    }
    // The daemon answered an error: its code and message unchanged.
    [[nodiscard]] static ControlResponseError from_protocol(const control::ProtocolError& error) {
        return {error.code, error.message};
    }
    [[nodiscard]] static ControlResponseError unexpected(std::string_view text) {
        return make(unexpected_response_kind, text);
    }

    // The page's status: "invalid_request" gives 400 where the page forwards
    // the operator's input, "not_found" 404 where it addresses one record,
    // every other code 503.
    [[nodiscard]] int http_status(bool maps_invalid_request, bool maps_not_found) const {
        if (maps_invalid_request && code == "invalid_request") return 400;
        if (maps_not_found && code == "not_found") return 404;
        return 503;
    }

    friend bool operator==(const ControlResponseError&, const ControlResponseError&) = default;
};

namespace control_client {
namespace detail {

// The position of T among a variant's alternatives, or their count when T is
// none of them. Read from the type list alone: std::variant itself is not
// instantiated.
template <class T, class V>
inline constexpr std::size_t index_of = 0;
template <class T, class... Ts>
inline constexpr std::size_t index_of<T, std::variant<Ts...>> = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
}();

template <class C>
concept daemon_command = index_of<C, control::RequestCommand> < control::command_count;
template <class T>
concept answer_kind = index_of<T, control::ResponseData> < control::response_kinds.size();

}  // namespace detail

// One daemon command of any kind. Pages pass commands as this box rather than
// as control::RequestCommand: the variant's move and destruction code, large
// for its forty kinds, is compiled once (control_client.cpp) instead of in
// every page.
class Command {
public:
    template <detail::daemon_command C>
    Command(C command) : Command(detail::index_of<C, control::RequestCommand>, &command) {}
    Command(Command&&) noexcept;
    Command& operator=(Command&&) noexcept;
    ~Command();

    // The command; the box is empty afterwards.
    [[nodiscard]] control::RequestCommand take() &&;

private:
    // Moves the command of alternative `index` out of `source`.
    Command(std::size_t index, void* source);
    std::unique_ptr<control::RequestCommand> command_;
};

namespace detail {
// Sends the command (protocol version 1). On an answer of kind `kind` its
// payload is moved into `*out`, an std::optional of that kind's value type.
[[nodiscard]] std::expected<void, ControlResponseError> exchange(const control::ControlClient& client, Command command,
                                                                 std::size_t kind, void* out,
                                                                 std::string_view unexpected_text);
}  // namespace detail

// Sends one request (protocol version 1) and returns the payload of kind T.
template <detail::answer_kind T>
std::expected<T, ControlResponseError> request(const control::ControlClient& client, Command command,
                                               std::string_view unexpected_text) {
    std::optional<T> value;
    auto sent = detail::exchange(client, std::move(command), detail::index_of<T, control::ResponseData>, &value,
                                 unexpected_text);
    if (!sent) return std::unexpected(std::move(sent.error()));
    return std::move(*value);
}

// A mutation: the daemon's MutationResult.
[[nodiscard]] std::expected<control::MutationResult, ControlResponseError> mutate(const control::ControlClient& client,
                                                                                  Command command,
                                                                                  std::string_view unexpected_text);

// A mutation on a client of its own (2 s to connect and to answer): the
// result's message. Blocking.
[[nodiscard]] std::expected<std::string, ControlResponseError> request_mutation(const std::filesystem::path& socket,
                                                                                Command command,
                                                                                std::string_view unexpected_text);

inline constexpr std::string_view unexpected_status = "daemon returned an unexpected status response";
inline constexpr std::string_view unexpected_inventory_summary =
    "daemon returned an unexpected inventory-summary response";
inline constexpr std::string_view unexpected_device_page = "daemon returned an unexpected device-page response";

// The error is the client's display text, the daemon's message (its code
// dropped) or the wrapper's own text for another kind.
[[nodiscard]] std::expected<control::ServiceStatus, std::string> status(const control::ControlClient& client);
[[nodiscard]] std::expected<records::InventorySummary, std::string> inventory_summary(
    const control::ControlClient& client);
// Sends the three values unchanged; the daemon checks the page size.
[[nodiscard]] std::expected<records::DevicePage, std::string> device_page(
    const control::ControlClient& client, records::DeviceListFilter filter,
    std::optional<records::DevicePageCursor> cursor, std::uint32_t limit);

}  // namespace control_client
}  // namespace corvane::web
