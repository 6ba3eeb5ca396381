// Telegram and webhook deliveries against the loopback HTTPS stand-in.
#include <gtest/gtest.h>

#include "libs/json/writer.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/tests/peers.hpp"

namespace corvane::notifications {
namespace {

using test_support::log_entries;
using test_support::member;
using test_support::peers;

class HttpsDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!peers().skip_reason.empty()) GTEST_SKIP() << "SKIPPED: " << peers().skip_reason;
    }
    static std::string base(std::string_view scenario) {
        return "https://127.0.0.1:" + std::to_string(peers().https_port) + "/" + std::string(scenario);
    }
    static DeliveryOptions options(std::string_view scenario) {
        return DeliveryOptions{base(scenario), peers().ca_file};
    }
    static json::Value last_request() {
        const auto entries = log_entries(peers().https_log);
        // An empty log gives a null value, since back() needs at least one entry.
        return entries.empty() ? json::Value() : entries.back();
    }
    static std::string header(const json::Value& request, std::string_view name) {
        const auto& value = member(member(request, "headers"), name);
        return value.is_string() ? value.as_string() : std::string("<absent>");
    }
};

TEST_F(HttpsDeliveryTest, TelegramRequestCarriesTheChatIdAsTextAndTheFixedHeaders) {
    // The chat id looks like a number but must go out as a JSON string, as the expected body
    // shows.
    const TelegramTarget target{"123456:secret-token", "-1001234567890"};
    const auto sent = deliver_telegram_text(target, "Corvane \u00e9 \"quoted\"\nline", options("ok"));
    ASSERT_TRUE(sent) << sent.error();
    const auto request = last_request();
    // The path of the base URL is kept, and "/bot<token>/sendMessage" is appended to it.
    EXPECT_EQ(member(request, "path").as_string(), "/ok/bot123456:secret-token/sendMessage");
    EXPECT_EQ(member(request, "body").as_string(),
              "{\"chat_id\":\"-1001234567890\",\"text\":\"Corvane \u00e9 \\\"quoted\\\"\\nline\"}");
    EXPECT_EQ(header(request, "content-type"), "application/json");
    EXPECT_EQ(header(request, "user-agent"), "Corvane notification delivery");
    // The bot token travels in the path, so no Authorization header may accompany it.
    EXPECT_EQ(header(request, "authorization"), "<absent>");
}

TEST_F(HttpsDeliveryTest, TelegramAnswersMapToTheirOutcomes) {
    struct Case {
        std::string scenario;
        std::string expected;  // empty: delivered
    };
    // "rejected-bare" shows the message without the colon when no reason is given. "big" and
    // "bad-utf8" must stay apart: 70 KiB are 71,680 bytes, so the cut at 65,536 splits a
    // character, yet that counts as an invalid response and not as a UTF-8 error.
    const std::vector<Case> cases = {
        {"ok", ""},
        {"rejected", "Telegram rejected the message: Bad Request: chat not found"},
        {"rejected-bare", "Telegram rejected the message"},
        {"not-json", "Telegram returned an invalid API response"},
        {"no-ok", "Telegram returned an invalid API response"},
        // 70 KiB of two-byte characters: cut past 65,536 bytes, mid-character.
        {"big", "Telegram returned an invalid API response"},
        {"bad-utf8", "could not read Telegram response: stream did not contain valid UTF-8"},
        {"status400", "Telegram API returned HTTP status 400"},
    };
    for (const auto& c : cases) {
        const auto sent = deliver_telegram_text({"tok", "42"}, "hello", options(c.scenario));
        // Success is turned into the empty string, so one comparison covers both outcomes.
        EXPECT_EQ(sent ? std::string() : sent.error(), c.expected) << c.scenario;
    }
}

