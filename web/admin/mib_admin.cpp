/*
 * Builds the MIB library page and handles the enable and disable form. Daemon records and
 * validator reports are first flattened into plain view structs, which hold the choices about
 * names and placeholders, and then copied into template values. Both the plain page and the upload
 * preview go through render_page, which issues a token, reads the catalogue in a blocking job and
 * lets finish_page put the parts together. A catalogue that cannot be read becomes a notice, so a
 * validation report is still shown beside it.
 */
#include "web/admin/mib_admin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::mib_admin {

namespace {

constexpr const admin_frame::Module& module = admin_frame::mib_admin;
// Fills a table cell when the report has no value for it, written out as UTF-8 bytes.
constexpr std::string_view dash = "\xe2\x80\x94";

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

// Tells modules of the common standards from a vendor's own, by name alone and with case counting.
// RFC1213-MIB and SNMPv2-SMI match a prefix, IF-MIB matches the exact list. primary_module_name
// relies on this to pass over modules that a vendor bundle merely ships along.
bool standard_module(std::string_view name) {
    static constexpr std::array<std::string_view, 11> exact = {
        "IF-MIB",     "IP-MIB",     "TCP-MIB",      "UDP-MIB",          "LLDP-MIB",          "RMON-MIB",
        "BRIDGE-MIB", "ENTITY-MIB", "Q-BRIDGE-MIB", "INET-ADDRESS-MIB", "HOST-RESOURCES-MIB"};
    if (std::ranges::find(exact, name) != exact.end()) return true;
    for (std::string_view prefix : {"IANA", "IETF", "RFC", "SNMPv2-"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// Gives module, line and column as far as they are known: IF-MIB:12:5, IF-MIB:12 or IF-MIB.
// Without a module the text starts with "bundle", and a column without a line is left out because
// it would read as a line number.
std::string diagnostic_location(const mib::DiagnosticReport& d) {
    std::string out = d.module ? *d.module : std::string("bundle");
    if (d.line) {
        out += fmt::format(":{}", *d.line);
        if (d.column) out += fmt::format(":{}", *d.column);
    }
    return out;
}

}  // namespace

// Turns the validator's report into display rows. Lists of module names become one string and
// missing optional values become a dash, so the template needs no cases for them. The two
// truncated flags are carried over because the lists alone do not show that entries were cut.
MibPreview template_from_report(const mib::ValidationReport& report) {
    MibPreview p;
    p.bundle_sha256 = report.bundle_sha256;
    p.total_bytes = report.total_bytes;
    p.installable = report.installable;
    p.diagnostics_truncated = report.diagnostics_truncated;
    p.unresolved_truncated = report.unresolved_truncated;
    p.blocking_issues = report.blocking_issues;
    for (const auto& f : report.files) p.files.push_back({f.filename, f.bytes, f.sha256, join(f.modules)});
    for (const auto& m : report.modules) {
        MibModuleView v;
        v.name = m.name;
        v.source_filename = m.source_filename;
        v.language = m.language;
        v.identity_oid = m.identity_oid.value_or(std::string(dash));
        v.organization = m.organization.value_or(std::string(dash));
        // join gives an empty string for an empty list, so the dash has to be chosen here.
        v.imported_modules = m.imported_modules.empty() ? std::string(dash) : join(m.imported_modules);
        v.object_count = m.object_count;
        v.notification_count = m.notification_count;
        p.modules.push_back(std::move(v));
    }
    for (const auto& d : report.diagnostics)
        p.diagnostics.push_back({d.severity, d.code, d.message, diagnostic_location(d)});
    for (const auto& u : report.unresolved) p.unresolved.push_back({u.module, u.symbol, u.kind, u.reason});
    return p;
}

// Picks the name an administrator will recognise the bundle by, in passes of falling preference.
// With SNMPv2-SMI, then EXAMPLE-TC without an identity, then EXAMPLE-MIB at 1.3.6.1.4.1.99999, the
// first pass returns EXAMPLE-MIB although it comes last. Without that identity the second pass
// would return EXAMPLE-TC. The dot that ends the prefix keeps 1.3.6.1.4.10 from matching.
std::string primary_module_name(const records::MibBundleRecord& record) {
    const auto& modules = record.modules;
    if (modules.empty()) return "Unidentified bundle";
    for (const auto& m : modules)
        if (m.identity_oid && m.identity_oid->starts_with("1.3.6.1.4.1.") && !standard_module(m.name)) return m.name;
    for (const auto& m : modules)
        if (!standard_module(m.name)) return m.name;
    // Reached when the modules are all standard ones; the empty case has returned above, so
    // front() has an element.
    return modules.front().name;
}

MibInstalledBundleView bundle_view(const records::MibBundleRecord& record) {
    MibInstalledBundleView v;
    v.bundle_sha256 = record.bundle_sha256;
    v.state = std::string(json::enum_text(record.state));
    v.display_name = primary_module_name(record);
    v.module_count = record.modules.size();
    for (const auto& m : record.modules) {
        if (!v.module_names.empty()) v.module_names += ", ";
        v.module_names += m.name;
    }
    v.source = record.provenance.display_source;
    v.total_bytes = record.total_bytes;
    v.installed_at_ms = record.installed_at_ms;
    v.file_count = record.file_count;
    v.enabled = record.state == records::MibBundleState::enabled;
    // A bundle in a state other than enabled or disabled gets no toggle. The enabled flag alone
    // could not tell this, since it is false for those states too.
    v.can_toggle =
        record.state == records::MibBundleState::enabled || record.state == records::MibBundleState::disabled;
    return v;
}

// Blocks on the control socket, so the page calls it from a job. Rows keep the daemon's order, and
// one failed read returns the error without partial rows.
std::expected<std::vector<MibInstalledBundleView>, ControlResponseError> load_bundles(
    const std::filesystem::path& socket) {
    auto records = admin_frame::request_read<std::vector<records::MibBundleRecord>>(
        socket, control::command::MibBundleList{catalogue_limit}, unexpected_catalogue);
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<MibInstalledBundleView> rows;
    rows.reserve(records->size());
    for (const auto& r : *records) rows.push_back(bundle_view(r));
    return rows;
}

std::expected<std::string, ControlResponseError> request_mutation(const std::filesystem::path& socket,
                                                                  control_client::Command command) {
    return control_client::request_mutation(socket, std::move(command), module.unexpected_mutation);
}

namespace {

frame::View text_list(const std::vector<std::string>& items) {
    frame::View list = frame::View::type::list;
    for (const auto& item : items) list.push_back(frame::View(item));
    return list;
}

// Numbers go to the template as decimal text and booleans through page::flag, as elsewhere on this
// page.
frame::View bundles_view(const std::vector<MibInstalledBundleView>& rows) {
    frame::View list = frame::View::type::list;
    for (const auto& r : rows) {
        frame::View v = frame::View::type::object;
        v.set("bundle_sha256", r.bundle_sha256);
        v.set("state", r.state);
        v.set("display_name", r.display_name);
        v.set("module_count", std::to_string(r.module_count));
        v.set("module_names", r.module_names);
        v.set("source", r.source);
        v.set("total_bytes", std::to_string(r.total_bytes));
        v.set("installed_at_ms", std::to_string(r.installed_at_ms));
        v.set("file_count", std::to_string(r.file_count));
        v.set("enabled", page::flag(r.enabled));
        v.set("can_toggle", page::flag(r.can_toggle));
        list.push_back(v);
    }
    return list;
}

// A list of objects, one per row, each filled by `fill`.
template <class Row, class Fill>
frame::View list_view(const std::vector<Row>& rows, Fill fill) {
    frame::View list = frame::View::type::list;
    for (const auto& row : rows) {
        frame::View e = frame::View::type::object;
        fill(e, row);
        list.push_back(e);
    }
    return list;
}

// A list the validator may have cut short: "has_{name}", "{name}" and
// "{name}_truncated".
template <class Row, class Fill>
void set_cut_list(frame::View& v, const std::string& name, const std::vector<Row>& rows, bool truncated, Fill fill) {
    v.set("has_" + name, page::flag(!rows.empty()));
    v.set(name, list_view(rows, fill));
    v.set(name + "_truncated", page::flag(truncated));
}

// Fills the report part of the page. The counts are taken from the rows present, so when
// unresolved_truncated is set, unresolved_count is the number of rows listed and not of the
// symbols found.
void set_preview(frame::View& v, const MibPreview& p) {
    v.set("has_report", page::flag(true));
    v.set("bundle_sha256", p.bundle_sha256);
    v.set("total_bytes", std::to_string(p.total_bytes));
    v.set("installable", page::flag(p.installable));
    v.set("file_count", std::to_string(p.files.size()));
    v.set("module_count", std::to_string(p.modules.size()));
    v.set("unresolved_count", std::to_string(p.unresolved.size()));
    v.set("files", list_view(p.files, [](frame::View& e, const auto& f) {
              e.set("filename", f.filename);
              e.set("bytes", std::to_string(f.bytes));
              e.set("sha256", f.sha256);
              e.set("modules", f.modules);
          }));
    v.set("modules", list_view(p.modules, [](frame::View& e, const auto& m) {
              e.set("name", m.name);
              e.set("organization", m.organization);
              e.set("identity_oid", m.identity_oid);
              e.set("source_filename", m.source_filename);
              e.set("language", m.language);
              e.set("object_count", std::to_string(m.object_count));
              e.set("notification_count", std::to_string(m.notification_count));
              e.set("imported_modules", m.imported_modules);
          }));
    set_cut_list(v, "diagnostics", p.diagnostics, p.diagnostics_truncated, [](frame::View& e, const auto& d) {
        e.set("severity", d.severity);
        e.set("location", d.location);
        e.set("code", d.code);
        e.set("message", d.message);
    });
    set_cut_list(v, "unresolved", p.unresolved, p.unresolved_truncated, [](frame::View& e, const auto& u) {
        e.set("module", u.module);
        e.set("symbol", u.symbol);
        e.set("kind", u.kind);
        e.set("reason", u.reason);
    });
    v.set("has_blocking_issues", page::flag(!p.blocking_issues.empty()));
    v.set("blocking_issues", text_list(p.blocking_issues));
}

using Catalogue = admin_frame::ReadOutcome<std::vector<MibInstalledBundleView>>;

// Not a coroutine itself: it returns the awaitable of the job, which owns a copy of the socket
// path.
boost::asio::awaitable<Catalogue> start_catalogue(RequestContext& context) {
    auto job = [socket = context.state.socket] { return load_bundles(socket); };
    return admin_frame::blocking(context, std::move(job));
}

// Outcome has two layers: the outer error means the worker failed, the inner one that the daemon
// read failed. Either becomes catalogue_error with no rows, and the page keeps the status it was
// given.
http::Response finish_page(RequestContext& context, const std::string& token, Catalogue catalogue,
                           const std::optional<mib::ValidationReport>& report, const std::string& validation_error,
                           int status) {
    std::string catalogue_error;
    std::vector<MibInstalledBundleView> rows;
    if (!catalogue)
        catalogue_error = admin_frame::worker_text(module.page_worker, catalogue.error());
    else if (!*catalogue)
        catalogue_error = catalogue->error().message;
    else
        rows = std::move(**catalogue);
    frame::View v = admin_frame::page_view(module, "MIB library", token, context.session.take_flash());
    v.set("has_catalogue_error", page::flag(!catalogue_error.empty()));
    v.set("catalogue_error", catalogue_error);
    v.set("has_bundles", page::flag(!rows.empty()));
    v.set("bundles", bundles_view(rows));
    v.set("has_validation_error", page::flag(!validation_error.empty()));
    v.set("validation_error", validation_error);
    if (report)
        set_preview(v, template_from_report(*report));
    else
        v.set("has_report", page::flag(false));
    // page::render is used for a plain 200. Another status, such as 400 for a refused upload,
    // needs the HTML as text so that the response can be built around it.
    if (status == 200) return page::render("mib_admin", v);
    auto html = frame::render_text("mib_admin", v);
    if (!html) return http::Response(500);
    http::Response r(static_cast<unsigned>(status));
    r.set_header("content-type", std::string(frame::html_content_type));
    r.set_body(std::move(*html));
    return r;
}

}  // namespace

// The report and the error text are taken by value, because the coroutine still uses them after it
// has waited for the catalogue. The context is a reference and must outlive that wait.
boost::asio::awaitable<http::Response> render_page(RequestContext& context, std::optional<mib::ValidationReport> report,
                                                   std::string validation_error, int status) {
    // Without a token the page's forms could not be submitted, so the request ends here, before
    // the daemon is asked.
    const auto token = context.session.issue_csrf();
    if (!token) co_return http::Response(500);
    auto pending = start_catalogue(context);
    auto catalogue = co_await std::move(pending);
    co_return finish_page(context, *token, std::move(catalogue), report, validation_error, status);
}

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    auto pending = render_page(context, std::nullopt, std::string(), 200);
    co_return co_await std::move(pending);
}

boost::asio::awaitable<http::Response> update_enablement(RequestContext& context) {
    auto form = co_await page::read_form<MibEnablementForm>(context.request);
    if (!form) co_return std::move(form.error());
    // The form's fields are copied, not moved, and csrf_token is still read from the form on the
    // next line.
    control_client::Command command = control::command::MibBundleEnablementUpdate{form->bundle_sha256, form->enabled};
    auto pending = admin_frame::act(context, module, update_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::mib_admin
