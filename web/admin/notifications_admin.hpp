/*
 * Declares the three layers behind the notifications page: the posted forms, the commands made
 * from them and the view that the page shows. A form is filled through its FormRecord at the end
 * of the header, then turned into a control command by the matching command function. In the other
 * direction, load_providers reads status records over the daemon's socket and provider_health
 * turns each one into display values. The request handlers join these steps and return awaitables.
 */
#pragma once
// Notification providers (GET "/admin/notifications"): delivery health per
// configured channel, and the SMTP e-mail and Telegram forms with their test
// and disable actions. Stored secrets never reach the page: the forms are
// write-only for them and a blank secret keeps the stored one.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "libs/control/protocol.hpp"
#include "libs/records/notification.hpp"
#include "web/app/app.hpp"
#include "web/core/control_client.hpp"
#include "web/pages/formatting.hpp"
#include "web/core/forms.hpp"

namespace corvane::web::admin {

inline constexpr std::string_view unexpected_providers = "daemon returned an unexpected provider-status response";
inline constexpr std::string_view email_update_failed = "SMTP email provider update failed";
inline constexpr std::string_view email_test_failed = "SMTP email test failed";
inline constexpr std::string_view telegram_update_failed = "Telegram provider update failed";
inline constexpr std::string_view telegram_test_failed = "Telegram test failed";

// Holds the SMTP form as posted. The form reader knows only the members listed in the FormRecord
// below, so a new member needs an entry there as well.
struct EmailUpdateForm {
    std::string csrf_token;
    std::string smtp_server;
    // Sixteen bits hold 0 to 65535, the full range of TCP ports. Zero is the value before the form
    // is read.
    std::uint16_t smtp_port = 0;
    std::string tls;
    std::string username;
    std::string password;
    std::string from;
    // One text with the whole list in it, as typed; split_recipients defines how it is cut into
    // addresses.
    std::string recipients;
    std::string minimum_severity;
};

struct TelegramUpdateForm {
    std::string csrf_token;
    std::string bot_token;
    std::string chat_id;
    std::string minimum_severity;
};

struct ProviderHealthView {
    std::string provider;
    std::string minimum_severity;
    std::string health_label;
    std::string health_class;
    formatting::TimeView last_delivered;
    formatting::TimeView next_retry;
    std::string last_error;
    std::uint32_t pending = 0, retrying = 0, exhausted = 0;
    // The two time views are plain members, not optionals, so these flags tell whether there is a
    // time to show.
    bool has_last_delivered = false, has_next_retry = false;
};

// The caller passes in the current time, so all providers on one page can be measured against the
// same moment.
[[nodiscard]] ProviderHealthView provider_health(const records::NotificationProviderStatus& status,
                                                 std::uint64_t now_ms);

// Split at commas, semicolons, line feeds and carriage returns; trimmed;
// empty pieces dropped; order and duplicates kept.
[[nodiscard]] std::vector<std::string> split_recipients(std::string_view text);

// The form is taken by value, so a caller that is done with it can move its strings in.
[[nodiscard]] control::command::EmailNotificationUpdate email_command(EmailUpdateForm form);
[[nodiscard]] control::command::EmailNotificationUpdate email_disable_command();
[[nodiscard]] control::command::TelegramNotificationUpdate telegram_command(TelegramUpdateForm form);
[[nodiscard]] control::command::TelegramNotificationUpdate telegram_disable_command();

// Returns the result itself and not an awaitable, so the caller waits for the daemon's reply.
[[nodiscard]] std::expected<std::vector<records::NotificationProviderStatus>, ControlResponseError> load_providers(
    const std::filesystem::path& socket);

// The handlers take the context by reference, so it must outlive the awaitable they return.
[[nodiscard]] boost::asio::awaitable<http::Response> page(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_email(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> disable_email(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> test_email(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> update_telegram(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> disable_telegram(RequestContext& context);
[[nodiscard]] boost::asio::awaitable<http::Response> test_telegram(RequestContext& context);

}  // namespace corvane::web::admin

// Must be declared before any code uses FormRecord for this form, or the primary template would be
// instantiated instead.
template <>
struct corvane::web::forms::FormRecord<corvane::web::admin::EmailUpdateForm> {
    using R = corvane::web::admin::EmailUpdateForm;
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("smtp_server", &R::smtp_server),
        form_field("smtp_port", &R::smtp_port),
        form_field("tls", &R::tls),
        form_field("username", &R::username),
        form_field("password", &R::password),
        form_field("from", &R::from),
        form_field("recipients", &R::recipients),
        form_field("minimum_severity", &R::minimum_severity),
    };
};

template <>
struct corvane::web::forms::FormRecord<corvane::web::admin::TelegramUpdateForm> {
    using R = corvane::web::admin::TelegramUpdateForm;
    // The quoted names are the posted field names; renaming an input on the page means changing
    // its text here too.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &R::csrf_token),
        form_field("bot_token", &R::bot_token),
        form_field("chat_id", &R::chat_id),
        form_field("minimum_severity", &R::minimum_severity),
    };
};
