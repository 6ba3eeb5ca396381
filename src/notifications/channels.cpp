// Telegram and webhook deliveries over HTTPS, and the operator's test.
#include <fmt/format.h>

#include "libs/collector/scan_run.hpp"
#include "libs/json/record.hpp"
#include "libs/json/writer.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"
#include "src/notifications/channels.hpp"
#include "src/notifications/detail.hpp"

namespace corvane::notifications {
namespace {

// One answer of the Bot API, filled by read_telegram_answer. The description is kept so that
// deliver_telegram_text can put Telegram's own reason into the failure text.
struct TelegramApiResponse {
    bool ok = false;
    std::optional<std::string> description;
};

// Only `ok` (a boolean) and `description` (text or null) are read; other
// members of the answer are ignored.
std::optional<TelegramApiResponse> read_telegram_answer(std::string_view text) {
    const auto value = json::parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    TelegramApiResponse answer;
    // Tells a missing `ok` from a false one: without it, {} would pass for a refusal instead of an
    // unusable answer.
    bool has_ok = false;
    for (const auto& member : value->as_object()) {
        if (member.key == "ok") {
            if (!member.value.is_bool()) return std::nullopt;
            answer.ok = member.value.as_bool();
            has_ok = true;
        } else if (member.key == "description") {
            // A null description counts as a missing one; a number or an object makes the whole
            // answer invalid.
            if (member.value.is_string()) {
                answer.description = member.value.as_string();
            } else if (!member.value.is_null()) {
                return std::nullopt;
            }
        }
    }
    if (!has_ok) return std::nullopt;
    return answer;
}

}  // namespace

// The checks run from the outside in (transport, HTTP status, size, encoding, JSON, Telegram's
// verdict) and the first that fails gives the error text. Success needs both a status below 400
// and ok=true in the body.
Outcome deliver_telegram_text(const TelegramTarget& target, std::string_view text, const DeliveryOptions& options) {
    std::string body = "{\"chat_id\":";
    json::append_quoted(body, target.chat_id);
    body += ",\"text\":";
    // The text holds line breaks and event data, so it has to be escaped as a JSON string, not
    // pasted in.
    json::append_quoted(body, text);
    body += '}';

    detail::HttpsRequest request;
    // The token goes in as written: it is the Bot API's path segment.
    request.url = fmt::format("{}/bot{}/sendMessage", options.telegram_base, target.bot_token);
    request.body = std::move(body);
    request.body_limit = telegram_answer_limit;
    auto answer = detail::https_post(request, options);
    if (!answer) return std::unexpected(fmt::format("Telegram transport failed: {}", answer.error()));
    // A 4xx or 5xx answer is reported by its number alone; a description in its body is not looked
    // at.
    if (answer->status >= 400) {
        return std::unexpected(fmt::format("Telegram API returned HTTP status {}", answer->status));
    }
    // An answer longer than telegram_answer_limit has lost its end, so it is refused before any
    // parsing.
    if (answer->body_cut) return std::unexpected(std::string("Telegram returned an invalid API response"));
    if (!text::is_valid_utf8(answer->body)) {
        return std::unexpected(std::string("could not read Telegram response: stream did not contain valid UTF-8"));
    }
    const auto parsed = read_telegram_answer(answer->body);
    if (!parsed) return std::unexpected(std::string("Telegram returned an invalid API response"));
    // A status below 400 can still come with ok=false, so this flag decides whether the message
    // counts as delivered.
    if (parsed->ok) return {};
    if (parsed->description)
        return std::unexpected(fmt::format("Telegram rejected the message: {}", *parsed->description));
    return std::unexpected(std::string("Telegram rejected the message"));
}

// The status alone decides: body_limit stays 0, so nothing of the endpoint's answer is read. 204
// passes; 302 and 500 fail.
Outcome deliver_webhook_body(const WebhookTarget& target, std::string_view body, const DeliveryOptions& options) {
    detail::HttpsRequest request;
    request.url = std::string(text::trim(target.url));
    request.body = std::string(body);
    // An empty token means no Authorization header at all, rather than a Bearer header without a
    // value.
    if (!target.bearer_token.empty())
        request.headers.push_back(fmt::format("Authorization: Bearer {}", target.bearer_token));
    const auto answer = detail::https_post(request, options);
    if (!answer) return std::unexpected(fmt::format("webhook transport failed: {}", answer.error()));
    // Redirects are not followed, so a 3xx would lose the event.
    if (answer->status >= 300) {
        return std::unexpected(fmt::format("webhook endpoint returned HTTP status {}", answer->status));
    }
    return {};
}

// Uses the same delivery functions as the worker's jobs, but runs in the caller's thread, past the
// queue and the store.
Outcome send_test(control::NotificationProvider provider, const collector::NotificationConfig& settings,
                  const DeliveryOptions& options) {
    const std::uint64_t now = collector::unix_time_ms();
    switch (provider) {
        case control::NotificationProvider::telegram:
            if (!settings.telegram) return std::unexpected(std::string("Telegram notifications are not configured"));
            return deliver_telegram_text(
                TelegramTarget{settings.telegram->bot_token, settings.telegram->chat_id},
                fmt::format("Corvane test notification\n\nThe Telegram provider is configured and reachable.\n"
                            "Generated at: {} ms",
                            now),
                options);
        // Email leaves the switch and is handled below it, so the function also returns a value on
        // the path behind the switch.
        case control::NotificationProvider::email: break;
    }
    if (!settings.email) return std::unexpected(std::string("SMTP email notifications are not configured"));
    return deliver_email_message(
        *settings.email, "Corvane test notification",
        fmt::format("The SMTP email provider is configured and reachable.\nGenerated at: {} ms", now), options);
}

}  // namespace corvane::notifications
