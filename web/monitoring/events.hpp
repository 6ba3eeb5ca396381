#pragma once
// Monitoring events as the console shows them (`EventView`, used by the
// overview, the device page and the events page), and the events page with
// its acknowledgement.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/records/event.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"
#include "web/core/frame.hpp"

namespace corvane::web::events {

struct EventView {
    std::int64_t id = 0;
    formatting::TimeView occurred;
    std::string severity;  // unchanged: shown and used as a class suffix
    std::string kind_label;
    std::optional<std::int64_t> device_id;
    std::string device_label;
    std::string summary;
    bool acknowledged = false;
    formatting::TimeView acknowledged_at;
    std::string acknowledged_by;
};

using DeviceLabels = std::map<std::int64_t, std::string>;

// One row of every event list. `now_ms` is the page's one clock reading.
[[nodiscard]] EventView view(records::EventRecord record, const DeviceLabels& labels, std::uint64_t now_ms);

// "switch 12 ifIndex 7, VLAN 30", or "an unknown attachment" when `key` is
// not a member of the details.
[[nodiscard]] std::string attachment_summary(const json::Value& details, std::string_view key);
// "device 4 ifIndex 17 → peer device 9", or "an unknown adjacency" when
// `key` is absent or null.
[[nodiscard]] std::string lldp_adjacency_summary(const json::Value& details, std::string_view key);

// The rows as template values: id, occurred {relative, exact}, severity,
// kind_label, has_device, device_id, device_label, summary, acknowledged,
// acknowledged_at, acknowledged_by.
[[nodiscard]] frame::View event_rows(const std::vector<EventView>& views);

// ---------------------------------------------------------------- the events page

// GET "/events": every key optional; texts used exactly as received.
struct EventQuery {
    std::optional<std::int64_t> before;
    std::optional<std::string> kind;
    std::optional<std::string> severity;
    std::optional<std::string> acknowledgement;  // "unacknowledged" or "acknowledged"
    std::optional<std::uint32_t> page_size;      // 25, 50 or 100; 50 when absent
};

// POST "/events/{id}/acknowledge".
struct EventAcknowledgeForm {
    std::string csrf_token;
    std::string return_to;
};

inline constexpr std::uint32_t default_page_size = 50;
inline constexpr std::string_view unexpected_event_response = "daemon returned an unexpected event response";
inline constexpr std::string_view unexpected_acknowledgement_response =
    "daemon returned an unexpected event-acknowledgement response";
// Who acknowledges when the signed-in session names nobody.
inline constexpr std::string_view fallback_identity = "local-admin";

// One `event_page_with_devices` request; the error is the client's display
// text, the daemon's message or the unexpected-kind text.
[[nodiscard]] std::expected<records::EventPage, std::string> load(const std::filesystem::path& socket,
                                                                  records::EventFilter filter, std::uint32_t limit);
// One `event_acknowledge` mutation: the daemon's message.
[[nodiscard]] std::expected<std::string, ControlResponseError> request_acknowledgement(
    const std::filesystem::path& socket, std::int64_t id, std::string identity);

// "/events?kind=…&severity=…&acknowledgement=…&page_size=…&before=…", each
// piece only when it applies, in this order; "/events" with none.
[[nodiscard]] std::string event_page_url(const EventQuery& query, bool with_cursor, std::int64_t cursor);

// "/events" or "/events?…" as given; anything else, or a text with a control
// character (no header value), gives "/events".
[[nodiscard]] std::string return_target(std::string_view return_to);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> acknowledge(RequestContext& context);

}  // namespace corvane::web::events

template <>
struct corvane::web::forms::FormRecord<corvane::web::events::EventQuery> {
    using R = corvane::web::events::EventQuery;
    static constexpr auto fields = Fields{
        form_field("before", &R::before),       form_field("kind", &R::kind),
        form_field("severity", &R::severity),   form_field("acknowledgement", &R::acknowledgement),
        form_field("page_size", &R::page_size),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::events::EventAcknowledgeForm> {
    using R = corvane::web::events::EventAcknowledgeForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("return_to", &R::return_to),
    };
};
