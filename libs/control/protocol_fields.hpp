/*
 * Maps the message structs of the control protocol onto JSON by specializing corvane::json::Record
 * for them: a record name plus a compile-time list that pairs each JSON key with a pointer to the
 * member holding its value. Nothing runs here and no state is kept; the codec's templates find a
 * table through the struct's type. Reader and writer share that one table, so a changed key or row
 * changes both directions together. Command structs come first, then four records that sit
 * directly in corvane::control. A specialization must be declared before anything in the same
 * translation unit instantiates Record for that type.
 */
#pragma once
// Field tables of the control messages. Only the codec (protocol_json.cpp)
// and tests include this: it instantiates the readers and writers of every
// record the protocol carries.

#include "libs/control/protocol.hpp"
#include "libs/json/record.hpp"

// Commands: fields in the order the request writer emits them, after
// "version" and "command". Fields with a default take it when absent and
// refuse null; optional ones take absent and null alike as no value.
template <>
struct corvane::json::Record<corvane::control::command::Status> {
    // The name is a literal of its own, not derived from the struct, so renaming the type leaves
    // this string as it was.
    static constexpr std::string_view name = "Status";
    // A command without arguments still gets a record, with an empty list, so the codec can treat
    // it like the others. Its request then holds nothing beyond "version" and "command".
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceList> {
    using R = corvane::control::command::DeviceList;
    // R only shortens the member pointers below. The compiler checks &R::filter against the
    // struct, but nothing checks the quoted key, so a misspelt key builds and simply changes the
    // protocol.
    static constexpr std::string_view name = "DeviceList";
    // The list type is deduced from the rows, so adding one needs no other edit here.
    // with_default() is given no value, so the default has to be looked up outside this table. For
    // example, a request with "limit" and no "filter" reads with the default filter, while
    // "filter": null is refused.
    static constexpr auto fields = Fields{
        field("filter", &R::filter).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::DevicePage> {
    using R = corvane::control::command::DevicePage;
    static constexpr std::string_view name = "DevicePage";
    // The rows of DeviceList with "cursor" placed before "limit". A written request therefore runs
    // version, command, filter, cursor, limit; moving a row moves its key in the output.
    static constexpr auto fields = Fields{
        field("filter", &R::filter).with_default(),
        field("cursor", &R::cursor),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::InventorySummary> {
    static constexpr std::string_view name = "InventorySummary";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceShow> {
    using R = corvane::control::command::DeviceShow;
    static constexpr std::string_view name = "DeviceShow";
    // No modifier is set on "id", so whether it may be missing or null depends on the member's
    // type and not on this table.
    static constexpr auto fields = Fields{
        field("id", &R::id),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceUpdate> {
    using R = corvane::control::command::DeviceUpdate;
    static constexpr std::string_view name = "DeviceUpdate";
    // "id" picks the device and "identity" carries the new data as one value under its own key, so
    // the parts of the identity do not appear beside "id" at the top level.
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("identity", &R::identity),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceMonitoringUpdate> {
    using R = corvane::control::command::DeviceMonitoringUpdate;
    static constexpr std::string_view name = "DeviceMonitoringUpdate";
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("level", &R::level),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceDelete> {
    using R = corvane::control::command::DeviceDelete;
    static constexpr std::string_view name = "DeviceDelete";
    // This has the same shape as DeviceShow, a lone "id". Only the "command" value written ahead
    // of the fields tells the two requests apart, so the command must be settled before a table is
    // chosen.
    static constexpr auto fields = Fields{
        field("id", &R::id),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::GatewayList> {
    using R = corvane::control::command::GatewayList;
    static constexpr std::string_view name = "GatewayList";
    // Leaving out "include_stale" is allowed here and in the neighbour, forwarding and topology
    // tables below, since each marks it with_default(). A null is refused in all of them.
    static constexpr auto fields = Fields{
        field("include_stale", &R::include_stale).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::LldpNeighborList> {
    using R = corvane::control::command::LldpNeighborList;
    static constexpr std::string_view name = "LldpNeighborList";
    // Bridge forwarding and topology list requests repeat these three rows with the same keys and
    // order. Keep them in step if a shared key changes, as each table spells its keys separately.
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),
        field("include_stale", &R::include_stale).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::LldpNeighborPage> {
    using R = corvane::control::command::LldpNeighborPage;
    static constexpr std::string_view name = "LldpNeighborPage";
    // Differs from LldpNeighborList only by "cursor", which sits between "include_stale" and
    // "limit" as it does in BridgeForwardingPage.
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),
        field("include_stale", &R::include_stale).with_default(),
        field("cursor", &R::cursor),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::BridgeForwardingList> {
    using R = corvane::control::command::BridgeForwardingList;
    static constexpr std::string_view name = "BridgeForwardingList";
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),
        field("include_stale", &R::include_stale).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::BridgeForwardingPage> {
    using R = corvane::control::command::BridgeForwardingPage;
    static constexpr std::string_view name = "BridgeForwardingPage";
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),
        field("include_stale", &R::include_stale).with_default(),
        field("cursor", &R::cursor),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::TopologyGraph> {
    using R = corvane::control::command::TopologyGraph;
    static constexpr std::string_view name = "TopologyGraph";
    // Although the result is a graph, the request is shaped like the list commands, so "limit" and
    // "include_stale" are sent under the same keys.
    static constexpr auto fields = Fields{
        field("device_id", &R::device_id),
        field("include_stale", &R::include_stale).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::EventList> {
    using R = corvane::control::command::EventList;
    static constexpr std::string_view name = "EventList";
    static constexpr auto fields = Fields{
        field("filter", &R::filter).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::EventPageWithDevices> {
    using R = corvane::control::command::EventPageWithDevices;
    static constexpr std::string_view name = "EventPageWithDevices";
    // Row for row the same as EventList. The two remain separate records because the command, not
    // the fields, selects which struct is filled.
    static constexpr auto fields = Fields{
        field("filter", &R::filter).with_default(),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::DeviceEvents> {
    using R = corvane::control::command::DeviceEvents;
    static constexpr std::string_view name = "DeviceEvents";
    // Paging here goes by "before_id", not by the "cursor" key of the device and neighbour pages.
    // It stands beside "id", so the two must not be swapped: "id" maps to R::id and "before_id" to
    // R::before_id.
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("before_id", &R::before_id),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::EventAcknowledge> {
    using R = corvane::control::command::EventAcknowledge;
    static constexpr std::string_view name = "EventAcknowledge";
    // "id" names the event here, whereas in the device commands the same key names a device. Keys
    // have meaning only within their own record.
    static constexpr auto fields = Fields{
        field("id", &R::id),
        field("acknowledged_by", &R::acknowledged_by),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::ScanHistory> {
    using R = corvane::control::command::ScanHistory;
    static constexpr std::string_view name = "ScanHistory";
    static constexpr auto fields = Fields{
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::ScanPage> {
    using R = corvane::control::command::ScanPage;
    static constexpr std::string_view name = "ScanPage";
    // ScanHistory with "before_id" added in front, the same paging key that DeviceEvents uses.
    static constexpr auto fields = Fields{
        field("before_id", &R::before_id),
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::ScanRun> {
    static constexpr std::string_view name = "ScanRun";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::StorageStatus> {
    static constexpr std::string_view name = "StorageStatus";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::StorageProfileUpdate> {
    using R = corvane::control::command::StorageProfileUpdate;
    static constexpr std::string_view name = "StorageProfileUpdate";
    // "profile" is also the key in VendorProfileUpsert, but each row points into its own struct,
    // so the two values may have unrelated types.
    static constexpr auto fields = Fields{
        field("profile", &R::profile),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::StoragePrune> {
    static constexpr std::string_view name = "StoragePrune";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::OuiStatus> {
    static constexpr std::string_view name = "OuiStatus";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::OuiUpdate> {
    static constexpr std::string_view name = "OuiUpdate";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::OuiRegistryConfigUpdate> {
    using R = corvane::control::command::OuiRegistryConfigUpdate;
    static constexpr std::string_view name = "OuiRegistryConfigUpdate";
    // The unit is part of the key: an interval of two days is sent as 48 under
    // "update_interval_hours". Changing the unit means changing the key and the member together.
    static constexpr auto fields = Fields{
        field("policy", &R::policy),
        field("update_interval_hours", &R::update_interval_hours),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::NotificationProviders> {
    static constexpr std::string_view name = "NotificationProviders";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::SnmpConfiguration> {
    static constexpr std::string_view name = "SnmpConfiguration";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::SnmpCommunityUpdate> {
    using R = corvane::control::command::SnmpCommunityUpdate;
    static constexpr std::string_view name = "SnmpCommunityUpdate";
    static constexpr auto fields = Fields{
        field("interface", &R::interface),
        field("community", &R::community),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::NotificationTest> {
    using R = corvane::control::command::NotificationTest;
    static constexpr std::string_view name = "NotificationTest";
    static constexpr auto fields = Fields{
        field("provider", &R::provider),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::TelegramNotificationUpdate> {
    using R = corvane::control::command::TelegramNotificationUpdate;
    static constexpr std::string_view name = "TelegramNotificationUpdate";
    // No row has a default, so what an absent or null "bot_token" or "chat_id" means is decided by
    // the member types. Check those before relying on a partial update.
    static constexpr auto fields = Fields{
        field("enabled", &R::enabled),
        field("bot_token", &R::bot_token),
        field("chat_id", &R::chat_id),
        field("minimum_severity", &R::minimum_severity),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::EmailNotificationUpdate> {
    using R = corvane::control::command::EmailNotificationUpdate;
    static constexpr std::string_view name = "EmailNotificationUpdate";
    // As in the Telegram table, "enabled" opens the list and "minimum_severity" closes it, with
    // the provider's own settings between them. Username and password are separate rows, so each
    // is read and written independently of the other.
    static constexpr auto fields = Fields{
        field("enabled", &R::enabled),
        field("smtp_server", &R::smtp_server),
        field("smtp_port", &R::smtp_port),
        field("tls", &R::tls),
        field("username", &R::username),
        field("password", &R::password),
        field("from", &R::from),
        field("recipients", &R::recipients),
        field("minimum_severity", &R::minimum_severity),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::MibBundleList> {
    using R = corvane::control::command::MibBundleList;
    static constexpr std::string_view name = "MibBundleList";
    static constexpr auto fields = Fields{
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::MibBundleInstall> {
    using R = corvane::control::command::MibBundleInstall;
    static constexpr std::string_view name = "MibBundleInstall";
    // The request carries a token and has no key for the bundle's contents. The token is not the
    // identifier used later: MibBundleEnablementUpdate refers to a bundle by "bundle_sha256".
    static constexpr auto fields = Fields{
        field("staging_token", &R::staging_token),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::MibBundleEnablementUpdate> {
    using R = corvane::control::command::MibBundleEnablementUpdate;
    static constexpr std::string_view name = "MibBundleEnablementUpdate";
    static constexpr auto fields = Fields{
        field("bundle_sha256", &R::bundle_sha256),
        field("enabled", &R::enabled),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::VendorProfileList> {
    using R = corvane::control::command::VendorProfileList;
    static constexpr std::string_view name = "VendorProfileList";
    static constexpr auto fields = Fields{
        field("limit", &R::limit),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::VendorProfileUpsert> {
    using R = corvane::control::command::VendorProfileUpsert;
    static constexpr std::string_view name = "VendorProfileUpsert";
    // The whole profile travels under one key, with no "name" beside it at the top level. Enabling
    // and deleting instead address a profile through a top-level "name".
    static constexpr auto fields = Fields{
        field("profile", &R::profile),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::VendorProfileEnablementUpdate> {
    using R = corvane::control::command::VendorProfileEnablementUpdate;
    static constexpr std::string_view name = "VendorProfileEnablementUpdate";
    static constexpr auto fields = Fields{
        field("name", &R::name),
        field("enabled", &R::enabled),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::VendorProfileDelete> {
    using R = corvane::control::command::VendorProfileDelete;
    static constexpr std::string_view name = "VendorProfileDelete";
    static constexpr auto fields = Fields{
        field("name", &R::name),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::BackupCreate> {
    using R = corvane::control::command::BackupCreate;
    static constexpr std::string_view name = "BackupCreate";
    // Only "appliance_set" may fall back to a default; "name" has no such marking. A request
    // holding just "name" therefore reads with the default appliance set.
    static constexpr auto fields = Fields{
        field("name", &R::name),
        field("appliance_set", &R::appliance_set).with_default(),
    };
};

template <>
struct corvane::json::Record<corvane::control::command::ConfigReload> {
    static constexpr std::string_view name = "ConfigReload";
    static constexpr Fields<> fields{};
};

template <>
struct corvane::json::Record<corvane::control::command::ConfigApply> {
    using R = corvane::control::command::ConfigApply;
    static constexpr std::string_view name = "ConfigApply";
    // The configuration is passed in the request itself under "contents", unlike ConfigReload,
    // which has no fields.
    static constexpr auto fields = Fields{
        field("contents", &R::contents),
    };
};

template <>
struct corvane::json::Record<corvane::control::ServiceStatus> {
    using R = corvane::control::ServiceStatus;
    static constexpr std::string_view name = "ServiceStatus";
    // From here on the structs belong to corvane::control and not to its command namespace. Times
    // again carry their unit in the key, so an uptime of 90 seconds appears as 90000 under
    // "uptime_ms".
    static constexpr auto fields = Fields{
        field("pid", &R::pid),
        field("uptime_ms", &R::uptime_ms),
        field("database", &R::database),
    };
};

template <>
struct corvane::json::Record<corvane::control::MutationResult> {
    using R = corvane::control::MutationResult;
    static constexpr std::string_view name = "MutationResult";
    // "published_runs" is the one row here marked omit_when_none(): with no value the key is left
    // out instead of written as null. Because an optional field reads absent and null alike, the
    // result still reads back as no value.
    static constexpr auto fields = Fields{
        field("operation", &R::operation),
        field("message", &R::message),
        field("published_runs", &R::published_runs).omit_when_none(),
    };
};

template <>
struct corvane::json::Record<corvane::control::SnmpInterfaceStatus> {
    using R = corvane::control::SnmpInterfaceStatus;
    static constexpr std::string_view name = "SnmpInterfaceStatus";
    // There is a "configured" key but none for the community that SnmpCommunityUpdate sends, so
    // this record has no place to return it. The five profile keys are separate rows, each tied to
    // its own member.
    static constexpr auto fields = Fields{
        field("interface", &R::interface),
        field("configured", &R::configured),
        field("port", &R::port),
        field("poll_interval_secs", &R::poll_interval_secs),
        field("managed_profile", &R::managed_profile),
        field("lldp_profile", &R::lldp_profile),
        field("bridge_profile", &R::bridge_profile),
        field("qbridge_profile", &R::qbridge_profile),
        field("ip_profile", &R::ip_profile),
    };
};

template <>
struct corvane::json::Record<corvane::control::ProtocolError> {
    using R = corvane::control::ProtocolError;
    static constexpr std::string_view name = "ProtocolError";
    // Code and text are separate keys, so a caller can branch on "code" without parsing "message".
    static constexpr auto fields = Fields{
        field("code", &R::code),
        field("message", &R::message),
    };
};
