#pragma once
// What the daemon sends for one event over each channel, and the operator's
// test notification. Every delivery opens its own connections and keeps no
// state; a failure is a text that never carries a URL, token or password.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/control/protocol.hpp"
#include "libs/records/event.hpp"

namespace corvane::notifications {

// The Bot API's public endpoint.
inline constexpr std::string_view telegram_api_base = "https://api.telegram.org";
inline constexpr std::string_view user_agent = "Corvane notification delivery";
// Characters (Unicode scalar values) of one Telegram message.
inline constexpr std::size_t telegram_text_limit = 4096;
// Bytes of the Bot API's answer that are read.
inline constexpr std::size_t telegram_answer_limit = 65'536;

struct DeliveryOptions {
    // Scheme and host (and port) of the Bot API; the path follows it.
    std::string telegram_base{telegram_api_base};
    // PEM file of the certificate authorities to trust instead of the
    // system's, for HTTPS and SMTP alike. Verification is always on.
    std::string ca_file;
};

// Success, or the failure text.
using Outcome = std::expected<void, std::string>;

struct TelegramTarget {
    std::string bot_token;  // secret
    std::string chat_id;
    friend bool operator==(const TelegramTarget&, const TelegramTarget&) = default;
};

struct WebhookTarget {
    std::string url;
    std::string bearer_token;  // secret
    friend bool operator==(const WebhookTarget&, const WebhookTarget&) = default;
};

// ---- compositions

// "Corvane {severity} event: {kind}".
std::string email_subject(const records::EventRecord& event);
// The event's JSON form, pretty with two-space indentation, without device
// labels.
std::string email_body(const records::EventRecord& event);
// The five-line text, cut to the Bot API's limit.
std::string telegram_text(const records::EventRecord& event);
// More than 4,096 characters: the first 4,084 and "\n… truncated".
std::string fit_telegram_text(std::string text);
// {"version":1,"event":{...}} compactly.
std::string webhook_body(const records::EventRecord& event);

// ---- deliveries

Outcome deliver_email_message(const collector::EmailNotificationConfig& settings, std::string_view subject,
                              std::string_view body, const DeliveryOptions& options = {});
Outcome deliver_telegram_text(const TelegramTarget& target, std::string_view text, const DeliveryOptions& options = {});
// Posts the body to the URL trimmed of surrounding white space.
Outcome deliver_webhook_body(const WebhookTarget& target, std::string_view body, const DeliveryOptions& options = {});

// The operator's test through one provider of the live settings; nothing is
// stored.
Outcome send_test(control::NotificationProvider provider, const collector::NotificationConfig& settings,
                  const DeliveryOptions& options = {});

}  // namespace corvane::notifications
