#pragma once
// The MIB library (GET "/admin/mibs"): the daemon's installed bundles with
// their enable and disable forms, the upload form, and, when the page answers
// a preview, the validator's report. A failed catalogue read is a notice
// inside the page, never an error page.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "libs/mib/bundle/report.hpp"
#include "libs/records/mib_bundle.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::mib_admin {

inline constexpr std::string_view unexpected_catalogue = "daemon returned an unexpected MIB catalogue response";
inline constexpr std::string_view update_failed = "MIB bundle update failed";
inline constexpr std::uint32_t catalogue_limit = 100;

struct MibEnablementForm {
    std::string csrf_token;
    std::string bundle_sha256;
    bool enabled = false;
};

// One row of the installed-bundles table.
struct MibInstalledBundleView {
    std::string bundle_sha256;
    std::string state;
    std::string display_name;
    std::uint64_t module_count = 0;
    std::string module_names;
    std::string source;
    std::uint64_t total_bytes = 0;
    std::uint64_t installed_at_ms = 0;
    std::uint32_t file_count = 0;
    bool enabled = false;
    bool can_toggle = false;
};

// The preview's rows, one per report entry, in the report's order.
struct MibFileView {
    std::string filename;
    std::uint64_t bytes = 0;
    std::string sha256;
    std::string modules;
};
struct MibModuleView {
    std::string name, source_filename, language, identity_oid, organization, imported_modules;
    std::uint64_t object_count = 0;
    std::uint64_t notification_count = 0;
};
struct MibDiagnosticView {
    std::string severity, code, message, location;
};
struct MibUnresolvedView {
    std::string module, symbol, kind, reason;
};

// The preview fields of the page.
struct MibPreview {
    std::string bundle_sha256;
    std::uint64_t total_bytes = 0;
    bool installable = false;
    std::vector<MibFileView> files;
    std::vector<MibModuleView> modules;
    std::vector<MibDiagnosticView> diagnostics;
    bool diagnostics_truncated = false;
    std::vector<MibUnresolvedView> unresolved;
    bool unresolved_truncated = false;
    std::vector<std::string> blocking_issues;
};

[[nodiscard]] MibPreview template_from_report(const mib::ValidationReport& report);

// A vendor's own module first: one under the private-enterprise arc, then
// any non-standard one, then the first; "Unidentified bundle" when empty.
[[nodiscard]] std::string primary_module_name(const records::MibBundleRecord& record);
[[nodiscard]] MibInstalledBundleView bundle_view(const records::MibBundleRecord& record);

// `mib_bundle_list` with limit 100. Blocking.
[[nodiscard]] std::expected<std::vector<MibInstalledBundleView>, ControlResponseError> load_bundles(
    const std::filesystem::path& socket);

// One mutation's message. Blocking.
[[nodiscard]] std::expected<std::string, ControlResponseError> request_mutation(const std::filesystem::path& socket,
                                                                                control_client::Command command);

// The whole page with `status`: a fresh token, the catalogue, the flash, and
// the preview when a report is given.
boost::asio::awaitable<http::Response> render_page(RequestContext& context, std::optional<mib::ValidationReport> report,
                                                   std::string validation_error, int status);

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_enablement(RequestContext& context);

}  // namespace corvane::web::mib_admin

template <>
struct corvane::web::forms::FormRecord<corvane::web::mib_admin::MibEnablementForm> {
    using R = corvane::web::mib_admin::MibEnablementForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("bundle_sha256", &R::bundle_sha256),
        form_field("enabled", &R::enabled),
    };
};
