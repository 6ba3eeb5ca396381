/*
 * Carries one device from the daemon's records to a browser and carries edits back. Reading takes
 * two paths: load_device gathers several answers that device_template joins into one flat record
 * for to_view, while load_device_inspector yields a smaller record meant for JSON. Writing goes
 * the other way: a posted form is bound by its FormRecord, its role or level word is parsed into
 * an enum, and a run_ function sends a single change. Loads and changes report failure through
 * std::expected, so a result must be tested before it is used.
 */
#pragma once
// One device: its page GET "/devices/{id}", the identity, monitoring and
// delete forms posted from it, and the topology inspector's JSON view of the
// device with its two saves.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/records/detail.hpp"
#include "libs/records/requests.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/monitoring/events.hpp"
#include "web/devices/evidence_page.hpp"
#include "web/core/forms.hpp"
#include "web/core/frame.hpp"

namespace corvane::web::devices {

using formatting::TimeView;

struct DeviceAddressView {
    std::string address;
    std::string interface;
    TimeView first_seen;
    TimeView last_seen;
    // Nothing in the type limits this to one row; several addresses of a device may be marked at
    // once.
    bool current = false;
};

struct ManagedInterfaceView {
    std::uint32_t index = 0;
    std::string name;
    std::string description;
    std::uint32_t interface_type = 0;
    std::string physical_address;
    // Admin and operational state each arrive as a text and a class, so the state is already
    // turned into strings before the template sees the row.
    std::string admin_text;
    std::string admin_class;
    std::string operational_text;
    std::string operational_class;
    TimeView observed;
};

struct VendorProfileValueView {
    std::string metric;
    std::string qualified_symbol;
    std::string mode;
    std::string oid;
    // Text whatever the metric, so number formatting has to be finished before the row is built.
    std::string value;
    TimeView observed;
};

struct OidView {
    std::string oid;
    std::string value;
    TimeView observed;
};

// The device page's record; the template reads nothing else.
struct DeviceTemplate {
    std::int64_t id = 0;
    // Neither load_device nor device_template takes a request or session, so the caller has to set
    // the token and the flash text after the load and before to_view.
    std::string csrf_token;
    std::string flash;
    std::string version;
    std::string label;
    std::string display_name;
    std::string notes;
    std::string management_url;
    // Kept beside the string so the template can test a plain bool; set the two together or the
    // page will contradict itself.
    bool has_management_url = false;
    std::string tags;
    std::string mac_address;
    std::string vendor;
    std::string ieee_assignment;
    std::string address;
    std::string interface;
    std::string scan_status;
    TimeView first_seen;
    TimeView last_seen;
    bool online = false;
    bool snmp_available = false;
    bool pinned = false;
    records::DeviceRole role = records::DeviceRole::unassigned;
    records::MonitoringLevel level = records::MonitoringLevel::observed;
    // Test this before the attachment_ fields. Their defaults, empty strings and a zero count,
    // would otherwise read as a real attachment seen zero times.
    bool has_attachment = false;
    std::string attachment_state;
    std::string attachment_device;
    std::string attachment_interface;
    std::string attachment_vlan;
    std::string attachment_source;
    std::uint32_t attachment_observations = 0;
    // Separates a device with no identity answer from one whose sys_ strings are merely empty.
    bool has_identity = false;
    std::string sys_name;
    std::string sys_description;
    std::string sys_object_id;
    std::string sys_location;
    std::string sys_contact;
    // Starts as unknown because a device without an identity has no observation time to format;
    // profile_observed does the same for a missing profile.
    TimeView identity_observed = TimeView::unknown();
    std::vector<ManagedInterfaceView> interfaces;
    bool has_profile = false;
    std::string profile_name;
    std::string profile_bundle;
    std::string profile_sys_object_id;
    std::string profile_matched_prefix;
    // Separate from has_profile: a profile can be present and still incomplete, so the page needs
    // both flags.
    bool profile_complete = false;
    TimeView profile_observed = TimeView::unknown();
    std::vector<VendorProfileValueView> profile_values;
    std::vector<evidence_page::LldpNeighborView> lldp_neighbors;
    std::vector<evidence_page::BridgeForwardingView> forwarding;
    std::vector<DeviceAddressView> addresses;
    std::vector<OidView> oids;
    std::vector<events::EventView> events;
};

// The page record from the device's answers, at the clock reading `now`.
[[nodiscard]] DeviceTemplate device_template(records::DeviceDetail detail, std::vector<records::EventRecord> events,
                                             std::vector<records::LldpNeighborRecord> lldp,
                                             std::vector<records::BridgeForwardingRecord> forwarding,
                                             std::uint64_t now);
// The page is const here, so every field, the token and flash included, must be final before this
// call.
[[nodiscard]] frame::View to_view(const DeviceTemplate& page);

// "Moved", "Established" or "Stabilizing".
[[nodiscard]] std::string attachment_state(const records::TopologyAttachmentExpectation& expectation);

// device_show, device_events, lldp_neighbor_list, bridge_forwarding_list in
// that order; the first failure ends the load.
[[nodiscard]] std::expected<DeviceTemplate, ControlResponseError> load_device(const std::filesystem::path& socket,
                                                                              std::int64_t id);

// The role of an exact role word.
[[nodiscard]] std::optional<records::DeviceRole> parse_device_role(std::string_view text);
// An empty result means the word is no level. Keep it apart from `observed`, the value a fresh
// DeviceTemplate holds, or a mistyped word would pass as a real choice.
[[nodiscard]] std::optional<records::MonitoringLevel> parse_monitoring_level(std::string_view text);

// ---------------------------------------------------------------- forms

struct DeviceIdentityForm {
    std::string csrf_token;
    std::string display_name;
    std::string notes;
    std::string management_url;
    // A browser posts nothing for an unticked checkbox, so absence has to be a value of its own
    // and not an error.
    std::optional<std::string> pinned;
    // One comma-separated string. "core, , lab" is cut by split_tags into "core", a blank and "
    // lab", which leaves the two tags "core" and "lab".
    std::string tags;
    std::string role;
};

struct DeviceMonitoringForm {
    std::string csrf_token;
    std::string monitoring_level;
};

struct DeviceDeleteForm {
    std::string csrf_token;
    std::optional<std::string> confirm;
};

// Tags split at commas, trimmed, empty pieces dropped; the rest as sent.
[[nodiscard]] std::vector<std::string> split_tags(std::string_view text);
// Has no way to report failure, so form.role must first pass through parse_device_role and an
// unknown word be refused there. The form is taken by value, which lets its strings be moved into
// the update.
[[nodiscard]] records::DeviceIdentityUpdate identity_update_from_form(DeviceIdentityForm form,
                                                                      records::DeviceRole role);

// One mutation each: the daemon's message, or the failure.
[[nodiscard]] std::expected<std::string, ControlResponseError> run_device_identity_update(
    const std::filesystem::path& socket, std::int64_t id, records::DeviceIdentityUpdate update);
// Takes the enum, not the posted word, so parsing has to succeed before anything is sent.
[[nodiscard]] std::expected<std::string, ControlResponseError> run_device_monitoring_update(
    const std::filesystem::path& socket, std::int64_t id, records::MonitoringLevel level);
// Has no parameter for the confirmation, so DeviceDeleteForm::confirm must be checked before this
// call.
[[nodiscard]] std::expected<std::string, ControlResponseError> run_device_delete(const std::filesystem::path& socket,
                                                                                 std::int64_t id);

// ---------------------------------------------------------------- inspector

struct DeviceInspectorView {
    // Travels in the JSON so that a client can post a save without loading the device page for a
    // token.
    std::string csrf_token;
    std::int64_t id = 0;
    std::string label;
    std::string display_name;
    std::string managed_name;
    // Text here, where DeviceTemplate holds the enum; role_label sits beside it as separate
    // wording.
    std::string role;
    std::string role_label;
    std::string monitoring_level;
    bool pinned = false;
    std::string notes;
    std::string management_url;
    std::string tags;
    std::string mac_address;
    std::string address;
    std::string interface;
    std::string vendor;
    std::string state;
    bool snmp_available = false;
    // The relative and exact forms are separate strings because this record, unlike
    // DeviceTemplate, holds no TimeView.
    std::string last_seen_relative;
    std::string last_seen_exact;
    // A plain string suffices, since attachment_sentence has words for a missing expectation too.
    std::string expected_attachment;
    std::string device_url;
};

// Reply to an inspector save. `ok` starts false, so a response nobody filled in reads as a
// failure, and the token lets the client save again.
struct InspectorMutationResponse {
    bool ok = false;
    std::string message;
    std::string csrf_token;
};

// The clock is a parameter, so relative times depend on the `now` passed in. No token is passed,
// so csrf_token is left for the caller to fill before serializing.
[[nodiscard]] DeviceInspectorView inspector_view(const records::DeviceDetail& detail, std::int64_t id,
                                                 std::uint64_t now);
// "Device 12 · ifIndex 7 · VLAN 30 · qbridge (established)", or "Not established".
[[nodiscard]] std::string attachment_sentence(const std::optional<records::TopologyAttachmentExpectation>& expectation);
// Needs only the device detail, not the events, neighbours or forwarding entries that load_device
// also fetches.
[[nodiscard]] std::expected<DeviceInspectorView, ControlResponseError> load_device_inspector(
    const std::filesystem::path& socket, std::int64_t id);

// ---------------------------------------------------------------- routes

[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
// Like the other handlers here, this one holds `context` by reference across suspensions, so the
// context must outlive the awaitable.
[[nodiscard]] boost::asio::awaitable<http::Response> update_identity(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_monitoring(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> delete_device(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> inspector(RequestContext& context);
// Counterpart of update_identity for a client that stays where it is and reads a result instead of
// a new page.
[[nodiscard]] boost::asio::awaitable<http::Response> update_identity_from_inspector(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_monitoring_from_inspector(RequestContext& context);

}  // namespace corvane::web::devices

namespace corvane::web {
// The device page, its forms, the inspector and the two evidence pages.
void add_device_routes(Router& router);
}  // namespace corvane::web

// The specializations from here on sit outside the devices namespace and must be visible wherever
// their record is bound or serialized; a use that instantiates the primary template first is
// ill-formed.
template <>
struct corvane::web::forms::FormRecord<corvane::web::devices::DeviceIdentityForm> {
    using F = corvane::web::devices::DeviceIdentityForm;
    // The strings are the names the HTML inputs must post, so rename both sides together. Only
    // management_url is marked with_default and only pinned is an optional member; the other five
    // entries have neither.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &F::csrf_token),
        form_field("display_name", &F::display_name),
        form_field("notes", &F::notes),
        form_field("management_url", &F::management_url).with_default(),
        form_field("pinned", &F::pinned),
        form_field("tags", &F::tags),
        form_field("role", &F::role),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::devices::DeviceMonitoringForm> {
    using F = corvane::web::devices::DeviceMonitoringForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &F::csrf_token),
        form_field("monitoring_level", &F::monitoring_level),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::devices::DeviceDeleteForm> {
    using F = corvane::web::devices::DeviceDeleteForm;
    // `confirm` is bound to an optional member, so a missing confirmation can be told apart from
    // an empty one.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &F::csrf_token),
        form_field("confirm", &F::confirm),
    };
};

template <>
struct corvane::json::Record<corvane::web::devices::DeviceInspectorView> {
    using R = corvane::web::devices::DeviceInspectorView;
    static constexpr std::string_view name = "DeviceInspectorView";
    // Lists all 22 members by hand. A member added to the struct but not here stays out of the
    // JSON, and a changed string changes the key that clients read.
    static constexpr auto fields = Fields{
        field("csrf_token", &R::csrf_token),
        field("id", &R::id),
        field("label", &R::label),
        field("display_name", &R::display_name),
        field("managed_name", &R::managed_name),
        field("role", &R::role),
        field("role_label", &R::role_label),
        field("monitoring_level", &R::monitoring_level),
        field("pinned", &R::pinned),
        field("notes", &R::notes),
        field("management_url", &R::management_url),
        field("tags", &R::tags),
        field("mac_address", &R::mac_address),
        field("address", &R::address),
        field("interface", &R::interface),
        field("vendor", &R::vendor),
        field("state", &R::state),
        field("snmp_available", &R::snmp_available),
        field("last_seen_relative", &R::last_seen_relative),
        field("last_seen_exact", &R::last_seen_exact),
        field("expected_attachment", &R::expected_attachment),
        field("device_url", &R::device_url),
    };
};

template <>
struct corvane::json::Record<corvane::web::devices::InspectorMutationResponse> {
    using R = corvane::web::devices::InspectorMutationResponse;
    static constexpr std::string_view name = "InspectorMutationResponse";
    // Keys of the save reply; keep them in step with the script that reads them.
    static constexpr auto fields = Fields{
        field("ok", &R::ok),
        field("message", &R::message),
        field("csrf_token", &R::csrf_token),
    };
};
