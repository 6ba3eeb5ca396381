#pragma once
// A device's LLDP and bridge forwarding evidence: the printable row views
// (shared with the device page) and the two keyset-paged pages
// GET "/devices/{id}/lldp" and GET "/devices/{id}/forwarding".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/control/client.hpp"
#include "libs/records/evidence.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"
#include "web/core/frame.hpp"

namespace corvane::web::evidence_page {

using formatting::TimeView;

using formatting::absent_text;

struct LldpNeighborView {
    std::string local_port;
    std::string interface_index;
    std::string remote_chassis;
    std::string remote_port;
    std::string remote_device;
    std::string resolution;
    std::string management_address;
    std::string remote_system;
    TimeView observed;
    std::int64_t advertising_device_id = 0;
    bool active = false;
    friend bool operator==(const LldpNeighborView&, const LldpNeighborView&) = default;
};

struct BridgeForwardingView {
    std::string endpoint_mac_address;
    std::string interface_index;
    std::string remote_device;
    std::string resolution;
    std::string fdb_status;
    std::string confidence;
    std::string source_reference;
    TimeView observed;
    std::int64_t advertising_device_id = 0;
    std::uint32_t bridge_port = 0;
    bool active = false;
    friend bool operator==(const BridgeForwardingView&, const BridgeForwardingView&) = default;
};

[[nodiscard]] LldpNeighborView lldp_view(records::LldpNeighborRecord record, std::uint64_t now);
[[nodiscard]] BridgeForwardingView forwarding_view(records::BridgeForwardingRecord record, std::uint64_t now);

// The rows as template data (the device page's tables use them too).
[[nodiscard]] frame::View to_view(const LldpNeighborView& row);
[[nodiscard]] frame::View to_view(const BridgeForwardingView& row);

// The query of both pages.
struct EvidenceQuery {
    std::optional<std::uint64_t> observed;
    std::optional<std::int64_t> cursor_id;
    std::optional<std::uint32_t> page_size;
};

inline constexpr std::uint32_t default_page_size = 25;
inline constexpr std::string_view malformed_cursor = "evidence cursor is malformed";

// The cursor (both parts or neither) and the page size; cursor faults first.
// A time the store cannot hold (beyond the signed 64-bit range) is malformed.
[[nodiscard]] std::expected<std::pair<std::optional<records::EvidencePageCursor>, std::uint32_t>, std::string>
validated_query(const EvidenceQuery& query);

// "/devices/{id}/{kind}?page_size=N", and with a cursor
// "&observed=T&cursor_id=I" after it.
[[nodiscard]] std::string newest_url(std::int64_t id, std::string_view kind, std::uint32_t page_size);
[[nodiscard]] std::string evidence_url(std::int64_t id, std::string_view kind,
                                       const records::EvidencePageCursor& cursor, std::uint32_t page_size);

// The device's display name, else its MAC address.
[[nodiscard]] std::expected<std::string, ControlResponseError> device_name(const control::ControlClient& client,
                                                                           std::int64_t id);

[[nodiscard]] std::expected<std::pair<std::string, records::LldpNeighborPage>, ControlResponseError> load_lldp(
    const std::filesystem::path& socket, std::int64_t id, std::optional<records::EvidencePageCursor> cursor,
    std::uint32_t limit);
[[nodiscard]] std::expected<std::pair<std::string, records::BridgeForwardingPage>, ControlResponseError>
load_forwarding(const std::filesystem::path& socket, std::int64_t id, std::optional<records::EvidencePageCursor> cursor,
                std::uint32_t limit);

[[nodiscard]] boost::asio::awaitable<http::Response> lldp_page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> forwarding_page(RequestContext& context);

}  // namespace corvane::web::evidence_page

template <>
struct corvane::web::forms::FormRecord<corvane::web::evidence_page::EvidenceQuery> {
    using Q = corvane::web::evidence_page::EvidenceQuery;
    static constexpr auto fields = Fields{
        form_field("observed", &Q::observed),
        form_field("cursor_id", &Q::cursor_id),
        form_field("page_size", &Q::page_size),
    };
};
