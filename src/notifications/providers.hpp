#pragma once
// The operator's changes of the Telegram and e-mail providers: each gives the
// new configuration (a changed copy) and the reply text, or the refusal. The
// daemon validates, writes and applies the copy.

#include <expected>
#include <string>

#include "libs/collector/config.hpp"
#include "libs/control/protocol.hpp"

namespace corvane::notifications {

struct ProviderChange {
    collector::CollectorConfig config;
    std::string message;
};

// A stored bot token is kept when the request carries none (or an empty one).
std::expected<ProviderChange, std::string> apply_telegram_settings(
    const collector::CollectorConfig& current, const control::command::TelegramNotificationUpdate& request);

// A stored password is kept only for the same user name on the same relay
// (server, port and TLS mode), so that a changed relay never receives it.
std::expected<ProviderChange, std::string> apply_email_settings(
    const collector::CollectorConfig& current, const control::command::EmailNotificationUpdate& request);

}  // namespace corvane::notifications
