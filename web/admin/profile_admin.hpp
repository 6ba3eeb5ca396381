/*
 * Declares the forms, the display types and the functions of the profiles page. Posted text enters
 * through the FormRecord mappings at the end and becomes a definition by way of profile_from_form
 * and parse_selector. Daemon records come in through load_catalogue and leave as ProfileView
 * values. The parsing and view functions take plain values and no request, so they can be called
 * without a session or a daemon.
 */
#pragma once
// Vendor profiles (GET "/admin/profiles"): the profiles the daemon holds,
// a new (always disabled) profile on an enabled MIB bundle, enablement and
// deletion. The console checks only the selector line grammar; every other
// rule is the daemon's.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mib/profile.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/records/vendor_profile.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::profile_admin {

inline constexpr std::string_view update_failed = "Vendor profile update failed";
// Heads the 400 page for a form refused by the console itself; update_failed goes with commands
// meant for the daemon.
inline constexpr std::string_view rejected_title = "Vendor profile rejected";

struct ProfileCreateForm {
    std::string csrf_token;
    std::string name;
    std::string bundle_sha256;
    // One prefix per line; lines are trimmed and blank ones dropped.
    std::string sys_object_id_prefixes;
    // One selector per line in the grammar given at parse_selector; blank lines are skipped but
    // still counted.
    std::string selectors;
};

struct ProfileEnablementForm {
    std::string csrf_token;
    std::string name;
    // The wanted state and not a toggle, so posting the same form content twice asks for the same
    // result.
    bool enabled = false;
};

struct ProfileDeleteForm {
    std::string csrf_token;
    std::string name;
};

struct SelectorView {
    // The object is "MODULE::symbol" and the budget is the row limit as text, or "1" where the
    // record has none.
    std::string object, mode, label, budget, numeric_oid;
};

struct ProfileView {
    std::string name;
    std::string bundle_sha256;
    // The record's prefixes joined with ", ".
    std::string sys_object_id_match;
    std::vector<SelectorView> selectors;
    std::string status;  // "active" or "disabled"
    std::uint64_t selector_count = 0;
    // Copied from the record, not worked out from the selectors.
    std::uint32_t maximum_values = 0;
    bool enabled = false;
};

// The hash identifies the bundle, and the module names make it readable.
struct BundleOption {
    std::string bundle_sha256;
    std::string modules;  // names joined with ", "
};

struct Catalogue {
    // Kept as raw records; they are turned into ProfileView only when the page is rendered.
    std::vector<records::VendorProfileRecord> profiles;
    std::vector<BundleOption> bundles;  // enabled bundles only
};

// One selector line, numbered from 1: "MODULE::symbol | scalar | label" or
// "MODULE::symbol | column | row limit | label".
[[nodiscard]] std::expected<mib::VendorProfileSelector, std::string> parse_selector(unsigned line,
                                                                                    std::string_view text);
// The definition to store (always disabled), or the first selector's error.
[[nodiscard]] std::expected<mib::VendorProfileDefinition, std::string> profile_from_form(const ProfileCreateForm& form);
[[nodiscard]] ProfileView profile_view(const records::VendorProfileRecord& record);
// Makes two requests to the daemon and waits for both, so the page handler runs it through
// admin_frame::blocking.
[[nodiscard]] std::expected<Catalogue, ControlResponseError> load_catalogue(const std::filesystem::path& socket);

// The handlers are coroutines that keep only a reference to the context, so it must live until
// they finish.
[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> create(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_enablement(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> remove(RequestContext& context);

}  // namespace corvane::web::profile_admin

// This and the two mappings below must be visible wherever these forms are read, as the reader
// finds the fields by type.
template <>
struct corvane::web::forms::FormRecord<corvane::web::profile_admin::ProfileCreateForm> {
    using R = corvane::web::profile_admin::ProfileCreateForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("name", &R::name),
        form_field("bundle_sha256", &R::bundle_sha256),
        form_field("sys_object_id_prefixes", &R::sys_object_id_prefixes),
        form_field("selectors", &R::selectors),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::profile_admin::ProfileEnablementForm> {
    using R = corvane::web::profile_admin::ProfileEnablementForm;
    // The flag is listed like the texts; its conversion follows from the bool member.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("name", &R::name),
        form_field("enabled", &R::enabled),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::profile_admin::ProfileDeleteForm> {
    using R = corvane::web::profile_admin::ProfileDeleteForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("name", &R::name),
    };
};
