/*
 * Declares the values that cross the control socket and ties each to its wire name. A Request
 * holds one command struct in a variant; a Response holds either a ResponseData payload or a
 * ProtocolError. Command names come from the structs themselves through `command_tags`, while
 * payload names sit in a separate array matched by position. The encode and decode functions
 * convert between these values and JSON text. A new command needs its struct and a place in
 * RequestCommand; a new payload needs a place in ResponseData and a name at the same position in
 * `response_kinds`.
 */
#pragma once
// The control socket's messages: one request line in, one response line out.
// This header declares the values; the codec's field tables and their
// instantiation live in protocol_fields.hpp and protocol_json.cpp so that
// users of the protocol compile quickly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/control/error_code.hpp"
#include "libs/json/record.hpp"
#include "libs/mib/profile.hpp"
#include "libs/records/detail.hpp"
#include "libs/records/device.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/event.hpp"
#include "libs/records/evidence.hpp"
#include "libs/records/mib_bundle.hpp"
#include "libs/records/notification.hpp"
#include "libs/records/oui.hpp"
#include "libs/records/requests.hpp"
#include "libs/records/scan.hpp"
#include "libs/records/storage.hpp"
#include "libs/records/topology.hpp"
#include "libs/records/vendor_profile.hpp"

namespace corvane::control {

// Requests and responses both start out with this number, so raising it changes what either side
// sends by default.
inline constexpr std::uint16_t protocol_version = 1;
// A request body (and, at the receiver, a request line with its newline)
// may be at most this long.
inline constexpr std::size_t max_message_bytes = 65'536;
// The same rule for responses: the console's largest pages need more room.
inline constexpr std::size_t max_response_bytes = 4'194'304;

// The wire words come from the Enum specialisation at the end of this header, not from the
// enumerators' numbers.
enum class NotificationProvider : std::uint8_t { email, telegram };

// ---------------------------------------------------------------- commands

// One struct per command, in the protocol's declaration order. `tag` is the
// wire name, `mutating` whether the peer needs the right to change daemon
// state (and whether the client waits the long time-out).
namespace command {

// As the first alternative of RequestCommand this is what a default-constructed request holds.
// `tag` and `mutating` are static and so take no part in the comparison: two commands without
// fields are always equal.
struct Status {
    static constexpr std::string_view tag = "status";
    static constexpr bool mutating = false;
    friend bool operator==(const Status&, const Status&) = default;
};
// `limit` starts at zero and the type puts no bound on it beyond 32 bits, so whoever builds the
// command must set the wanted count.
struct DeviceList {
    static constexpr std::string_view tag = "device_list";
    static constexpr bool mutating = false;
    records::DeviceListFilter filter;
    std::uint32_t limit = 0;
    friend bool operator==(const DeviceList&, const DeviceList&) = default;
};
// Only the request; the answer type of the same name is records::DevicePage, so keep the namespace
// when both are in view. An absent `cursor` carries no position to continue from.
struct DevicePage {
    static constexpr std::string_view tag = "device_page";
    static constexpr bool mutating = false;
    records::DeviceListFilter filter;
    std::optional<records::DevicePageCursor> cursor;
    std::uint32_t limit = 0;
    friend bool operator==(const DevicePage&, const DevicePage&) = default;
};
struct InventorySummary {
    static constexpr std::string_view tag = "inventory_summary";
    static constexpr bool mutating = false;
    friend bool operator==(const InventorySummary&, const InventorySummary&) = default;
};
struct DeviceShow {
    static constexpr std::string_view tag = "device_show";
    static constexpr bool mutating = false;
    std::int64_t id = 0;
    friend bool operator==(const DeviceShow&, const DeviceShow&) = default;
};
// The same struct serves as the scheduler's action::DeviceUpdate, so a field added here travels on
// to the scheduler. There the identity is expected to be normalised, while a value decoded from
// the wire has no such promise.
struct DeviceUpdate {
    static constexpr std::string_view tag = "device_update";
    static constexpr bool mutating = true;
    std::int64_t id = 0;
    records::DeviceIdentityUpdate identity;
    friend bool operator==(const DeviceUpdate&, const DeviceUpdate&) = default;
};
// `level` has a valid starting value, so code that forgets to set it still compiles and asks for
// `observed`.
struct DeviceMonitoringUpdate {
    static constexpr std::string_view tag = "device_monitoring_update";
    static constexpr bool mutating = true;
    std::int64_t id = 0;
    records::MonitoringLevel level = records::MonitoringLevel::observed;
    friend bool operator==(const DeviceMonitoringUpdate&, const DeviceMonitoringUpdate&) = default;
};
struct DeviceDelete {
    static constexpr std::string_view tag = "device_delete";
    static constexpr bool mutating = true;
    std::int64_t id = 0;
    friend bool operator==(const DeviceDelete&, const DeviceDelete&) = default;
};
struct GatewayList {
    static constexpr std::string_view tag = "gateway_list";
    static constexpr bool mutating = false;
    bool include_stale = false;
    std::uint32_t limit = 0;
    friend bool operator==(const GatewayList&, const GatewayList&) = default;
};
// `device_id` is optional rather than using 0 as a marker, so a missing filter cannot be confused
// with a device numbered 0.
struct LldpNeighborList {
    static constexpr std::string_view tag = "lldp_neighbor_list";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::uint32_t limit = 0;
    friend bool operator==(const LldpNeighborList&, const LldpNeighborList&) = default;
};
// Adds a cursor to the fields of LldpNeighborList. The two have separate payload types in
// ResponseData, a plain vector and a page, so one cannot stand in for the other.
struct LldpNeighborPage {
    static constexpr std::string_view tag = "lldp_neighbor_page";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::optional<records::EvidencePageCursor> cursor;
    std::uint32_t limit = 0;
    friend bool operator==(const LldpNeighborPage&, const LldpNeighborPage&) = default;
};
struct BridgeForwardingList {
    static constexpr std::string_view tag = "bridge_forwarding_list";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::uint32_t limit = 0;
    friend bool operator==(const BridgeForwardingList&, const BridgeForwardingList&) = default;
};
// Uses the same cursor type as LldpNeighborPage, so the compiler will not notice a cursor of one
// listing being handed to the other.
struct BridgeForwardingPage {
    static constexpr std::string_view tag = "bridge_forwarding_page";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::optional<records::EvidencePageCursor> cursor;
    std::uint32_t limit = 0;
    friend bool operator==(const BridgeForwardingPage&, const BridgeForwardingPage&) = default;
};
struct TopologyGraph {
    static constexpr std::string_view tag = "topology_graph";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> device_id;
    bool include_stale = false;
    std::uint32_t limit = 0;
    friend bool operator==(const TopologyGraph&, const TopologyGraph&) = default;
};
struct EventList {
    static constexpr std::string_view tag = "event_list";
    static constexpr bool mutating = false;
    records::EventFilter filter;
    std::uint32_t limit = 0;
    friend bool operator==(const EventList&, const EventList&) = default;
};
struct EventPageWithDevices {
    static constexpr std::string_view tag = "event_page_with_devices";
    static constexpr bool mutating = false;
    records::EventFilter filter;
    std::uint32_t limit = 0;
    friend bool operator==(const EventPageWithDevices&, const EventPageWithDevices&) = default;
};
// `id` names the device and `before_id` an event. Both are 64-bit integers, so swapping them in an
// aggregate initialiser compiles.
struct DeviceEvents {
    static constexpr std::string_view tag = "device_events";
    static constexpr bool mutating = false;
    std::int64_t id = 0;
    std::optional<std::int64_t> before_id;
    std::uint32_t limit = 0;
    friend bool operator==(const DeviceEvents&, const DeviceEvents&) = default;
};
// `acknowledged_by` is the client's own claim. The action of the same name adds the peer's process
// and user id, which is why that action has its own struct instead of an alias.
struct EventAcknowledge {
    static constexpr std::string_view tag = "event_acknowledge";
    static constexpr bool mutating = true;
    std::int64_t id = 0;
    std::string acknowledged_by;
    friend bool operator==(const EventAcknowledge&, const EventAcknowledge&) = default;
};
struct ScanHistory {
    static constexpr std::string_view tag = "scan_history";
    static constexpr bool mutating = false;
    std::uint32_t limit = 0;
    friend bool operator==(const ScanHistory&, const ScanHistory&) = default;
};
struct ScanPage {
    static constexpr std::string_view tag = "scan_page";
    static constexpr bool mutating = false;
    std::optional<std::int64_t> before_id;
    std::uint32_t limit = 0;
    friend bool operator==(const ScanPage&, const ScanPage&) = default;
};
// Has no fields, yet it is mutating, so ControlClient allows each step 120 seconds by default
// instead of 2.
struct ScanRun {
    static constexpr std::string_view tag = "scan_run";
    static constexpr bool mutating = true;
    friend bool operator==(const ScanRun&, const ScanRun&) = default;
};
struct StorageStatus {
    static constexpr std::string_view tag = "storage_status";
    static constexpr bool mutating = false;
    friend bool operator==(const StorageStatus&, const StorageStatus&) = default;
};
// The enumerator is spelled `default_` because `default` is a C++ keyword.
struct StorageProfileUpdate {
    static constexpr std::string_view tag = "storage_profile_update";
    static constexpr bool mutating = true;
    records::RetentionProfile profile = records::RetentionProfile::default_;
    friend bool operator==(const StorageProfileUpdate&, const StorageProfileUpdate&) = default;
};
struct StoragePrune {
    static constexpr std::string_view tag = "storage_prune";
    static constexpr bool mutating = true;
    friend bool operator==(const StoragePrune&, const StoragePrune&) = default;
};
struct OuiStatus {
    static constexpr std::string_view tag = "oui_status";
    static constexpr bool mutating = false;
    friend bool operator==(const OuiStatus&, const OuiStatus&) = default;
};
struct OuiUpdate {
    static constexpr std::string_view tag = "oui_update";
    static constexpr bool mutating = true;
    friend bool operator==(const OuiUpdate&, const OuiUpdate&) = default;
};
// `policy` is free text here, so an unknown word passes the type and has to be refused by whoever
// handles the command.
struct OuiRegistryConfigUpdate {
    static constexpr std::string_view tag = "oui_registry_config_update";
    static constexpr bool mutating = true;
    std::string policy;
    std::uint32_t update_interval_hours = 0;
    friend bool operator==(const OuiRegistryConfigUpdate&, const OuiRegistryConfigUpdate&) = default;
};
struct NotificationProviders {
    static constexpr std::string_view tag = "notification_providers";
    static constexpr bool mutating = false;
    friend bool operator==(const NotificationProviders&, const NotificationProviders&) = default;
};
// A read, but one that goes through the daemon command channel like the changes do: it is also an
// alternative of DaemonAction, and changes_state() names it as an exception. Being non-mutating,
// it gets the client's short time-out.
struct SnmpConfiguration {
    static constexpr std::string_view tag = "snmp_configuration";
    static constexpr bool mutating = false;
    friend bool operator==(const SnmpConfiguration&, const SnmpConfiguration&) = default;
};
// The optional tells a missing community from an empty one, two cases a plain string would merge.
// Keep the value out of logs and error texts.
struct SnmpCommunityUpdate {
    static constexpr std::string_view tag = "snmp_community_update";
    static constexpr bool mutating = true;
    std::string interface;
    std::optional<std::string> community;  // a secret
    friend bool operator==(const SnmpCommunityUpdate&, const SnmpCommunityUpdate&) = default;
};
// Marked mutating, so it needs the right to change state and gets the long time-out, although
// changes_state() reports that it leaves the daemon as it was.
struct NotificationTest {
    static constexpr std::string_view tag = "notification_test";
    static constexpr bool mutating = true;
    NotificationProvider provider = NotificationProvider::email;
    friend bool operator==(const NotificationTest&, const NotificationTest&) = default;
};
// A missing `bot_token` and an empty one are different values, so a handler can tell that the
// client sent no token. `minimum_severity` is unchecked text at this level.
struct TelegramNotificationUpdate {
    static constexpr std::string_view tag = "telegram_notification_update";
    static constexpr bool mutating = true;
    bool enabled = false;
    std::optional<std::string> bot_token;  // a secret
    std::string chat_id;
    std::string minimum_severity;
    friend bool operator==(const TelegramNotificationUpdate&, const TelegramNotificationUpdate&) = default;
};
// `password` is optional for the same reason as the bot token. `smtp_port` cannot exceed 65,535 by
// its type, but it starts at 0, so it has to be set.
struct EmailNotificationUpdate {
    static constexpr std::string_view tag = "email_notification_update";
    static constexpr bool mutating = true;
    bool enabled = false;
    std::string smtp_server;
    std::uint16_t smtp_port = 0;
    std::string tls;
    std::string username;
    std::optional<std::string> password;  // a secret
    std::string from;
    std::vector<std::string> recipients;
    std::string minimum_severity;
    friend bool operator==(const EmailNotificationUpdate&, const EmailNotificationUpdate&) = default;
};
struct MibBundleList {
    static constexpr std::string_view tag = "mib_bundle_list";
    static constexpr bool mutating = false;
    std::uint32_t limit = 0;
    friend bool operator==(const MibBundleList&, const MibBundleList&) = default;
};
// Carries only a token, not the bundle, so the request line stays small. It is not passed to the
// scheduler in this form: the action there is MibBundleRegistration, which holds a whole
// registration record.
struct MibBundleInstall {
    static constexpr std::string_view tag = "mib_bundle_install";
    static constexpr bool mutating = true;
    std::string staging_token;
    friend bool operator==(const MibBundleInstall&, const MibBundleInstall&) = default;
};
// Here the bundle is named by `bundle_sha256`, unlike the install command, which names it by a
// staging token; the two strings are not interchangeable.
struct MibBundleEnablementUpdate {
    static constexpr std::string_view tag = "mib_bundle_enablement_update";
    static constexpr bool mutating = true;
    std::string bundle_sha256;
    bool enabled = false;
    friend bool operator==(const MibBundleEnablementUpdate&, const MibBundleEnablementUpdate&) = default;
};
struct VendorProfileList {
    static constexpr std::string_view tag = "vendor_profile_list";
    static constexpr bool mutating = false;
    std::uint32_t limit = 0;
    friend bool operator==(const VendorProfileList&, const VendorProfileList&) = default;
};
// Carries the whole definition, so its encoded size counts towards the client's limit of 65,536
// bytes.
struct VendorProfileUpsert {
    static constexpr std::string_view tag = "vendor_profile_upsert";
    static constexpr bool mutating = true;
    mib::VendorProfileDefinition profile;
    friend bool operator==(const VendorProfileUpsert&, const VendorProfileUpsert&) = default;
};
struct VendorProfileEnablementUpdate {
    static constexpr std::string_view tag = "vendor_profile_enablement_update";
    static constexpr bool mutating = true;
    std::string name;
    bool enabled = false;
    friend bool operator==(const VendorProfileEnablementUpdate&, const VendorProfileEnablementUpdate&) = default;
};
struct VendorProfileDelete {
    static constexpr std::string_view tag = "vendor_profile_delete";
    static constexpr bool mutating = true;
    std::string name;
    friend bool operator==(const VendorProfileDelete&, const VendorProfileDelete&) = default;
};
// Mutating, but without a counterpart in DaemonAction, so it cannot be handed to
// DaemonCommandSender::execute() as it stands.
struct BackupCreate {
    static constexpr std::string_view tag = "backup_create";
    static constexpr bool mutating = true;
    std::string name;
    bool appliance_set = false;
    friend bool operator==(const BackupCreate&, const BackupCreate&) = default;
};
struct ConfigReload {
    static constexpr std::string_view tag = "config_reload";
    static constexpr bool mutating = true;
    friend bool operator==(const ConfigReload&, const ConfigReload&) = default;
};
// The configuration text travels inside the JSON line, and the limit applies to the encoded form.
// JSON writes a newline as at least two bytes, so 40,000 bytes with 1,000 newlines among them need
// at least 41,000.
struct ConfigApply {
    static constexpr std::string_view tag = "config_apply";
    static constexpr bool mutating = true;
    std::string contents;
    friend bool operator==(const ConfigApply&, const ConfigApply&) = default;
};

}  // namespace command

using RequestCommand =
    std::variant<command::Status, command::DeviceList, command::DevicePage, command::InventorySummary,
                 command::DeviceShow, command::DeviceUpdate, command::DeviceMonitoringUpdate, command::DeviceDelete,
                 command::GatewayList, command::LldpNeighborList, command::LldpNeighborPage,
                 command::BridgeForwardingList, command::BridgeForwardingPage, command::TopologyGraph,
                 command::EventList, command::EventPageWithDevices, command::DeviceEvents, command::EventAcknowledge,
                 command::ScanHistory, command::ScanPage, command::ScanRun, command::StorageStatus,
                 command::StorageProfileUpdate, command::StoragePrune, command::OuiStatus, command::OuiUpdate,
                 command::OuiRegistryConfigUpdate, command::NotificationProviders, command::SnmpConfiguration,
                 command::SnmpCommunityUpdate, command::NotificationTest, command::TelegramNotificationUpdate,
                 command::EmailNotificationUpdate, command::MibBundleList, command::MibBundleInstall,
                 command::MibBundleEnablementUpdate, command::VendorProfileList, command::VendorProfileUpsert,
                 command::VendorProfileEnablementUpdate, command::VendorProfileDelete, command::BackupCreate,
                 command::ConfigReload, command::ConfigApply>;

// Taken from the variant, so it follows when a command is added; it is 43 for the list above.
inline constexpr std::size_t command_count = std::variant_size_v<RequestCommand>;

// Every tag, in declaration order.
inline constexpr auto command_tags = []<std::size_t... I>(std::index_sequence<I...>) {
    // Expands to one `tag` for each alternative, so index 1 gives "device_list". An alternative
    // without a static `tag` fails to compile here, and the order cannot drift from the variant's.
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, RequestCommand>::tag...};
}
(std::make_index_sequence<command_count>{});

