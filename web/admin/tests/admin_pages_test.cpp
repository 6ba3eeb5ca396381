// The administration pages through `corvane-web serve` and the fake daemon:
// one suite over every module's page and actions, then each page's own view.

#include <gtest/gtest.h>

#include "web/admin/admin_frame.hpp"
#include "web/admin/collection_admin.hpp"
#include "web/admin/notifications_admin.hpp"
#include "web/admin/profile_admin.hpp"
#include "web/admin/registry_admin.hpp"
#include "web/admin/storage_admin.hpp"
#include "web/tests/browser/console_harness.hpp"
#include "web/monitoring/tests/monitoring_fixtures.hpp"

namespace corvane::web {
namespace {

using test_support::ConsoleHarness;
using test_support::Exchange;

// Runs the web console against a fake daemon that plays the given answers. A failed start becomes
// an exception, which fails the test at once instead of letting it go on without a console. The
// tests that use it take a client from the result, fetch pages for their markup and token, post
// forms, and compare the requests the daemon recorded with the exact JSON expected.
ConsoleHarness start(const std::vector<std::string>& steps) {
    auto console = ConsoleHarness::start(test_support::script(steps));
    if (!console) throw std::runtime_error(console.error());
    return std::move(*console);
}

// Matches exact bytes, case included, so a searched piece must carry the page's own newlines, HTML
// escapes and UTF-8 sequences.
bool has(const std::string& body, std::string_view piece) { return body.find(piece) != std::string::npos; }

// One module: its page and the daemon's answer to the page's read, one action
// with its form, the command it sends, its failure title and the daemon's
// mutation command.
struct ModuleCase {
    // Also becomes the suffix of the parameterized test's name, so it must be unique and hold only
    // letters, digits and underscores, as GoogleTest requires.
    std::string name;
    // Points at the frame's own module object and owns nothing. The test takes the page path, the
    // expected statuses and the error texts from it, so those are not repeated in the table.
    const admin_frame::Module* module;
    std::string page_title;  // the document title
    // These go first in the script and carry no count, because the test reads the page many times
    // and each read must get the same answer.
    std::vector<std::string> page_steps;
    std::string action_path;
    std::vector<std::pair<std::string, std::string>> fields;  // without the token
    std::string command;                                      // the mutation's tag
    // Compared as a whole string with the recorded request, so key order, spacing and the
    // null-or-empty choice all matter, not just the values.
    std::string request_json;
    // The heading of the error page for each failed mutation. The text under it comes from the
    // daemon's message or from the module.
    std::string failure_title;
};

// ctest names each case by its printed value: the module's name, not its bytes.
void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }

// Builds an interface whose profile flags all follow the configured flag, so it is either fully on
// or fully off. A test that needs a mixed state changes single fields afterwards.
control::SnmpInterfaceStatus snmp_interface(std::string name, bool configured) {
    control::SnmpInterfaceStatus s;
    s.interface = std::move(name);
    s.configured = configured;
    s.port = 161;
    s.poll_interval_secs = 300;
    s.managed_profile = configured;
    // The four flags behind the page's topology line get one value here. Clearing any one of them,
    // as the collection test does with the IP flag, gives an interface that is configured but not
    // standard.
    s.lldp_profile = s.bridge_profile = s.qbridge_profile = s.ip_profile = configured;
    return s;
}

// One row for each module the suite covers. The rows also pin how form text turns into JSON: the
// email row sends a blank password as null and splits the recipients, while the profile name,
// community and bundle hash keep their surrounding spaces. A new module needs a row here to get
// the shared checks.
std::vector<ModuleCase> module_cases() {
    return {
        {"notifications",
         &admin_frame::admin,
         "Notification providers",
         {test_support::answer("notification_providers", std::vector<records::NotificationProviderStatus>{})},
         "/admin/notifications/email",
         {{"smtp_server", "smtp.example.net"},
          {"smtp_port", "587"},
          {"tls", "starttls"},
          {"username", ""},
          {"password", ""},
          {"from", "corvane@example.net"},
          {"recipients", " a@example.net;;b@example.net\r\n"},
          {"minimum_severity", "warning"}},
         "email_notification_update",
         R"({"version":1,"command":"email_notification_update","enabled":true,"smtp_server":"smtp.example.net",)"
         R"("smtp_port":587,"tls":"starttls","username":"","password":null,"from":"corvane@example.net",)"
         R"("recipients":["a@example.net","b@example.net"],"minimum_severity":"warning"})",
         "SMTP email provider update failed"},
        {"profiles",
         &admin_frame::profile_admin,
         "Vendor profiles",
         {test_support::answer("vendor_profile_list", std::vector<records::VendorProfileRecord>{}),
          test_support::answer("mib_bundle_list", std::vector<records::MibBundleRecord>{})},
         "/admin/profiles/enablement",
         {{"name", " edge "}, {"enabled", "true"}},
         "vendor_profile_enablement_update",
         R"({"version":1,"command":"vendor_profile_enablement_update","name":" edge ","enabled":true})",
         "Vendor profile update failed"},
        {"collection",
         &admin_frame::collection_admin,
         "Collection",
         {test_support::answer("snmp_configuration", std::vector{snmp_interface("eth0", true)})},
         "/admin/collection/snmp",
         {{"interface", "eth0"}, {"community", " s3cret "}},
         "snmp_community_update",
         R"({"version":1,"command":"snmp_community_update","interface":"eth0","community":" s3cret "})",
         "SNMP configuration update failed"},
        {"registry",
         &admin_frame::registry_admin,
         "Vendor registry",
         {test_support::answer("oui_status", records::OuiRegistryStatus{})},
         "/admin/registry/policy",
         {{"policy", "connected"}, {"update_interval_hours", "9000"}},
         "oui_registry_config_update",
         R"({"version":1,"command":"oui_registry_config_update","policy":"connected","update_interval_hours":9000})",
         "Registry policy update failed"},
        {"mibs",
         &admin_frame::mib_admin,
         "MIB library",
         {test_support::answer("mib_bundle_list", std::vector<records::MibBundleRecord>{})},
         "/admin/mibs/enablement",
         {{"bundle_sha256", " ab "}, {"enabled", "true"}},
         "mib_bundle_enablement_update",
         R"({"version":1,"command":"mib_bundle_enablement_update","bundle_sha256":" ab ","enabled":true})",
         "MIB bundle update failed"},
        {"storage",
         &admin_frame::storage_admin,
         "Appliance storage",
         {test_support::answer("storage_status", records::StorageStatus{})},
         "/admin/storage/profile",
         {{"profile", "compact"}},
         "storage_profile_update",
         R"({"version":1,"command":"storage_profile_update","profile":"compact"})",
         "Storage profile update failed"},
    };
}

// Holds no state, so each case starts its own console and daemon and nothing carries over between
// modules.
class AdminModule : public ::testing::TestWithParam<ModuleCase> {};

// Builds the opening tag of the current side entry. Here the class comes before the href, while
// the Admin link at the top of the page has the href first, so a search for one cannot match the
// other.
std::string marked_entry(std::string_view path) {
    return fmt::format("<a class=\"active\" aria-current=\"page\" href=\"{}\">", path);
}

// Takes one console through the whole life of a module: a clean page, forms refused before the
// daemon, daemon failures, a success with its one-time notice, and last a dead daemon. The order
// is fixed, since the scripted answers are used up in turn and a stopped daemon can answer nothing
// more.
TEST_P(AdminModule, PageChromeActionsAndStatuses) {
    const ModuleCase& c = GetParam();
    const admin_frame::Module& m = *c.module;
    std::vector<std::string> steps = c.page_steps;
    // Each failure is limited to one use, so successive posts meet them in this order. The table
    // of refusals further down must list the same codes in the same order.
    for (std::string_view code : {"invalid_request", "not_found", "internal_error", "busy"})
        steps.push_back(test_support::failure(c.command, code, fmt::format("refused: {}", code), 1));
    // A scan page is a well-formed answer of a kind that no mutation expects. It makes the fifth
    // post end in the module's own message for an unexpected response.
    steps.push_back(test_support::answer(c.command, records::ScanPage{}, 1));
    // Comes last and has no count, so it serves once the five one-time answers are used up.
    steps.push_back(test_support::answer(c.command, test_support::mutation(c.command, "applied the change")));
    auto console = start(steps);
    auto client = console.client();

    Exchange page = client.get(std::string(m.page_path));
    ASSERT_EQ(page.status, 200) << page.body;
    // The two escaped bytes are the UTF-8 middle dot. The space after them ends the hex escape;
    // without it the C of the next word would be read as one more hex digit.
    EXPECT_TRUE(has(page.body, fmt::format("<title>{} \xc2\xb7 Corvane</title>", c.page_title)));
    // The top Admin link is expected to lead to the module being shown, not to one fixed
    // administration page.
    EXPECT_TRUE(
        has(page.body, fmt::format("<a href=\"{}\" class=\"active\" aria-current=\"page\">Admin</a>", m.page_path)))
        << page.body;
    EXPECT_TRUE(has(page.body, marked_entry(m.page_path)));
    // The search text stops before the path, so it finds a marked entry for whatever module.
    // Together with the check above, a count of one means that the right entry is marked and no
    // other is.
    std::size_t marked = 0;
    for (std::size_t at = 0;
         (at = page.body.find("<a class=\"active\" aria-current=\"page\" href=", at)) != std::string::npos; ++at)
        ++marked;
    EXPECT_EQ(marked, 1u) << "exactly one side entry is current";
    EXPECT_FALSE(has(page.body, "<p class=\"notice\" role=\"status\">")) << "no flash yet";
    // The baseline taken after the page read. The three refused posts below must leave this count
    // unchanged.
    const std::size_t asked = console.daemon().requests().size();

    // Returns a fresh copy of the case's fields with the token in front, so the table row stays as
    // it was and each post can carry a different token.
    auto fields = [&](std::string token) {
        auto f = c.fields;
        f.insert(f.begin(), {"csrf_token", std::move(token)});
        return f;
    };
    // Three refusals with three statuses: a wrong token is 403, a form without the token field is
    // 422 because it cannot be parsed, and a form of the wrong content type is 415 even with the
    // page's real token.
    Exchange r = client.post(c.action_path, fields("stale"));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "invalid or expired request token");
    r = client.post(c.action_path, c.fields);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.body, "Failed to deserialize form body: missing field `csrf_token`");
    r = client.post(c.action_path, fields(client.token()), "multipart/form-data; boundary=x");
    EXPECT_EQ(r.status, 415);
    EXPECT_EQ(r.body, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
    EXPECT_EQ(console.daemon().requests().size(), asked) << "no refused form reaches the daemon";

    // Each daemon refusal in turn, then another answer kind: the module's status.
    const struct {
        // Passed to the module's status rule to get the expected status, so the table holds no
        // numbers and fits modules that answer the same code differently.
        std::string_view code;
        std::string message;
    } refusals[] = {
        {"invalid_request", "refused: invalid_request"},
        {"not_found", "refused: not_found"},
        {"internal_error", "refused: internal_error"},
        {"busy", "refused: busy"},
        {"unexpected_response", std::string(m.unexpected_mutation)},
    };
    // The page is fetched again before each post because a token serves only once. The five rounds
    // use up the five one-time answers of the script.
    for (const auto& refusal : refusals) {
        ASSERT_EQ(client.get(std::string(m.page_path)).status, 200);
        r = client.post(c.action_path, fields(client.token()));
        EXPECT_EQ(r.status, admin_frame::action_status(m, refusal.code)) << refusal.code;
        EXPECT_TRUE(test_support::shows_error(r.body, c.failure_title, refusal.message)) << r.body;
    }
    // Must run before the next page fetch, whose read would then be the daemon's last request
    // instead of the mutation.
    EXPECT_EQ(console.daemon().requests().back(), c.request_json);

    // A new page gives a new token, which is kept in a variable so that exactly the same one can
    // be posted twice.
    ASSERT_EQ(client.get(std::string(m.page_path)).status, 200);
    const std::string token = client.token();
    // Success answers 303, which sends the browser back to the module's page with a GET, so
    // reloading that page does not post the form again.
    r = client.post(c.action_path, fields(token));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.one("location"), m.page_path);
    // The replay is refused although the fields and token are the same as in the accepted post,
    // since that post has spent the token.
    r = client.post(c.action_path, fields(token));
    EXPECT_EQ(r.status, 403) << "a token serves once";
    // The search begins at the role attribute, so it holds whatever classes the notice carries.
    // The refused replay in between must not use up the notice, and the second fetch shows that
    // the first one did.
    page = client.get(std::string(m.page_path));
    EXPECT_TRUE(has(page.body, "role=\"status\">applied the change</p>")) << page.body;
    page = client.get(std::string(m.page_path));
    EXPECT_FALSE(has(page.body, "applied the change")) << "the flash shows once";

    // From here the console cannot read from the daemon, which is how the test reaches the
    // failed-read view. It has to be the last scripted phase.
    console.daemon().stop();
    page = client.get(std::string(m.page_path));
    // An empty failure title means that the module has no error page for its read. Its page still
    // answers 200 with the error in the body, so the 503 checks below do not apply and the test
    // ends early.
    if (m.page_failure.empty()) {  // the MIB library shows a failed read inside the page
        EXPECT_EQ(page.status, 200);
        EXPECT_TRUE(has(page.body, "<strong>Installed catalogue unavailable:</strong> control I/O error: "))
            << page.body;
        return;
    }
    // For the other modules a failed read replaces the page with a 503 under the module's own
    // title. Only the start of the I/O error is matched, so the system's wording after it is free
    // to vary.
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, m.page_failure, "control I/O error: ")) << page.body;
}

