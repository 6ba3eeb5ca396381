// The ordered semantic check of a read configuration. Messages name keys,
// limits and interface names only, never a value of the notification tables.

#include <fmt/format.h>

#include "libs/collector/config.hpp"
#include "libs/collector/config_fields.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::collector {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale as std::isalpha would.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The returned std::unexpected converts to an expected of whatever value type the caller returns,
// so the checks can return it directly.
std::unexpected<CollectorError> refuse(std::string message) {
    return std::unexpected(CollectorError::config(std::move(message)));
}

bool webhook_ok(const WebhookNotificationConfig& w) {
    std::string_view url = text::trim(w.url);
    if (url.size() > 2048 || text::contains_white_space(url)) return false;
    std::string_view rest = url.substr(std::string_view("https://").size());
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find('@') != std::string_view::npos) return false;
    // An empty token passes, so a webhook can be used without one. The limits count bytes.
    return w.bearer_token.size() <= 4096 && !text::contains_control(w.bearer_token);
}

bool smtp_ok(const EmailNotificationConfig& e) {
    if (e.smtp_port == 0) return false;
    const std::string& server = e.smtp_server;
    // The dot checks read front() and back(), so the empty test has to come first.
    if (server.empty() || server.size() > 253 || server.front() == '.' || server.back() == '.') return false;
    // Colons and square brackets are accepted beside host name characters, which leaves room for
    // an IPv6 literal.
    for (char c : server)
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.' && c != ':' && c != '[' && c != ']')
            return false;
    if (e.username.size() > 512 || e.password.size() > 4096) return false;
    // Credentials come as a pair: both empty means no login, and a user name without a password,
    // or the reverse, is refused.
    if (e.username.empty() != e.password.empty()) return false;
    return !text::contains_control(e.username) && !text::contains_control(e.password);
}

// The token must be digits, a colon and at least one more character. For "12:ab" the colon is at
// 2, and 2 + 1 is below the size 5, so it passes this test; "12:" has size 3 and is refused.
bool telegram_ok(const TelegramNotificationConfig& t) {
    const std::string& token = t.bot_token;
    auto colon = token.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= token.size() || token.size() > 256) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (!ascii_digit(token[i])) return false;
    // This loop covers the whole token, so what follows the first colon may use letters, digits,
    // hyphens, underscores and further colons.
    for (char c : token)
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '_' && c != ':') return false;
    const std::string& chat = t.chat_id;
    return !chat.empty() && chat.size() <= 128 && !text::contains_white_space(chat) && !text::contains_control(chat);
}

// Checks one interface's limits and the profiles that depend on managed_profile. Its messages
// carry the interface name, which validate_recurring has already found not to be blank.
std::expected<void, CollectorError> check_interface(const InterfaceConfig& i) {
    // Both ends are inclusive and zero is refused, so a limit cannot stand for "none" or
    // "unlimited".
    auto range = [&](std::string_view key, std::uint64_t value,
                     std::uint64_t max) -> std::expected<void, CollectorError> {
        if (value < 1 || value > max)
            return refuse(fmt::format("interface {} {} must be between 1 and {}", i.name, key, max));
        return {};
    };
    auto needs_managed = [&](std::string_view key, bool on) -> std::expected<void, CollectorError> {
        if (on && !i.managed_profile)
            return refuse(fmt::format("interface {} {} requires managed_profile = true", i.name, key));
        return {};
    };
    // The limits are checked whether or not their profile is switched on, so a disabled profile
    // still needs a limit within its range.
    CORVANE_TRY_VOID(range("managed_interface_limit", i.managed_interface_limit, 128));
    CORVANE_TRY_VOID(needs_managed("lldp_profile", i.lldp_profile));
    CORVANE_TRY_VOID(range("lldp_neighbor_limit", i.lldp_neighbor_limit, 1024));
    CORVANE_TRY_VOID(needs_managed("bridge_profile", i.bridge_profile));
    CORVANE_TRY_VOID(range("bridge_forwarding_limit", i.bridge_forwarding_limit, 16384));
    CORVANE_TRY_VOID(needs_managed("qbridge_profile", i.qbridge_profile));
    CORVANE_TRY_VOID(needs_managed("ip_profile", i.ip_profile));
    CORVANE_TRY_VOID(range("ip_neighbor_limit", i.ip_neighbor_limit, 16384));
    return range("ip_route_limit", i.ip_route_limit, 16384);
}

}  // namespace