std::string_view command_tag(const RequestCommand& command);
// ControlClient::timeout_for relies on this to choose between the short and the long time-out.
bool is_mutating(const RequestCommand& command);

// Default construction gives the current version and a Status command, so setting `command` is
// enough to build any other request.
struct Request {
    std::uint16_t version = protocol_version;
    RequestCommand command;
    friend bool operator==(const Request&, const Request&) = default;
};

// ---------------------------------------------------------------- answers

// The answer to `status`.
struct ServiceStatus {
    std::uint32_t pid = 0;
    // 64 bits, because a 32-bit count of milliseconds would wrap after about 49.7 days.
    std::uint64_t uptime_ms = 0;
    records::DatabaseHealth database;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// The answer to every mutating command.
struct MutationResult {
    // The three fields match the first three of DaemonActionResult in name and type, so a
    // scheduler result can be carried over field by field.
    std::string operation;
    std::string message;
    std::optional<std::uint64_t> published_runs;  // only for a change that publishes scan runs
    friend bool operator==(const MutationResult&, const MutationResult&) = default;
};

// One collector interface's SNMP settings; the community itself never travels.
struct SnmpInterfaceStatus {
    // The same struct is used in DaemonActionResult::snmp_interfaces, so the scheduler's list can
    // become a response payload without conversion.
    std::string interface;
    bool configured = false;
    std::uint16_t port = 0;
    std::uint64_t poll_interval_secs = 0;
    bool managed_profile = false;
    bool lldp_profile = false;
    bool bridge_profile = false;
    bool qbridge_profile = false;
    bool ip_profile = false;
    friend bool operator==(const SnmpInterfaceStatus&, const SnmpInterfaceStatus&) = default;
};

// The payload of an ok response. Every kind's value type is distinct, so the
// alternative index is the kind; response_kinds names them in that order.
using ResponseData =
    std::variant<ServiceStatus, std::vector<records::DeviceSummary>, records::DevicePage, records::InventorySummary,
                 records::DeviceDetail, records::EventPage, std::vector<records::GatewayEvidence>,
                 std::vector<records::LldpNeighborRecord>, records::LldpNeighborPage,
                 std::vector<records::BridgeForwardingRecord>, records::BridgeForwardingPage, records::TopologyGraph,
                 std::vector<records::ScanRunSummary>, records::ScanPage, records::StorageStatus,
                 records::OuiRegistryStatus, std::vector<records::NotificationProviderStatus>,
                 std::vector<SnmpInterfaceStatus>, std::vector<records::MibBundleRecord>,
                 std::vector<records::VendorProfileRecord>, MutationResult>;

// Matched to ResponseData by position alone: index 4 is records::DeviceDetail and "device", index
// 20 is MutationResult and "mutation". Insert a new name at exactly the place its type has in the
// variant.
inline constexpr std::array<std::string_view, 21> response_kinds = {
    "status",
    "devices",
    "device_page",
    "inventory_summary",
    "device",
    "event_page",
    "gateways",
    "lldp_neighbors",
    "lldp_neighbor_page",
    "bridge_forwarding",
    "bridge_forwarding_page",
    "topology_graph",
    "scans",
    "scan_page",
    "storage_status",
    "oui_registry",
    "notification_providers",
    "snmp_configuration",
    "mib_bundles",
    "vendor_profiles",
    "mutation",
};
// Compares only the counts, so a forgotten name stops the build, but two names in swapped places
// would still pass.
static_assert(response_kinds.size() == std::variant_size_v<ResponseData>);

// Needs a variant that holds a value; the index of a valueless one lies outside the array.
inline std::string_view kind_tag(const ResponseData& data) { return response_kinds[data.index()]; }

// `code` is the wire text: a peer may send one that no ErrorCode names.
struct ProtocolError {
    // Kept as text so that an unknown code from a peer survives to be shown or passed on, instead
    // of being folded into a known one.
    std::string code;
    std::string message;
    // Looked up anew on each call, so it follows `code` if that is changed. A text such as "busy",
    // which the table lacks, gives nothing, and callers must handle that case.
    std::optional<ErrorCode> error_code() const { return error_code_from_text(code); }
    friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

using ResponseOutcome = std::variant<ResponseData, ProtocolError>;

struct Response {
    // A default-constructed Response counts as ok and holds a zeroed ServiceStatus, because the
    // first alternative is chosen at both levels of the variant. Build responses through ok() or
    // error() so that such a value is not sent by accident.
    std::uint16_t version = protocol_version;
    ResponseOutcome outcome;

