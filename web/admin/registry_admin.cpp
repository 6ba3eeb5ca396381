/*
 * Shows the state of the vendor registry and passes on requests to change its policy or update it.
 * A page request loads the status in a job started through admin_frame::blocking, view turns it
 * into a RegistryView, and template_view copies that into template values. The rules for the
 * buttons sit in RegistryView, so they depend on the flags that view sets. The two posting
 * handlers build a command and leave token and command to admin_frame::act.
 */
#include "web/admin/registry_admin.hpp"

#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::registry_admin {

namespace {
constexpr const admin_frame::Module& module = admin_frame::registry_admin;
}

// Works only from the record and the given time, without reading the clock, so the same input
// gives the same flags and counts.
RegistryView view(const records::OuiRegistryStatus& status, std::uint64_t now_ms) {
    const records::OuiUpdateStatus& update = status.update;
    RegistryView v;
    v.ma_l_count = status.ma_l_count;
    v.ma_m_count = status.ma_m_count;
    v.ma_s_count = status.ma_s_count;
    // The total is the sum of the three block sizes: counts of 30, 5 and 2 give 37.
    v.total_assignments = status.ma_l_count + status.ma_m_count + status.ma_s_count;
    v.has_snapshot = status.retrieved_at_ms.has_value();
    v.snapshot_age = formatting::time_view_at(status.retrieved_at_ms, now_ms);
    // Exact text matches. A policy with any other value leaves both flags false, and so does not
    // disable the update button.
    v.connected = update.policy == "connected";
    v.isolated = update.policy == "isolated";
    // This flag drives both button states and the update label in RegistryView.
    v.running = update.last_attempt_status == "running";
    v.status_label = update.last_attempt_status;
    // Prefers the finish time and falls back to the start time only while no finish is recorded.
    // With a start at 100 and a finish at 200 it picks 200; with neither it stays empty and
    // has_last_attempt is false.
    const auto& attempt =
        update.last_attempt_finished_at_ms ? update.last_attempt_finished_at_ms : update.last_attempt_started_at_ms;
    v.has_last_attempt = attempt.has_value();
    v.last_attempt = formatting::time_view_at(attempt, now_ms);
    v.has_next_attempt = update.next_attempt_at_ms.has_value();
    v.next_attempt = formatting::time_view_at(update.next_attempt_at_ms, now_ms);
    v.update_interval_hours = update.update_interval_hours;
    v.consecutive_failures = update.consecutive_failures;
    // An empty string stands for no error; template_view tests for that instead of keeping a
    // separate flag.
    v.last_error = update.last_error_message.value_or("");
    // The bytes are the UTF-8 form of U+2014, written as escapes so that the source file's
    // encoding does not matter.
    v.sha256_text = status.sha256.value_or("\xe2\x80\x94");
    v.duplicate_rows = status.duplicate_rows;
    v.conflicting_rows = status.conflicting_rows;
    v.source_urls = status.source_urls;
    return v;
}

// Waits for the daemon's answer, so the page handler runs it through admin_frame::blocking.
std::expected<records::OuiRegistryStatus, ControlResponseError> load_status(const std::filesystem::path& socket) {
    return admin_frame::request_read<records::OuiRegistryStatus>(socket, control::command::OuiStatus{},
                                                                 unexpected_status);
}

namespace {

// Numbers become text, booleans become flags and times go through page::time_view. A name set here
// has to match the one used in the template.
frame::View template_view(const RegistryView& r) {
    frame::View v = frame::View::type::object;
    v.set("total_assignments", std::to_string(r.total_assignments));
    v.set("ma_l_count", std::to_string(r.ma_l_count));
    v.set("ma_m_count", std::to_string(r.ma_m_count));
    v.set("ma_s_count", std::to_string(r.ma_s_count));
    v.set("has_snapshot", page::flag(r.has_snapshot));
    v.set("snapshot_age", page::time_view(r.snapshot_age));
    v.set("connected", page::flag(r.connected));
    v.set("isolated", page::flag(r.isolated));
    v.set("status_label", r.status_label);
    v.set("has_last_attempt", page::flag(r.has_last_attempt));
    v.set("last_attempt", page::time_view(r.last_attempt));
    v.set("has_next_attempt", page::flag(r.has_next_attempt));
    v.set("next_attempt", page::time_view(r.next_attempt));
    v.set("update_interval_hours", std::to_string(r.update_interval_hours));
    v.set("consecutive_failures", std::to_string(r.consecutive_failures));
    v.set("has_last_error", page::flag(!r.last_error.empty()));
    v.set("last_error", r.last_error);
    v.set("sha256_text", r.sha256_text);
    v.set("duplicate_rows", std::to_string(r.duplicate_rows));
    v.set("conflicting_rows", std::to_string(r.conflicting_rows));
    frame::View sources = frame::View::type::list;
    for (const auto& url : r.source_urls) sources.push_back(frame::View(url));
    v.set("source_urls", sources);
    v.set("has_sources", page::flag(!r.source_urls.empty()));
    // These four come from RegistryView's methods, which keeps the rules out of the template. When
    // isolated and idle, the policy form stays usable, the update button is disabled, its label is
    // "Update now" and the disclaimer shows.
    v.set("policy_disabled", page::flag(r.policy_disabled()));
    v.set("update_disabled", page::flag(r.update_disabled()));
    v.set("update_label", std::string(r.update_label()));
    v.set("show_disclaimer", page::flag(r.show_disclaimer()));
    return v;
}

using Loaded = admin_frame::ReadOutcome<records::OuiRegistryStatus>;

http::Response finish_page(RequestContext& context, const std::string& token, Loaded outcome) {
    // Has to precede the double dereference below, which needs a loaded status.
    if (auto failed = admin_frame::page_failure(module, outcome)) return std::move(*failed);
    // One reading of the clock serves the snapshot, last attempt and next attempt, so the three
    // times agree with each other.
    const RegistryView r = view(**outcome, formatting::current_timestamp_ms());
    frame::View v = admin_frame::page_view(module, "Vendor registry", token, context.session.take_flash());
    v.set("registry", template_view(r));
    return page::render("registry_admin", v);
}

}  // namespace

// The token is issued first, since the forms on the page need it; if that fails, the answer is a
// 500 without a daemon request.
boost::asio::awaitable<http::Response> page(RequestContext& context) {
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    // Captures a copy of the path, so the job holds no reference to the context.
    auto job = [socket = context.state.socket] { return load_status(socket); };
    auto pending = admin_frame::blocking(context, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return finish_page(context, *token, std::move(outcome));
}

boost::asio::awaitable<http::Response> update_policy(RequestContext& context) {
    auto form = co_await page::read_form<RegistryPolicyForm>(context.request);
    if (!form) co_return std::move(form.error());
    // Policy and interval travel in one command, so each post sends both, even if only one was
    // changed.
    control_client::Command command =
        control::command::OuiRegistryConfigUpdate{form->policy, form->update_interval_hours};
    auto pending = admin_frame::act(context, module, policy_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

// The form carries nothing but the token. The button state is not looked at again here: a post
// made while an update runs is still handed on as a command.
boost::asio::awaitable<http::Response> update_now(RequestContext& context) {
    auto form = co_await page::read_form<forms::CsrfForm>(context.request);
    if (!form) co_return std::move(form.error());
    control_client::Command command = control::command::OuiUpdate{};
    auto pending = admin_frame::act(context, module, update_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::registry_admin
