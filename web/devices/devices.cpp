/*
 * Serves the device page, its forms and the JSON inspector by sending commands to a daemon over a
 * control socket. A GET loads records, turns them into display-ready structs and renders them as
 * HTML or writes them as JSON. A POST reads its form, checks the id, spends the CSRF token,
 * validates the choice and then sends one command. The daemon calls block, so the handlers wrap
 * them in run_blocking jobs that capture what they need. A job's outcome has two layers, a failed
 * worker outside and a control error inside, and the outer one has to be tested first.
 */
#include "web/devices/devices.hpp"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/sys/version.hpp"
#include "web/devices/device_common.hpp"
#include "web/pages/page_support.hpp"
#include "web/http/blocking.hpp"

// g++ 12 pairs an inlined coroutine frame's sized delete with the wrong new
// and warns; Asio's frame allocator is one pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::web::devices {

// Body of an inspector GET that failed: an object with the single member "error". Saves answer
// with InspectorMutationResponse instead, because they must also carry a token.
struct InspectorError {
    std::string error;
};

}  // namespace corvane::web::devices

// The devices namespace is closed around this because a specialization has to be declared in a
// namespace that encloses the template. It must also stand before inspector_error, whose
// to_compact call needs it.
template <>
struct corvane::json::Record<corvane::web::devices::InspectorError> {
    using R = corvane::web::devices::InspectorError;
    static constexpr std::string_view name = "InspectorError";
    static constexpr auto fields = Fields{field("error", &R::error)};
};

