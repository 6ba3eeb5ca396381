// E-mail deliveries through aiosmtpd relays on loopback, and the message
// text's pieces.
#include <gtest/gtest.h>

#include "src/notifications/channels.hpp"
#include "src/notifications/email.hpp"
#include "src/notifications/tests/peers.hpp"

namespace corvane::notifications {
namespace {

using test_support::log_entries;
using test_support::member;
using test_support::peers;

// Each test hands a message to a relay running on loopback, then reads that relay's log to see
// what arrived. The log is shared by the tests and grows from one to the next, so they look at its
// last entry or compare its length before and after a delivery.
class EmailDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test looks up a port when
        // the relays are not there.
        if (!peers().skip_reason.empty()) GTEST_SKIP() << "SKIPPED: " << peers().skip_reason;
    }
    static collector::EmailNotificationConfig relay(const std::string& name) {
        collector::EmailNotificationConfig c;
        c.smtp_server = "127.0.0.1";
        // at() throws for a name without a port, so a misspelt relay name stops the test instead
        // of connecting to port 0.
        c.smtp_port = static_cast<std::uint16_t>(peers().smtp_ports.at(name));
        // The relays "implicit" and "noauth" are spoken to over TLS from the first byte. The
        // others get STARTTLS, and that includes "plain", whose case relies on the upgrade being
        // demanded.
        c.tls = name == "implicit" || name == "noauth" ? collector::SmtpTlsMode::implicit
                                                       : collector::SmtpTlsMode::starttls;
        c.from = "Corvane Appliance <corvane@example.net>";
        // One bare address and one with a display name: the envelope must carry the address alone,
        // while the To header keeps the text as configured.
        c.to = {"ops@example.net", "Night Shift <night@example.net>"};
        return c;
    }
    // The base URL points at port 1 on loopback, so a successful e-mail delivery cannot have used
    // it. The CA file is the part that matters here.
    static DeliveryOptions trusted() { return DeliveryOptions{"https://127.0.0.1:1", peers().ca_file}; }
    static std::size_t logged() { return log_entries(peers().smtp_log).size(); }
    static json::Value last_message() {
        const auto entries = log_entries(peers().smtp_log);
        // back() on an empty vector is undefined, so an empty log gives a null value.
        return entries.empty() ? json::Value() : entries.back();
    }
    static std::string header(const json::Value& message, std::string_view name) {
        // The marker text makes a missing header fail a comparison readably, and lets a test ask
        // for presence or absence alone.
        const auto& v = member(member(message, "headers"), name);
        return v.is_string() ? v.as_string() : std::string("<absent>");
    }
};

TEST_F(EmailDeliveryTest, DeliveredWithEnvelopeHeadersAndBodyOverBothTlsModes) {
    // Covers what can go wrong on the way: non-ASCII characters, a line starting with a dot, a
    // lone dot (which ends the message in SMTP unless it is doubled), "=" as the quoted-printable
    // escape, and a blank before a line end.
    const std::string body = "first line \u00e9\u2026\n.starts with a dot\n.\nlast=line \n";
    for (const std::string name : {"starttls", "implicit"}) {
        auto settings = relay(name);
        settings.username = "alice";
        settings.password = "s3cret";
        const auto sent = deliver_email_message(settings, "Corvane warning event: device_unavailable", body, trusted());
        ASSERT_TRUE(sent) << name << ": " << sent.error();
        const auto message = last_message();
        EXPECT_EQ(member(message, "server").as_string(), name);
        EXPECT_TRUE(member(message, "authenticated").as_bool()) << name;
        EXPECT_EQ(member(message, "mail_from").as_string(), "corvane@example.net");
        const auto& rcpt = member(message, "rcpt_tos").as_array();
        ASSERT_EQ(rcpt.size(), 2U);
        EXPECT_EQ(rcpt[0].as_string(), "ops@example.net");
        EXPECT_EQ(rcpt[1].as_string(), "night@example.net");
        EXPECT_EQ(header(message, "Subject"), "Corvane warning event: device_unavailable");
        EXPECT_EQ(header(message, "From"), "Corvane Appliance <corvane@example.net>");
        EXPECT_EQ(header(message, "To"), "ops@example.net, Night Shift <night@example.net>");
        EXPECT_EQ(header(message, "MIME-Version"), "1.0");
        EXPECT_EQ(header(message, "Content-Transfer-Encoding"), "quoted-printable");
        EXPECT_NE(header(message, "Date"), "<absent>");
        // The part after the "@" is the domain of the sender address.
        EXPECT_TRUE(header(message, "Message-ID").ends_with("@example.net>"));
        // The relay's own parser decodes the body: lines starting with "."
        // arrive intact and the trailing blank survives.
        std::string expected;
        for (const char c : body) expected += c == '\n' ? std::string("\n") : std::string(1, c);
        EXPECT_EQ(member(message, "body").as_string(), expected) << name;
        // The password belongs to the login exchange and must not show up in the message itself.
        EXPECT_EQ(member(message, "raw").as_string().find("s3cret"), std::string::npos);
    }
}

