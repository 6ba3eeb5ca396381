/*
 * Serves the admin page for notification providers and the form posts that update, disable or test
 * email and Telegram delivery. For the page, the provider statuses are read over the control
 * socket, each is reduced to one health label and display times, and the result is rendered with a
 * fresh CSRF token. Each post takes the opposite path: the form is read, a control command is
 * built, and both the command and the form's token go to admin_frame::act, whose response is the
 * answer. Webhook status is shown on the page, but no action here changes it.
 */
#include "web/admin/notifications_admin.hpp"

#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::admin {

namespace {
constexpr const admin_frame::Module& module = admin_frame::admin;

// A name without a label of its own is shown unchanged, so an unknown provider still gets a row.
std::string provider_label(std::string_view provider) {
    if (provider == "telegram") return "Telegram";
    if (provider == "email") return "SMTP email";
    if (provider == "webhook") return "HTTPS webhook";
    return std::string(provider);
}
}  // namespace

// The worst condition picks the label: exhausted beats retrying, which beats pending. With 1
// exhausted, 3 retrying and 5 pending the result is "Attention required", while all three counts
// are still shown.
ProviderHealthView provider_health(const records::NotificationProviderStatus& s, std::uint64_t now_ms) {
    ProviderHealthView v;
    v.provider = provider_label(s.provider);
    v.minimum_severity = s.minimum_severity;
    v.pending = s.pending_deliveries;
    v.retrying = s.retrying_deliveries;
    v.exhausted = s.exhausted_deliveries;
    if (v.exhausted > 0) {
        v.health_label = "Attention required", v.health_class = "critical";
    } else if (v.retrying > 0) {
        v.health_label = "Retrying", v.health_class = "warning";
    } else if (v.pending > 0) {
        v.health_label = "Queued", v.health_class = "warning";
    } else {
        v.health_label = "Healthy", v.health_class = "healthy";
    }
    v.has_last_delivered = s.last_delivered_at_ms.has_value();
    v.last_delivered = formatting::time_view_at(s.last_delivered_at_ms, now_ms);
    v.has_next_retry = s.next_retry_at_ms.has_value();
    v.next_retry = formatting::time_view_at(s.next_retry_at_ms, now_ms);
    // A missing error and an empty one become the same empty string, which health_row reports as
    // no error.
    v.last_error = s.last_error.value_or("");
    return v;
}