namespace corvane::web::devices {
namespace {

namespace asio = boost::asio;
using evidence_page::absent_text;

// Given to the clients made in load_device and load_device_inspector. The mutations hand
// request_mutation just the socket, so changing this value does not affect them from here.
constexpr auto control_timeout = std::chrono::seconds(2);

// The order of the rows is the order of the choices on the page. The submitted values come from
// json::enum_text, not from this table, so a label can change without changing what
// parse_device_role accepts. The size is part of the type: a row too many fails to compile, but a
// row too few leaves a zero-valued entry with an empty label. A role missing from the table would
// leave no choice marked as selected.
constexpr std::array<std::pair<records::DeviceRole, std::string_view>, 10> role_options = {{
    {records::DeviceRole::unassigned, "Unassigned"},
    {records::DeviceRole::router, "Router"},
    {records::DeviceRole::switch_, "Switch"},
    {records::DeviceRole::access_point, "Access point"},
    {records::DeviceRole::firewall, "Firewall"},
    {records::DeviceRole::server, "Server"},
    {records::DeviceRole::printer, "Printer"},
    {records::DeviceRole::client, "Client"},
    {records::DeviceRole::iot_device, "IoT device"},
    {records::DeviceRole::other, "Other"},
}};

// Works like role_options, with to_view marking the row that equals the device's current level.
constexpr std::array<std::pair<records::MonitoringLevel, std::string_view>, 3> level_options = {{
    {records::MonitoringLevel::observed, "Observed \u2014 inventory only, no availability alarms"},
    {records::MonitoringLevel::monitored, "Monitored \u2014 conservative availability warnings"},
    {records::MonitoringLevel::critical, "Critical \u2014 prominent infrastructure alarms"},
}};

frame::View flag(bool on) { return on ? frame::View::type::bool_true : frame::View::type::bool_false; }

// Puts the placeholder in for a missing value; a string that is present but empty stays empty.
std::string text_or_absent(const std::optional<std::string>& text) { return text ? *text : std::string(absent_text); }

// The separator is added once out holds something, so {"a", "b"} gives "a, b" and no tags give "".
// split_tags reverses this for tags without commas or outer blanks, so text that comes back
// unedited yields the same tags.
std::string joined_tags(const std::vector<std::string>& tags) {
    std::string out;
    for (const auto& tag : tags) {
        if (!out.empty()) out += ", ";
        out += tag;
    }
    return out;
}

std::string std_string(std::string_view text) { return std::string(text); }

// ---------------------------------------------------------------- answers

http::Response invalid_device_page() { return page::error_page(404, "Device not found", "Invalid device ID"); }

// The page forms answer a bad token with this plain text. The inspector saves give the same
// refusal as JSON with a fresh token.
http::Response invalid_token() { return http::text_response(403, std::string(sessions::invalid_token_text)); }

std::string inspector_error(std::string message) { return json::to_compact(InspectorError{std::move(message)}); }

// Every inspector save answers through here with a token for the next save.
// A 5xx answer stores nothing in the session (the spent token stays valid
// there), so it hands the submitted token back instead of one that would
// never be stored.
http::Response inspector_mutation_response(sessions::Session& session, unsigned status, bool ok, std::string message,
                                           const std::optional<std::string>& submitted) {
    std::string token;
    // Both conditions are needed. A 503 with a submitted token hands that token back, while a 409
    // or a 200 issues a new one. Refusals made before the daemon is asked pass no submitted token
    // and use 4xx statuses, so they take the second branch.
    if (status >= 500 && submitted) {
        token = *submitted;
    } else {
        auto issued = session.issue_csrf();
        // If no token can be issued, a bare 500 replaces the whole answer, and neither the message
        // nor the ok flag is sent.
        if (!issued) return http::Response(500);
        token = std::move(*issued);
    }
    return device_common::json_response(
        status, json::to_compact(InspectorMutationResponse{ok, std::move(message), std::move(token)}));
}

// ---------------------------------------------------------------- shared form steps

struct Mutation {
    // Heads the error page for both layers of failure. The inspector answers carry no title and do
    // not read it.
    std::string_view failure_title;
    std::string_view worker;  // "device update" -> "device update worker failed: ..."
    // Passed on to ControlResponseError::http_status. The page and inspector variants of a form
    // share one Mutation, so the same daemon error gets the same status in both. Only
    // identity_mutation sets it.
    bool invalid_request_is_400 = false;
};

constexpr Mutation identity_mutation{"Device update failed", "device update", true};
constexpr Mutation monitoring_mutation{"Monitoring update failed", "monitoring update", false};
constexpr Mutation delete_mutation{"Device deletion failed", "device deletion", false};

// The second argument is fixed to true, as it is where page() and inspector() report a failed
// load; just the first one depends on the mutation.
unsigned mutation_status(const Mutation& m, const ControlResponseError& error) {
    return static_cast<unsigned>(error.http_status(m.invalid_request_is_400, true));
}

using MutationOutcome = std::expected<std::expected<std::string, ControlResponseError>, std::string>;

// The page answer of a daemon call's outcome: flash and 303, or the error page.
http::Response page_mutation_answer(RequestContext& context, const Mutation& m, MutationOutcome outcome,
                                    std::string redirect) {
    // The outer error means that the job itself failed, so there is no daemon error to take a
    // status from and the answer is a 500. This test has to come first, since *outcome may be read
    // only when a value is there.
    if (!outcome) return page::error_page(500, m.failure_title, frame::worker_failed(m.worker, outcome.error()));
    if (!*outcome) {
        const auto& error = outcome->error();
        return page::error_page(static_cast<int>(mutation_status(m, error)), m.failure_title, error.message);
    }
    // The inner value is the success text. A redirect has no page of its own to show it on, so it
    // waits in the session; after the two updates, page() takes it out and draws it.
    context.session.set_flash(std::move(**outcome));
    return page::see_other(std::move(redirect));
}

// The JSON counterpart of page_mutation_answer, with the same two layers tested in the same order.
// It passes the submitted token along in all three cases and leaves it to
// inspector_mutation_response to choose by status whether that token or a new one goes back.
http::Response inspector_mutation_answer(RequestContext& context, const Mutation& m, MutationOutcome outcome,
                                         const std::string& submitted) {
    if (!outcome)
        return inspector_mutation_response(context.session, 500, false, frame::worker_failed(m.worker, outcome.error()),
                                           submitted);
    if (!*outcome) {
        auto& error = outcome->error();
        return inspector_mutation_response(context.session, mutation_status(m, error), false, std::move(error.message),
                                           submitted);
    }
    return inspector_mutation_response(context.session, 200, true, std::move(**outcome), submitted);
}

// T is deduced from the rows and from the converter's parameter, and the two must agree, so
// pairing interface_row with a vector of OidView does not compile. The view starts as a list, so
// no rows give an empty list rather than a value of another kind.
template <class T>
frame::View list_of(const std::vector<T>& rows, frame::View (*convert)(const T&)) {
    frame::View list = frame::View::type::list;
    for (const auto& row : rows) list.push_back(convert(row));
    return list;
}

// The times were already worked out as relative and exact text in device_template; this and the
// other row functions do no clock reading of their own.
frame::View address_row(const DeviceAddressView& a) {
    frame::View v = frame::View::type::object;
    v.set("address", a.address);
    v.set("interface", a.interface);
    v.set("first_seen", page::time_view(a.first_seen));
    v.set("last_seen", page::time_view(a.last_seen));
    v.set("current", flag(a.current));
    return v;
}

// The keys set by the row functions are the names under which the template finds each value, so
// renaming one means changing the template too. The index and interface type are written as text.
frame::View interface_row(const ManagedInterfaceView& i) {
    frame::View v = frame::View::type::object;
    v.set("index", std::to_string(i.index));
    v.set("name", i.name);
    v.set("description", i.description);
    v.set("interface_type", std::to_string(i.interface_type));
    v.set("physical_address", i.physical_address);
    v.set("admin_text", i.admin_text);
    v.set("admin_class", i.admin_class);
    v.set("operational_text", i.operational_text);
    v.set("operational_class", i.operational_class);
    v.set("observed", page::time_view(i.observed));
    return v;
}

// The qualified symbol arrives already joined from module and symbol, so this row does no
// formatting beyond the time.
frame::View profile_row(const VendorProfileValueView& p) {
    frame::View v = frame::View::type::object;
    v.set("metric", p.metric);
    v.set("qualified_symbol", p.qualified_symbol);
    v.set("mode", p.mode);
    v.set("oid", p.oid);
    v.set("value", p.value);
    v.set("observed", page::time_view(p.observed));
    return v;
}

frame::View oid_row(const OidView& o) {
    frame::View v = frame::View::type::object;
    v.set("oid", o.oid);
    v.set("value", o.value);
    v.set("observed", page::time_view(o.observed));
    return v;
}

// These two wrappers give list_of plain functions to point at, while the conversion itself stays
// with evidence_page. A change to those rows belongs there, not here.
frame::View lldp_row(const evidence_page::LldpNeighborView& r) { return evidence_page::to_view(r); }
frame::View forwarding_row(const evidence_page::BridgeForwardingView& r) { return evidence_page::to_view(r); }

}  // namespace

// ---------------------------------------------------------------- the page record

std::string attachment_state(const records::TopologyAttachmentExpectation& expectation) {
    // The move is tested first because an expectation may carry both an establishment time and an
    // active move, and then it has to read "Moved". With neither set it reads "Stabilizing".
    // attachment_sentence makes the same choice in lower case, so a new state has to be added in
    // both.
    if (expectation.active_move_event_id) return "Moved";
    if (expectation.established_at_ms) return "Established";
    return "Stabilizing";
}

// Turns the daemon's records into display text without any I/O. Optional values are settled here,
// so to_view can copy fields without testing them for absence. The records come by value because
// the neighbor, forwarding and event rows are moved out of them. The token and the flash are not
// set here; page() fills them in once the load has succeeded.
DeviceTemplate device_template(records::DeviceDetail detail, std::vector<records::EventRecord> events,
                               std::vector<records::LldpNeighborRecord> lldp,
                               std::vector<records::BridgeForwardingRecord> forwarding, std::uint64_t now) {
    // Binds one clock reading for the whole page, so equal timestamps get equal relative text in
    // every section that uses it.
    const auto at = [now](std::uint64_t t) { return formatting::time_view_at(t, now); };
    auto& device = detail.device;
    DeviceTemplate t;
    t.id = device.id;
    t.version = std::string(sys::version);
    // Falls back from the display name straight to the MAC address, whereas inspector_view tries
    // the managed system name in between. The page title and the event rows below use this label.
    t.label = device.display_name ? *device.display_name : device.mac_address;
    // Kept apart from the label, so a device without a name gives an empty string here and not its
    // MAC address. Filling in the label instead could make the fallback a real name on the next
    // save.
    t.display_name = device.display_name.value_or("");
    t.notes = detail.notes.value_or("");
    // The flag is needed beside the text, because the text alone cannot tell a missing URL from an
    // empty one.
    t.has_management_url = detail.management_url.has_value();
    t.management_url = detail.management_url.value_or("");
    t.tags = joined_tags(device.tags);
    t.mac_address = device.mac_address;
    t.vendor = formatting::vendor_label(device.vendor.status, device.vendor.name);
    // Both halves must be present; with the registry or the prefix missing, the placeholder is
    // shown instead of half a value.
    t.ieee_assignment = device.vendor.registry && device.vendor.prefix
                            ? fmt::format("{} {}", *device.vendor.registry, *device.vendor.prefix)
                            : std::string(absent_text);
    t.address = text_or_absent(device.current_address);
    t.interface = text_or_absent(device.interface);
    t.scan_status = device.scan_status;
    t.first_seen = at(detail.first_seen_ms);
    t.last_seen = at(device.last_seen_ms);
    t.online = device.reachable;
    t.snmp_available = device.snmp_available;
    t.pinned = detail.pinned;
    t.role = device.role;
    t.level = device.monitoring_level;

    // The flag is set together with the texts. to_view writes the attachment keys whether or not
    // there is an attachment, so the flag is what tells the template that they mean something.
    if (const auto& e = detail.expected_attachment) {
        t.has_attachment = true;
        t.attachment_state = attachment_state(*e);
        t.attachment_device = std::to_string(e->advertising_device_id);
        t.attachment_interface = std::to_string(e->interface_index);
        t.attachment_vlan = e->vlan_id ? std::to_string(*e->vlan_id) : std::string(absent_text);
        t.attachment_source = formatting::display_word(e->source_kind);
        t.attachment_observations = e->consecutive_observations;
    }
    // An identity can be present while single values in it are missing, so has_identity is set for
    // the group and each text still falls back on its own.
    if (const auto& identity = detail.managed_identity) {
        t.has_identity = true;
        t.sys_name = text_or_absent(identity->sys_name);
        t.sys_description = text_or_absent(identity->sys_description);
        t.sys_object_id = text_or_absent(identity->sys_object_id);
        t.sys_location = text_or_absent(identity->sys_location);
        t.sys_contact = text_or_absent(identity->sys_contact);
        t.identity_observed = at(identity->observed_at_ms);
    }
    for (auto& i : detail.managed_interfaces) {
        // Each status is kept twice: the display word becomes the *_text value and the raw enum
        // word the *_class value. The struct below is filled by position with the display word
        // first, so swapping the two would mix up visible text and class.
        const std::string admin(json::enum_text(i.admin_status));
        const std::string operational(json::enum_text(i.operational_status));
        t.interfaces.push_back(
            ManagedInterfaceView{i.interface_index, text_or_absent(i.name), text_or_absent(i.description),
                                 i.interface_type, text_or_absent(i.physical_address), formatting::display_word(admin),
                                 admin, formatting::display_word(operational), operational, at(i.observed_at_ms)});
    }
    // The completeness flag is copied as the daemon gave it and is separate from the number of
    // values. A profile can therefore be present with an empty value list, which to_view reports
    // through has_profile_values.
    if (auto& profile = detail.vendor_profile) {
        t.has_profile = true;
        t.profile_name = profile->profile_name;
        t.profile_bundle = profile->bundle_sha256;
        t.profile_sys_object_id = profile->sys_object_id;
        t.profile_matched_prefix = profile->matched_prefix;
        t.profile_complete = profile->complete;
        t.profile_observed = at(profile->observed_at_ms);
        // The module and symbol are joined into one name, so "IF-MIB" and "ifDescr" become
        // "IF-MIB::ifDescr".
        for (auto& v : profile->values)
            t.profile_values.push_back(VendorProfileValueView{v.label, fmt::format("{}::{}", v.module, v.symbol),
                                                              v.mode, v.oid, v.value, at(v.observed_at_ms)});
    }
    // The records are moved into the view functions, so lldp, and likewise forwarding below, must
    // not be read again after its loop.
    for (auto& r : lldp) t.lldp_neighbors.push_back(evidence_page::lldp_view(std::move(r), now));
    for (auto& r : forwarding) t.forwarding.push_back(evidence_page::forwarding_view(std::move(r), now));
    for (auto& a : detail.addresses)
        t.addresses.push_back(
            DeviceAddressView{a.address, a.interface, at(a.first_seen_ms), at(a.last_seen_ms), a.current});
    for (auto& o : detail.current_oids) t.oids.push_back(OidView{o.oid, o.value, at(o.observed_at_ms)});
    // The daemon clears the device's name and MAC on its own events: they
    // show the page's label through the map.
    const events::DeviceLabels labels{{t.id, t.label}};
    // The map holds this one device and is built from t.id and t.label, so both have to be set
    // before this point.
    for (auto& e : events) t.events.push_back(events::view(std::move(e), labels, now));
    return t;
}

// Copies the settled fields into the view that the "device" template draws, under keys that form
// the contract with that template. Numbers go out as text and conditions as flags. It expects the
// token and flash to be in t already, so page() calls it last, just before rendering.
frame::View to_view(const DeviceTemplate& t) {
    frame::Frame f;
    f.title = t.label;
    f.section = frame::Section::overview;
    f.aria_current = false;
    // The token enters through the frame and not through a v.set below, so it must be in place
    // before page_view builds the view.
    f.csrf_token = t.csrf_token;
    frame::View v = frame::page_view(f);
    v.set("id", std::to_string(t.id));
    v.set("flash", t.flash);
    v.set("has_flash", flag(!t.flash.empty()));
    v.set("label", t.label);
    v.set("display_name", t.display_name);
    v.set("notes", t.notes);
    v.set("management_url", t.management_url);
    v.set("has_management_url", flag(t.has_management_url));
    v.set("tags", t.tags);
    v.set("mac_address", t.mac_address);
    v.set("vendor", t.vendor);
    v.set("ieee_assignment", t.ieee_assignment);
    v.set("address", t.address);
    v.set("interface", t.interface);
    v.set("scan_status", t.scan_status);
    v.set("first_seen", page::time_view(t.first_seen));
    v.set("last_seen", page::time_view(t.last_seen));
    v.set("online", flag(t.online));
    v.set("snmp_available", flag(t.snmp_available));
    v.set("pinned", flag(t.pinned));
    // Each choice carries the enum word as its value, which parse_device_role reads back on
    // submit, and a flag on the one that matches the device. The levels below are built the same
    // way for parse_monitoring_level.
    frame::View roles = frame::View::type::list;
    for (const auto& [role, label] : role_options) {
        frame::View o = frame::View::type::object;
        o.set("value", std_string(json::enum_text(role)));
        o.set("label", std_string(label));
        o.set("selected", flag(role == t.role));
        roles.push_back(o);
    }
    v.set("roles", roles);
    frame::View levels = frame::View::type::list;
    for (const auto& [level, label] : level_options) {
        frame::View o = frame::View::type::object;
        o.set("value", std_string(json::enum_text(level)));
        o.set("label", std_string(label));
        o.set("selected", flag(level == t.level));
        levels.push_back(o);
    }
    v.set("levels", levels);
    v.set("has_attachment", flag(t.has_attachment));
    v.set("attachment_state", t.attachment_state);
    v.set("attachment_device", t.attachment_device);
    v.set("attachment_interface", t.attachment_interface);
    v.set("attachment_vlan", t.attachment_vlan);
    v.set("attachment_source", t.attachment_source);
    v.set("attachment_observations", std::to_string(t.attachment_observations));
    v.set("has_identity", flag(t.has_identity));
    v.set("sys_name", t.sys_name);
    v.set("sys_description", t.sys_description);
    v.set("sys_object_id", t.sys_object_id);
    v.set("sys_location", t.sys_location);
    v.set("sys_contact", t.sys_contact);
    v.set("identity_observed", page::time_view(t.identity_observed));
    // The flag and the count are taken from the vector itself, so they cannot disagree with the
    // rows. The profile, neighbor, forwarding, OID and event flags below are derived in the same
    // way.
    v.set("has_interfaces", flag(!t.interfaces.empty()));
    v.set("interface_count", std::to_string(t.interfaces.size()));
    v.set("interfaces", list_of(t.interfaces, interface_row));
    v.set("has_profile", flag(t.has_profile));
    v.set("profile_name", t.profile_name);
    v.set("profile_bundle", t.profile_bundle);
    v.set("profile_sys_object_id", t.profile_sys_object_id);
    v.set("profile_matched_prefix", t.profile_matched_prefix);
    v.set("profile_complete", flag(t.profile_complete));
    v.set("profile_observed", page::time_view(t.profile_observed));
    v.set("has_profile_values", flag(!t.profile_values.empty()));
    v.set("profile_values", list_of(t.profile_values, profile_row));
    v.set("has_lldp", flag(!t.lldp_neighbors.empty()));
    v.set("lldp_neighbors", list_of(t.lldp_neighbors, lldp_row));
    v.set("has_forwarding", flag(!t.forwarding.empty()));
    v.set("forwarding_count", std::to_string(t.forwarding.size()));
    v.set("forwarding", list_of(t.forwarding, forwarding_row));
    v.set("addresses", list_of(t.addresses, address_row));
    v.set("has_oids", flag(!t.oids.empty()));
    v.set("oids", list_of(t.oids, oid_row));
    v.set("has_events", flag(!t.events.empty()));
    v.set("events", events::event_rows(t.events));
    return v;
}

// Sends four requests in turn over one client and blocks while it waits, so it has to run inside a
// blocking job. The first request that fails ends the load with its error. The page is therefore
// drawn from all four answers or not at all, and no section looks empty merely because its request
// failed.
std::expected<DeviceTemplate, ControlResponseError> load_device(const std::filesystem::path& socket, std::int64_t id) {
    // Read once, ahead of the requests, and used for every time on the page. Records stamped while
    // the requests run can lie slightly after it.
    const std::uint64_t now = formatting::current_timestamp_ms();
    const control::ControlClient client(socket, control_timeout);
    CORVANE_TRY(auto detail,
                control_client::request<records::DeviceDetail>(client, control::command::DeviceShow{id},
                                                               "daemon returned an unexpected device response"));
    CORVANE_TRY(auto events, control_client::request<records::EventPage>(
                                 client, control::command::DeviceEvents{id, std::nullopt, 10},
                                 "daemon returned an unexpected device-event response"));
    CORVANE_TRY(auto lldp, control_client::request<std::vector<records::LldpNeighborRecord>>(
                               client, control::command::LldpNeighborList{id, true, 10},
                               "daemon returned an unexpected LLDP-neighbor response"));
    CORVANE_TRY(auto forwarding, control_client::request<std::vector<records::BridgeForwardingRecord>>(
                                     client, control::command::BridgeForwardingList{id, true, 10},
                                     "daemon returned an unexpected bridge-forwarding response"));
    return device_template(std::move(detail), std::move(events.events), std::move(lldp), std::move(forwarding), now);
}

// Gives no value for a word that names no role, which the handlers turn into a 400 before the
// daemon is asked. It has to accept the words that json::enum_text writes into the choices.
std::optional<records::DeviceRole> parse_device_role(std::string_view text) {
    return json::enum_from_text<records::DeviceRole>(text);
}

std::optional<records::MonitoringLevel> parse_monitoring_level(std::string_view text) {
    return json::enum_from_text<records::MonitoringLevel>(text);
}

// ---------------------------------------------------------------- forms

std::vector<std::string> split_tags(std::string_view text) {
    // Cuts at commas, trims each piece and drops the empty ones: " a, ,b c," gives {"a", "b c"}.
    // Inner blanks, order and duplicates are kept, and empty text gives an empty vector.
    std::vector<std::string> out;
    // The set is written out, so the result does not depend on the locale as std::isspace would,
    // and the non-ASCII bytes of a UTF-8 tag are left alone.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (true) {
        const std::size_t comma = text.find(',');
        // When no comma is left, comma is npos and substr takes the whole rest, so the last piece
        // is trimmed and stored like the others.
        std::string_view piece = text.substr(0, comma);
        while (!piece.empty() && blank(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
        if (!piece.empty()) out.emplace_back(piece);
        // This test has to stay between storing the piece and the next line: npos + 1 wraps to 0,
        // so remove_prefix would remove nothing and the loop would not end.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

// Takes the role already parsed, so the raw form.role is not looked at here and a bad word has to
// be refused by the caller. The texts are moved out of the form.
records::DeviceIdentityUpdate identity_update_from_form(DeviceIdentityForm form, records::DeviceRole role) {
    records::DeviceIdentityUpdate update;
    update.display_name = std::move(form.display_name);
    update.notes = std::move(form.notes);
    update.management_url = std::move(form.management_url);
    // A browser leaves an unticked checkbox out of the form, so being present is the value; the
    // text sent with it does not matter.
    update.pinned = form.pinned.has_value();
    update.tags = split_tags(form.tags);
    update.role = role;
    return update;
}

// Blocks on the daemon, so the handlers call it from a job. The value on success is text for the
// user, shown as the flash on the page or as the message in the inspector. The two functions below
// work in the same way.
std::expected<std::string, ControlResponseError> run_device_identity_update(const std::filesystem::path& socket,
                                                                            std::int64_t id,
                                                                            records::DeviceIdentityUpdate update) {
    return control_client::request_mutation(socket, control::command::DeviceUpdate{id, std::move(update)},
                                            "daemon returned an unexpected device-update response");
}

std::expected<std::string, ControlResponseError> run_device_monitoring_update(const std::filesystem::path& socket,
                                                                              std::int64_t id,
                                                                              records::MonitoringLevel level) {
    return control_client::request_mutation(socket, control::command::DeviceMonitoringUpdate{id, level},
                                            "daemon returned an unexpected monitoring-update response");
}

// Sends the deletion without asking anything; the confirmation is checked in delete_device before
// this is reached.
std::expected<std::string, ControlResponseError> run_device_delete(const std::filesystem::path& socket,
                                                                   std::int64_t id) {
    return control_client::request_mutation(socket, control::command::DeviceDelete{id},
                                            "daemon returned an unexpected device-delete response");
}

// ---------------------------------------------------------------- inspector

std::string attachment_sentence(const std::optional<records::TopologyAttachmentExpectation>& expectation) {
    // For device 7, interface 3 and VLAN 20 the text starts "Device 7 · ifIndex 3 · VLAN 20",
    // followed by the source and the state in brackets. Without a VLAN that part is left out, with
    // no placeholder.
    if (!expectation) return "Not established";
    const auto& e = *expectation;
    std::string out = fmt::format("Device {} \u00b7 ifIndex {}", e.advertising_device_id, e.interface_index);
    if (e.vlan_id) out += fmt::format(" \u00b7 VLAN {}", *e.vlan_id);
    // Tests in the same order as attachment_state, so an active move outranks an establishment
    // time.
    const std::string_view state = e.active_move_event_id ? "moved"
                                   : e.established_at_ms  ? "established"
                                                          : "stabilizing";
    out += fmt::format(" \u00b7 {} ({})", formatting::display_word(e.source_kind), state);
    return out;
}

// Reads the detail without changing it, and leaves csrf_token unset; inspector() adds that after
// the job has ended, when it has the session at hand.
DeviceInspectorView inspector_view(const records::DeviceDetail& detail, std::int64_t id, std::uint64_t now) {
    const auto& device = detail.device;
    DeviceInspectorView v;
    v.id = id;
    const auto& identity = detail.managed_identity;
    // Stays empty when there is no identity or no system name, and the label choice below relies
    // on that.
    if (identity && identity->sys_name) v.managed_name = *identity->sys_name;
    // A display name wins whenever it is present, even if empty. An empty system name counts as
    // missing, so the label then falls through to the MAC address.
    if (device.display_name)
        v.label = *device.display_name;
    else if (!v.managed_name.empty())
        v.label = v.managed_name;
    else
        v.label = device.mac_address;
    v.display_name = device.display_name.value_or("");
    // The raw word is the form a save has to send back, and role_label is made from it for
    // display. The monitoring level below goes out as the raw word alone.
    v.role = std_string(json::enum_text(device.role));
    v.role_label = formatting::display_word(v.role);
    v.monitoring_level = std_string(json::enum_text(device.monitoring_level));
    v.pinned = detail.pinned;
    v.notes = detail.notes.value_or("");
    v.management_url = detail.management_url.value_or("");
    v.tags = joined_tags(device.tags);
    v.mac_address = device.mac_address;
    v.address = text_or_absent(device.current_address);
    v.interface = text_or_absent(device.interface);
    v.vendor = formatting::vendor_label(device.vendor.status, device.vendor.name);
    v.state = device.reachable ? "Online" : "Offline";
    v.snmp_available = device.snmp_available;
    auto seen = formatting::time_view_at(device.last_seen_ms, now);
    v.last_seen_relative = std::move(seen.relative);
    v.last_seen_exact = std::move(seen.exact);
    v.expected_attachment = attachment_sentence(detail.expected_attachment);
    // Must match the GET path registered in add_device_routes. The caller has already refused ids
    // below 1.
    v.device_url = fmt::format("/devices/{}", id);
    return v;
}

// Asks for the device record alone, one request where load_device makes four, so the inspector has
// no events or evidence rows. The clock is read after the reply has arrived.
std::expected<DeviceInspectorView, ControlResponseError> load_device_inspector(const std::filesystem::path& socket,
                                                                               std::int64_t id) {
    const control::ControlClient client(socket, control_timeout);
    CORVANE_TRY(auto detail,
                control_client::request<records::DeviceDetail>(client, control::command::DeviceShow{id},
                                                               "daemon returned an unexpected device response"));
    return inspector_view(detail, id, formatting::current_timestamp_ms());
}

// ---------------------------------------------------------------- handlers

asio::awaitable<http::Response> page(RequestContext& context) {
    // A missing id becomes 0, so the one test below refuses missing, zero and negative ids before
    // a token is issued or the daemon is asked. The other handlers use the same step.
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return invalid_device_page();
    // Issued before the job starts, because the token is drawn into the HTML inside it. A job that
    // is run again then draws the same token.
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    // Drawn in the job, as the topology page is: a large page is pool time,
    // taken in its client's turn, not the connections' threads' time. A job
    // may be run again; the notice is taken on its first load only.
    auto executor = co_await asio::this_coro::executor;
    // The flash sits behind a shared_ptr, so the coroutine's job and any copy of it see the same
    // notice. The memory resource is captured through its owner, while render gets the bare
    // pointer.
    auto job = [socket = context.state.socket, id, token = *token, session = context.session,
                flash = std::make_shared<std::optional<std::string>>(),
                memory = context.blocking.memory]() mutable -> std::expected<frame::HtmlAnswer, ControlResponseError> {
        auto t = load_device(socket, id);
        // Returns before the flash is touched, so after a failed load the notice stays in the
        // session for a later page.
        if (!t) return std::unexpected(std::move(t.error()));
        // The optional tells "not taken yet" from "taken and empty". A second run finds it set and
        // reuses the text; taking it again would find the session's notice already gone.
        if (!*flash) *flash = session.take_flash();
        t->csrf_token = token;
        t->flash = **flash;
        return frame::render("device", to_view(*t), memory.get());
    };
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return page::error_page(500, "Device unavailable", frame::worker_failed("device", outcome.error()));
    // A control error keeps its own status and message, while the failed worker above is a plain
    // 500 with the worker's text.
    if (!*outcome) {
        const auto& error = outcome->error();
        co_return page::error_page(error.http_status(false, true), "Device unavailable", error.message);
    }
    co_return page::from_answer(std::move(**outcome));
}

// The order of the steps matters. The body comes first because it holds the token, the id is
// checked before the token is consumed so that a bad id does not spend it, and the role is checked
// after it. An unknown role therefore costs the token although nothing is sent to the daemon.
asio::awaitable<http::Response> update_identity(RequestContext& context) {
    auto form = co_await page::read_form<DeviceIdentityForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return invalid_device_page();
    if (!context.session.consume_csrf(form->csrf_token)) co_return invalid_token();
    const auto role = parse_device_role(form->role);
    if (!role) co_return page::error_page(400, "Invalid device role", "Unsupported operator role");
    // The form is moved into the update here, after its token and role have been read, so nothing
    // below may read it.
    auto job = [socket = context.state.socket, id,
                update = identity_update_from_form(std::move(*form), *role)]() mutable {
        return run_device_identity_update(socket, id, std::move(update));
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return page_mutation_answer(context, identity_mutation, std::move(outcome), fmt::format("/devices/{}", id));
}

// Follows the steps of update_identity with a level instead of a role. The job captures just the
// socket, id and level, so the form is left whole.
asio::awaitable<http::Response> update_monitoring(RequestContext& context) {
    auto form = co_await page::read_form<DeviceMonitoringForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return invalid_device_page();
    if (!context.session.consume_csrf(form->csrf_token)) co_return invalid_token();
    const auto level = parse_monitoring_level(form->monitoring_level);
    if (!level) co_return page::error_page(400, "Monitoring update failed", "Unsupported monitoring level");
    auto job = [socket = context.state.socket, id, level = *level] {
        return run_device_monitoring_update(socket, id, level);
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return page_mutation_answer(context, monitoring_mutation, std::move(outcome), fmt::format("/devices/{}", id));
}

asio::awaitable<http::Response> delete_device(RequestContext& context) {
    auto form = co_await page::read_form<DeviceDeleteForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return invalid_device_page();
    if (!context.session.consume_csrf(form->csrf_token)) co_return invalid_token();
    // Only the exact word "yes" passes; anything else stops here, before the daemon is asked. The
    // token has been consumed by then, so another try needs a new one.
    if (form->confirm != "yes")
        co_return page::error_page(400, "Device deletion not confirmed",
                                   "Confirm permanent deletion before continuing");
    auto job = [socket = context.state.socket, id] { return run_device_delete(socket, id); };
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    // Goes to "/" because the page of a deleted device could no longer be loaded.
    co_return page_mutation_answer(context, delete_mutation, std::move(outcome), "/");
}

// Its own error answers are JSON, except for the bare 500 when no token can be issued, so the
// caller can show the "error" text in place.
asio::awaitable<http::Response> inspector(RequestContext& context) {
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return device_common::json_response(404, inspector_error("Invalid device ID"));
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(
        context.blocking, executor, [socket = context.state.socket, id] { return load_device_inspector(socket, id); });
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return device_common::json_response(
            500, inspector_error(frame::worker_failed("device inspector", outcome.error())));
    if (!*outcome) {
        auto& error = outcome->error();
        co_return device_common::json_response(static_cast<unsigned>(error.http_status(false, true)),
                                               inspector_error(std::move(error.message)));
    }
    // Issued after the load, unlike in page(), because the token is added to a finished view and
    // not drawn inside the job. A failed load thus issues none.
    auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    // Refers into outcome, which lives until the function returns, so the view is completed in
    // place without a copy.
    DeviceInspectorView& view = **outcome;
    view.csrf_token = std::move(*token);
    co_return device_common::json_response(200, json::to_compact(view));
}

// Takes the steps of update_identity in the same order, but answers as JSON with a token for the
// next save and without flash or redirect. A body that cannot be read is the exception: it gets
// read_form's own response.
asio::awaitable<http::Response> update_identity_from_inspector(RequestContext& context) {
    auto form = co_await page::read_form<DeviceIdentityForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::int64_t id = context.id.value_or(0);
    // Passing no submitted token makes the helper issue a new one. The old text matters for a 5xx
    // alone, and the refusals made in this function are all 4xx.
    if (id < 1) co_return inspector_mutation_response(context.session, 404, false, "Invalid device ID", std::nullopt);
    // Copied out now because the form is moved into the job below, and a 5xx answer has to hand
    // this text back.
    std::string submitted = form->csrf_token;
    if (!context.session.consume_csrf(submitted))
        co_return inspector_mutation_response(context.session, 403, false, "Invalid or expired request token",
                                              std::nullopt);
    const auto role = parse_device_role(form->role);
    if (!role)
        co_return inspector_mutation_response(context.session, 400, false, "Unsupported operator role", std::nullopt);
    auto job = [socket = context.state.socket, id,
                update = identity_update_from_form(std::move(*form), *role)]() mutable {
        return run_device_identity_update(socket, id, std::move(update));
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return inspector_mutation_answer(context, identity_mutation, std::move(outcome), submitted);
}

// Differs from update_monitoring in its answers alone: the command and the Mutation are the same,
// so a daemon error has the same status here as on the page.
asio::awaitable<http::Response> update_monitoring_from_inspector(RequestContext& context) {
    auto form = co_await page::read_form<DeviceMonitoringForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::int64_t id = context.id.value_or(0);
    if (id < 1) co_return inspector_mutation_response(context.session, 404, false, "Invalid device ID", std::nullopt);
    if (!context.session.consume_csrf(form->csrf_token))
        co_return inspector_mutation_response(context.session, 403, false, "Invalid or expired request token",
                                              std::nullopt);
    const auto level = parse_monitoring_level(form->monitoring_level);
    if (!level)
        co_return inspector_mutation_response(context.session, 400, false, "Unsupported monitoring level",
                                              std::nullopt);
    auto job = [socket = context.state.socket, id, level = *level] {
        return run_device_monitoring_update(socket, id, level);
    };
    auto executor = co_await asio::this_coro::executor;
    auto pending = http::run_blocking(context.blocking, executor, std::move(job));
    auto outcome = co_await std::move(pending);
    // The job took just the level, so the form is still whole after the wait and its token can be
    // read here. Moving the form into the job would call for a copy, as in
    // update_identity_from_inspector.
    co_return inspector_mutation_answer(context, monitoring_mutation, std::move(outcome), form->csrf_token);
}

}  // namespace corvane::web::devices

namespace corvane::web {

// The GET routes belong to the page group and the POST routes to the form group. The inspector has
// its own paths for the same two updates because its client expects JSON with a new token, where
// the page forms expect a redirect.
void add_device_routes(Router& router) {
    router.add("GET", "/devices/{id}", RouteGroup::page, devices::page);
    router.add("POST", "/devices/{id}/identity", RouteGroup::form, devices::update_identity);
    router.add("POST", "/devices/{id}/monitoring", RouteGroup::form, devices::update_monitoring);
    router.add("POST", "/devices/{id}/delete", RouteGroup::form, devices::delete_device);
    router.add("GET", "/devices/{id}/inspector", RouteGroup::page, devices::inspector);
    router.add("POST", "/devices/{id}/inspector/identity", RouteGroup::form, devices::update_identity_from_inspector);
    router.add("POST", "/devices/{id}/inspector/monitoring", RouteGroup::form,
               devices::update_monitoring_from_inspector);
    // The handlers of the evidence pages live in evidence_page, but their paths are registered
    // here beside the other device paths.
    router.add("GET", "/devices/{id}/lldp", RouteGroup::page, evidence_page::lldp_page);
    router.add("GET", "/devices/{id}/forwarding", RouteGroup::page, evidence_page::forwarding_page);
}

}  // namespace corvane::web
