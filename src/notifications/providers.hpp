#pragma once
// The operator's changes of the Telegram and e-mail providers: each gives the
// new configuration (a changed copy) and the reply text, or the refusal. The
// daemon validates, writes and applies the copy.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "libs/collector/config.hpp"

namespace corvane::notifications {

// What the operator asks of each provider; words (severity, TLS mode) are
// still text, read here.
struct TelegramSettings {
    bool enabled = false;
    std::optional<std::string> bot_token;  // a secret
    std::string chat_id;
    std::string minimum_severity;
};
struct EmailSettings {
    bool enabled = false;
    std::string smtp_server;
    std::uint16_t smtp_port = 0;
    std::string tls;
    std::string username;
    std::optional<std::string> password;  // a secret
    std::string from;
    std::vector<std::string> recipients;
    std::string minimum_severity;
};

struct ProviderChange {
    collector::CollectorConfig config;
    std::string message;
};

// A stored bot token is kept when the request carries none (or an empty one).
std::expected<ProviderChange, std::string> apply_telegram_settings(const collector::CollectorConfig& current,
                                                                   const TelegramSettings& request);

// A stored password is kept only for the same user name on the same relay
// (server, port and TLS mode), so that a changed relay never receives it.
std::expected<ProviderChange, std::string> apply_email_settings(const collector::CollectorConfig& current,
                                                                const EmailSettings& request);

}  // namespace corvane::notifications
