/*
 * Pins which recurring-mode configurations are refused, with the exact wording and the rule that
 * wins when several are broken. A table of small changes drives the main test: a fresh valid
 * configuration is built, one change is applied to it, and the outcome is compared with the
 * expected text. Many cases sit on both sides of a limit, and several break two rules at once, so
 * a reordered check fails here even if each rule still works. The remaining tests cover the
 * address rule on its own, the absence of secrets in messages, and the prefix that each kind of
 * error puts before its text.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libs/collector/config.hpp"

namespace corvane::collector {
namespace {

// Sets the name alone, so the limits and profile switches keep their defaults. The "valid" case
// therefore also requires those defaults to pass validation.
InterfaceConfig iface_named(std::string name) {
    InterfaceConfig i;
    i.name = std::move(name);
    return i;
}

// Valid, with every provider and a vendor profile present, so that each
// change below exercises one rule.
CollectorConfig base() {
    // Must stay valid as a whole: a fault introduced here would fail the "ok" cases and could hide
    // the rule that another case is after.
    CollectorConfig c;
    c.notifications.webhook = WebhookNotificationConfig{"https://hooks.example.net/x", "token", EventSeverity::warning};
    // The two empty strings are the user name and password. Both empty is an accepted pair, which
    // lets the cases below set one or both.
    c.notifications.email = EmailNotificationConfig{
        "smtp.example.net",    587, SmtpTlsMode::starttls, "", "", "noc@example.net", {"ops@example.net"},
        EventSeverity::warning};
    c.notifications.telegram = TelegramNotificationConfig{"123456:ABC-def_gh", "-1001", EventSeverity::info};
    mib::VendorProfileDefinition p;
    p.name = "cisco";
    // The digest rule asks for 64 characters, so the length matters here.
    p.bundle_sha256 = std::string(64, '0');
    p.sys_object_id_prefixes = {"1.3.6.1.4.1.9"};
    p.objects = {{"IF-MIB", "ifDescr", mib::SelectorMode::column, "", 8}};
    c.vendor_profiles = {p};
    // Two interfaces are needed: cases put a fault in the second to show that checking goes past
    // the first, or in both to show which one is reported.
    c.interfaces = {iface_named("eth0"), iface_named("eth1")};
    return c;
}

// One row of the table. The message is compared with the error's text(), which lacks the
// "collector configuration error: " prefix that message() adds.
struct Case {
    const char* what;
    std::function<void(CollectorConfig&)> change;
    std::string message;  // "ok" when accepted
};

// Rows follow the order in which the rules are applied, and the numbers in the comments between
// them mark that order. A row with two faults expects the text of the earlier rule, so moving a
// check in the validator means revisiting those rows.
TEST(ValidateRecurring, OrderAndMessages) {
    // The explicit reference return types matter: with a deduced type these lambdas would return
    // copies, and a change would not reach the configuration. They dereference without a check, so
    // base() has to fill in all three providers.
    auto W = [](CollectorConfig& c) -> WebhookNotificationConfig& { return *c.notifications.webhook; };
    auto email = [](CollectorConfig& c) -> EmailNotificationConfig& { return *c.notifications.email; };
    auto tg = [](CollectorConfig& c) -> TelegramNotificationConfig& { return *c.notifications.telegram; };
    const std::string hook = "notifications.webhook contains an invalid URL or bearer token";
    // Covers server, port and credentials together; sender and recipient faults have texts of
    // their own.
    const std::string smtp = "notifications.email contains invalid SMTP connection settings";
    // Covers token and chat ID. Only the first colon divides the token: "99:a-b_c:d:" passes,
    // whereas "12a:abc" fails for the letter before it. The 256-byte limit counts the whole token,
    // "1:" plus 254 characters.
    const std::string bot = "notifications.telegram contains an invalid bot token or chat ID";
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, "ok"},
        // 1 and 2
        {"zero interval before no interface",
         [](auto& c) {
             // Both faults are present, and the interval is the one reported.
             c.network_poll_interval_secs = 0;
             c.interfaces.clear();
         },
         "network_poll_interval_secs must be greater than zero in recurring mode"},
        {"no interface", [](auto& c) { c.interfaces.clear(); },
         "collector configuration must contain at least one interface"},
        // 3 comes before the event policy
        {"blank name in the last interface",
         [](auto& c) {
             // A name of nothing but blanks counts as empty. The event policy is broken too, so
             // this also shows that the names of all interfaces are examined before the policy.
             c.interfaces[1].name = " \t";
             c.event_policy.monitored_missing_scans = 0;
         },
         "collector interface names must not be empty"},
        {"blank inside a name", [](auto& c) { c.interfaces[1].name = "eth 1"; }, "ok"},
        // 4 and 5
        {"monitored_missing_scans 0", [](auto& c) { c.event_policy.monitored_missing_scans = 0; },
         "event_policy.monitored_missing_scans must be between 1 and 1000"},
        {"topology_stability_scans 1001", [](auto& c) { c.event_policy.topology_stability_scans = 1001; },
         "event_policy.topology_stability_scans must be between 1 and 1000"},
        {"counts at 1 and 1000",
         [](auto& c) {
             // Both ends of the range are accepted.
             c.event_policy.critical_missing_scans = 1;
             c.event_policy.scan_failure_threshold = 1000;
         },
         "ok"},
        {"counts before graces",
         [](auto& c) {
             // The grace is one second over its limit, yet the count is reported, because the
             // counts are checked before the graces.
             c.event_policy.scan_failure_threshold = 0;
             c.event_policy.monitored_grace_secs = 2592001;
         },
         "event_policy.scan_failure_threshold must be between 1 and 1000"},
        {"grace at the limit and zero",
         [](auto& c) {
             // Unlike the counts, a grace may be zero; the upper limit itself is still allowed.
             c.event_policy.critical_grace_secs = 2592000;
             c.event_policy.monitored_grace_secs = 0;
         },
         "ok"},
        {"critical grace 2592001", [](auto& c) { c.event_policy.critical_grace_secs = 2592001; },
         "event_policy.critical_grace_secs must not exceed 2592000 seconds"},
        {"stability grace 2592001", [](auto& c) { c.event_policy.topology_stability_grace_secs = 2592001; },
         "event_policy.topology_stability_grace_secs must not exceed 2592000 seconds"},
        // 6 webhook
        {"http scheme", [&](auto& c) { W(c).url = "http://h/x"; }, "notifications.webhook.url must use https://"},
        {"capital scheme", [&](auto& c) { W(c).url = "HTTPS://h/x"; }, "notifications.webhook.url must use https://"},
        {"blanks around url", [&](auto& c) { W(c).url = "  https://h/x \n"; }, "ok"},
        {"scheme alone", [&](auto& c) { W(c).url = "https://"; }, hook},
        {"slash after scheme", [&](auto& c) { W(c).url = "https:///x"; }, hook},
        {"query after scheme", [&](auto& c) { W(c).url = "https://?x"; }, hook},
        {"fragment after scheme", [&](auto& c) { W(c).url = "https://#x"; }, hook},
        {"user info", [&](auto& c) { W(c).url = "https://u@h/x"; }, hook},
        {"@ after the first slash", [&](auto& c) { W(c).url = "https://h/u@x"; }, "ok"},
        {"blank inside", [&](auto& c) { W(c).url = "https://h/a b"; }, hook},
        {"2048 bytes", [&](auto& c) { W(c).url = " https://h/" + std::string(2048 - 10, 'a') + " "; }, "ok"},
        {"2049 bytes", [&](auto& c) { W(c).url = "https://h/" + std::string(2049 - 10, 'a'); }, hook},
        {"empty token", [&](auto& c) { W(c).bearer_token = ""; }, "ok"},
        {"4096-byte token", [&](auto& c) { W(c).bearer_token = std::string(4096, 't'); }, "ok"},
        {"4097-byte token", [&](auto& c) { W(c).bearer_token = std::string(4097, 't'); }, hook},
        {"tab in token", [&](auto& c) { W(c).bearer_token = "a\tb"; }, hook},
        {"line break in token", [&](auto& c) { W(c).bearer_token = "ab\n"; }, hook},
        // 7 e-mail
        {"port 0", [&](auto& c) { email(c).smtp_port = 0; }, smtp},
        {"server begins with a dot", [&](auto& c) { email(c).smtp_server = ".example.net"; }, smtp},
        {"server ends with a dot", [&](auto& c) { email(c).smtp_server = "example.net."; }, smtp},
        {"underscore in server", [&](auto& c) { email(c).smtp_server = "smtp_1.example.net"; }, smtp},
        {"blank in server", [&](auto& c) { email(c).smtp_server = "smtp example"; }, smtp},
        {"non-ASCII server", [&](auto& c) { email(c).smtp_server = "m\u00e4il.example"; }, smtp},
        {"254-byte server", [&](auto& c) { email(c).smtp_server = std::string(254, 'a'); }, smtp},
        {"253-byte server", [&](auto& c) { email(c).smtp_server = std::string(253, 'a'); }, "ok"},
        {"IPv4 server", [&](auto& c) { email(c).smtp_server = "198.51.100.7"; }, "ok"},
        {"IPv6 server", [&](auto& c) { email(c).smtp_server = "[2001:db8::1]"; }, "ok"},
        {"hyphenated server", [&](auto& c) { email(c).smtp_server = "mail-relay.example-site.net"; }, "ok"},
        {"user without password", [&](auto& c) { email(c).username = "u"; }, smtp},
        {"password without user", [&](auto& c) { email(c).password = "p"; }, smtp},
        {"user and password",
         [&](auto& c) {
             email(c).username = "u";
             email(c).password = "p";
         },
         "ok"},
        {"control in password",
         [&](auto& c) {
             // The user name is set so that the control character is the only fault, not a
             // password without a user.
             email(c).username = "u";
             email(c).password = "p\x01";
         },
         smtp},
        {"513-byte user",
         [&](auto& c) {
             // The password is present for the same reason: only the length can cause the refusal.
             email(c).username = std::string(513, 'u');
             email(c).password = "p";
         },
         smtp},
        {"no recipient", [&](auto& c) { email(c).to.clear(); }, "notifications.email.to must contain 1-32 recipients"},
        {"33 recipients", [&](auto& c) { email(c).to.assign(33, "a@b"); },
         "notifications.email.to must contain 1-32 recipients"},
        {"32 recipients", [&](auto& c) { email(c).to.assign(32, "a@b"); }, "ok"},
        {"bad from and bad to",
         [&](auto& c) {
             // Sender and recipient are both malformed; the sender is checked first.
             email(c).from = "nobody";
             email(c).to = {"x"};
         },
         "notifications.email.from contains an invalid address"},
        {"second recipient bad",
         [&](auto& c) {
             // The first recipient is good, so the refusal shows that checking continues down the
             // list.
             email(c).to = {"a@b", "c d@e"};
         },
         "notifications.email.to contains an invalid address"},
        {"connection before recipients",
         [&](auto& c) {
             // The connection settings are judged before the recipient count.
             email(c).smtp_port = 0;
             email(c).to.clear();
         },
         smtp},
        // 8 telegram
        {"token without colon", [&](auto& c) { tg(c).bot_token = "123456"; }, bot},
        {"token begins with colon", [&](auto& c) { tg(c).bot_token = ":abc"; }, bot},
        {"letter before colon", [&](auto& c) { tg(c).bot_token = "12a:abc"; }, bot},
        {"token ends with its colon", [&](auto& c) { tg(c).bot_token = "123:"; }, bot},
        {"slash in token", [&](auto& c) { tg(c).bot_token = "123:ab/c"; }, bot},
        {"257-byte token", [&](auto& c) { tg(c).bot_token = "1:" + std::string(255, 'a'); }, bot},
        {"256-byte token", [&](auto& c) { tg(c).bot_token = "1:" + std::string(254, 'a'); }, "ok"},
        {"further colons", [&](auto& c) { tg(c).bot_token = "99:a-b_c:d:"; }, "ok"},
        {"empty chat", [&](auto& c) { tg(c).chat_id = ""; }, bot},
        {"129-byte chat", [&](auto& c) { tg(c).chat_id = std::string(129, '1'); }, bot},
        {"blank in chat", [&](auto& c) { tg(c).chat_id = "a b"; }, bot},
        {"at-sign chat", [&](auto& c) { tg(c).chat_id = "@channel"; }, "ok"},
        // 9 registry interval, before profiles and interfaces
        {"23 hours", [](auto& c) { c.oui_registry.update_interval_hours = 23; },
         "oui_registry.update_interval_hours must be between 24 and 8760"},
        {"8761 hours", [](auto& c) { c.oui_registry.update_interval_hours = 8761; },
         "oui_registry.update_interval_hours must be between 24 and 8760"},
        {"24 and 8760 hours", [](auto& c) { c.oui_registry.update_interval_hours = 8760; }, "ok"},
        {"registry before profiles",
         [](auto& c) {
             // Zero is outside 24 to 8760 and the profile name is empty as well; the interval is
             // reported.
             c.oui_registry.update_interval_hours = 0;
             c.vendor_profiles[0].name = "";
         },
         "oui_registry.update_interval_hours must be between 24 and 8760"},
        // 10 vendor profiles, before interface limits
        {"profile error text unchanged",
         [](auto& c) {
             // The route limit is also out of range, so the digest text proves that profiles come
             // first. That text follows the "vendor profile validation failed: " prefix.
             c.vendor_profiles[0].bundle_sha256 = "x";
             c.interfaces[0].ip_route_limit = 0;
         },
         "vendor profile validation failed: bundle digest must be 64 lowercase hexadecimal characters"},
        {"no profiles", [](auto& c) { c.vendor_profiles.clear(); }, "ok"},
        // 11 interfaces
        {"limit before requirement",
         [](auto& c) {
             // LLDP without the managed profile would be refused too, but the limit is checked
             // first.
             c.interfaces[0].lldp_profile = true;
             c.interfaces[0].managed_interface_limit = 0;
         },
         "interface eth0 managed_interface_limit must be between 1 and 128"},
        {"lldp without managed", [](auto& c) { c.interfaces[0].lldp_profile = true; },
         "interface eth0 lldp_profile requires managed_profile = true"},
        {"lldp limit 1025", [](auto& c) { c.interfaces[0].lldp_neighbor_limit = 1025; },
         "interface eth0 lldp_neighbor_limit must be between 1 and 1024"},
        {"bridge without managed", [](auto& c) { c.interfaces[0].bridge_profile = true; },
         "interface eth0 bridge_profile requires managed_profile = true"},
        {"bridge limit 16385", [](auto& c) { c.interfaces[0].bridge_forwarding_limit = 16385; },
         "interface eth0 bridge_forwarding_limit must be between 1 and 16384"},
        {"qbridge without managed", [](auto& c) { c.interfaces[0].qbridge_profile = true; },
         "interface eth0 qbridge_profile requires managed_profile = true"},
        {"ip without managed", [](auto& c) { c.interfaces[0].ip_profile = true; },
         "interface eth0 ip_profile requires managed_profile = true"},
        {"ip neighbour limit 0 with ip off", [](auto& c) { c.interfaces[0].ip_neighbor_limit = 0; },
         "interface eth0 ip_neighbor_limit must be between 1 and 16384"},
        {"route limit 16385", [](auto& c) { c.interfaces[0].ip_route_limit = 16385; },
         "interface eth0 ip_route_limit must be between 1 and 16384"},
        {"name as written",
         [](auto& c) {
             // The name is quoted untrimmed, which is why the expected text has two spaces on
             // either side of it.
             c.interfaces[0].name = " eth0 ";
             c.interfaces[0].managed_interface_limit = 129;
         },
         "interface  eth0  managed_interface_limit must be between 1 and 128"},
        {"first faulty interface reported",
         [](auto& c) {
             // Interfaces are checked one after another. If the managed limit were tested on every
             // interface before any route limit, eth1 would be reported instead.
             c.interfaces[0].ip_route_limit = 0;
             c.interfaces[1].managed_interface_limit = 0;
         },
         "interface eth0 ip_route_limit must be between 1 and 16384"},
        {"every profile on with managed",
         [](auto& c) {
             // A reference, since changes to a copy would leave the configuration as base() made
             // it and the case would pass without testing anything.
             auto& i = c.interfaces[1];
             i.managed_profile = i.lldp_profile = i.bridge_profile = i.qbridge_profile = i.ip_profile = true;
             i.managed_interface_limit = 128;
             i.lldp_neighbor_limit = 1024;
             i.bridge_forwarding_limit = i.ip_neighbor_limit = i.ip_route_limit = 16384;
         },
         "ok"},
        {"not examined",
         [](auto& c) {
             // A zero port, an empty community and a repeated interface name are accepted by this
             // validation; refusing any of them would change its behaviour.
             c.interfaces[0].snmp_port = 0;
             c.interfaces[0].snmp_community = "";
             c.interfaces[1].name = "eth0";
         },
         "ok"},
    };
    for (const auto& c : cases) {
        // Rebuilt for every row so that one change cannot leak into the next.
        CollectorConfig config = base();
        c.change(config);
        auto r = config.validate_recurring();
        // Success maps to "ok", so a single comparison catches a wrong text, an unexpected refusal
        // and an unexpected acceptance.
        std::string got = r ? "ok" : r.error().text();
        EXPECT_EQ(got, c.message) << c.what;
        // error() may be read only when there is no value.
        if (!r) {
            EXPECT_EQ(r.error().kind(), CollectorError::Kind::config);
        }
    }
}

// No message quotes a value of the notification tables.
TEST(ValidateRecurring, MessagesNeverQuoteNotificationValues) {
    CollectorConfig c = base();
    // The line break makes the token invalid, and comparing the full message below shows that none
    // of the token appears in it.
    c.notifications.webhook->bearer_token = "secret-token\n";
    auto r = c.validate_recurring();
    // Stops the test on success, because error() is read next.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "collector configuration error: notifications.webhook contains an invalid URL or bearer token");
}

// The limits are 64 bytes before the @ and 253 after it. A further @ is accepted, as in "x@y@z".
// Non-ASCII letters pass, but the blank U+2003 does not, so testing for ASCII blanks alone would
// be too little.
TEST(EmailAddress, Rule) {
    const std::pair<std::string, bool> cases[] = {
        {"a@b", true},
        {"", false},
        {"ab", false},
        {"@b", false},
        {"a@", false},
        {"a @b", false},
        {"a@\tb", false},
        {"a@b\u2003", false},
        {std::string(64, 'l') + "@" + std::string(253, 'd'), true},
        {std::string(64, 'l') + "@d", true},
        {std::string(65, 'l') + "@d", false},
        {"l@" + std::string(253, 'd'), true},
        {"l@" + std::string(254, 'd'), false},
        {"x@y@z", true},
        {"j\u00f6rg@b\u00fccher.example", true},
        {"a\x01@b", false},
    };
    for (const auto& [address, valid] : cases) EXPECT_EQ(valid_email_address(address), valid) << address;
}

TEST(CollectorError, DisplayTexts) {
    // The prefix is added even though the text itself begins with similar words.
    EXPECT_EQ(CollectorError::config("collector configuration must contain at least one interface").message(),
              "collector configuration error: collector configuration must contain at least one interface");
    // Expects the system's description followed by the number, here 2 for ENOENT as on Linux.
    EXPECT_EQ(CollectorError::from_errno(ENOENT).message(),
              "collector I/O error: No such file or directory (os error 2)");
    // An error code from the standard library must give the same layout as a raw errno value.
    EXPECT_EQ(CollectorError::from_io(std::make_error_code(std::errc::permission_denied)).message(),
              "collector I/O error: Permission denied (os error 13)");
    EXPECT_EQ(CollectorError::collect("x").message(), "collection error: x");
    EXPECT_EQ(CollectorError::sink("broken pipe").message(), "observation sink error: broken pipe");
}

}  // namespace
}  // namespace corvane::collector
