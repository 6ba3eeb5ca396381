/*
 * Exercises the TOML side of the collector configuration in both directions: text through
 * read_toml_config into a CollectorConfig, and a CollectorConfig through to_toml into text.
 * Written output is checked as exact text and read back by our own reader; the round-trip test
 * adds Python's tomllib, so that a mistake shared by our writer and reader still shows. Refusals
 * are compared word for word, with key path, line and column, and further tests cover nesting
 * depth and keeping values out of messages. The tests share no state: each builds its
 * configurations and documents from small helpers and fixtures.
 */
#include <gtest/gtest.h>

#include "libs/collector/config.hpp"
#include "libs/collector/tests/support.hpp"
#include "libs/collector/toml_read.hpp"

namespace corvane::collector {
namespace {

using test_support::fixture;

// Fields not set here keep their defaults, so the result equals what a document naming only the
// interface and its community must read as.
InterfaceConfig iface(std::string name, std::string community = "") {
    InterfaceConfig i;
    i.name = std::move(name);
    i.snmp_community = std::move(community);
    return i;
}

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. On a
// refusal the failure is recorded with the document, and a default configuration is returned so
// that the caller's comparison still has something to work on.
CollectorConfig read_ok(const std::string& text) {
    auto r = read_toml_config(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message()) << "\n" << text;
    return r ? *r : CollectorConfig{};
}

// Reduces a reading to one comparable string: "ok", or the bare reason. text() lacks the
// "collector configuration error: " prefix that message() puts in front.
std::string read_result(const std::string& text) {
    auto r = read_toml_config(text);
    return r ? "ok" : r.error().text();
}

TEST(TomlExamples, OneInterfaceReadsAndRendersByteForByte) {
    const std::string text = fixture("one_interface.toml");
    CollectorConfig expected;
    expected.interfaces.push_back(iface("eth0"));
    EXPECT_EQ(read_ok(text), expected);
    // The two-line document and the fixture must give the same configuration, so whatever else the
    // fixture spells out has to equal the defaults. Rendering then has to write those defaults out
    // again to match the fixture byte for byte.
    EXPECT_EQ(read_ok("[[interfaces]]\nname = 'eth0'\n"), expected);
    auto rendered = expected.to_toml();
    ASSERT_TRUE(rendered.has_value());
    EXPECT_EQ(*rendered, text);
}

TEST(TomlExamples, KnownDeviceReadsAndRendersByteForByte) {
    const std::string text = fixture("known_device.toml");
    CollectorConfig expected;
    InterfaceConfig eth0 = iface("eth0");
    // The members are positional: MAC address, optional IPv4 address, then the OIDs, whose order
    // is kept as given.
    eth0.devices.push_back({"00:00:5e:00:53:01", "198.51.100.20", {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.3.0"}});
    expected.interfaces.push_back(eth0);
    EXPECT_EQ(read_ok(text), expected);
    // A failed rendering becomes an empty string and so shows up as a mismatch with the fixture.
    EXPECT_EQ(expected.to_toml().value_or(""), text);
}

// Source for the layout and round-trip tests. LayoutOfProvidersProfilesAndDevices holds literal
// pieces of its rendering, so a value changed here usually has to change there too.
CollectorConfig rich_config() {
    CollectorConfig c;
    c.network_poll_interval_secs = 120;
    c.oui_registry = {OuiUpdatePolicy::connected, 24};
    c.event_policy.monitored_severity = EventSeverity::info;
    c.notifications.webhook = WebhookNotificationConfig{"https://hooks.example.net/x?y=1", "", EventSeverity::critical};
    // The password holds an apostrophe, a double quote and a backslash at once, which a plain
    // literal string cannot carry because of the apostrophe.
    c.notifications.email = EmailNotificationConfig{"smtp.example.net",
                                                    465,
                                                    SmtpTlsMode::implicit,
                                                    "ops",
                                                    "pa'ss\"w\\rd",
                                                    "noc@example.net",
                                                    {"a@example.net", "b@example.net"},
                                                    EventSeverity::warning};
    c.notifications.telegram = TelegramNotificationConfig{"123:abc", "-100", EventSeverity::info};
    mib::VendorProfileDefinition profile;
    // The outer spaces belong to the name and must survive both writing and reading.
    profile.name = " spaced name ";
    profile.bundle_sha256 = std::string(64, 'e');
    profile.sys_object_id_prefixes = {"1.3.6.1.4.1.9"};
    profile.enabled = true;
    // The two selectors differ in what is optional: the first has an empty label and a row limit,
    // the second a label and no limit. The layout test uses them to show that an empty label is
    // written and a missing limit is not.
    profile.objects = {{"IF-MIB", "ifDescr", mib::SelectorMode::column, "", 32},
                       {"SNMPv2-MIB", "sysName", mib::SelectorMode::scalar, "Name", std::nullopt}};
    // Both entries start as copies of one profile, and the second is then changed. Its two
    // prefixes bring out the array form with one element per line.
    c.vendor_profiles = {profile, profile};
    c.vendor_profiles[1].name = "second";
    c.vendor_profiles[1].enabled = false;
    c.vendor_profiles[1].sys_object_id_prefixes = {"1.3.6.1.4.1.11", "1.3.6.1.4.1.12"};
    InterfaceConfig a = iface("eth0", "it's");
    a.managed_profile = true;
    a.lldp_profile = true;
    a.default_oids = {"1.3.6.1.2.1.1.1.0"};
    // One device has no address and no OIDs, the other has both, so the rendering shows an absent
    // optional beside an empty list.
    a.devices = {{"00:00:5e:00:53:01", std::nullopt, {}}, {"00:00:5e:00:53:02", "198.51.100.2", {"1.3.6.1.2.1.1.5.0"}}};
    InterfaceConfig b = iface("eth 1", "line1\nline2");
    // Zero is the lowest u16 value; it has to come back as zero and not turn into the default
    // port. This interface also has no devices, which decides how the rendered document ends.
    b.snmp_port = 0;
    c.interfaces = {a, b};
    return c;
}

// Strings whose form changes with what they hold: literal, triple-quoted
// literal, multi-line literal, and basic strings with escapes.
TEST(TomlWriting, StringForms) {
    // Each pair is a value and the exact TOML text expected for it. An apostrophe inside moves a
    // string from '...' to '''...''', but one at the very end, or three in a row, moves it to a
    // basic string. A value with a line break gets an extra newline after the opening quotes,
    // which TOML drops on reading, so "a\nb" keeps its two lines. A tab may stand raw in a literal
    // string; other control characters force escapes, so in "cr\r\nlf" the carriage return is
    // escaped while the line feed stays a real line break.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "'''it's'''"},
        {"two '' quotes", "'''two '' quotes'''"},
        {"'leading", "''''leading'''"},
        {"trailing'", "\"trailing'\""},
        {"three ''' quotes", "\"three ''' quotes\""},
        {"a\nb", "'''\na\nb'''"},
        {"a\nb'", "\"\"\"\na\nb'\"\"\""},
        {"tab\there", "'tab\there'"},
        {"bell\x07", "\"bell\\u0007\""},
        {"cr\r\nlf", "\"\"\"\ncr\\r\nlf\"\"\""},
        {"back\\slash \"q\" \x7f", "\"back\\\\slash \\\"q\\\" \\u007F\""},
        {"caf\u00e9 \u65e5\u672c", "'caf\u00e9 \u65e5\u672c'"},
        // C1 controls are control characters too; U+00A0 is not.
        {"nel\u0085", "\"nel\\u0085\""},
        {"a\nb\u009f", "\"\"\"\na\nb\\u009F\"\"\""},
        {"nbsp\u00a0", "'nbsp\u00a0'"},
    };
    for (const auto& [value, form] : cases) {
        CollectorConfig c;
        c.interfaces.push_back(iface("eth0", value));
        auto text = c.to_toml();
        ASSERT_TRUE(text.has_value());
        // Anchoring the form between its key and the following snmp_port key makes the match cover
        // the whole value, so stray characters after the closing quotes would fail it.
        EXPECT_NE(text->find("\nsnmp_community = " + form + "\nsnmp_port"), std::string::npos) << *text;
        // The text alone could be what was expected and still mean something else, so it is also
        // read back and compared with the configuration it came from.
        EXPECT_EQ(read_ok(*text), c) << *text;
    }
}

TEST(TomlWriting, LayoutOfProvidersProfilesAndDevices) {
    auto text = rich_config().to_toml();
    ASSERT_TRUE(text.has_value());
    // The first provider header follows the event policy directly; there is
    // no header of notifications alone.
    EXPECT_NE(text->find("topology_stability_grace_secs = 300\n[notifications.webhook]\nurl = "), std::string::npos);
    // Providers after the first are set off by a blank line, unlike the first one checked above.
    EXPECT_NE(text->find("\n\n[notifications.email]\n"), std::string::npos);
    EXPECT_EQ(text->find("[notifications]"), std::string::npos);
    // The severity here is that of the telegram provider, the last one written; the profiles
    // follow after a blank line.
    EXPECT_NE(text->find("minimum_severity = 'info'\n\n[[vendor_profiles]]\nname = ' spaced name '\n"),
              std::string::npos);
    // Nothing stands between the second label and the blank line, which shows that an absent
    // row_limit leaves no line behind.
    EXPECT_NE(text->find("enabled = true\n\n[[vendor_profiles.objects]]\nmodule = 'IF-MIB'\nsymbol = 'ifDescr'\n"
                         "mode = 'column'\nlabel = ''\nrow_limit = 32\n\n[[vendor_profiles.objects]]\n"
                         "module = 'SNMPv2-MIB'\nsymbol = 'sysName'\nmode = 'scalar'\nlabel = 'Name'\n\n"),
              std::string::npos)
        << *text;
    // Two elements are laid out one per line with a trailing comma. A single element stays on the
    // line of its key, as the oids of the second device show below.
    EXPECT_NE(text->find("sys_object_id_prefixes = [\n    '1.3.6.1.4.1.11',\n    '1.3.6.1.4.1.12',\n]\n"),
              std::string::npos);
    // The first device has no ipv4_address line at all, while its empty OID list is still written
    // as []. The devices of an interface come before the header of the next interface, because in
    // TOML [[interfaces.devices]] belongs to the latest [[interfaces]] entry.
    EXPECT_NE(text->find("[[interfaces.devices]]\nmac_address = '00:00:5e:00:53:01'\noids = []\n\n"
                         "[[interfaces.devices]]\nmac_address = '00:00:5e:00:53:02'\nipv4_address = '198.51.100.2'\n"
                         "oids = ['1.3.6.1.2.1.1.5.0']\n\n[[interfaces]]\nname = 'eth 1'\n"),
              std::string::npos)
        << *text;
    // An interface without devices gets an inline empty array, since there is no header that could
    // express an empty list. The text ends with exactly one newline.
    EXPECT_TRUE(text->ends_with("ip_route_limit = 4096\ndevices = []\n"));

    // With no webhook, the email section comes first and takes over the place directly below the
    // event policy. The missing blank line thus goes with being the first provider written, not
    // with the webhook.
    CollectorConfig email_only;
    email_only.interfaces.push_back(iface("eth0"));
    email_only.notifications.email = rich_config().notifications.email;
    auto e = email_only.to_toml();
    ASSERT_TRUE(e.has_value());
    // The password appears in triple quotes with its single backslash untouched, because literal
    // strings know no escapes.
    EXPECT_NE(e->find("topology_stability_grace_secs = 300\n[notifications.email]\nsmtp_server = 'smtp.example.net'\n"
                      "smtp_port = 465\ntls = 'implicit'\nusername = 'ops'\npassword = \'\'\'pa'ss\"w\\rd\'\'\'\n"
                      "from = 'noc@example.net'\nto = [\n    'a@example.net',\n    'b@example.net',\n]\n"
                      "minimum_severity = 'warning'\n\n[[interfaces]]\n"),
              std::string::npos)
        << *e;
}

TEST(TomlWriting, RoundTripsThroughOurReaderAndPythonTomllib) {
    // Three configurations go through the loop: the rich one, a minimal one with a single
    // interface, and a copy of the rich one loaded with awkward strings.
    std::vector<CollectorConfig> configs = {rich_config()};
    configs.emplace_back().interfaces.push_back(iface("eth0"));
    CollectorConfig odd = rich_config();
    odd.notifications.webhook.reset();
    // Three apostrophes in a row and a control character each rule out a literal string, so this
    // token must be written as a basic string with escapes.
    odd.notifications.telegram->bot_token = "x'''y\x01";
    // Puts the difficult strings into an array, where StringForms does not reach: lone quotes, a
    // backslash, a line break and C1 controls. The letter followed by a combining accent must come
    // back as the same code points, neither composed nor split.
    odd.interfaces[0].devices[0].oids = {"'", "\"", "\\", "a\nb", "\u00e9\u0301", "\u0085", "x\u0080'"};
    configs.push_back(odd);
    for (const auto& c : configs) {
        auto text = c.to_toml();
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(read_ok(*text), c) << *text;
        // The helper returns an empty string when Python does not accept the document, hence the
        // check before parsing.
        std::string python = test_support::python_toml_as_json(*text);
        ASSERT_FALSE(python.empty()) << "python3 tomllib refused:\n" << *text;
        auto parsed = json::parse(python);
        ASSERT_TRUE(parsed.has_value()) << python;
        // Python's JSON is parsed and written again so that both sides come from the same writer;
        // otherwise mere differences in how json.dumps escapes characters would count as failures.
        EXPECT_EQ(json::to_compact(*parsed), json::to_compact(test_support::without_nulls(json::to_value(c)))) << *text;
    }
}

TEST(TomlWriting, RefusesWhatTomlCannotHold) {
    CollectorConfig c;
    c.interfaces.push_back(iface("eth0"));
    // TOML integers are taken as signed 64-bit. 2^63 is 9223372036854775808, one more than the
    // largest such number, though it fits the unsigned field.
    c.interfaces[0].arp_poll_interval_secs = std::uint64_t{1} << 63;
    auto r = c.to_toml();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "collector configuration error: value for key `interfaces.arp_poll_interval_secs` exceeds the TOML "
              "integer range");
    // Back to a value that can be written, so that the next refusal can only come from the
    // community string.
    c.interfaces[0].arp_poll_interval_secs = 1;
    // The byte 0xff never occurs in UTF-8. The message names the key and leaves out the string
    // itself, which may be a secret.
    c.interfaces[0].snmp_community = "secret\xff";
    r = c.to_toml();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "value for key `interfaces.snmp_community` is not valid UTF-8");
}

TEST(TomlReading, DefaultsKeyByKey) {
    // Defaults apply per key: a section that is present but sets one key keeps the defaults for
    // its others, and an absent section equals a default-constructed one.
    auto c = read_ok("[event_policy]\nmonitored_missing_scans = 9\n[[interfaces]]\nname = 'eth0'\n");
    EventPolicyConfig expected;
    expected.monitored_missing_scans = 9;
    EXPECT_EQ(c.event_policy, expected);
    EXPECT_EQ(c.oui_registry, OuiRegistryConfig{});
    EXPECT_EQ(c.oui_registry.policy, OuiUpdatePolicy::isolated);
    EXPECT_EQ(c.oui_registry.update_interval_hours, 168u);
    EXPECT_EQ(c.notifications, NotificationConfig{});

    // Only the keys without a default are given here. Dropping smtp_server or from would be
    // refused, as the cases in Refusals show.
    auto n = read_ok(
        "[notifications.webhook]\nurl = 'https://h'\n[notifications.email]\nsmtp_server = 's'\nfrom = 'f'\nto = []\n"
        "[[interfaces]]\nname = 'eth0'\n");
    EXPECT_EQ(n.notifications.webhook, (WebhookNotificationConfig{"https://h", "", EventSeverity::warning}));
    EXPECT_EQ(n.notifications.email->smtp_port, 587);
    EXPECT_EQ(n.notifications.email->tls, SmtpTlsMode::starttls);
    // An empty notifications table means the same as none.
    EXPECT_EQ(read_ok("notifications = {}\n[[interfaces]]\nname = 'eth0'\n").notifications, NotificationConfig{});

    // The profile carries a key the reader does not know. It is accepted without complaint and is
    // gone once the configuration is written again.
    auto p = read_ok(
        "[[vendor_profiles]]\nname = 'p'\nbundle_sha256 = 'd'\nsys_object_id_prefixes = []\n"
        "description = 'gone'\n[[vendor_profiles.objects]]\nmodule = 'M'\nsymbol = 's'\nmode = 'scalar'\n"
        "[[interfaces]]\nname = 'eth0'\n");
    ASSERT_EQ(p.vendor_profiles.size(), 1u);
    EXPECT_FALSE(p.vendor_profiles[0].enabled);
    EXPECT_EQ(p.vendor_profiles[0].objects[0].label, "");
    EXPECT_FALSE(p.vendor_profiles[0].objects[0].row_limit.has_value());
    auto back = p.to_toml();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->find("description"), std::string::npos);
    // Writing spells out defaults the document never mentioned, here enabled and label; only the
    // optional row_limit stays absent.
    EXPECT_NE(back->find("sys_object_id_prefixes = []\nenabled = false\n\n[[vendor_profiles.objects]]\nmodule = 'M'\n"
                         "symbol = 's'\nmode = 'scalar'\nlabel = ''\n\n[[interfaces]]"),
              std::string::npos)
        << *back;
}

TEST(TomlReading, EquivalentForms) {
    // Hides the iface() helper inside this test: here the name is the text of a minimal interface
    // section, appended to documents that need one to be accepted.
    const std::string iface = "[[interfaces]]\nname = 'eth0'\n";
    const std::string a = read_result("[event_policy]\nmonitored_severity = 'info'\n" + iface);
    ASSERT_EQ(a, "ok");
    auto expected = read_ok("[event_policy]\nmonitored_severity = 'info'\n" + iface);
    // An enumeration may be a string, an inline table with one empty member, or a header ending in
    // the variant's name. A struct may also be an array filled in field order: [3, 600, 'info']
    // sets the first three event policy fields, and since the result must equal the expected one,
    // 3 and 600 are their defaults. Fields beyond the end of the array keep their defaults too.
    // The last form adds unknown keys, including a date and nested arrays, which must change
    // nothing.
    const std::string forms[] = {
        "[event_policy]\nmonitored_severity = { info = {} }\n" + iface,
        "[event_policy.monitored_severity.info]\n" + iface,
        "[event_policy]\nscan_failure_threshold = 3\n[event_policy.monitored_severity.info]\n" + iface,
        "event_policy = { monitored_severity = 'info' }\n" + iface,
        "event_policy.monitored_severity = 'info'\n" + iface,
        "interfaces = [{ name = 'eth0' }]\n[event_policy]\nmonitored_severity = 'info'\n",
        "interfaces = [['eth0']]\nevent_policy = [3, 600, 'info']\n",
        "[event_policy]\nmonitored_severity = 'info'\n[[interfaces]]\nname = 'eth0'\nunknown = 1979-05-27\n"
        "[interfaces.extra]\ndeep = [[1], {a = 2}]\n",
    };
    for (const auto& text : forms) EXPECT_EQ(read_ok(text), expected) << text;

    // Both struct forms may be mixed within one list. The array ['n'] fills only the MAC address
    // and leaves the address unset.
    auto devices = read_ok("[[interfaces]]\nname = 'e'\ndevices = [{ mac_address = 'm', oids = ['1'] }, ['n']]\n");
    ASSERT_EQ(devices.interfaces[0].devices.size(), 2u);
    EXPECT_EQ(devices.interfaces[0].devices[1].mac_address, "n");
    EXPECT_FALSE(devices.interfaces[0].devices[1].ipv4_address.has_value());
}

struct Refusal {
    std::string document;
    // The exact text expected; empty where it is enough that the document is refused, whatever the
    // wording.
    std::string message;
};

TEST(TomlReading, Refusals) {
    const std::string iface = "[[interfaces]]\nname = 'eth0'\n";
    const std::vector<Refusal> cases = {
        {"", "missing field `interfaces`"},
        {"network_poll_interval_secs = 5\n", "missing field `interfaces`"},
        {"[[interfaces]]\nsnmp_port = 1\n", "missing field `name` for key `interfaces` at line 1 column 1"},
        {iface + "[[interfaces.devices]]\noids = []\n",
         "missing field `mac_address` for key `interfaces.devices` at line 3 column 1"},
        {"[interfaces]\nname = 'eth0'\n",
         "invalid type: table, expected a sequence for key `interfaces` at line 1 column 1"},
        {iface + "snmp_port = 65536\n",
         "invalid value: integer `65536`, expected u16 for key `interfaces.snmp_port` at line 3 column 13"},
        {"network_poll_interval_secs = -1\n" + iface,
         "invalid value: integer `-1`, expected u64 for key `network_poll_interval_secs` at line 1 column 30"},
        {"[oui_registry]\nupdate_interval_hours = 4294967296\n" + iface,
         "invalid value: integer `4294967296`, expected u32 for key `oui_registry.update_interval_hours` at line 2 "
         "column 25"},
        {"[event_policy]\nmonitored_severity = 'Warning'\n" + iface,
         "unknown variant `Warning`, expected one of `info`, `warning`, `critical` for key "
         "`event_policy.monitored_severity` at line 2 column 22"},
        {"[event_policy]\nmonitored_severity = 1\n" + iface,
         "invalid type: integer, expected string or inline table for key `event_policy.monitored_severity` at line 2 "
         "column 22"},
        {"[event_policy]\nmonitored_severity = { warning = {}, info = {} }\n" + iface,
         "wanted exactly 1 element, found 2 elements for key `event_policy.monitored_severity` at line 2 column 22"},
        {"[event_policy]\nmonitored_severity = {}\n" + iface,
         "wanted exactly 1 element, found 0 elements for key `event_policy.monitored_severity` at line 2 column 22"},
        {"[event_policy]\nmonitored_severity = { warning = { x = 1 } }\n" + iface,
         "expected empty table for key `event_policy.monitored_severity.warning` at line 2 column 34"},
        {"[event_policy]\nmonitored_severity.warning = {}\n" + iface,
         "invalid type: table, expected string or inline table for key `event_policy.monitored_severity` at line 2 "
         "column 1"},
        {"[event_policy.monitored_severity.warning]\nx = 1\n" + iface,
         "expected empty table for key `event_policy.monitored_severity.warning` at line 1 column 1"},
        // A header of the key itself is no enumeration form.
        {"[event_policy.monitored_severity]\nwarning = {}\n" + iface,
         "invalid type: table, expected string or inline table for key `event_policy.monitored_severity` at line 1 "
         "column 1"},
        {"[event_policy.monitored_severity]\n[event_policy.monitored_severity.warning]\n" + iface,
         "invalid type: table, expected string or inline table for key `event_policy.monitored_severity` at line 1 "
         "column 1"},
        {"[event_policy.monitored_severity.warning]\n[event_policy.monitored_severity]\n" + iface,
         "invalid type: table, expected string or inline table for key `event_policy.monitored_severity` at line 2 "
         "column 1"},
        {"[oui_registry]\npolicy = 'Connected'\n" + iface,
         "unknown variant `Connected`, expected one of `connected`, `isolated` for key `oui_registry.policy` at line 2 "
         "column 10"},
        {"[notifications.email]\nsmtp_server = 's'\ntls = 'STARTTLS'\nfrom = 'f'\nto = []\n" + iface,
         "unknown variant `STARTTLS`, expected one of `starttls`, `implicit` for key `notifications.email.tls` at line "
         "3 "
         "column 7"},
        {"[notifications.email]\nto = []\n" + iface,
         "missing field `smtp_server` for key `notifications.email` at line 1 column 1"},
        {"[notifications.email]\nsmtp_server = 's'\nto = []\n" + iface,
         "missing field `from` for key `notifications.email` at line 1 column 1"},
        {"[notifications.email]\nsmtp_server = 's'\nfrom = 'f'\nto = []\nsmtp_port = 70000\n" + iface,
         "invalid value: integer `70000`, expected u16 for key `notifications.email.smtp_port` at line 5 column 13"},
        {"[notifications.telegram]\nbot_token = '1:a'\n" + iface,
         "missing field `chat_id` for key `notifications.telegram` at line 1 column 1"},
        {"notifications = 3\n" + iface,
         "invalid type: integer, expected struct NotificationConfig for key `notifications` at line 1 column 17"},
        {"oui_registry = 'x'\n" + iface,
         "invalid type: string, expected struct OuiRegistryConfig for key `oui_registry` at line 1 column 16"},
        {"interfaces = ['eth0']\n",
         "invalid type: string, expected struct InterfaceConfig for key `interfaces` at line 1 column 15"},
        {iface + "devices = [1]\n",
         "invalid type: integer, expected struct DeviceConfig for key `interfaces.devices` at line 3 column 12"},
        {"[notifications]\nwebhook = 'x'\n" + iface,
         "invalid type: string, expected struct WebhookNotificationConfig for key `notifications.webhook` at line 2 "
         "column 11"},
        {"[notifications.telegram]\nbot_token = 12345\nchat_id = 'c'\n" + iface,
         "invalid type: integer, expected a string for key `notifications.telegram.bot_token` at line 2 column 13"},
        {iface + "snmp_port = 'hunter2'\n",
         "invalid type: string, expected u16 for key `interfaces.snmp_port` at line 3 column 13"},
        {iface + "managed_profile = 1979-05-27T07:32:00Z\n",
         "invalid type: date-time, expected a boolean for key `interfaces.managed_profile` at line 3 column 19"},
        {iface + "name = 'again'\n", "duplicate field `name` at line 3 column 8"},
        // The key as written, quoted or not.
        {iface + "\"name\" = 'again'\n", "duplicate field `name` at line 3 column 10"},
        {"oui_registry = { 'policy' = 'connected', \"policy\" = 'isolated' }\n" + iface,
         "duplicate field `policy` at line 1 column 53"},
        {iface + "'\u00e9.x' = 1\n '\u00e9.x'=2\n", "duplicate field `\u00e9.x` at line 4 column 8"},
        {iface + "x . 'y' = 1\nx.\"y\" = 2\n", "duplicate field `y` at line 4 column 9"},
        {"[oui_registry]\npolicy.x = 1\npolicy = 'connected'\n" + iface,
         "duplicate field `policy` at line 3 column 10"},
        {"[oui_registry]\npolicy = 'connected'\npolicy.x = 1\n" + iface, ""},
        {"[oui_registry]\n[oui_registry]\n" + iface, "redefinition of table `oui_registry` at line 2 column 1"},
        {"[[vendor_profiles]]\nname = 'p'\nbundle_sha256 = 'd'\nsys_object_id_prefixes = []\n" + iface,
         "missing field `objects` for key `vendor_profiles` at line 1 column 1"},
        {"[[vendor_profiles]]\nname = 'p'\nbundle_sha256 = 'd'\nsys_object_id_prefixes = []\n"
         "objects = [{ module = 'M', symbol = 's', mode = 'Column' }]\n" +
             iface,
         "unknown variant `Column`, expected one of `scalar`, `column` for key `vendor_profiles.objects.mode` at line "
         "5 "
         "column 49"},
        {"[[vendor_profiles]]\nname = 'p'\nbundle_sha256 = 'd'\nsys_object_id_prefixes = []\n"
         "objects = [{ module = 'M', symbol = 's', mode = 'column', row_limit = -1 }]\n" +
             iface,
         "invalid value: integer `-1`, expected u64 for key `vendor_profiles.objects.row_limit` at line 5 column 71"},
        {"vendor_profiles = [['p', 'd', [], true]]\n" + iface,
         "invalid length 4, expected struct VendorProfileDefinition with 5 elements for key `vendor_profiles` at line "
         "1 column 20"},
        {"vendor_profiles = [['p', 'd', [], true, [['M', 's']]]]\n" + iface,
         "invalid length 2, expected struct VendorProfileSelector with 5 elements for key `vendor_profiles.objects` at "
         "line 1 column 42"},
        {"vendor_profiles = 'x'\n" + iface, ""},
        {"[[vendor_profiles]]\nname = 1\n" + iface, ""},
        {"a = \n", ""},
        // A letter where a value belongs goes through the parser's white-space test.
        {"[oui_registry]\npolicy = \u0416solated\n" + iface, ""},
        {iface + "snmp_port = \u00e9\n", ""},
    };
    for (const auto& c : cases) {
        std::string got = read_result(c.document);
        // Without an expected text any refusal passes, but acceptance still fails the case.
        if (c.message.empty())
            EXPECT_NE(got, "ok") << c.document;
        else
            EXPECT_EQ(got, c.message) << c.document;
    }
}

// A value never shows up in a refusal of the wrong type, whatever key it
// stood under: it may be a secret written in the wrong place.
// Keys nested deeper than 256 levels are refused before the TOML parser
// sees them (thousands of levels overflow its stack); dots inside strings
// and comments are no nesting.
TEST(TomlReading, KeysNestedTooDeeplyAreRefusedWithTheirLine) {
    // Builds a key of the given number of parts: dotted(3) is "a.a.a". The number of parts is the
    // number of levels the key adds.
    const auto dotted = [](std::size_t parts) {
        std::string key = "a";
        for (std::size_t i = 1; i < parts; ++i) key += ".a";
        return key;
    };
    const std::string iface = "[[interfaces]]\nname = 'eth0'\n";
    const std::string deep = "key nested deeper than 256 levels";
    struct Case {
        std::string text;
        std::string error;  // empty: not refused for its depth
    };
    const std::vector<Case> cases = {
        {iface + "[" + dotted(256) + "]\n", ""},
        {iface + "[" + dotted(257) + "]\n", deep + " at line 3 column 1"},
        {iface + "[[" + dotted(257) + "]]\n", deep + " at line 3 column 1"},
        {"# [" + dotted(300) + "]\n" + iface, ""},
        {iface + "[" + dotted(200) + "]\n  " + dotted(56) + " = 1\n", ""},
        {iface + "[" + dotted(200) + "]\n  " + dotted(57) + " = 1\n", deep + " at line 4 column 3"},
        {iface + "[" + dotted(200) + "]\nx = { b = 1, " + dotted(56) + " = 2 }\n", deep + " at line 4 column 14"},
        {iface + "x = '" + dotted(300) + "'\ny = \"\"\"\n[" + dotted(300) + "]\n\"\"\"\n", ""},
        {iface + "x = [\n  '''\n[" + dotted(300) + "]''', # [a]\n]\n[" + dotted(257) + "]\n",
         deep + " at line 7 column 1"},
        // Near the size limit: tens of thousands of levels.
        {"[" + dotted(24000) + "]\n" + iface, deep + " at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto r = read_toml_config(c.text);
        const std::string got = r ? std::string() : r.error().text();
        // An empty expectation only says that depth was not the reason; the document may still be
        // refused on other grounds.
        if (c.error.empty()) {
            EXPECT_EQ(got.find(deep), std::string::npos) << got << "\n" << c.text.substr(0, 200);
        } else {
            // The documents run to tens of thousands of characters, so a failure prints just the
            // first 200.
            EXPECT_EQ(got, c.error) << c.text.substr(0, 200);
        }
    }
}

TEST(TomlReading, TypeErrorsNameTheTypeNotTheValue) {
    const std::string iface = "[[interfaces]]\nname = 'eth0'\n";
    const std::string secret = "hunter2secret";
    // The secret is put where another type is expected, or, as bare digits, where a string is.
    // Some numbers are too large for 64 bits or have an extreme exponent, so the refusal comes
    // from parsing the number rather than from the type check, and that path must not quote its
    // input either. The last document uses the array form of the email section, with a plain
    // string where the list of recipients belongs.
    const std::string documents[] = {
        iface + "snmp_community = 987654321\n",
        "[notifications.email]\nsmtp_server = 's'\nfrom = 'f'\nto = []\npassword = 987654321\n" + iface,
        iface + "snmp_port = '" + secret + "'\n",
        iface + "managed_profile = '" + secret + "'\n",
        "[notifications.webhook]\nurl = 'https://x'\nbearer_token = ['" + secret + "']\nminimum_severity = '" + secret +
            "x'\n" + iface,
        "[notifications.telegram]\nbot_token = true\nchat_id = 'c'\n" + iface,
        iface + "default_oids = '" + secret + "'\n",
        // A secret of digits written without quotes that the parser cannot take.
        iface + "snmp_community = 987654321987654321987654321\n",
        iface + "snmp_community = 0x987654321987654321987654321\n",
        "[notifications.email]\nsmtp_server = 's'\nfrom = 'f'\nto = []\npassword = 987654321e987654321\n" + iface,
        "[notifications.email]\nsmtp_server = 's'\nfrom = 'f'\nto = []\npassword = 9876543219.87654321e-987654321\n" +
            iface,
        "[notifications]\nemail = ['s', 587, 'starttls', 'u', '" + secret + "', 'f', '" + secret + "']\n" + iface,
    };
    for (const auto& d : documents) {
        std::string got = read_result(d);
        EXPECT_NE(got, "ok") << d;
        // Both searches run on each message. The long numbers contain 987654321 as well, so even
        // an echo of their first nine digits is caught.
        EXPECT_EQ(got.find(secret), std::string::npos) << got;
        EXPECT_EQ(got.find("987654321"), std::string::npos) << got;
    }
}

}  // namespace
}  // namespace corvane::collector
