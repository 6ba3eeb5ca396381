#pragma once
// SNMP collection per interface (GET "/admin/collection"): set, replace or
// clear an interface's read-only community. No stored community ever reaches
// the page; a new one travels once, from the form to the daemon.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::collection_admin {

inline constexpr std::string_view unexpected_configuration =
    "daemon returned an unexpected SNMP configuration response";
inline constexpr std::string_view update_failed = "SNMP configuration update failed";

struct SnmpUpdateForm {
    std::string csrf_token;
    std::string interface;
    std::string community;
};

struct SnmpDisableForm {
    std::string csrf_token;
    std::string interface;
};

[[nodiscard]] std::expected<std::vector<control::SnmpInterfaceStatus>, ControlResponseError> load_configuration(
    const std::filesystem::path& socket);

// The commands of the two actions; the texts go unchanged to the daemon.
[[nodiscard]] control::command::SnmpCommunityUpdate update_command(SnmpUpdateForm form);
[[nodiscard]] control::command::SnmpCommunityUpdate disable_command(SnmpDisableForm form);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_snmp(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> disable_snmp(RequestContext& context);

}  // namespace corvane::web::collection_admin

template <>
struct corvane::web::forms::FormRecord<corvane::web::collection_admin::SnmpUpdateForm> {
    using R = corvane::web::collection_admin::SnmpUpdateForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("interface", &R::interface),
        form_field("community", &R::community),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::collection_admin::SnmpDisableForm> {
    using R = corvane::web::collection_admin::SnmpDisableForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("interface", &R::interface),
    };
};
