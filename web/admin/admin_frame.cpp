/*
 * Carries out the steps shared by the administration pages, with the differences read from a
 * `Module`. An action goes from `act`, which consumes the token, to `mutate`, which runs the
 * daemon request in the blocking pool and hands the outcome to `mutation_response`. Success leaves
 * a flash message in the session and redirects; failure renders an error page. `page_view` builds
 * the frame for displaying a page, including the navigation and the flash text passed in.
 */
#include "web/admin/admin_frame.hpp"

#include <algorithm>

namespace corvane::web::admin_frame {

int action_status(const Module& module, std::string_view code) {
    // Unused slots of `codes_400` are empty views, so without the emptiness test a refusal with no
    // code would match one and become 400. For `storage_admin`, "invalid_request" gives 400, while
    // "not_found" and "" give 503.
    const bool operator_fault = !code.empty() && std::ranges::find(module.codes_400, code) != module.codes_400.end();
    return operator_fault ? 400 : 503;
}

// Replaces just the first "{}" and does not scan the inserted text, so braces in a description
// stay as they are. A pattern without "{}" comes back unchanged.
std::string worker_text(std::string_view pattern, std::string_view description) {
    std::string out(pattern);
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, description);
    return out;
}

http::Response mutation_response(const Module& module, ActionOutcome outcome, sessions::Session& session,
                                 std::string_view title) {
    // The outer level must be tested first: it says whether the pool task ran at all, and the
    // inner result exists only if it did.
    if (!outcome) return page::error_page(500, title, worker_text(module.action_worker, outcome.error()));
    if (!*outcome) {
        const ControlResponseError& error = outcome->error();
        return page::error_page(action_status(module, error.code), title, error.message);
    }
    // The message waits in the session because the redirect makes the browser load the page in a
    // separate request. The 303 also means that reloading this page does not resubmit the form.
    session.set_flash(std::move(**outcome));
    return page::see_other(std::string(module.page_path));
}

namespace {

struct NavEntry {
    Entry entry;
    std::string_view href, group, name, summary;
};

// Row order is display order. An `Entry` value without a row here would leave its page with no
// marked item.
constexpr NavEntry nav_entries[] = {
    {Entry::collection, "/admin/collection", "Discovery", "Collection", "Interfaces and read-only SNMP access"},
    {Entry::registry, "/admin/registry", "Data sources", "Vendor registry", "IEEE assignments and update policy"},
    {Entry::mibs, "/admin/mibs", "SNMP knowledge", "MIB library", "Preview vendor definitions safely"},
    {Entry::profiles, "/admin/profiles", "SNMP polling", "Vendor profiles", "Approve bounded device telemetry"},
    {Entry::notifications, "/admin/notifications", "Integrations", "Notification providers",
     "Telegram, email, and webhooks"},
    {Entry::storage, "/admin/storage", "Appliance", "Storage", "Retention, capacity, and maintenance"},
};

}  // namespace

// Marks the row equal to `current`: for `Entry::mibs`, the third of six items is active.
frame::View navigation(Entry current) {
    frame::View list = frame::View::type::list;
    for (const auto& e : nav_entries) {
        frame::View item = frame::View::type::object;
        item.set("href", std::string(e.href));
        item.set("group", std::string(e.group));
        item.set("name", std::string(e.name));
        item.set("summary", std::string(e.summary));
        item.set("active", page::flag(e.entry == current));
        list.push_back(item);
    }
    return list;
}

frame::View page_view(const Module& module, std::string_view title, std::string_view csrf_token, std::string flash) {
    frame::Frame f;
    f.title = std::string(title);
    f.section = frame::Section::admin;
    f.admin_path = std::string(module.page_path);
    f.csrf_token = std::string(csrf_token);
    frame::View v = frame::page_view(f);
    v.set("admin_sections", navigation(module.entry));
    // Must come before the next statement, which moves `flash` away.
    v.set("has_flash", page::flag(!flash.empty()));
    v.set("flash", std::move(flash));
    return v;
}

namespace {

boost::asio::awaitable<ActionOutcome> run_mutation(RequestContext& context, control_client::Command command,
                                                   std::string_view unexpected_text) {
    // The closure owns its socket path, command and text because it runs on a pool thread, where a
    // view could outlive its source. It is mutable so that the command can be moved out.
    auto job = [socket = context.state.socket, command = std::move(command),
                text = std::string(unexpected_text)]() mutable {
        return control_client::request_mutation(socket, std::move(command), text);
    };
    auto pending = blocking(context, std::move(job));
    co_return co_await std::move(pending);
}

}  // namespace

boost::asio::awaitable<http::Response> mutate(RequestContext& context, const Module& module, std::string_view title,
                                              control_client::Command command) {
    auto pending = run_mutation(context, std::move(command), module.unexpected_mutation);
    auto outcome = co_await std::move(pending);
    // The session is used after the wait, so `context` must stay alive until the coroutine
    // finishes.
    co_return mutation_response(module, std::move(outcome), context.session, title);
}

boost::asio::awaitable<http::Response> act(RequestContext& context, const Module& module, std::string_view title,
                                           std::string_view csrf_token, control_client::Command command) {
    // Checked before anything is sent, so a rejected token never reaches the daemon.
    if (!context.session.consume_csrf(csrf_token)) co_return page::invalid_token();
    auto pending = mutate(context, module, title, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::admin_frame
