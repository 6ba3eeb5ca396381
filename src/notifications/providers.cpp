/*
 * Turns an operator's request into a changed copy of the configuration, without touching the one
 * passed in and without any I/O. Both functions take the same path: a disabled provider is erased,
 * otherwise the secret is chosen from the request or the stored settings, the text words are
 * parsed, and the provider's settings are replaced as a whole. A refusal returns its reason and
 * the half-made copy is dropped.
 */
#include "src/notifications/providers.hpp"

#include <optional>

namespace corvane::notifications {
namespace {

std::optional<collector::SmtpTlsMode> tls_mode_from_text(std::string_view text) {
    if (text == "starttls") return collector::SmtpTlsMode::starttls;
    if (text == "implicit") return collector::SmtpTlsMode::implicit;
    return std::nullopt;
}

}  // namespace

std::expected<ProviderChange, std::string> apply_telegram_settings(const collector::CollectorConfig& current,
                                                                   const TelegramSettings& request) {
    ProviderChange change{current, {}};
    auto& telegram = change.config.notifications.telegram;
    // Disabling comes before the other fields are looked at, so they may be empty or wrong. It
    // also erases the stored token, so enabling again needs a new one.
    if (!request.enabled) {
        telegram.reset();
        change.message = "disabled Telegram notification provider";
        return change;
    }
    std::string token;
    if (request.bot_token && !request.bot_token->empty()) {
        token = *request.bot_token;
    } else if (telegram) {
        token = telegram->bot_token;
    } else {
        return std::unexpected(std::string("Telegram bot token is required when enabling the provider"));
    }
    const auto severity = collector::event_severity_from_text(request.minimum_severity);
    if (!severity) return std::unexpected(std::string("unsupported notification severity"));
    telegram = collector::TelegramNotificationConfig{std::move(token), request.chat_id, *severity};
    change.message = "updated Telegram notification provider";
    return change;
}

std::expected<ProviderChange, std::string> apply_email_settings(const collector::CollectorConfig& current,
                                                                const EmailSettings& request) {
    ProviderChange change{current, {}};
    auto& email = change.config.notifications.email;
    if (!request.enabled) {
        email.reset();
        change.message = "disabled SMTP email notification provider";
        return change;
    }
    // Parsed early because the relay comparison needs it, but refused only after the password
    // rules. With a reused password, an unknown mode therefore fails as a changed relay first.
    const auto tls = tls_mode_from_text(request.tls);
    std::string password;
    // Without a user name the password stays empty, even if the request carries one.
    if (!request.username.empty()) {
        if (request.password && !request.password->empty()) {
            password = *request.password;
        } else if (email && email->username == request.username && !email->password.empty()) {
            // Testing tls before the comparison keeps an unparsed mode from being dereferenced.
            // Moving from port 587 to 465 is enough to require the password again.
            const bool same_relay = email->smtp_server == request.smtp_server &&
                                    email->smtp_port == request.smtp_port && tls && email->tls == *tls;
            if (!same_relay)
                return std::unexpected(std::string("SMTP password is required when the SMTP relay changes"));
            password = email->password;
        } else {
            return std::unexpected(std::string("SMTP password is required for a new username"));
        }
    }
    if (!tls) return std::unexpected(std::string("unsupported SMTP TLS mode"));
    const auto severity = collector::event_severity_from_text(request.minimum_severity);
    if (!severity) return std::unexpected(std::string("unsupported notification severity"));
    email = collector::EmailNotificationConfig{
        request.smtp_server, request.smtp_port,  *tls,     request.username, std::move(password),
        request.from,        request.recipients, *severity};
    change.message = "updated SMTP email notification provider";
    return change;
}

}  // namespace corvane::notifications