// ValuesIn copies the rows, so the temporary vector may go away. The lambda names each test after
// its module, which gives names ending in "/storage" or "/mibs" instead of an index.
INSTANTIATE_TEST_SUITE_P(Pages, AdminModule, ::testing::ValuesIn(module_cases()),
                         [](const auto& info) { return info.param.name; });

// Pins which daemon codes count as the user's mistake. Each module listed answers 400 to an
// invalid request; profiles and MIBs also do so for a missing item, and only profiles for an
// internal error. The suite above relies on this rule for its expected statuses.
TEST(AdminFrame, CodesAnsweredWithFourHundred) {
    const struct {
        const admin_frame::Module* module;
        int invalid_request, not_found, internal_error;
    } cases[] = {
        {&admin_frame::admin, 400, 503, 503},         {&admin_frame::collection_admin, 400, 503, 503},
        {&admin_frame::storage_admin, 400, 503, 503}, {&admin_frame::registry_admin, 400, 503, 503},
        {&admin_frame::profile_admin, 400, 400, 400}, {&admin_frame::mib_admin, 400, 400, 503},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin_frame::action_status(*c.module, "invalid_request"), c.invalid_request) << c.module->page_path;
        EXPECT_EQ(admin_frame::action_status(*c.module, "not_found"), c.not_found) << c.module->page_path;
        EXPECT_EQ(admin_frame::action_status(*c.module, "internal_error"), c.internal_error) << c.module->page_path;
        // Codes outside the three in the table give 503 for each module, and so does an empty
        // code.
        for (std::string_view code : {"", "control_unavailable", "unexpected_response", "busy"})
            EXPECT_EQ(admin_frame::action_status(*c.module, code), 503) << code;
    }
    // The reason takes the place of the braces in the template, and the rest of the text stays
    // unchanged.
    EXPECT_EQ(admin_frame::worker_text("storage-status worker failed: {}", "task was cancelled"),
              "storage-status worker failed: task was cancelled");
}

