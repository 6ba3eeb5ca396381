#pragma once
// The collector configuration: one TOML document that drives collection and
// the daemon's policies. Plain values, copied deeply.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/collector/error.hpp"
#include "libs/mib/profile.hpp"

namespace corvane::collector {

// Rising rank: a channel receives events at least as severe as its minimum.
enum class EventSeverity : std::uint8_t { info, warning, critical };

enum class OuiUpdatePolicy : std::uint8_t { connected, isolated };

enum class SmtpTlsMode : std::uint8_t { starttls, implicit };

std::string_view event_severity_text(EventSeverity severity);
std::optional<EventSeverity> event_severity_from_text(std::string_view text);

struct OuiRegistryConfig {
    OuiUpdatePolicy policy = OuiUpdatePolicy::isolated;
    std::uint32_t update_interval_hours = 168;
    friend bool operator==(const OuiRegistryConfig&, const OuiRegistryConfig&) = default;
};

struct EventPolicyConfig {
    std::uint32_t monitored_missing_scans = 3;
    std::uint64_t monitored_grace_secs = 600;
    EventSeverity monitored_severity = EventSeverity::warning;
    std::uint32_t critical_missing_scans = 2;
    std::uint64_t critical_grace_secs = 300;
    EventSeverity critical_severity = EventSeverity::critical;
    std::uint32_t scan_failure_threshold = 3;
    EventSeverity scan_failure_severity = EventSeverity::warning;
    std::uint32_t topology_stability_scans = 2;
    std::uint64_t topology_stability_grace_secs = 300;
    friend bool operator==(const EventPolicyConfig&, const EventPolicyConfig&) = default;
};

struct WebhookNotificationConfig {
    std::string url;
    std::string bearer_token;  // secret
    EventSeverity minimum_severity = EventSeverity::warning;
    friend bool operator==(const WebhookNotificationConfig&, const WebhookNotificationConfig&) = default;
};

struct EmailNotificationConfig {
    std::string smtp_server;
    std::uint16_t smtp_port = 587;
    SmtpTlsMode tls = SmtpTlsMode::starttls;
    std::string username;
    std::string password;  // secret
    std::string from;
    std::vector<std::string> to;
    EventSeverity minimum_severity = EventSeverity::warning;
    friend bool operator==(const EmailNotificationConfig&, const EmailNotificationConfig&) = default;
};

struct TelegramNotificationConfig {
    std::string bot_token;  // secret
    std::string chat_id;
    EventSeverity minimum_severity = EventSeverity::warning;
    friend bool operator==(const TelegramNotificationConfig&, const TelegramNotificationConfig&) = default;
};

// A channel is on exactly when its table is present.
struct NotificationConfig {
    std::optional<WebhookNotificationConfig> webhook;
    std::optional<EmailNotificationConfig> email;
    std::optional<TelegramNotificationConfig> telegram;
    friend bool operator==(const NotificationConfig&, const NotificationConfig&) = default;
};

struct DeviceConfig {
    std::string mac_address;
    std::optional<std::string> ipv4_address;
    std::vector<std::string> oids;
    friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

struct InterfaceConfig {
    std::string name;
    std::string snmp_community;  // secret
    std::uint16_t snmp_port = 161;
    std::uint64_t arp_poll_interval_secs = 300;
    std::uint64_t snmp_poll_interval_secs = 300;
    std::vector<std::string> default_oids;
    bool managed_profile = false;
    std::uint64_t managed_interface_limit = 64;
    bool lldp_profile = false;
    std::uint64_t lldp_neighbor_limit = 256;
    bool bridge_profile = false;
    std::uint64_t bridge_forwarding_limit = 4096;
    bool qbridge_profile = false;
    bool ip_profile = false;
    std::uint64_t ip_neighbor_limit = 4096;
    std::uint64_t ip_route_limit = 4096;
    std::vector<DeviceConfig> devices;
    // Never read from nor written to the file: filled by the daemon's profile
    // resolution for interfaces whose managed_profile is on.
    std::vector<mib::ResolvedVendorProfile> resolved_vendor_profiles;
    friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

struct CollectorConfig {
    std::uint64_t network_poll_interval_secs = 300;
    OuiRegistryConfig oui_registry;
    EventPolicyConfig event_policy;
    NotificationConfig notifications;
    std::vector<mib::VendorProfileDefinition> vendor_profiles;
    std::vector<InterfaceConfig> interfaces;

    // The ordered semantic check; the first failing rule's message as a
    // configuration error.
    std::expected<void, CollectorError> validate_recurring() const;
    // The TOML text in the file's fixed layout.
    std::expected<std::string, CollectorError> to_toml() const;

    friend bool operator==(const CollectorConfig&, const CollectorConfig&) = default;
};

// The e-mail address rule of the notification settings.
bool valid_email_address(std::string_view address);

}  // namespace corvane::collector