// The TOML writer takes enumeration texts from json::enum_text as well, so this text matches the
// one in a written configuration.
std::string_view event_severity_text(EventSeverity severity) { return json::enum_text(severity); }

std::optional<EventSeverity> event_severity_from_text(std::string_view text) {
    return json::enum_from_text<EventSeverity>(text);
}

// Splits at the last @ and checks only the lengths of the two parts. For "a@b" the @ is at 1, so
// the local part is 1 long and the domain 3 - 1 - 1 = 1. The part limits allow at most 64 + 1 +
// 253 = 318 bytes; the 320 limit turns away longer input before it is scanned.
bool valid_email_address(std::string_view address) {
    if (address.empty() || address.size() > 320) return false;
    if (text::contains_white_space(address) || text::contains_control(address)) return false;
    auto at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    std::size_t local = at;
    std::size_t domain = address.size() - at - 1;
    return local >= 1 && local <= 64 && domain >= 1 && domain <= 253;
}

// Stops at the first rule broken, so the order of the checks decides which message the user sees
// when several things are wrong.
std::expected<void, CollectorError> CollectorConfig::validate_recurring() const {
    if (network_poll_interval_secs == 0)
        return refuse("network_poll_interval_secs must be greater than zero in recurring mode");
    if (interfaces.empty()) return refuse("collector configuration must contain at least one interface");
    // Names made only of white space count as empty. This runs before check_interface, whose
    // messages need a name to point at.
    for (const auto& i : interfaces)
        if (text::trim(i.name).empty()) return refuse("collector interface names must not be empty");

    // A count of zero is refused, unlike the grace periods below.
    constexpr std::uint32_t max_count = 1000;
    const std::pair<std::string_view, std::uint32_t> counts[] = {
        {"monitored_missing_scans", event_policy.monitored_missing_scans},
        {"critical_missing_scans", event_policy.critical_missing_scans},
        {"scan_failure_threshold", event_policy.scan_failure_threshold},
        {"topology_stability_scans", event_policy.topology_stability_scans},
    };
    for (const auto& [key, value] : counts)
        if (value < 1 || value > max_count)
            return refuse(fmt::format("event_policy.{} must be between 1 and {}", key, max_count));
    // 2592000 seconds are 30 days of 86400 seconds. Zero is allowed, so there is no lower bound to
    // test.
    constexpr std::uint64_t max_grace = 2592000;
    const std::pair<std::string_view, std::uint64_t> graces[] = {
        {"monitored_grace_secs", event_policy.monitored_grace_secs},
        {"critical_grace_secs", event_policy.critical_grace_secs},
        {"topology_stability_grace_secs", event_policy.topology_stability_grace_secs},
    };
    for (const auto& [key, value] : graces)
        if (value > max_grace) return refuse(fmt::format("event_policy.{} must not exceed {} seconds", key, max_grace));

    // Each notification table is optional, and an absent one is skipped. The scheme is tested
    // apart from the rest both to give its own message and because webhook_ok relies on it.
    if (const auto& w = notifications.webhook) {
        if (!text::trim(w->url).starts_with("https://")) return refuse("notifications.webhook.url must use https://");
        if (!webhook_ok(*w)) return refuse("notifications.webhook contains an invalid URL or bearer token");
    }
    if (const auto& e = notifications.email) {
        if (!smtp_ok(*e)) return refuse("notifications.email contains invalid SMTP connection settings");
        // The recipient count is settled before the addresses are looked at, so the loop below
        // runs at most 32 times.
        if (e->to.empty() || e->to.size() > 32) return refuse("notifications.email.to must contain 1-32 recipients");
        if (!valid_email_address(e->from)) return refuse("notifications.email.from contains an invalid address");
        for (const auto& to : e->to)
            if (!valid_email_address(to)) return refuse("notifications.email.to contains an invalid address");
    }
    if (const auto& t = notifications.telegram)
        if (!telegram_ok(*t)) return refuse("notifications.telegram contains an invalid bot token or chat ID");

    // The bounds are inclusive: one day up to 8760 hours, which is 365 days.
    if (oui_registry.update_interval_hours < 24 || oui_registry.update_interval_hours > 8760)
        return refuse(fmt::format("oui_registry.update_interval_hours must be between {} and {}", 24, 8760));

    // Only the message is carried over; it is wrapped again as a configuration error like the
    // others.
    if (auto r = mib::validate_profile_set(vendor_profiles); !r) return refuse(r.error().message());

    for (const auto& i : interfaces) CORVANE_TRY_VOID(check_interface(i));
    return {};
}

}  // namespace corvane::collector