// Shows three interfaces side by side: one standard, one disabled, and one configured but altered.
// A second console then covers the empty list.
TEST(CollectionPage, InterfacesAndTheirForms) {
    auto customised = snmp_interface("lan1", true);
    // With one topology flag off and the managed flag still on, the page must say "Enabled" for
    // the identity and "Disabled or customized" for the topology of the same interface.
    customised.ip_profile = false;
    // An interval of one checks that the text has no singular form: the page is expected to say
    // "Every 1 seconds".
    customised.poll_interval_secs = 1;
    auto console = start({test_support::answer(
        "snmp_configuration", std::vector{snmp_interface("eth0", true), snmp_interface("eth1", false), customised})});
    auto client = console.client();
    const Exchange page = client.get("/admin/collection");
    ASSERT_EQ(page.status, 200);
    // The pieces that span a newline tie neighbouring elements together. The one for eth1, for
    // example, proves that "Disabled" stands beside that heading and not just somewhere on the
    // page.
    for (std::string_view piece : {
             "<h1>Network collection</h1>",
             "<h2>eth0</h2>\n</div>\n<span class=\"collection-state\">Configured</span>",
             "<h2>eth1</h2>\n</div>\n<span class=\"collection-state is-disabled\">Disabled</span>",
             "<dt>SNMP endpoint</dt><dd>UDP/161</dd>",
             "<dt>Polling</dt><dd>Every 300 seconds</dd>",
             "<dt>Polling</dt><dd>Every 1 seconds</dd>",
             "<dt>Topology evidence</dt><dd>Standard profile enabled</dd>",
             "<dt>Managed identity</dt><dd>Enabled</dd>\n<dt>Topology evidence</dt><dd>Disabled or customized</dd>",
             "<input type=\"hidden\" name=\"interface\" value=\"lan1\">",
             "<input type=\"password\" name=\"community\" required maxlength=\"255\" autocomplete=\"new-password\" "
             "spellcheck=\"false\">",
             "<button type=\"submit\">Enable SNMP</button>",
             "<button type=\"submit\">Replace community</button>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    // Counts matches by moving on one character after each hit, which keeps the loop from finding
    // the same place again. The piece must not be empty.
    auto count = [&](std::string_view piece) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = page.body.find(piece, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Two of the three interfaces, eth0 and lan1, are configured, so a third button would mean
    // that eth1 offers it too.
    EXPECT_EQ(count("Disable SNMP</button>"), 2u) << "only configured interfaces can be disabled";

    // Needs its own console, because the first script keeps answering with three interfaces. With
    // an empty list the page keeps its headings and the labelled section but draws no interface
    // card.
    auto empty = start({test_support::answer("snmp_configuration", std::vector<control::SnmpInterfaceStatus>{})});
    auto other = empty.client();
    const Exchange none = other.get("/admin/collection");
    ASSERT_EQ(none.status, 200);
    EXPECT_TRUE(has(none.body, "<h2>Read-only SNMP access</h2>"));
    EXPECT_TRUE(has(none.body, "aria-label=\"Collector interfaces\">"));
    EXPECT_FALSE(has(none.body, "<article")) << none.body;
}

// The posted form carries a community on purpose. The disable path must ignore it and send null,
// which is what tells this request apart from replacing the community.
TEST(CollectionPage, DisableSendsANullCommunity) {
    auto console = start(
        {test_support::answer("snmp_configuration", std::vector{snmp_interface("eth0", true)}),
         test_support::answer("snmp_community_update",
                              test_support::mutation("snmp_community_update", "disabled SNMP collection on eth0"))});
    auto client = console.client();
    ASSERT_EQ(client.get("/admin/collection").status, 200);
    const Exchange r = client.post("/admin/collection/snmp/disable",
                                   {{"csrf_token", client.token()}, {"interface", "eth0"}, {"community", "x"}});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(console.daemon().requests().back(),
              R"({"version":1,"command":"snmp_community_update","interface":"eth0","community":null})");
}

// Commas, semicolons and line breaks separate addresses, blanks around them are trimmed and empty
// pieces are dropped. In the first row the two semicolons enclose an empty piece, so two addresses
// remain. Duplicates stay, in their order, and text with only separators gives an empty list.
TEST(NotificationsPage, RecipientsSplit) {
    const struct {
        std::string_view text;
        std::vector<std::string> recipients;
    } cases[] = {
        {" a@example.net;;b@example.net\r\n", {"a@example.net", "b@example.net"}},
        {"a@x, a@x\nb@y", {"a@x", "a@x", "b@y"}},
        {"", {}},
        {" ,; \n", {}},
        {"\tone@x\t", {"one@x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::split_recipients(c.text), c.recipients) << c.text;
}

// The worst state wins, in the order exhausted, retrying, pending. The first row has three
// retrying deliveries but one exhausted, so it is critical; the second has five pending but one
// retrying, so it reads "Retrying". Only all zeros give "Healthy".
TEST(NotificationsPage, HealthRule) {
    const struct {
        std::uint32_t pending, retrying, exhausted;
        std::string_view label, css;
    } cases[] = {
        {0, 3, 1, "Attention required", "critical"},
        {5, 1, 0, "Retrying", "warning"},
        {2, 0, 0, "Queued", "warning"},
        {0, 0, 0, "Healthy", "healthy"},
    };
    for (const auto& c : cases) {
        records::NotificationProviderStatus s;
        s.provider = "webhook";
        s.pending_deliveries = c.pending;
        s.retrying_deliveries = c.retrying;
        s.exhausted_deliveries = c.exhausted;
        const auto h = admin::provider_health(s, 0);
        EXPECT_EQ(h.health_label, c.label);
        EXPECT_EQ(h.health_class, c.css);
        EXPECT_EQ(h.provider, "HTTPS webhook");
    }
    // A provider name without a display text is shown as it is, while "webhook" above turns into
    // "HTTPS webhook".
    records::NotificationProviderStatus other;
    other.provider = "pager";
    EXPECT_EQ(admin::provider_health(other, 0).provider, "pager");
}

// Covers the notification actions that the shared module suite does not post. Disabling takes no
// fields, so the command is filled with fixed values such as port 587 and "starttls". A blank bot
// token is sent as null, a given one unchanged, and the chat ID keeps its spaces.
TEST(NotificationsPage, CommandsOfEveryAction) {
    const struct {
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string json;
    } cases[] = {
        {"/admin/notifications/email/disable",
         {},
         R"({"version":1,"command":"email_notification_update","enabled":false,"smtp_server":"","smtp_port":587,)"
         R"("tls":"starttls","username":"","password":null,"from":"","recipients":[],"minimum_severity":"warning"})"},
        {"/admin/notifications/telegram",
         {{"bot_token", ""}, {"chat_id", " 12 "}, {"minimum_severity", "critical"}},
         R"({"version":1,"command":"telegram_notification_update","enabled":true,"bot_token":null,)"
         R"("chat_id":" 12 ","minimum_severity":"critical"})"},
        {"/admin/notifications/telegram",
         {{"bot_token", "123:abc"}, {"chat_id", "12"}, {"minimum_severity", "info"}},
         R"({"version":1,"command":"telegram_notification_update","enabled":true,"bot_token":"123:abc",)"
         R"("chat_id":"12","minimum_severity":"info"})"},
        {"/admin/notifications/telegram/disable",
         {},
         R"({"version":1,"command":"telegram_notification_update","enabled":false,"bot_token":null,)"
         R"("chat_id":"","minimum_severity":"warning"})"},
        {"/admin/notifications/email/test", {}, R"({"version":1,"command":"notification_test","provider":"email"})"},
        {"/admin/notifications/telegram/test",
         {},
         R"({"version":1,"command":"notification_test","provider":"telegram"})"},
    };
    records::NotificationProviderStatus telegram;
    telegram.provider = "telegram";
    telegram.minimum_severity = "critical";
    telegram.exhausted_deliveries = 1;
    telegram.last_error = "HTTP 401";
    // One second after the epoch, which the page must print as 1970-01-01T00:00:01Z.
    telegram.last_delivered_at_ms = 1000;
    // Starts as a copy of the Telegram record, then replaces what must differ. Both optional
    // values have to be reset, or the copy would keep the error and the delivery time and the page
    // would show no dash for email.
    records::NotificationProviderStatus email = telegram;
    email.provider = "email";
    email.minimum_severity = "info";
    email.exhausted_deliveries = 0;
    email.last_error.reset();
    email.last_delivered_at_ms.reset();
    // None of these answers has a count, so they serve all rounds of the loop. The results carry
    // "x" where other tests put the command's name, and the posts are still expected to succeed.
    auto console = start({test_support::answer("notification_providers", std::vector{telegram, email}),
                          test_support::answer("email_notification_update", test_support::mutation("x", "saved")),
                          test_support::answer("telegram_notification_update", test_support::mutation("x", "saved")),
                          test_support::answer("notification_test", test_support::mutation("x", "sent"))});
    auto client = console.client();
    for (const auto& c : cases) {
        // Each round reads the page first, since the token of the round before is already spent.
        ASSERT_EQ(client.get("/admin/notifications").status, 200);
        auto fields = c.fields;
        fields.insert(fields.begin(), {"csrf_token", client.token()});
        const Exchange r = client.post(c.path, fields);
        EXPECT_EQ(r.status, 303) << c.path << r.body;
        // Checked straight after the post, while the mutation is still the last request. The page
        // read of the next round would take its place.
        EXPECT_EQ(console.daemon().requests().back(), c.json) << c.path;
    }
    // The two providers differ in severity, errors and delivery time, so each piece can be traced
    // to one of them: "HTTP 401" and the time belong to Telegram, "info" and the dash to email.
    const Exchange page = client.get("/admin/notifications");
    for (std::string_view piece : {
             "<span class=\"scan-status scan-status-critical\">Attention required</span>",
             "<small>Last error: HTTP 401</small>",
             "<time datetime=\"1970-01-01T00:00:01Z\" title=\"1970-01-01T00:00:01Z\">",
             "<td>\xe2\x80\x94</td>",
             "<span class=\"provider-status provider-status-ready\">Configured</span>",
             "<option value=\"critical\" selected>Critical only</option>",
             "placeholder=\"Leave blank to keep the current token\">",
             "Configured \xc2\xb7 info</span>",
             "<option value=\"warning\" selected>Warning \xe2\x80\x94 recommended</option>",
             "Blank preserves it only when the username, server, port and TLS mode are unchanged.",
             "action=\"/admin/notifications/email/test\"",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    // This is the bot token posted by the third row. Neither the form nor the notice may echo it.
    EXPECT_FALSE(has(page.body, "123:abc")) << "a secret never comes back";
}

// Without a provider there is nothing to test or disable and no health table.
TEST(NotificationsPage, NothingConfigured) {
    auto console =
        start({test_support::answer("notification_providers", std::vector<records::NotificationProviderStatus>{})});
    auto client = console.client();
    const Exchange page = client.get("/admin/notifications");
    ASSERT_EQ(page.status, 200);
    EXPECT_FALSE(has(page.body, "Recent delivery health"));
    EXPECT_FALSE(has(page.body, "provider-status-ready"));
    // The closing quote is part of the search, so it matches a form action that ends in the word
    // and not other text that contains it.
    EXPECT_FALSE(has(page.body, "/test\""));
    EXPECT_FALSE(has(page.body, "/disable\""));
    // The token is required only while none is stored. Once Telegram is configured the field may
    // stay blank, which keeps the current token.
    EXPECT_TRUE(has(page.body, "placeholder=\"Token supplied by BotFather\" required>"));
    EXPECT_TRUE(has(page.body, "<option value=\"warning\" selected>Warning"));
    // The chat ID hint names the Bot API request, not a program the appliance lacks.
    EXPECT_TRUE(has(page.body,
                    "<small>Send the bot a message, then use <span class=\"mono\">"
                    "https://<wbr>api.<wbr>telegram.<wbr>org/<wbr>bot&lt;token&gt;/<wbr>getUpdates</span>.</small>"));
    EXPECT_FALSE(has(page.body, "/usr/lib/corvane"));
}

// Pins both the grammar of a selector line and the order of its checks. The module and symbol are
// checked before the mode, so "ifDescr | bogus" reports the first fault. The mode is
// case-sensitive, and it decides how many parts may follow.
TEST(ProfilesPage, SelectorGrammar) {
    using mib::SelectorMode;
    const struct {
        std::string_view line;
        std::string error;  // empty when accepted
        std::string module, symbol, label;
        SelectorMode mode;
        // Empty for a scalar. A column must give a limit: zero, one leading plus and the largest
        // 64-bit value, 18446744073709551615, are accepted, while that value plus one overflows
        // and is refused.
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {"IF-MIB::ifDescr", "selector line 4 is missing scalar or column", {}, {}, {}, {}, {}},
        {"IF-MIB::ifDescr | Scalar", "selector line 4 mode must be scalar or column", {}, {}, {}, {}, {}},
        {"ifDescr | scalar", "selector line 4 must begin with MODULE::symbol", {}, {}, {}, {}, {}},
        {"ifDescr | bogus | x | y | z", "selector line 4 must begin with MODULE::symbol", {}, {}, {}, {}, {}},
        {"A::b | scalar", "", "A", "b", "", SelectorMode::scalar, std::nullopt},
        {" A :: b::c | scalar |  Core  ", "", "A", "b::c", "Core", SelectorMode::scalar, std::nullopt},
        {"A::b | scalar | l | x",
         "selector line 4 must be MODULE::symbol | scalar | optional label",
         {},
         {},
         {},
         {},
         {}},
        {"A::b | column",
         "selector line 4 must be MODULE::symbol | column | row limit | optional label",
         {},
         {},
         {},
         {},
         {}},
        {"A::b | column | 1 | l | x",
         "selector line 4 must be MODULE::symbol | column | row limit | optional label",
         {},
         {},
         {},
         {},
         {}},
        {"A::b | column | +16", "", "A", "b", "", SelectorMode::column, 16},
        {"A::b | column | 0 | Sensors", "", "A", "b", "Sensors", SelectorMode::column, 0},
        {"A::b | column | ", "selector line 4 has an invalid column row limit", {}, {}, {}, {}, {}},
        {"A::b | column | -1", "selector line 4 has an invalid column row limit", {}, {}, {}, {}, {}},
        {"A::b | column | 16 rows", "selector line 4 has an invalid column row limit", {}, {}, {}, {}, {}},
        {"A::b | column | ++1", "selector line 4 has an invalid column row limit", {}, {}, {}, {}, {}},
        {"A::b | column | 18446744073709551616", "selector line 4 has an invalid column row limit", {}, {}, {}, {}, {}},
        {"A::b | column | 18446744073709551615", "", "A", "b", "", SelectorMode::column, 18446744073709551615u},
    };
    for (const auto& c : cases) {
        // The 4 is the line number to quote in the message. The parser takes it from its caller,
        // which knows the position within the whole text.
        const auto s = profile_admin::parse_selector(4, c.line);
        // A filled error column marks a rejected row. Its other columns are only fillers, so the
        // loop goes on without comparing them. The assertion must come before the error is read,
        // as an accepted line has none.
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.line;
            EXPECT_EQ(s.error(), c.error) << c.line;
            continue;
        }
        // Stops before a missing selector is read. GoogleTest evaluates the streamed message only
        // when the assertion fails, so the error is not touched for an accepted line.
        ASSERT_TRUE(s) << c.line << ": " << s.error();
        EXPECT_EQ(s->module, c.module) << c.line;
        // The line is split at the first "::" only, so " A :: b::c " gives the module "A" and the
        // symbol "b::c", both trimmed.
        EXPECT_EQ(s->symbol, c.symbol) << c.line;
        EXPECT_EQ(s->label, c.label) << c.line;
        EXPECT_EQ(s->mode, c.mode) << c.line;
        EXPECT_EQ(s->row_limit, c.limit) << c.line;
    }
}

// Follows the create form into a definition: single values are trimmed, lists are split by line
// with blank lines dropped, and the first bad selector refuses the whole form.
TEST(ProfilesPage, DefinitionFromTheForm) {
    // Filled by position: token, name, bundle hash, prefixes, selectors. The mix of "\r\n" and
    // "\n" checks that no carriage return stays in a value.
    profile_admin::ProfileCreateForm form{"t", "  edge  ", " abc ", " 1.3.6.1.4.1.9\r\n\n1.3.6.1.4.1.14988.1",
                                          "\n \r\nX-MIB::y | scalar\r\nX-MIB::z | column | 8 | Zs"};
    auto d = profile_admin::profile_from_form(form);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->name, "edge");
    EXPECT_EQ(d->bundle_sha256, "abc");
    EXPECT_EQ(d->sys_object_id_prefixes, (std::vector<std::string>{"1.3.6.1.4.1.9", "1.3.6.1.4.1.14988.1"}));
    // A new profile starts disabled; the form has no field for it.
    EXPECT_FALSE(d->enabled);
    ASSERT_EQ(d->objects.size(), 2u);
    EXPECT_EQ(d->objects[1].row_limit, 8u);

    form.selectors = "\n\nX-MIB::y\nX::a | scalar\nbad";
    EXPECT_EQ(profile_admin::profile_from_form(form).error(), "selector line 3 is missing scalar or column");
    // A good line before the fault does not shift the number, and of two bad lines the earlier one
    // is named.
    form.selectors = "X::a | scalar\nbad | scalar\n\n\nworse";
    EXPECT_EQ(profile_admin::profile_from_form(form).error(), "selector line 2 must begin with MODULE::symbol");
    // Text with nothing but blanks gives empty lists, not an error. This step does not demand at
    // least one prefix or selector.
    form.selectors = " \n\t\n";
    form.sys_object_id_prefixes = "\n \n";
    d = profile_admin::profile_from_form(form);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->objects.empty());
    EXPECT_TRUE(d->sys_object_id_prefixes.empty());
}

// First checks the cards and the bundle choices, then a refused and an accepted creation. The
// script changes the bundle list between the page reads, so the order of the fetches matters.
TEST(ProfilesPage, CardsBundlesAndCreation) {
    records::VendorProfileRecord active;
    active.name = "edge <a>";
    active.bundle_sha256 = "ab";
    active.enabled = true;
    active.maximum_values = 40;
    active.sys_object_id_prefixes = {"1.3.6.1.4.1.9", "1.3.6.1.4.1.14988"};
    // The scalar has no row limit and must be shown as 1. The column has no resolved identifier
    // and must read "Not resolved".
    active.selectors = {{"X-MIB", "y", "scalar", "Y", std::nullopt, std::string("1.3.6.1.4.1.9.1")},
                        {"X-MIB", "z", "column", "", 8u, std::nullopt}};
    records::VendorProfileRecord off = active;
    off.name = "spare";
    off.enabled = false;
    // Only the selectors go. The value total copied from the first profile stays at 40, so the
    // card is expected to read "40 values across 0 selectors".
    off.selectors.clear();
    records::MibBundleRecord enabled;
    enabled.bundle_sha256 = "cafe";
    enabled.state = records::MibBundleState::enabled;
    records::MibBundleRecord disabled = enabled;
    disabled.bundle_sha256 = "dead";
    disabled.state = records::MibBundleState::disabled;
    records::MibModuleRegistration a_mib;
    a_mib.name = "A-MIB";
    records::MibModuleRegistration b_mib;
    b_mib.name = "B-MIB";
    enabled.modules = {a_mib, b_mib};
    // An enabled bundle without modules is still a choice. Its option text then begins with the
    // separator, since the list of names before it is empty.
    records::MibBundleRecord empty_modules = enabled;
    empty_modules.bundle_sha256 = "beef";
    empty_modules.modules.clear();
    // The first bundle list serves one page and the later one the pages after it. The second page
    // read therefore finds no enabled bundle, though the profiles stay the same.
    auto console = start({test_support::answer("vendor_profile_list", std::vector{active, off}),
                          test_support::answer("mib_bundle_list", std::vector{enabled, disabled, empty_modules}, 1),
                          test_support::answer("mib_bundle_list", std::vector{disabled}),
                          test_support::answer("vendor_profile_upsert", test_support::mutation("x", "created"))});
    auto client = console.client();
    Exchange page = client.get("/admin/profiles");
    ASSERT_EQ(page.status, 200);
    for (std::string_view piece : {
             "<article class=\"profile-card profile-card-active\">",
             "<h3>edge &lt;a&gt;</h3>",
             "<dd class=\"mono wrap-anywhere\">1.3.6.1.4.1.9, 1.3.6.1.4.1.14988</dd>",
             "<dd>40 values across 2 selectors</dd>",
             "<dd>40 values across 0 selectors</dd>",
             "<tr><td class=\"mono\">X-MIB::y</td><td>Y</td><td>scalar</td><td>1</td><td class=\"mono "
             "wrap-anywhere\">1.3.6.1.4.1.9.1</td></tr>",
             "<td>column</td><td>8</td><td class=\"mono wrap-anywhere\">Not resolved</td>",
             "<input type=\"hidden\" name=\"enabled\" value=\"false\">",
             "mib-action-enable\">Enable profile</button>",
             "<option value=\"cafe\">A-MIB, B-MIB \xc2\xb7 cafe</option>",
             "<option value=\"beef\"> \xc2\xb7 beef</option>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    EXPECT_FALSE(has(page.body, "value=\"dead\"")) << "a disabled bundle is no choice";
    std::size_t deletes = 0;
    for (std::size_t at = 0; (at = page.body.find("profile-delete-button", at)) != std::string::npos; ++at) ++deletes;
    // The button belongs to disabled profiles, so of the two cards only "spare" has it.
    EXPECT_EQ(deletes, 1u) << "only the disabled profile can be deleted";

    // Kept so that the next post can send the very same token after the refusal.
    std::string token = client.token();
    Exchange r = client.post("/admin/profiles", {{"csrf_token", token},
                                                 {"name", "n"},
                                                 {"bundle_sha256", "cafe"},
                                                 {"sys_object_id_prefixes", "1.3"},
                                                 {"selectors", "\n\nA::b | Scalar"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(
        test_support::shows_error(r.body, "Vendor profile rejected", "selector line 3 mode must be scalar or column"));
    // The fields are valid this time, so only the spent token can cause the refusal. After a
    // rejected definition the user needs a newly loaded page.
    r = client.post("/admin/profiles", {{"csrf_token", token},
                                        {"name", "n"},
                                        {"bundle_sha256", "cafe"},
                                        {"sys_object_id_prefixes", "1.3"},
                                        {"selectors", "A::b | scalar"}});
    EXPECT_EQ(r.status, 403) << "a refused creation has spent its token";

    // With only a disabled bundle left, the page shows a hint in place of the create form. It
    // still issues a token, which the next post uses.
    page = client.get("/admin/profiles");
    EXPECT_TRUE(has(page.body, "Enable an installed MIB bundle in the MIB Library before defining a profile."));
    EXPECT_FALSE(has(page.body, "profile-create-form"));
    r = client.post("/admin/profiles", {{"csrf_token", client.token()},
                                        {"name", " n "},
                                        {"bundle_sha256", "cafe"},
                                        {"sys_object_id_prefixes", "1.3"},
                                        {"selectors", "A::b | column | +16 | Bs"}});
    EXPECT_EQ(r.status, 303);
    // Shows the conversion in the sent command: " n " is trimmed, "+16" becomes the number 16, and
    // the new profile goes out disabled.
    EXPECT_EQ(console.daemon().requests().back(),
              R"({"version":1,"command":"vendor_profile_upsert","profile":{"name":"n","bundle_sha256":"cafe",)"
              R"("sys_object_id_prefixes":["1.3"],"enabled":false,"objects":[{"module":"A","symbol":"b",)"
              R"("mode":"column","label":"Bs","row_limit":16}]}})");
    page = client.get("/admin/profiles");
    EXPECT_TRUE(has(page.body, "<p class=\"notice notice-success\" role=\"status\">created</p>"));
    // The flag takes just the words "true" and "false". Another word fails while the form is being
    // parsed, hence 422.
    r = client.post("/admin/profiles/enablement", {{"csrf_token", client.token()}, {"name", "n"}, {"enabled", "yes"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r.body, "provided string was not `true` or `false`")) << r.body;
}

// While an update runs, both buttons are disabled and the label changes. The isolated policy
// disables the update button as well and shows the disclaimer. The last row has a capital letter:
// the comparison is exact, so it counts as neither policy and nothing is disabled.
TEST(RegistryPage, ButtonRules) {
    const struct {
        std::string policy, status;
        bool connected, isolated, policy_disabled, update_disabled, disclaimer;
        std::string_view label;
    } cases[] = {
        {"isolated", "never", false, true, false, true, true, "Update now"},
        {"connected", "success", true, false, false, false, false, "Update now"},
        {"connected", "running", true, false, true, true, false, "Update running\xe2\x80\xa6"},
        {"isolated", "running", false, true, true, true, true, "Update running\xe2\x80\xa6"},
        {"Connected", "failed", false, false, false, false, false, "Update now"},
    };
    for (const auto& c : cases) {
        records::OuiRegistryStatus status;
        status.update.policy = c.policy;
        status.update.last_attempt_status = c.status;
        const auto v = registry_admin::view(status, 0);
        EXPECT_EQ(v.connected, c.connected) << c.policy;
        EXPECT_EQ(v.isolated, c.isolated) << c.policy;
        EXPECT_EQ(v.policy_disabled(), c.policy_disabled) << c.policy << c.status;
        EXPECT_EQ(v.update_disabled(), c.update_disabled) << c.policy << c.status;
        EXPECT_EQ(v.show_disclaimer(), c.disclaimer) << c.policy;
        EXPECT_EQ(v.update_label(), c.label);
    }
}

// Checks the view by itself first, with a fixed time of one day after the epoch, then the rendered
// page for a full record, an empty one and a wrong answer.
TEST(RegistryPage, SnapshotAttemptsAndProvenance) {
    records::OuiRegistryStatus empty;
    auto v = registry_admin::view(empty, 86'400'000);
    EXPECT_FALSE(v.has_snapshot);
    EXPECT_FALSE(v.has_last_attempt);
    // The dash stands in for a missing checksum, so the template needs no case of its own for it.
    EXPECT_EQ(v.sha256_text, "\xe2\x80\x94");

    records::OuiRegistryStatus full;
    full.retrieved_at_ms = 3'600'000;
    full.sha256 = "ab12";
    full.ma_l_count = 3;
    full.ma_m_count = 4;
    full.ma_s_count = 5;
    full.source_urls = {"https://standards-oui.ieee.org/oui/oui.csv"};
    full.update.policy = "connected";
    full.update.last_attempt_status = "failed";
    // 7,200,000 ms are two hours, which gives 02:00:00Z while no finish time is set.
    full.update.last_attempt_started_at_ms = 7'200'000;
    full.update.next_attempt_at_ms = 90'000'000;
    full.update.last_error_message = "download <refused>";
    full.update.consecutive_failures = 2;
    v = registry_admin::view(full, 86'400'000);
    // The sum of the three assignment counts: 3 + 4 + 5 = 12.
    EXPECT_EQ(v.total_assignments, 12u);
    EXPECT_TRUE(v.has_last_attempt) << "the start time stands in for a missing finish";
    EXPECT_EQ(v.last_attempt.exact, "1970-01-01T02:00:00Z");
    // Once a finish time exists it takes over from the start time: 7,260,000 ms is one minute
    // later, so the view shows 02:01:00Z.
    full.update.last_attempt_finished_at_ms = 7'260'000;
    EXPECT_EQ(registry_admin::view(full, 86'400'000).last_attempt.exact, "1970-01-01T02:01:00Z");

    // One answer for each of the first two page reads. The third has no count and carries a
    // mutation result, which is not a registry status, so later reads fail.
    auto console = start({test_support::answer("oui_status", full, 1), test_support::answer("oui_status", empty, 1),
                          test_support::answer("oui_status", test_support::mutation("x", "y"))});
    auto client = console.client();
    Exchange page = client.get("/admin/registry");
    ASSERT_EQ(page.status, 200);
    // The test sets no update interval, so the 168 in the form is a default. The error text holds
    // angle brackets to show that it is escaped.
    for (std::string_view piece : {
             "<strong>12</strong><small>MA-L 3 \xc2\xb7 MA-M 4 \xc2\xb7 MA-S 5</small>",
             "<strong>Connected</strong><small>Scheduled HTTPS downloads allowed</small>",
             "<option value=\"connected\" selected>",
             "value=\"168\" required>",
             "<dt>Consecutive failures</dt><dd>2</dd>",
             "<strong>Last error:</strong> download &lt;refused&gt;</p>",
             "<dd class=\"mono wrap-anywhere\">ab12</dd>",
             "<li class=\"mono\">https://standards-oui.ieee.org/oui/oui.csv</li>",
             "<button type=\"submit\">Update now</button>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    EXPECT_FALSE(has(page.body, "topology-disclaimer"));

    page = client.get("/admin/registry");
    ASSERT_EQ(page.status, 200);
    // The empty record must come out as the isolated policy, with the update button disabled and a
    // text or dash for each missing value.
    for (std::string_view piece : {
             "<strong>Not installed</strong>",
             "<strong>Isolated</strong><small>No registry network requests allowed</small>",
             "<option value=\"isolated\" selected>",
             "<small>No attempts recorded</small>",
             "<dt>Last attempt</dt><dd>\xe2\x80\x94</dd>",
             "<button type=\"submit\" disabled>Update now</button>",
             "<p class=\"topology-disclaimer\">",
             "<p class=\"panel-copy\">No active registry snapshot.</p>",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;

    // An answer of the wrong kind is treated like a failed read: 503 with the module's own
    // message, not a page with empty values.
    page = client.get("/admin/registry");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, "Vendor registry unavailable", registry_admin::unexpected_status));

    // An interval that is not an unsigned number fails in the form itself, so the count of daemon
    // requests must not move.
    const std::size_t asked = console.daemon().requests().size();
    for (std::string_view interval : {"abc", "-1"}) {
        const Exchange r = client.post("/admin/registry/policy", {{"csrf_token", client.token()},
                                                                  {"policy", "connected"},
                                                                  {"update_interval_hours", std::string(interval)}});
        EXPECT_EQ(r.status, 422) << interval;
    }
    EXPECT_EQ(console.daemon().requests().size(), asked);
}

// The unit is chosen from the exact byte count before rounding. That is why 1,048,575 bytes, one
// short of a MiB, read "1024.0 KiB", and why 2 GiB stays at "2048.0 MiB", MiB being the largest
// unit.
TEST(StoragePage, ByteSizesAndDays) {
    const struct {
        std::uint64_t bytes;
        std::string_view text;
    } sizes[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1'048'575, "1024.0 KiB"},
        {1'048'576, "1.0 MiB"},
        {268'435'456, "256.0 MiB"},
        {2'147'483'648, "2048.0 MiB"},
    };
    for (const auto& c : sizes) EXPECT_EQ(storage_admin::byte_size_text(c.bytes), c.text) << c.bytes;
    // A day has 86,400,000 ms and the rest is cut off. One millisecond less gives 0 days, and
    // 2,591,999,999 ms, one short of 30 days, give 29.
    EXPECT_EQ(storage_admin::whole_days(86'399'999), 0u);
    EXPECT_EQ(storage_admin::whole_days(86'400'000), 1u);
    EXPECT_EQ(storage_admin::whole_days(2'591'999'999), 29u);
}

// The tone alone decides whether the message is a warning. Rows with the same tone but with and
// without an expiry show that the expiry has no say in it, and the tone is also handed on as the
// CSS class.
TEST(StoragePage, CertificatePanel) {
    const struct {
        std::string tone;
        std::optional<std::uint64_t> expires;
        bool attention;
    } cases[] = {
        {"warning", std::nullopt, true},   // plain HTTP, either cookie setting
        {"critical", std::nullopt, true},  // unreadable chain or manifest
        {"critical", 1'000'000, true},     // mismatch, not yet valid, expired
        {"warning", 1'000'000, true},      // expiring soon
        {"healthy", 1'000'000, false},     // valid
    };
    for (const auto& c : cases) {
        TlsCertificateStatus status;
        status.tone = c.tone;
        status.expires_at_ms = c.expires;
        const auto panel = storage_admin::certificate_panel(status, 0);
        EXPECT_EQ(panel.attention, c.attention) << c.tone;
        EXPECT_EQ(panel.has_expiry, c.expires.has_value());
        EXPECT_EQ(panel.css_class, c.tone);
    }
}

// The first record fills the warning cases, the second the quiet ones, and a third answer of the
// wrong kind gives the error page. A refused profile form closes the test.
TEST(StoragePage, FiguresPanelsAndRefusals) {
    records::StorageStatus s;
    s.policy.profile = records::RetentionProfile::extended;
    s.policy.max_observations = 500;
    // One millisecond short of 30 days, and the next value one short of a full day, so the page
    // must show 29 and 0 days and not round up.
    s.policy.observation_retention_ms = 2'591'999'999;
    s.policy.topology_evidence_retention_ms = 86'399'999;
    s.counts.observations = 42;
    s.pressure = records::StoragePressure::warning;
    s.utilization_percent = 81;
    s.allocated_bytes = 1536;
    s.used_bytes = 1023;
    s.reclaimable_bytes = 0;
    // 134,217,728 bytes are 128 MiB, half of the 256 MiB that SQLite still allows. With the
    // converging flag set, the page must name both sizes and explain the gap.
    s.configured_maximum_bytes = 134'217'728;
    s.maximum_bytes = 268'435'456;
    s.ceiling_converging = true;
    s.maintenance.last_error = "disk <full>";
    s.maintenance.more_eligible = true;
    // Left at its defaults apart from three values, so the ceiling notice and the error paragraph
    // must both be absent.
    records::StorageStatus calm;
    calm.database_file_bytes = 2048;
    calm.wal_file_bytes = 10;
    calm.maintenance.last_finished_at_ms = 1000;
    // The two one-time answers serve the first two page reads in this order. The mutation result
    // has no count and answers the reads after them.
    auto console = start({test_support::answer("storage_status", s, 1), test_support::answer("storage_status", calm, 1),
                          test_support::answer("storage_status", test_support::mutation("x", "y"))});
    auto client = console.client();
    Exchange page = client.get("/admin/storage");
    ASSERT_EQ(page.status, 200) << page.body;
    // The figures come from the record above: 1536 bytes read "1.5 KiB", while 1023 stay in bytes.
    // The certificate lines do not come from the daemon's record but from how the console itself
    // is served.
    for (std::string_view piece : {
             "<strong>extended</strong>",
             "<strong class=\"storage-pressure storage-pressure-warning\">warning</strong><small>81% of the SQLite "
             "ceiling allocated</small>",
             "<strong>1.5 KiB</strong><small>1023 B used \xc2\xb7 0 B reclaimable</small>",
             "<strong>128.0 MiB</strong><small>SQLite converging from 256.0 MiB</small>",
             "The configured 128.0 MiB ceiling is below SQLite's current 256.0 MiB allocation boundary.",
             "<option value=\"extended\" selected>",
             "<dt>Observations</dt><dd>42 / 500 \xc2\xb7 29 days</dd>",
             "<dt>Topology evidence</dt><dd>0 days</dd>",
             "<dt>Last completed</dt><dd>\xe2\x80\x94</dd>",
             "<dd>Yes \xe2\x80\x94 run again</dd>",
             "role=\"alert\"><strong>Last error:</strong> disk &lt;full&gt;</p>",
             // The harness serves plain HTTP without secure cookies.
             "certificate-status-warning\">HTTPS not configured</strong>",
             "<dt>Source</dt><dd>Loopback HTTP</dd>",
             "<p class=\"notice notice-warning\" role=\"status\">Configure direct HTTPS",
         })
        EXPECT_TRUE(has(page.body, piece)) << piece;
    // The first and the last match are the same place only if there is a single one. Two failed
    // searches would also be equal, but the piece checked above already proves that one option is
    // selected.
    EXPECT_EQ(page.body.find("selected>"), page.body.rfind("selected>")) << "one profile is selected";

    page = client.get("/admin/storage");
    ASSERT_EQ(page.status, 200);
    // 2048 bytes are exactly "2.0 KiB", while the 10 bytes of the WAL stay below the first unit
    // and have no decimal.
    EXPECT_TRUE(has(page.body, "<small>Database 2.0 KiB \xc2\xb7 WAL 10 B</small>"));
    EXPECT_FALSE(has(page.body, "allocation boundary"));
    EXPECT_FALSE(has(page.body, "Last error:"));
    EXPECT_TRUE(has(page.body, "<dt>Last completed</dt><dd><time datetime=\"1970-01-01T00:00:01Z\""));

    // The daemon does answer here, but with a mutation result. That counts as a failed read, so no
    // page with empty figures is drawn.
    page = client.get("/admin/storage");
    EXPECT_EQ(page.status, 503);
    EXPECT_TRUE(test_support::shows_error(page.body, "Storage status unavailable", storage_admin::unexpected_status));

    const std::size_t asked = console.daemon().requests().size();
    const std::string token = client.token();
    // An unknown profile name is refused while the form is parsed, so no command is sent. The
    // match ends at "expected ", which leaves the list of valid names free to change.
    Exchange r = client.post("/admin/storage/profile", {{"csrf_token", token}, {"profile", "archive"}});
    EXPECT_EQ(r.status, 422);
    EXPECT_TRUE(has(r.body, "profile: unknown variant `archive`, expected ")) << r.body;
    EXPECT_EQ(console.daemon().requests().size(), asked);
}

}  // namespace
}  // namespace corvane::web