TEST_F(EmailDeliveryTest, AnEmptyUserNameSendsWithoutLoggingIn) {
    auto settings = relay("starttls");
    // The password stays set on purpose: it is the empty user name that decides against logging
    // in, and the relay accepts the message without it.
    settings.password = "ignored-password";
    const auto sent = deliver_email_message(settings, "s", "b", trusted());
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_FALSE(member(last_message(), "authenticated").as_bool());
}

TEST_F(EmailDeliveryTest, FailuresAreReportedWithoutSecretsAndDeliverNothing) {
    struct Case {
        std::string label;
        collector::EmailNotificationConfig settings;
        DeliveryOptions options;
        // Compared as a prefix, so text that follows it in the error may vary.
        std::string prefix;
    };
    auto wrong_password = relay("starttls");
    wrong_password.username = "alice";
    wrong_password.password = "not-the-password";
    auto refused = relay("starttls");
    // The first recipient is acceptable and the second is refused with 550. As the log must not
    // grow, this also shows that the message does not go to the accepted one alone.
    refused.to = {"ops@example.net", "refuse-me@example.net"};
    // relay() asks for STARTTLS here, so the expected error shows that delivery stops rather than
    // going on in clear text.
    auto no_starttls = relay("plain");
    no_starttls.smtp_port = static_cast<std::uint16_t>(peers().smtp_ports.at("plain"));
    // With a user name set, a relay that offers no authentication is an error; the message is not
    // sent without the login.
    auto no_auth = relay("noauth");
    no_auth.username = "alice";
    no_auth.password = "s3cret";
    // The same relay as in the successful deliveries, checked against another authority, so the
    // certificate is the sole reason to fail.
    const DeliveryOptions foreign{"https://127.0.0.1:1", peers().foreign_ca_file};
    const std::vector<Case> cases = {
        {"wrong password", wrong_password, trusted(), "SMTP delivery failed: Login denied (relay replied 535)"},
        {"refused recipient", refused, trusted(),
         "SMTP delivery failed: Failed sending data to the peer (relay replied 550)"},
        {"no STARTTLS", no_starttls, trusted(), "SMTP delivery failed: Requested SSL level failed"},
        {"foreign CA", relay("starttls"), foreign, "SMTP delivery failed: SSL peer certificate"},
        {"no AUTH offered", no_auth, trusted(), "SMTP delivery failed: the relay offered no authentication"},
    };
    for (const auto& c : cases) {
        // Counted anew for each case, because earlier tests have already left entries in the
        // shared log.
        const std::size_t before = logged();
        const auto sent = deliver_email_message(c.settings, "s", "b", c.options);
        ASSERT_FALSE(sent) << c.label;
        EXPECT_TRUE(sent.error().starts_with(c.prefix)) << c.label << ": " << sent.error();
        // These checks run for every case, whether or not it set the password, and also keep the
        // relay's address out of the error text.
        EXPECT_EQ(sent.error().find("not-the-password"), std::string::npos);
        EXPECT_EQ(sent.error().find("s3cret"), std::string::npos);
        EXPECT_EQ(sent.error().find("127.0.0.1"), std::string::npos) << sent.error();
        EXPECT_EQ(logged(), before) << c.label;
    }
}

