/*
 * Serves the SNMP collection page and its two actions. Opening the page issues a CSRF token, reads
 * the interface statuses from the daemon in a blocking job and turns them into template values.
 * The update and disable actions parse their form, build the same command type from it and hand
 * it, with the form's token, to admin_frame::act, whose response becomes the answer. No
 * configuration is kept here, so the daemon is asked again when the page is next shown.
 */
#include "web/admin/collection_admin.hpp"

#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::collection_admin {

namespace {
constexpr const admin_frame::Module& module = admin_frame::collection_admin;
}

std::expected<std::vector<control::SnmpInterfaceStatus>, ControlResponseError> load_configuration(
    const std::filesystem::path& socket) {
    return admin_frame::request_read<std::vector<control::SnmpInterfaceStatus>>(
        socket, control::command::SnmpConfiguration{}, unexpected_configuration);
}

control::command::SnmpCommunityUpdate update_command(SnmpUpdateForm form) {
    return {std::move(form.interface), std::move(form.community)};
}

// Clears the community by sending no value at all. An empty community in the update form is a
// different command: it goes out as a present but empty string.
control::command::SnmpCommunityUpdate disable_command(SnmpDisableForm form) {
    return {std::move(form.interface), std::nullopt};
}

namespace {

frame::View interface_view(const control::SnmpInterfaceStatus& s) {
    frame::View v = frame::View::type::object;
    v.set("interface", s.interface);
    v.set("configured", page::flag(s.configured));
    v.set("port", std::to_string(s.port));
    v.set("poll_interval_secs", std::to_string(s.poll_interval_secs));
    v.set("managed_profile", page::flag(s.managed_profile));
    // Needs the four profiles together: LLDP, bridge and IP without Q-BRIDGE still give false.
    v.set("standard_topology", page::flag(s.lldp_profile && s.bridge_profile && s.qbridge_profile && s.ip_profile));
    return v;
}

using Loaded = admin_frame::ReadOutcome<std::vector<control::SnmpInterfaceStatus>>;

http::Response finish_page(RequestContext& context, const std::string& token, Loaded outcome) {
    // The loop below dereferences both layers of outcome, the worker's and the daemon's, so a
    // failure in either has to leave here.
    if (auto failed = admin_frame::page_failure(module, outcome)) return std::move(*failed);
    frame::View v = admin_frame::page_view(module, "Collection", token, context.session.take_flash());
    frame::View list = frame::View::type::list;
    for (const auto& s : **outcome) list.push_back(interface_view(s));
    v.set("interfaces", list);
    return page::render("collection_admin", v);
}

}  // namespace

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    // The job holds its own copy of the socket path and so does not refer to the request context
    // while it runs.
    auto job = [socket = context.state.socket] { return load_configuration(socket); };
    auto pending = admin_frame::blocking(context, std::move(job));
    auto outcome = co_await std::move(pending);
    co_return finish_page(context, *token, std::move(outcome));
}

boost::asio::awaitable<http::Response> update_snmp(RequestContext& context) {
    auto form = co_await page::read_form<SnmpUpdateForm>(context.request);
    if (!form) co_return std::move(form.error());
    // Copied before the form is moved into the command, because act still needs it afterwards.
    const std::string token = form->csrf_token;
    control_client::Command command = update_command(std::move(*form));
    auto pending = admin_frame::act(context, module, update_failed, token, std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<http::Response> disable_snmp(RequestContext& context) {
    auto form = co_await page::read_form<SnmpDisableForm>(context.request);
    if (!form) co_return std::move(form.error());
    const std::string token = form->csrf_token;
    control_client::Command command = disable_command(std::move(*form));
    auto pending = admin_frame::act(context, module, update_failed, token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::collection_admin
