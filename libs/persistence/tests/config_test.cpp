// Applying the collector configuration: the notification policy rewrite
// (skipped when unchanged), the deletion of undelivered rows of dropped
// channels, and the vendor-profile catalogue.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "libs/persistence/store.hpp"
#include "libs/persistence/tests/support.hpp"

namespace corvane::persistence::sqlite {
namespace {

using collector::EventSeverity;
using test_support::sqlite3_cli;
using test_support::TempDir;

// SQLite's total-change counter is cumulative and belongs to one connection, so a test takes a
// reading through the store's own handle and compares it with a later one; equal readings mean
// that connection inserted, updated or deleted no row in between.
struct ConfigFixture : test_support::StoreFile {
    int total_changes() { return sqlite3_total_changes(store.connection().handle()); }
};

// A channel left out here stays an empty optional, which is how the tests drop it from the policy.
// Only the email severity can vary; the webhook's is fixed at info. Both channels carry the text
// "secret", which the first test later searches for in a dump of the file.
collector::CollectorConfig with_channels(bool webhook, bool email, EventSeverity email_minimum = EventSeverity::info) {
    collector::CollectorConfig c;
    if (webhook)
        c.notifications.webhook =
            collector::WebhookNotificationConfig{"https://x.invalid/", "secret", EventSeverity::info};
    if (email) {
        c.notifications.email.emplace();
        c.notifications.email->password = "secret";
        c.notifications.email->minimum_severity = email_minimum;
    }
    return c;
}

TEST(ApplyConfig, UnchangedNotificationsAreNotRewrittenAndDroppedChannelsLoseUndeliveredRows) {
    ConfigFixture f;
    f.sql(
        "INSERT INTO events (id, kind, severity, occurred_at_ms, details_json) VALUES (1, 'scan_failed', 'info', 1,"
        " '{}');"
        "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms,"
        " delivered_at_ms) VALUES (1, 'email', 'delivered', 1, 1, 1);"
        "INSERT INTO notification_deliveries (event_id, channel, status, attempts, next_attempt_at_ms) VALUES"
        " (1, 'webhook', 'pending', 0, 1), (1, 'telegram', 'failed', 10, 1);");
    // The first call after opening always rewrites.
    ASSERT_TRUE(f.store.apply_config(with_channels(true, true)));
    EXPECT_EQ(f.sql("SELECT channel || ':' || minimum_severity FROM notification_policy ORDER BY channel"),
              "email:info\nwebhook:info");
    // Telegram is not among the configured channels, so its failed row is already gone after the
    // first call, while the pending webhook row and the delivered email row remain.
    EXPECT_EQ(f.sql("SELECT group_concat(channel) FROM (SELECT channel FROM notification_deliveries ORDER BY channel)"),
              "email,webhook");
    // The same settings again: nothing is written to the notification
    // tables (the catalogue, empty here, is rebuilt with no changes).
    int before = f.total_changes();
    ASSERT_TRUE(f.store.apply_config(with_channels(true, true)));
    EXPECT_EQ(f.total_changes(), before);
    // Only a severity changes: rewritten, no delivery deleted.
    ASSERT_TRUE(f.store.apply_config(with_channels(true, true, EventSeverity::critical)));
    // The earlier reading still serves as the baseline, because the repeated call was just shown
    // not to move the counter.
    EXPECT_GT(f.total_changes(), before);
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM notification_deliveries"), "2");
    // Email dropped: its delivered row stays; webhook dropped: its pending row goes.
    ASSERT_TRUE(f.store.apply_config(with_channels(false, false)));
    EXPECT_EQ(f.sql("SELECT channel || ':' || status FROM notification_deliveries"), "email:delivered");
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM notification_policy"), "0");
    // No secret reaches the file.
    EXPECT_EQ(sqlite3_cli(f.path, ".dump").find("secret"), std::string::npos);
}

// Both definitions hold the same three objects, but only acme has resolved forms, so the plain
// rows show what is stored when nothing was resolved.
TEST(ApplyConfig, CatalogueRowsComeFromDefinitionsAndTheirResolvedForms) {
    ConfigFixture f;
    collector::CollectorConfig c;
    mib::VendorProfileDefinition d;
    // The stored name is trimmed to "acme", which is also the name the resolved profile carries,
    // so the two can be matched. The two leading dots of the prefix below are likewise absent from
    // the stored row.
    d.name = "  acme  ";
    d.bundle_sha256 = std::string(64, 'a');
    d.enabled = true;
    d.sys_object_id_prefixes = {"..1.3.6.1.4.1.9"};
    // The labels cover three cases. A resolved selector supplies its own label ("Temp"), a blank
    // label falls back to the object name ("acmeFan"), and an unresolved one keeps its spaces ("
    // Lost  ").
    d.objects = {{"ACME-MIB", "acmeTemp", mib::SelectorMode::scalar, "  Temp  ", std::nullopt},
                 {"ACME-MIB", "acmeFan", mib::SelectorMode::column, " \t", 4},
                 {"ACME-MIB", "acmeLost", mib::SelectorMode::scalar, "  Lost  ", std::nullopt}};
    mib::VendorProfileDefinition plain = d;
    plain.name = "plain";
    plain.enabled = false;
    c.vendor_profiles = {d, plain};
    collector::InterfaceConfig early, late;
    mib::ResolvedVendorProfile r;
    r.name = "acme";
    r.maximum_values = 3;
    r.selectors = {{"ACME-MIB", "acmeTemp", mib::SelectorMode::scalar, "Temp", std::nullopt, "1.3.6.1.4.1.9.1.0"}};
    early.resolved_vendor_profiles = {r};
    // The first interface already holds its own copy of the profile, so these edits reach only the
    // second. The stored maximum of 7 and the OID of acmeFan can therefore come only from the
    // second interface.
    r.maximum_values = 7;
    r.selectors.push_back({"ACME-MIB", "acmeFan", mib::SelectorMode::column, "acmeFan", 4, "1.3.6.1.4.1.9.2"});
    late.resolved_vendor_profiles = {r};
    c.interfaces = {early, late};
    ASSERT_TRUE(f.store.apply_config(c));
    EXPECT_EQ(f.sql("SELECT name, enabled, maximum_values FROM vendor_profiles ORDER BY name"), "acme|1|7\nplain|0|0");
    EXPECT_EQ(f.sql("SELECT profile_name, prefix FROM vendor_profile_prefixes ORDER BY profile_name"),
              "acme|1.3.6.1.4.1.9\nplain|1.3.6.1.4.1.9");
    // The ordinal is the object's position in the definition, and '-' stands for NULL. Object 2 of
    // acme has no resolved selector, yet it still gets a row, without an OID.
    EXPECT_EQ(f.sql("SELECT profile_name, ordinal, display_label, ifnull(row_limit, '-'), ifnull(resolved_oid, '-')"
                    " FROM vendor_profile_selectors ORDER BY profile_name, ordinal"),
              "acme|0|Temp|-|1.3.6.1.4.1.9.1.0\n"
              "acme|1|acmeFan|4|1.3.6.1.4.1.9.2\n"
              "acme|2|  Lost  |-|-\n"
              "plain|0|  Temp  |-|-\n"
              "plain|1|acmeFan|4|-\n"
              "plain|2|  Lost  |-|-");
    // A failing catalogue leaves the previous one whole.
    c.vendor_profiles = {plain, plain};
    // Two definitions share the name "plain", so the call fails. The count of 2 is the earlier
    // acme and plain.
    ASSERT_FALSE(f.store.apply_config(c));
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM vendor_profiles"), "2");
    // An empty list empties it.
    ASSERT_TRUE(f.store.apply_config(collector::CollectorConfig{}));
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM vendor_profile_selectors"), "0");
}

}  // namespace
}  // namespace corvane::persistence::sqlite
