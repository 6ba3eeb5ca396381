#pragma once
// The IEEE vendor registry (GET "/admin/registry"): the snapshot's counts,
// freshness and provenance, the update lifecycle, the policy form and
// "Update now". Downloads are the daemon's; the page shows and requests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/oui.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::registry_admin {

inline constexpr std::string_view unexpected_status = "daemon returned an unexpected registry-status response";
inline constexpr std::string_view policy_failed = "Registry policy update failed";
inline constexpr std::string_view update_failed = "Registry update failed";

struct RegistryPolicyForm {
    std::string csrf_token;
    std::string policy;  // passed on unchanged; the daemon checks it
    std::uint32_t update_interval_hours = 0;
};

struct RegistryView {
    std::uint64_t total_assignments = 0;
    std::uint64_t ma_l_count = 0, ma_m_count = 0, ma_s_count = 0;
    bool has_snapshot = false;
    formatting::TimeView snapshot_age;
    bool connected = false;
    bool isolated = false;
    bool running = false;
    std::string status_label;
    bool has_last_attempt = false;
    formatting::TimeView last_attempt;
    bool has_next_attempt = false;
    formatting::TimeView next_attempt;
    std::uint32_t update_interval_hours = 0;
    std::uint32_t consecutive_failures = 0;
    std::string last_error;
    std::string sha256_text;  // an em dash without a snapshot
    std::uint64_t duplicate_rows = 0, conflicting_rows = 0;
    std::vector<std::string> source_urls;

    // The buttons: both wait while an update runs; "Update now" also under
    // the isolated policy, which then explains itself.
    [[nodiscard]] bool policy_disabled() const { return running; }
    [[nodiscard]] bool update_disabled() const { return running || isolated; }
    [[nodiscard]] std::string_view update_label() const {
        return running ? "Update running\xe2\x80\xa6" : "Update now";
    }
    [[nodiscard]] bool show_disclaimer() const { return isolated; }
};

[[nodiscard]] RegistryView view(const records::OuiRegistryStatus& status, std::uint64_t now_ms);

[[nodiscard]] std::expected<records::OuiRegistryStatus, ControlResponseError> load_status(
    const std::filesystem::path& socket);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_policy(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_now(RequestContext& context);

}  // namespace corvane::web::registry_admin

template <>
struct corvane::web::forms::FormRecord<corvane::web::registry_admin::RegistryPolicyForm> {
    using R = corvane::web::registry_admin::RegistryPolicyForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("policy", &R::policy),
        form_field("update_interval_hours", &R::update_interval_hours),
    };
};