// The errors are compared in full, so a token, URL or address slipping into one would fail the
// test.
TEST_F(HttpsDeliveryTest, TransportFailuresNameTheirKindAndNothingElse) {
    // A server whose certificate no trusted authority signed.
    DeliveryOptions foreign{base("ok"), peers().foreign_ca_file};
    const auto untrusted = deliver_telegram_text({"123:very-secret", "1"}, "x", foreign);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error(), "Telegram transport failed: tls");

    // Nothing listens on port 1, so an attempt to connect would end in "connect". Getting "scheme"
    // shows that the http URL is refused earlier.
    const auto plain = deliver_webhook_body({"http://127.0.0.1:1/hook", "bearer-secret"}, "{}", options("ok"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "webhook transport failed: scheme");

    // Port 1 on loopback: nothing listens there.
    const auto refused = deliver_webhook_body({"https://127.0.0.1:1/hook", "bearer-secret"}, "{}", options("ok"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "webhook transport failed: connect");
}

TEST_F(HttpsDeliveryTest, WebhookStatusesAndAuthorization) {
    struct Case {
        std::string path;
        std::string token;
        std::string expected;
        std::string authorization;
    };
    // An empty token means no Authorization header at all. A 302 is reported as a failure, and the
    // last logged request is still the one for the original path.
    const std::vector<Case> cases = {
        {"/hook-ok/a", "", "", "<absent>"},
        {"/hook-ok/b", "abc.def", "", "Bearer abc.def"},
        {"/hook-302/c", "", "webhook endpoint returned HTTP status 302", "<absent>"},
        {"/hook-404/d", "t", "webhook endpoint returned HTTP status 404", "Bearer t"},
    };
    for (const auto& c : cases) {
        // Surrounding blanks in the configured URL are not part of it.
        const std::string url = "  " + base("") + c.path.substr(1) + "\t";
        const auto sent = deliver_webhook_body({url, c.token}, "{\"version\":1}", options("ok"));
        EXPECT_EQ(sent ? std::string() : sent.error(), c.expected) << c.path;
        const auto request = last_request();
        EXPECT_EQ(member(request, "path").as_string(), c.path);
        EXPECT_EQ(member(request, "body").as_string(), "{\"version\":1}");
        EXPECT_EQ(header(request, "authorization"), c.authorization) << c.path;
        EXPECT_EQ(header(request, "content-type"), "application/json");
    }
}

TEST_F(HttpsDeliveryTest, AStalledEndpointTimesOut) {
    // The connection itself works and the answer does not come in time, so the error must be
    // "timeout" and not "connect".
    const auto sent = deliver_webhook_body({base("stall/x"), ""}, "{}", options("ok"));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "webhook transport failed: timeout");
}

TEST_F(HttpsDeliveryTest, TelegramTestNotificationGoesThroughTheConfiguredBot) {
    collector::NotificationConfig settings;
    // The token and chat id differ from those in the other tests, so finding them in the request
    // shows that they were taken from these settings.
    settings.telegram = collector::TelegramNotificationConfig{"77:tok", "-100200", collector::EventSeverity::info};
    const auto sent = send_test(control::NotificationProvider::telegram, settings, options("ok"));
    ASSERT_TRUE(sent) << sent.error();
    const auto request = last_request();
    EXPECT_EQ(member(request, "path").as_string(), "/ok/bot77:tok/sendMessage");
    // The text ends with the time of sending, so the body is parsed and the text checked at its
    // start and end instead of as a whole.
    const auto body = json::parse(member(request, "body").as_string());
    ASSERT_TRUE(body);
    EXPECT_EQ(member(*body, "chat_id").as_string(), "-100200");
    EXPECT_TRUE(
        member(*body, "text")
            .as_string()
            .starts_with(
                "Corvane test notification\n\nThe Telegram provider is configured and reachable.\nGenerated at: "));
    EXPECT_TRUE(member(*body, "text").as_string().ends_with(" ms"));
}

TEST(SendTest, AMissingProviderFailsWithoutTraffic) {
    const collector::NotificationConfig none;
    // An unroutable base: any attempt would fail differently.
    const DeliveryOptions nowhere{"https://127.0.0.1:1", ""};
    const auto telegram = send_test(control::NotificationProvider::telegram, none, nowhere);
    ASSERT_FALSE(telegram);
    EXPECT_EQ(telegram.error(), "Telegram notifications are not configured");
    const auto email = send_test(control::NotificationProvider::email, none, nowhere);
    ASSERT_FALSE(email);
    EXPECT_EQ(email.error(), "SMTP email notifications are not configured");
}

}  // namespace
}  // namespace corvane::notifications
