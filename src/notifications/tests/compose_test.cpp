// The three event messages.
#include <gtest/gtest.h>

#include "libs/json/value.hpp"
#include "libs/text/utf8.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/detail.hpp"

namespace corvane::notifications {
namespace {

// The scan run and acknowledgement fields stay unset, which is why the bodies below expect null
// for them.
records::EventRecord sample_event() {
    records::EventRecord e;
    e.id = 7;
    e.kind = "device_unavailable";
    e.severity = "warning";
    e.occurred_at_ms = 1'700'000'000'123;
    e.device_id = 12;
    json::Object details;
    details.push_back(json::Member{"address", json::Value(std::string("198.51.100.7"))});
    details.push_back(json::Member{"missed_scans", json::Value(std::uint64_t{3})});
    e.details = json::Value(std::move(details));
    // Labels a delivery must never carry.
    e.device_name = "printer";
    e.device_mac_address = "00:11:22:33:44:55";
    return e;
}

TEST(Compose, TelegramTextLinesAndEmailSubject) {
    auto e = sample_event();
    EXPECT_EQ(telegram_text(e),
              "Corvane WARNING event\n\nKind: device_unavailable\nDevice: 12\nOccurred at: 1700000000123 ms\n"
              "Details: {\"address\":\"198.51.100.7\",\"missed_scans\":3}");
    // The subject keeps the severity as stored, while the Telegram text puts it in capitals.
    EXPECT_EQ(email_subject(e), "Corvane warning event: device_unavailable");
    e.device_id.reset();
    e.severity = "critical";
    EXPECT_TRUE(telegram_text(e).starts_with("Corvane CRITICAL event\n\nKind: device_unavailable\nDevice: -\n"));
}

// The e-mail body is the bare record, indented by two spaces; the webhook body is the same record
// in compact form, wrapped in an object with a version. Both comparisons are exact, so field order
// and spacing count too.
TEST(Compose, EmailAndWebhookBodiesCarryTheRecordWithNullsAndWithoutLabels) {
    auto e = sample_event();
    e.device_id.reset();
    EXPECT_EQ(email_body(e),
              "{\n"
              "  \"id\": 7,\n"
              "  \"kind\": \"device_unavailable\",\n"
              "  \"severity\": \"warning\",\n"
              "  \"occurred_at_ms\": 1700000000123,\n"
              "  \"device_id\": null,\n"
              "  \"scan_run_id\": null,\n"
              "  \"details\": {\n"
              "    \"address\": \"198.51.100.7\",\n"
              "    \"missed_scans\": 3\n"
              "  },\n"
              "  \"acknowledged_at_ms\": null,\n"
              "  \"acknowledged_by\": null\n"
              "}");
    EXPECT_EQ(webhook_body(e),
              "{\"version\":1,\"event\":{\"id\":7,\"kind\":\"device_unavailable\",\"severity\":\"warning\","
              "\"occurred_at_ms\":1700000000123,\"device_id\":null,\"scan_run_id\":null,"
              "\"details\":{\"address\":\"198.51.100.7\",\"missed_scans\":3},\"acknowledged_at_ms\":null,"
              "\"acknowledged_by\":null}}");
}

TEST(Compose, TelegramTextIsCutToExactly4096Characters) {
    // Details that make the text about 5,000 characters, half of them of
    // two or three bytes.
    std::string filler;
    // Each round adds 4 characters in 7 bytes (2 + 3 + 1 + 1), so the filler has 5,200 characters
    // in 9,100 bytes. A limit counted in bytes would give a different cut.
    for (int i = 0; i < 1300; ++i) filler += "\u00e9\u20acab";
    auto e = sample_event();
    json::Object details;
    details.push_back(json::Member{"x", json::Value(filler)});
    e.details = json::Value(std::move(details));
    const std::string text = telegram_text(e);
    EXPECT_EQ(detail::utf8_scalar_count(text), 4096U);
    EXPECT_TRUE(text::is_valid_utf8(text));
    // The marker counts towards the limit: its 12 characters, line break included, leave 4,084 for
    // the text before it.
    EXPECT_TRUE(text.ends_with("\n\u2026 truncated"));
    EXPECT_TRUE(text.starts_with("Corvane WARNING event\n"));

    struct Case {
        std::size_t scalars;
        std::size_t expected;
        bool cut;
    };
    // One below, at and one above the limit: 4,096 characters pass unmarked, and 4,097 come back
    // as 4,096 with the marker inside them.
    for (const Case c : {Case{4095, 4095, false}, Case{4096, 4096, false}, Case{4097, 4096, true}}) {
        std::string t;
        // Two bytes per character, so the uncut case of 4,096 characters is 8,192 bytes long.
        for (std::size_t i = 0; i < c.scalars; ++i) t += "\u00e9";
        const std::string fitted = fit_telegram_text(t);
        EXPECT_EQ(detail::utf8_scalar_count(fitted), c.expected) << c.scalars;
        EXPECT_EQ(fitted.ends_with("\u2026 truncated"), c.cut) << c.scalars;
    }
}

}  // namespace
}  // namespace corvane::notifications
