/*
 * Maps the members of the configuration structs to key names by specialising json::Record and
 * json::Enum for the types in config.hpp. A few small templates turn a pointer to member into a
 * field descriptor: defaulted takes its fallback from a default-constructed record, optional lets
 * a value be absent, and a plain field attaches neither. The tables nest, from CollectorConfig
 * down to devices and notification channels. The default values themselves stay in the struct
 * initialisers, and a member that is left off its table is unknown to whatever walks that table.
 * Code that uses json::Record or json::Enum for these types must see these specialisations first.
 */
#pragma once
// Field tables of the configuration records: the TOML reader and writer and
// the JSON forms all follow them (key names, order, defaults).

#include "libs/collector/config.hpp"
#include "libs/json/record.hpp"

namespace corvane::collector::fields {

// Left undefined on purpose of the specialisation below: an argument that is not a pointer to
// member fails to compile instead of yielding a wrong type.
template <auto P>
struct member_of;
// Deduces the owning record and the member type from the pointer alone, so
// &EmailNotificationConfig::smtp_port gives that struct and std::uint16_t, and callers name
// neither.
template <class T, class M, M T::*P>
struct member_of<P> {
    using record = T;
    using type = M;
};

// The member's default is whatever a default-constructed record holds.
template <auto P>
typename member_of<P>::type default_of() {
    // Builds a fresh record on every call and copies one member out, so
    // &InterfaceConfig::snmp_port yields 161. Editing an initialiser in config.hpp therefore
    // changes the default here too; the record must stay default-constructible.
    return typename member_of<P>::record{}.*P;
}

template <auto P>
constexpr auto defaulted(std::string_view name) {
    // Hands over the address of default_of rather than a value. A function address is a constant
    // expression, so the tables can be constexpr even where the member is a vector or a nested
    // record.
    return json::field(name, P).with_default(&default_of<P>);
}

// For std::optional members: an absent key reads as an empty optional, and an empty optional
// writes no key, so absence survives a read followed by a write.
template <auto P>
constexpr auto optional(std::string_view name) {
    return json::field(name, P).default_none().omit_when_none();
}

}  // namespace corvane::collector::fields

template <>
struct corvane::json::Enum<corvane::collector::EventSeverity> {
    using E = corvane::collector::EventSeverity;
    // std::array deduces its element type from the entries, which must all agree; the explicit
    // string_view makes that type a pair of enumerator and view. The table is written out apart
    // from the enum, so a new enumerator needs an entry here as well.
    static constexpr std::array names = {
        std::pair{E::info, std::string_view{"info"}},
        std::pair{E::warning, std::string_view{"warning"}},
        std::pair{E::critical, std::string_view{"critical"}},
    };
};

template <>
struct corvane::json::Enum<corvane::collector::OuiUpdatePolicy> {
    using E = corvane::collector::OuiUpdatePolicy;
    // These spellings are what configuration text holds; after renaming one, text with the old
    // spelling no longer matches an entry.
    static constexpr std::array names = {
        std::pair{E::connected, std::string_view{"connected"}},
        std::pair{E::isolated, std::string_view{"isolated"}},
    };
};

template <>
struct corvane::json::Enum<corvane::collector::SmtpTlsMode> {
    using E = corvane::collector::SmtpTlsMode;
    static constexpr std::array names = {
        std::pair{E::starttls, std::string_view{"starttls"}},
        std::pair{E::implicit, std::string_view{"implicit"}},
    };
};