TEST_F(EmailDeliveryTest, EmailTestNotificationUsesTheFixedSubjectAndBody) {
    collector::NotificationConfig settings;
    settings.email = relay("implicit");
    const auto sent = send_test(control::NotificationProvider::email, settings, trusted());
    ASSERT_TRUE(sent) << sent.error();
    const auto message = last_message();
    EXPECT_EQ(header(message, "Subject"), "Corvane test notification");
    const std::string body = member(message, "body").as_string();
    EXPECT_TRUE(body.starts_with("The SMTP email provider is configured and reachable.\nGenerated at: ")) << body;
}

// A plain TEST without the fixture, so it runs even where the relays cannot be started.
TEST(EmailSettings, RefusalsBeforeAnyConnection) {
    struct Case {
        std::string server;
        std::string from;
        std::vector<std::string> to;
        std::string expected;
    };
    // The line break in the display name would otherwise smuggle a Bcc header into the message.
    // "::1" lacks the brackets that set an IPv6 address apart from a port, and
    // "relay.example.net:25" carries a port that belongs in smtp_port.
    const std::vector<Case> cases = {
        {"127.0.0.1", "no-at-sign", {"a@b"}, "invalid sender address: malformed address"},
        {"127.0.0.1", "Name <a@b", {"a@b"}, "invalid sender address: unbalanced angle brackets"},
        {"127.0.0.1", "a@b", {"a@b", "x y@b"}, "invalid recipient address: malformed address"},
        {"127.0.0.1",
         "Evil\r\nBcc: x@y <a@b>",
         {"a@b"},
         "invalid sender address: display name contains control characters"},
        {"127.0.0.1", "a@b", {}, "could not build email: no recipients"},
        {"::1", "a@b", {"a@b"}, "invalid SMTP relay: "},
        {"relay.example.net:25", "a@b", {"a@b"}, "invalid SMTP relay: "},
        {"", "a@b", {"a@b"}, "invalid SMTP relay: "},
    };
    for (const auto& c : cases) {
        collector::EmailNotificationConfig settings;
        settings.smtp_server = c.server;
        settings.smtp_port = 1;
        settings.from = c.from;
        settings.to = c.to;
        const auto sent = deliver_email_message(settings, "s", "b");
        ASSERT_FALSE(sent) << c.from;
        EXPECT_TRUE(sent.error().starts_with(c.expected)) << sent.error();
        // For the relay cases the prefix check alone would accept an error that ends right after
        // the colon.
        EXPECT_NE(sent.error(), "invalid SMTP relay: ") << "a reason follows";
    }
}

// The TLS mode picks the scheme, smtps for implicit and smtp for STARTTLS, and the port comes from
// the settings. A refusal turns into "refused", which matches neither URL.
TEST(EmailSettings, BracketedIpv6AndNamesMakeRelayUrls) {
    collector::EmailNotificationConfig settings;
    settings.smtp_server = "[::1]";
    settings.smtp_port = 465;
    settings.tls = collector::SmtpTlsMode::implicit;
    EXPECT_EQ(smtp_url(settings).value_or("refused"), "smtps://[::1]:465/");
    settings.smtp_server = "relay.example.net";
    settings.smtp_port = 587;
    settings.tls = collector::SmtpTlsMode::starttls;
    EXPECT_EQ(smtp_url(settings).value_or("refused"), "smtp://relay.example.net:587/");
}

TEST(EmailMessage, QuotedPrintableKeepsLinesShortAndEscapesWhatItMust) {
    // Longer than two encoded lines can hold: with 75 characters and a closing "=" on a line, 200
    // characters need at least three (75, 75 and 50).
    const std::string long_line(200, 'x');
    const std::string encoded = quoted_printable(long_line + "\ncaf\u00e9 = ok \n");
    std::size_t start = 0;
    while (start < encoded.size()) {
        const auto end = encoded.find("\r\n", start);
        // This has to end the test: npos + 2 wraps around to 1, and the loop would start over from
        // there without end.
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 76U);
        start = end + 2;
    }
    // The two UTF-8 bytes of the accented letter are escaped one by one, "=" becomes =3D, and the
    // blank before the line end becomes =20 because trailing blanks may be lost in transit. The
    // blanks inside the line stay as they are.
    EXPECT_NE(encoded.find("caf=C3=A9 =3D ok=20\r\n"), std::string::npos) << encoded;
}

}  // namespace
}  // namespace corvane::notifications
