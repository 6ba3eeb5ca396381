// The provider changes: which secret is kept, which is required.
#include <gtest/gtest.h>

#include "src/notifications/providers.hpp"

namespace corvane::notifications {
namespace {

// The stored values differ from what the test requests: chat "-100" against "-200", and a token no
// case sends. A field that was kept can thus be told from one that was replaced.
collector::CollectorConfig with_telegram() {
    collector::CollectorConfig c;
    c.notifications.telegram =
        collector::TelegramNotificationConfig{"111:stored", "-100", collector::EventSeverity::critical};
    return c;
}

// Runs each request against a config with or without a stored token. A missing token and an empty
// one must behave alike: both keep what is stored, and both are refused when nothing is stored.
TEST(TelegramProviderChange, TokenRetention) {
    struct Case {
        std::string label;
        bool existing;
        std::optional<std::string> token;
        std::string severity;
        std::string expected_token;  // empty: refused with expected_error
        std::string expected_error;
    };
    // The last row spells the severity "Warning" with a capital, while "warning" passes in the
    // second row, so the match has to be case-sensitive. That row brings a valid token, which
    // leaves the severity as the only ground for refusal.
    const std::vector<Case> cases = {
        {"new token replaces", true, "222:new", "info", "222:new", ""},
        {"empty token keeps", true, "", "warning", "111:stored", ""},
        {"no token keeps", true, std::nullopt, "critical", "111:stored", ""},
        {"no token and nothing stored", false, std::nullopt, "info", "",
         "Telegram bot token is required when enabling the provider"},
        {"empty token and nothing stored", false, "", "info", "",
         "Telegram bot token is required when enabling the provider"},
        {"bad severity", true, "222:new", "Warning", "", "unsupported notification severity"},
    };
    for (const auto& c : cases) {
        // The default config has no Telegram entry, which is the "nothing stored" side of the
        // table.
        const auto current = c.existing ? with_telegram() : collector::CollectorConfig{};
        const auto changed = apply_telegram_settings(current, TelegramSettings{true, c.token, "-200", c.severity});
        // An empty string can mark a refusal here because an accepted change in this table always
        // ends with a token.
        if (c.expected_token.empty()) {
            ASSERT_FALSE(changed) << c.label;
            EXPECT_EQ(changed.error(), c.expected_error) << c.label;
            continue;
        }
        ASSERT_TRUE(changed) << c.label << ": " << changed.error();
        EXPECT_EQ(changed->message, "updated Telegram notification provider");
        ASSERT_TRUE(changed->config.notifications.telegram);
        EXPECT_EQ(changed->config.notifications.telegram->bot_token, c.expected_token) << c.label;
        // The chat id comes from the request even in the rows that keep the stored token, so
        // retention covers the token alone.
        EXPECT_EQ(changed->config.notifications.telegram->chat_id, "-200");
        // Compares as text, which checks that the parsed severity turns back into the very word
        // that was requested.
        EXPECT_EQ(collector::event_severity_text(changed->config.notifications.telegram->minimum_severity), c.severity);
    }
    // The severity "bogus" would be refused in an enabling request; here it must pass, since
    // turning the provider off does not depend on the other fields.
    const auto disabled = apply_telegram_settings(with_telegram(), TelegramSettings{false, "x", "1", "bogus"});
    ASSERT_TRUE(disabled);
    // Disabling removes the whole entry, the stored token with it, so enabling again needs a new
    // token.
    EXPECT_FALSE(disabled->config.notifications.telegram);
    EXPECT_EQ(disabled->message, "disabled Telegram notification provider");
}

// The stored relay is relay.example.net, port 587, starttls, user alice. The cases below change
// one or more of these four values to see whether "stored-pw" survives.
collector::CollectorConfig with_email() {
    collector::CollectorConfig c;
    c.notifications.email = collector::EmailNotificationConfig{"relay.example.net",
                                                               587,
                                                               collector::SmtpTlsMode::starttls,
                                                               "alice",
                                                               "stored-pw",
                                                               "a@example.net",
                                                               {"b@example.net"},
                                                               collector::EventSeverity::warning};
    return c;
}

// Takes as parameters just the fields that decide about the password. Sender, recipients and
// severity are fixed and differ from those in with_email, so the test can see that they were taken
// over.
EmailSettings email_request(std::string server, std::uint16_t port, std::string tls, std::string user,
                            std::optional<std::string> password) {
    return EmailSettings{true,
                         std::move(server),
                         port,
                         std::move(tls),
                         std::move(user),
                         std::move(password),
                         "ops@example.net",
                         {"x@example.net", "y@example.net"},
                         "info"};
}

// A stored password may be reused only for the same user on the same relay, where the relay means
// server, port and TLS mode together. Otherwise it could be sent to a server it was not entered
// for.
TEST(EmailProviderChange, PasswordRetention) {
    struct Case {
        std::string label;
        EmailSettings request;
        // A separate mark is needed because an empty password is a valid result: the row without a
        // user expects exactly that.
        std::string expected_password;  // "!" marks a refusal with expected_error
        std::string expected_error;
    };
    // Example: port 2525 instead of 587 with no password is refused, although server, TLS mode and
    // user are unchanged. With "new-pw" given, the server, port and TLS mode may all change at
    // once. Without a user the password "ignored" is dropped, not stored.
    const std::vector<Case> cases = {
        {"same relay and user keeps", email_request("relay.example.net", 587, "starttls", "alice", std::nullopt),
         "stored-pw", ""},
        {"empty password keeps", email_request("relay.example.net", 587, "starttls", "alice", ""), "stored-pw", ""},
        {"new password replaces", email_request("other.example.net", 25, "implicit", "alice", "new-pw"), "new-pw", ""},
        {"no user needs none", email_request("other.example.net", 25, "starttls", "", "ignored"), "", ""},
        {"new user", email_request("relay.example.net", 587, "starttls", "bob", std::nullopt), "!",
         "SMTP password is required for a new username"},
        {"server changed", email_request("evil.example.net", 587, "starttls", "alice", std::nullopt), "!",
         "SMTP password is required when the SMTP relay changes"},
        {"port changed", email_request("relay.example.net", 2525, "starttls", "alice", std::nullopt), "!",
         "SMTP password is required when the SMTP relay changes"},
        {"tls changed", email_request("relay.example.net", 587, "implicit", "alice", std::nullopt), "!",
         "SMTP password is required when the SMTP relay changes"},
        {"bad tls", email_request("relay.example.net", 587, "STARTTLS", "alice", "pw"), "!",
         "unsupported SMTP TLS mode"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new with_email(), so no row sees the result of an earlier one.
        const auto changed = apply_email_settings(with_email(), c.request);
        if (c.expected_password == "!") {
            ASSERT_FALSE(changed) << c.label;
            EXPECT_EQ(changed.error(), c.expected_error) << c.label;
            continue;
        }
        ASSERT_TRUE(changed) << c.label << ": " << changed.error();
        const auto& email = changed->config.notifications.email;
        ASSERT_TRUE(email);
        EXPECT_EQ(email->password, c.expected_password) << c.label;
        EXPECT_EQ(email->smtp_server, c.request.smtp_server);
        EXPECT_EQ(email->to, c.request.recipients);
        // The request says "info" and the stored entry says warning, so this fails if the old
        // severity is kept.
        EXPECT_EQ(email->minimum_severity, collector::EventSeverity::info);
        EXPECT_EQ(changed->message, "updated SMTP email notification provider");
    }
    // Nothing stored: a user name needs a password.
    const auto fresh =
        apply_email_settings({}, email_request("relay.example.net", 587, "starttls", "alice", std::nullopt));
    ASSERT_FALSE(fresh);
    // With no entry stored, the refusal names the user and not the relay, the same text as for a
    // changed user.
    EXPECT_EQ(fresh.error(), "SMTP password is required for a new username");
    // The user is left empty so that the absent password cannot be the cause of the refusal and
    // the severity check is reached.
    auto bad_severity = email_request("relay.example.net", 587, "starttls", "", std::nullopt);
    bad_severity.minimum_severity = "urgent";
    EXPECT_EQ(apply_email_settings({}, bad_severity).error(), "unsupported notification severity");
    // A default EmailSettings counts as a request to disable, and its blank fields must not be
    // refused.
    const auto disabled = apply_email_settings(with_email(), EmailSettings{});
    ASSERT_TRUE(disabled);
    EXPECT_FALSE(disabled->config.notifications.email);
    EXPECT_EQ(disabled->message, "disabled SMTP email notification provider");
}

}  // namespace
}  // namespace corvane::notifications
