#include "web/control_client.hpp"

#include <chrono>

namespace corvane::web::control_client {
namespace {

template <class T>
std::expected<T, std::string> as_text_error(std::expected<T, ControlResponseError> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace

std::expected<control::MutationResult, ControlResponseError> mutate(const control::ControlClient& client,
                                                                    control::RequestCommand command,
                                                                    std::string_view unexpected_text) {
    return request<control::MutationResult>(client, std::move(command), unexpected_text);
}

std::expected<std::string, ControlResponseError> request_mutation(const std::filesystem::path& socket,
                                                                  control::RequestCommand command,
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