template <>
struct corvane::json::Record<corvane::collector::OuiRegistryConfig> {
    using R = corvane::collector::OuiRegistryConfig;
    static constexpr std::string_view name = "OuiRegistryConfig";
    // Both keys have fallbacks, so an empty table stands for the isolated policy and 168 hours.
    static constexpr auto fields = Fields{
        corvane::collector::fields::defaulted<&R::policy>("policy"),
        corvane::collector::fields::defaulted<&R::update_interval_hours>("update_interval_hours"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::EventPolicyConfig> {
    using R = corvane::collector::EventPolicyConfig;
    static constexpr std::string_view name = "EventPolicyConfig";
    // Each key falls back on its own: a table that sets only critical_missing_scans to 5 still
    // gets 300 for critical_grace_secs and critical for critical_severity.
    static constexpr auto fields = Fields{
        corvane::collector::fields::defaulted<&R::monitored_missing_scans>("monitored_missing_scans"),
        corvane::collector::fields::defaulted<&R::monitored_grace_secs>("monitored_grace_secs"),
        corvane::collector::fields::defaulted<&R::monitored_severity>("monitored_severity"),
        corvane::collector::fields::defaulted<&R::critical_missing_scans>("critical_missing_scans"),
        corvane::collector::fields::defaulted<&R::critical_grace_secs>("critical_grace_secs"),
        corvane::collector::fields::defaulted<&R::critical_severity>("critical_severity"),
        corvane::collector::fields::defaulted<&R::scan_failure_threshold>("scan_failure_threshold"),
        corvane::collector::fields::defaulted<&R::scan_failure_severity>("scan_failure_severity"),
        corvane::collector::fields::defaulted<&R::topology_stability_scans>("topology_stability_scans"),
        corvane::collector::fields::defaulted<&R::topology_stability_grace_secs>("topology_stability_grace_secs"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::WebhookNotificationConfig> {
    using R = corvane::collector::WebhookNotificationConfig;
    static constexpr std::string_view name = "WebhookNotificationConfig";
    // A specialisation of a corvane::json template looks names up in that namespace, so field and
    // Fields need no prefix while the collector helpers need their full path. The url has no
    // fallback; a missing bearer_token becomes an empty string.
    static constexpr auto fields = Fields{
        field("url", &R::url),
        corvane::collector::fields::defaulted<&R::bearer_token>("bearer_token"),
        corvane::collector::fields::defaulted<&R::minimum_severity>("minimum_severity"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::EmailNotificationConfig> {
    using R = corvane::collector::EmailNotificationConfig;
    static constexpr std::string_view name = "EmailNotificationConfig";
    // Defaults do not look at other members: a table with tls set to implicit and no smtp_port
    // still gets 587. Server, sender and recipients carry no fallback.
    static constexpr auto fields = Fields{
        field("smtp_server", &R::smtp_server),
        corvane::collector::fields::defaulted<&R::smtp_port>("smtp_port"),
        corvane::collector::fields::defaulted<&R::tls>("tls"),
        corvane::collector::fields::defaulted<&R::username>("username"),
        corvane::collector::fields::defaulted<&R::password>("password"),
        field("from", &R::from),
        field("to", &R::to),
        corvane::collector::fields::defaulted<&R::minimum_severity>("minimum_severity"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::TelegramNotificationConfig> {
    using R = corvane::collector::TelegramNotificationConfig;
    static constexpr std::string_view name = "TelegramNotificationConfig";
    // Token and chat carry no fallback, since no useful value could stand in for either; only the
    // severity has one, warning.
    static constexpr auto fields = Fields{
        field("bot_token", &R::bot_token),
        field("chat_id", &R::chat_id),
        corvane::collector::fields::defaulted<&R::minimum_severity>("minimum_severity"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::NotificationConfig> {
    using R = corvane::collector::NotificationConfig;
    static constexpr std::string_view name = "NotificationConfig";
    // An empty optional is what marks a channel as off, so these must not fall back to a
    // default-constructed channel record, which would count as present with empty settings.
    static constexpr auto fields = Fields{
        corvane::collector::fields::optional<&R::webhook>("webhook"),
        corvane::collector::fields::optional<&R::email>("email"),
        corvane::collector::fields::optional<&R::telegram>("telegram"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::DeviceConfig> {
    using R = corvane::collector::DeviceConfig;
    static constexpr std::string_view name = "DeviceConfig";
    // A missing ipv4_address stays empty rather than becoming an empty string; apply_discoveries
    // relies on that to fill in the address found by ARP.
    static constexpr auto fields = Fields{
        field("mac_address", &R::mac_address),
        corvane::collector::fields::optional<&R::ipv4_address>("ipv4_address"),
        corvane::collector::fields::defaulted<&R::oids>("oids"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::InterfaceConfig> {
    using R = corvane::collector::InterfaceConfig;
    static constexpr std::string_view name = "InterfaceConfig";
    // resolved_vendor_profiles is absent from this table, and that keeps it out of the file.
    // Equality still compares it, so an interface whose profiles have been resolved differs from
    // the same interface read back from text.
    static constexpr auto fields = Fields{
        field("name", &R::name),
        corvane::collector::fields::defaulted<&R::snmp_community>("snmp_community"),
        corvane::collector::fields::defaulted<&R::snmp_port>("snmp_port"),
        corvane::collector::fields::defaulted<&R::arp_poll_interval_secs>("arp_poll_interval_secs"),
        corvane::collector::fields::defaulted<&R::snmp_poll_interval_secs>("snmp_poll_interval_secs"),
        corvane::collector::fields::defaulted<&R::default_oids>("default_oids"),
        corvane::collector::fields::defaulted<&R::managed_profile>("managed_profile"),
        corvane::collector::fields::defaulted<&R::managed_interface_limit>("managed_interface_limit"),
        corvane::collector::fields::defaulted<&R::lldp_profile>("lldp_profile"),
        corvane::collector::fields::defaulted<&R::lldp_neighbor_limit>("lldp_neighbor_limit"),
        corvane::collector::fields::defaulted<&R::bridge_profile>("bridge_profile"),
        corvane::collector::fields::defaulted<&R::bridge_forwarding_limit>("bridge_forwarding_limit"),
        corvane::collector::fields::defaulted<&R::qbridge_profile>("qbridge_profile"),
        corvane::collector::fields::defaulted<&R::ip_profile>("ip_profile"),
        corvane::collector::fields::defaulted<&R::ip_neighbor_limit>("ip_neighbor_limit"),
        corvane::collector::fields::defaulted<&R::ip_route_limit>("ip_route_limit"),
        corvane::collector::fields::defaulted<&R::devices>("devices"),
    };
};

template <>
struct corvane::json::Record<corvane::collector::CollectorConfig> {
    using R = corvane::collector::CollectorConfig;
    static constexpr std::string_view name = "CollectorConfig";
    // Missing sub-tables take whole default records, for example no notification channels at all.
    // An empty vendor_profiles list is left out on writing, and interfaces is the one key here
    // without a fallback.
    static constexpr auto fields = Fields{
        corvane::collector::fields::defaulted<&R::network_poll_interval_secs>("network_poll_interval_secs"),
        corvane::collector::fields::defaulted<&R::oui_registry>("oui_registry"),
        corvane::collector::fields::defaulted<&R::event_policy>("event_policy"),
        corvane::collector::fields::defaulted<&R::notifications>("notifications"),
        corvane::collector::fields::defaulted<&R::vendor_profiles>("vendor_profiles").omit_when_empty(),
        field("interfaces", &R::interfaces),
    };
};