// Splits on commas, semicolons and line breaks, trims each piece and drops blank ones: "ann,
// bob;;" gives "ann" and "bob". Spaces inside a piece stay, duplicates are kept, and nothing
// checks that a piece is a valid address.
std::vector<std::string> split_recipients(std::string_view text) {
    std::vector<std::string> out;
    constexpr std::string_view separators = ",;\n\r";
    constexpr std::string_view blanks = " \t\n\r\f\v";
    while (true) {
        const std::size_t end = text.find_first_of(separators);
        // Without a further separator, end is npos and substr takes the whole rest, so the last
        // piece needs no special case.
        std::string_view piece = text.substr(0, end);
        const std::size_t first = piece.find_first_not_of(blanks);
        if (first != std::string_view::npos) {
            // A non-blank character is known to exist here, so find_last_not_of cannot fail. For "
            // bob " the positions are 1 and 3, giving length 3.
            piece = piece.substr(first, piece.find_last_not_of(blanks) - first + 1);
            out.emplace_back(piece);
        }
        // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
        // loop would never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

control::command::EmailNotificationUpdate email_command(EmailUpdateForm form) {
    control::command::EmailNotificationUpdate c;
    c.enabled = true;
    c.smtp_server = std::move(form.smtp_server);
    c.smtp_port = form.smtp_port;
    c.tls = std::move(form.tls);
    c.username = std::move(form.username);
    // An empty password field leaves the command's password at its default instead of setting it
    // to an empty string.
    if (!form.password.empty()) c.password = std::move(form.password);
    c.from = std::move(form.from);
    c.recipients = split_recipients(form.recipients);
    c.minimum_severity = std::move(form.minimum_severity);
    return c;
}

// Server, username, password, sender and recipients keep their defaults; the port, TLS mode and
// severity are fixed values, not the saved settings.
control::command::EmailNotificationUpdate email_disable_command() {
    control::command::EmailNotificationUpdate c;
    c.enabled = false;
    c.smtp_port = 587;
    c.tls = "starttls";
    c.minimum_severity = "warning";
    return c;
}

control::command::TelegramNotificationUpdate telegram_command(TelegramUpdateForm form) {
    control::command::TelegramNotificationUpdate c;
    c.enabled = true;
    // As with the email password, a blank token field is not put into the command.
    if (!form.bot_token.empty()) c.bot_token = std::move(form.bot_token);
    c.chat_id = std::move(form.chat_id);
    c.minimum_severity = std::move(form.minimum_severity);
    return c;
}

control::command::TelegramNotificationUpdate telegram_disable_command() {
    control::command::TelegramNotificationUpdate c;
    c.enabled = false;
    c.minimum_severity = "warning";
    return c;
}

std::expected<std::vector<records::NotificationProviderStatus>, ControlResponseError> load_providers(
    const std::filesystem::path& socket) {
    return admin_frame::request_read<std::vector<records::NotificationProviderStatus>>(
        socket, control::command::NotificationProviders{}, unexpected_providers);
}

namespace {

frame::View health_row(const ProviderHealthView& h) {
    frame::View v = frame::View::type::object;
    v.set("provider", h.provider);
    v.set("minimum_severity", h.minimum_severity);
    v.set("health_label", h.health_label);
    v.set("health_class", h.health_class);
    v.set("has_last_error", page::flag(!h.last_error.empty()));
    v.set("last_error", h.last_error);
    v.set("pending", std::to_string(h.pending));
    v.set("retrying", std::to_string(h.retrying));
    v.set("exhausted", std::to_string(h.exhausted));
    v.set("has_last_delivered", page::flag(h.has_last_delivered));
    v.set("last_delivered", page::time_view(h.last_delivered));
    v.set("has_next_retry", page::flag(h.has_next_retry));
    v.set("next_retry", page::time_view(h.next_retry));
    return v;
}

// Matches the raw provider name, not its display label. The pointer refers into the vector, so it
// holds only while that vector lives unchanged; the first match wins and no match gives null.
const records::NotificationProviderStatus* first_of(const std::vector<records::NotificationProviderStatus>& all,
                                                    std::string_view provider) {
    for (const auto& s : all)
        if (s.provider == provider) return &s;
    return nullptr;
}

using Loaded = admin_frame::ReadOutcome<std::vector<records::NotificationProviderStatus>>;

http::Response finish_page(RequestContext& context, const std::string& token, Loaded outcome) {
    if (auto failed = admin_frame::page_failure(module, outcome)) return std::move(*failed);
    // Valid only after the failure check above. The reference, and the pointers from first_of,
    // point into outcome, which must stay unmoved until rendering ends.
    const auto& statuses = **outcome;
    // Taken once, so the times in all rows are measured against the same moment.
    const std::uint64_t now = formatting::current_timestamp_ms();
    // A failed load has already returned, so the session's flash message is not taken here in that
    // case.
    frame::View v = admin_frame::page_view(module, "Notification providers", token, context.session.take_flash());
    frame::View rows = frame::View::type::list;
    for (const auto& s : statuses) rows.push_back(health_row(provider_health(s, now)));
    v.set("providers", rows);
    v.set("has_providers", page::flag(!statuses.empty()));
    const auto* telegram = first_of(statuses, "telegram");
    // An unconfigured Telegram preselects "warning". A severity other than the three below turns
    // all three flags off.
    const std::string telegram_severity = telegram ? telegram->minimum_severity : "warning";
    v.set("telegram_configured", page::flag(telegram != nullptr));
    v.set("telegram_info", page::flag(telegram_severity == "info"));
    v.set("telegram_warning", page::flag(telegram_severity == "warning"));
    v.set("telegram_critical", page::flag(telegram_severity == "critical"));
    const auto* email = first_of(statuses, "email");
    v.set("email_configured", page::flag(email != nullptr));
    v.set("email_minimum_severity", email ? email->minimum_severity : "");
    const auto* webhook = first_of(statuses, "webhook");
    v.set("webhook_configured", page::flag(webhook != nullptr));
    v.set("webhook_minimum_severity", webhook ? webhook->minimum_severity : "");
    return page::render("notifications_admin", v);
}

boost::asio::awaitable<Loaded> start_load(RequestContext& context) {
    // The job holds its own copy of the socket path and does not refer to the request context.
    auto job = [socket = context.state.socket] { return load_providers(socket); };
    return admin_frame::blocking(context, std::move(job));
}

// The actions that carry only their token.
boost::asio::awaitable<http::Response> token_action(RequestContext& context, std::string_view title,
                                                    control_client::Command command) {
    // On failure the error is itself the response to send, and no command goes out.
    auto form = co_await page::read_form<forms::CsrfForm>(context.request);
    if (!form) co_return std::move(form.error());
    auto pending = admin_frame::act(context, module, title, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    // The token comes first: if none can be issued, the answer is 500 and the daemon is not asked.
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    auto pending = start_load(context);
    auto outcome = co_await std::move(pending);
    co_return finish_page(context, *token, std::move(outcome));
}

boost::asio::awaitable<http::Response> update_email(RequestContext& context) {
    auto form = co_await page::read_form<EmailUpdateForm>(context.request);
    if (!form) co_return std::move(form.error());
    // Copied before the next statement moves the whole form away, token included.
    const std::string token = form->csrf_token;
    control_client::Command command = email_command(std::move(*form));
    auto pending = admin_frame::act(context, module, email_update_failed, token, std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<http::Response> update_telegram(RequestContext& context) {
    auto form = co_await page::read_form<TelegramUpdateForm>(context.request);
    if (!form) co_return std::move(form.error());
    // The same order as in update_email: copy the token, then give up the form.
    const std::string token = form->csrf_token;
    control_client::Command command = telegram_command(std::move(*form));
    auto pending = admin_frame::act(context, module, telegram_update_failed, token, std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<http::Response> disable_email(RequestContext& context) {
    // Not a coroutine itself: the command is moved into token_action's own frame, so the temporary
    // may end here, but context must outlive the returned awaitable.
    return token_action(context, email_update_failed, email_disable_command());
}

boost::asio::awaitable<http::Response> test_email(RequestContext& context) {
    return token_action(context, email_test_failed,
                        control::command::NotificationTest{control::NotificationProvider::email});
}

boost::asio::awaitable<http::Response> disable_telegram(RequestContext& context) {
    return token_action(context, telegram_update_failed, telegram_disable_command());
}

boost::asio::awaitable<http::Response> test_telegram(RequestContext& context) {
    return token_action(context, telegram_test_failed,
                        control::command::NotificationTest{control::NotificationProvider::telegram});
}

}  // namespace corvane::web::admin
