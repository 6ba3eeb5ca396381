/*
 * Sends typed commands to the control service and returns typed answers or errors. A Command hides
 * which alternative of the request variant it holds, built through a table indexed by alternative.
 * detail::exchange sends it, separates client errors, protocol errors and answers of the wrong
 * kind, and then moves the payload into the caller's optional through a second table. The
 * functions at the end fix the command, the expected answer type and the text for an unexpected
 * answer; the read-only ones reduce errors to their message.
 */
#include "web/control_client.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace corvane::web::control_client {
namespace {

// The cast from void* is unchecked, so `source` must point to an object of exactly alternative I.
// That object is moved from, and the caller owns the returned pointer.
template <std::size_t I>
control::RequestCommand* make_command(void* source) {
    using C = std::variant_alternative_t<I, control::RequestCommand>;
    // Choosing by index, not by conversion, keeps the alternative right even where one type could
    // convert to another.
    return new control::RequestCommand(std::in_place_index<I>, std::move(*static_cast<C*>(source)));
}

// Entry i handles alternative i, which lets a run-time index reach code compiled for that type.
template <std::size_t... I>
constexpr auto command_makers(std::index_sequence<I...>) {
    return std::array<control::RequestCommand* (*)(void*), sizeof...(I)>{&make_command<I>...};
}

// `data` must already hold alternative K, since get_if would give null otherwise, and `out` must
// point to an optional of that same type. detail::exchange checks the first; its caller answers
// for the second.
template <std::size_t K>
void take_answer(control::ResponseData& data, void* out) {
    using T = std::variant_alternative_t<K, control::ResponseData>;
    static_cast<std::optional<T>*>(out)->emplace(std::move(*std::get_if<K>(&data)));
}

template <std::size_t... K>
constexpr auto answer_takers(std::index_sequence<K...>) {
    return std::array<void (*)(control::ResponseData&, void*), sizeof...(K)>{&take_answer<K>...};
}

template <class T>
std::expected<T, std::string> as_text_error(std::expected<T, ControlResponseError> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace

// The lookup is not bounds-checked: `index` must be below command_count and must name the type
// `source` points to.
Command::Command(std::size_t index, void* source) {
    static constexpr auto makers = command_makers(std::make_index_sequence<control::command_count>{});
    command_.reset(makers[index](source));
}
// The special members are defined here, where RequestCommand is complete, as deleting it through
// command_ requires.
Command::Command(Command&&) noexcept = default;
Command& Command::operator=(Command&&) noexcept = default;
Command::~Command() = default;

// Leaves command_ empty, so a Command can be taken only once; a second call would dereference
// null.
control::RequestCommand Command::take() && {
    control::RequestCommand command = std::move(*command_);
    command_.reset();
    return command;
}

std::expected<void, ControlResponseError> detail::exchange(const control::ControlClient& client, Command command,
                                                           std::size_t kind, void* out,
                                                           std::string_view unexpected_text) {
    auto response = client.request(control::Request{control::protocol_version, std::move(command).take()});
    if (!response) return std::unexpected(ControlResponseError::from_client(response.error()));
    if (const auto* error = response->protocol_error())
        return std::unexpected(ControlResponseError::from_protocol(*error));
    auto* data = std::get_if<control::ResponseData>(&response->outcome);
    // `kind` is the index of the expected alternative in ResponseData. This test is what makes the
    // unchecked lookup and cast below valid.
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
    // The client lives for this one call, and of a successful result only the message is kept.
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

// The filter and cursor are taken by value and moved into the command; `limit` is passed on
// without a range check.
std::expected<records::DevicePage, std::string> device_page(const control::ControlClient& client,
                                                            records::DeviceListFilter filter,
                                                            std::optional<records::DevicePageCursor> cursor,
                                                            std::uint32_t limit) {
    return as_text_error(request<records::DevicePage>(
        client, control::command::DevicePage{std::move(filter), std::move(cursor), limit}, unexpected_device_page));
}

}  // namespace corvane::web::control_client