    // Out of line, as are the codec's functions: the variants' move code is
    // large and every file that includes this header would compile it.
    static Response ok(ResponseData data);
    // ErrorCode is a scoped enumeration and does not convert to a string, so the compiler can tell
    // this overload from the textual one.
    static Response error(ErrorCode code, std::string message);
    // A code as text, for peers that answer with any text.
    static Response error(std::string code, std::string message);
    // The payload of an ok response, or nullptr.
    const ResponseData* data() const { return std::get_if<ResponseData>(&outcome); }
    // The error of an error response, or nullptr.
    const ProtocolError* protocol_error() const { return std::get_if<ProtocolError>(&outcome); }

    // Compares the version as well as the outcome, so equal payloads under different versions are
    // unequal.
    friend bool operator==(const Response&, const Response&) = default;
};

// ---------------------------------------------------------------- codec

// The compact JSON body of a request, without the newline.
std::string encode_request(const Request& request);
// One received request line (newline included) to a request, or the reader's
// refusal with its position.
std::expected<Request, std::string> decode_request(std::string_view line);

// The compact and the pretty (two-space) form of a response.
std::string encode_response(const Response& response);
// Meant for people to read: it spreads over several lines, whereas the socket carries one line per
// response, so use encode_response there.
std::string encode_response_pretty(const Response& response);
// The bytes of a response, final newline or not.
std::expected<Response, std::string> decode_response(std::string_view bytes);

// The protocol records as generic JSON objects (an absent count left out).
json::Value to_value(const ServiceStatus& status);
json::Value to_value(const MutationResult& result);
json::Value to_value(const SnmpInterfaceStatus& status);

}  // namespace corvane::control

// Stands outside the control namespace because the primary template belongs to corvane::json. It
// must be visible before code that makes the compiler instantiate Enum for this type.
template <>
struct corvane::json::Enum<corvane::control::NotificationProvider> {
    using E = corvane::control::NotificationProvider;
    // A new provider needs its pair here, since the compiler does not compare this list with the
    // enumeration. The words are part of the protocol: changing one breaks peers that still use
    // the old word.
    static constexpr std::array names = {
        std::pair{E::email, std::string_view{"email"}},
        std::pair{E::telegram, std::string_view{"telegram"}},
    };
};
