/*
 * Turns posted text into vendor profile commands, and the daemon's profile and bundle records into
 * page values. For a new profile the text runs through profile_from_form and, line by line,
 * parse_selector; the first bad line ends the request before a command is built. For the page,
 * load_catalogue makes two reads in a job started through admin_frame::blocking, then profile_view
 * and card flatten each record for the template. Enablement and deletion hand their token and
 * command to admin_frame::act, while create consumes the token itself and calls
 * admin_frame::mutate.
 */
#include "web/admin/profile_admin.hpp"

#include <fmt/format.h>

#include <charconv>

#include "libs/text/whitespace.hpp"
#include "web/admin/admin_frame.hpp"
#include "web/pages/page_support.hpp"

namespace corvane::web::profile_admin {

namespace {

// Binds to the module constant in admin_frame without copying it; the failure page, the page frame
// and the commands below all pass this one.
constexpr const admin_frame::Module& module = admin_frame::profile_admin;

// Lines end at a line feed; a carriage return before it belongs to the
// ending; a last line without one counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", ""
    // and "b": blank lines are kept so that callers can count them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The carriage return goes only when a line feed followed it; at the end of an
        // unterminated last line it stays.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        // A final line feed leaves the text empty here and ends the loop, so "a\n" gives one line,
        // not two.
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Cuts at each bar and trims the pieces. There is always at least one part, even for empty text,
// which is why parse_selector may read parts[0] unchecked. "A::b | column | 20" gives "A::b",
// "column" and "20", and a bar at the end adds an empty part.
std::vector<std::string_view> split_parts(std::string_view line) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t bar = line.find('|');
        parts.push_back(text::trim(line.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        line.remove_prefix(bar + 1);
    }
    return parts;
}

// Reads a plain decimal count with an optional leading plus: "+50" gives 50, while "", "+", "-1"
// and "5 0" give nothing.
std::optional<std::uint64_t> row_limit(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // std::from_chars would stop quietly at the first character that is not a digit, so "12x" is
    // turned away here first.
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With only digits left, overflow is the remaining failure: 18446744073709551616 is one more
    // than 64 bits can hold.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "a" and "b" become "a, b"; an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

}  // namespace

// Checks run from left to right, so a line with several mistakes reports the leftmost one. "M::s |
// column | 64 | Port" gives module M, symbol s, a row limit of 64 and the label Port. Only the
// shape is checked: the names on either side of the "::" are not looked up here.
std::expected<mib::VendorProfileSelector, std::string> parse_selector(unsigned line, std::string_view text) {
    const auto parts = split_parts(text);
    // Only the first part is searched, so a "::" inside a label does not count as the qualifier.
    const std::size_t qualified = parts[0].find("::");
    if (qualified == std::string_view::npos)
        return std::unexpected(fmt::format("selector line {} must begin with MODULE::symbol", line));
    mib::VendorProfileSelector s;
    s.module = std::string(text::trim(parts[0].substr(0, qualified)));
    s.symbol = std::string(text::trim(parts[0].substr(qualified + 2)));
    if (parts.size() == 1) return std::unexpected(fmt::format("selector line {} is missing scalar or column", line));
    // The mode must match exactly; "Scalar" falls through to the last error.
    if (parts[1] == "scalar") {
        if (parts.size() > 3)
            return std::unexpected(
                fmt::format("selector line {} must be MODULE::symbol | scalar | optional label", line));
        s.mode = mib::SelectorMode::scalar;
        // For a scalar the third part is the label, while for a column it is the row limit and the
        // label moves to the fourth.
        if (parts.size() == 3) s.label = std::string(parts[2]);
        return s;
    }
    if (parts[1] == "column") {
        // The row limit is required for a column, so two parts are too few; the label may be left
        // out.
        if (parts.size() < 3 || parts.size() > 4)
            return std::unexpected(
                fmt::format("selector line {} must be MODULE::symbol | column | row limit | optional label", line));
        const auto limit = row_limit(parts[2]);
        if (!limit) return std::unexpected(fmt::format("selector line {} has an invalid column row limit", line));
        s.mode = mib::SelectorMode::column;
        s.row_limit = *limit;
        if (parts.size() == 4) s.label = std::string(parts[3]);
        return s;
    }
    return std::unexpected(fmt::format("selector line {} mode must be scalar or column", line));
}

// Builds the definition from the trimmed fields. Name, bundle hash and prefixes are passed on as
// typed apart from the trimming, so only a selector line can make this fail.
std::expected<mib::VendorProfileDefinition, std::string> profile_from_form(const ProfileCreateForm& form) {
    mib::VendorProfileDefinition d;
    d.name = std::string(text::trim(form.name));
    d.bundle_sha256 = std::string(text::trim(form.bundle_sha256));
    for (std::string_view line : split_lines(form.sys_object_id_prefixes))
        if (const auto prefix = text::trim(line); !prefix.empty()) d.sys_object_id_prefixes.emplace_back(prefix);
    unsigned number = 0;
    for (std::string_view line : split_lines(form.selectors)) {
        ++number;
        if (text::trim(line).empty()) continue;
        auto selector = parse_selector(number, line);
        if (!selector) return std::unexpected(std::move(selector.error()));
        d.objects.push_back(std::move(*selector));
    }
    // Enabling is a separate request, handled by update_enablement.
    d.enabled = false;
    return d;
}

// Replaces missing values with text so that the template needs no null handling: no row limit
// shows as "1" and an unresolved object as "Not resolved".
ProfileView profile_view(const records::VendorProfileRecord& r) {
    ProfileView v;
    v.name = r.name;
    v.bundle_sha256 = r.bundle_sha256;
    v.sys_object_id_match = join(r.sys_object_id_prefixes);
    for (const auto& s : r.selectors)
        v.selectors.push_back(SelectorView{s.module + "::" + s.symbol, s.mode, s.label,
                                           s.row_limit ? std::to_string(*s.row_limit) : "1",
                                           s.resolved_oid.value_or("Not resolved")});
    v.status = r.enabled ? "active" : "disabled";
    // The count is taken from the selectors listed above, while maximum_values is the figure in
    // the daemon's record.
    v.selector_count = r.selectors.size();
    v.maximum_values = r.maximum_values;
    v.enabled = r.enabled;
    return v;
}

// Both reads must succeed. If the profiles fail, the bundles are not asked for, and a failure of
// either returns its error with no partial catalogue.
std::expected<Catalogue, ControlResponseError> load_catalogue(const std::filesystem::path& socket) {
    auto profiles = admin_frame::request_read<std::vector<records::VendorProfileRecord>>(
        socket, control::command::VendorProfileList{32}, "daemon returned an unexpected vendor profile response");
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    auto bundles = admin_frame::request_read<std::vector<records::MibBundleRecord>>(
        socket, control::command::MibBundleList{100}, "daemon returned an unexpected MIB bundle response");
    if (!bundles) return std::unexpected(std::move(bundles.error()));
    Catalogue c;
    c.profiles = std::move(*profiles);
    for (const auto& b : *bundles) {
        if (b.state != records::MibBundleState::enabled) continue;
        std::vector<std::string> names;
        for (const auto& m : b.modules) names.push_back(m.name);
        c.bundles.push_back(BundleOption{b.bundle_sha256, join(names)});
    }
    return c;
}

namespace {

// Copies the view into the named values that the template reads; counts go in as text and the
// state as a flag.
frame::View card(const ProfileView& p) {
    frame::View v = frame::View::type::object;
    v.set("name", p.name);
    v.set("bundle_sha256", p.bundle_sha256);
    v.set("sys_object_id_match", p.sys_object_id_match);
    v.set("status", p.status);
    v.set("selector_count", std::to_string(p.selector_count));
    v.set("maximum_values", std::to_string(p.maximum_values));
    v.set("enabled", page::flag(p.enabled));
    frame::View rows = frame::View::type::list;
    for (const auto& s : p.selectors) {
        frame::View row = frame::View::type::object;
        row.set("object", s.object);
        row.set("label", s.label);
        row.set("mode", s.mode);
        row.set("budget", s.budget);
        row.set("numeric_oid", s.numeric_oid);
        rows.push_back(row);
    }
    v.set("selectors", rows);
    return v;
}

using Loaded = admin_frame::ReadOutcome<Catalogue>;

http::Response render_page(RequestContext& context, const std::string& token, Loaded outcome) {
    // Must come first: past this point the outcome is dereferenced twice, once for the outer
    // result and once for the catalogue in it. The flash message is also taken only afterwards, so
    // a failed load does not use it up.
    if (auto failed = admin_frame::page_failure(module, outcome)) return std::move(*failed);
    const Catalogue& c = **outcome;
    frame::View v = admin_frame::page_view(module, "Vendor profiles", token, context.session.take_flash());
    frame::View cards = frame::View::type::list;
    for (const auto& r : c.profiles) cards.push_back(card(profile_view(r)));
    v.set("profiles", cards);
    // Set apart from the list so that the template can choose its empty state by a flag.
    v.set("has_profiles", page::flag(!c.profiles.empty()));
    frame::View options = frame::View::type::list;
    for (const auto& b : c.bundles) {
        frame::View o = frame::View::type::object;
        o.set("bundle_sha256", b.bundle_sha256);
        o.set("modules", b.modules);
        options.push_back(o);
    }
    v.set("bundles", options);
    v.set("has_bundles", page::flag(!c.bundles.empty()));
    return page::render("profile_admin", v);
}

boost::asio::awaitable<Loaded> start_load(RequestContext& context) {
    // The job holds its own copy of the socket path, so it does not reach into the request context
    // while it runs.
    auto job = [socket = context.state.socket] { return load_catalogue(socket); };
    return admin_frame::blocking(context, std::move(job));
}

}  // namespace

boost::asio::awaitable<http::Response> page(RequestContext& context) {
    const auto token = context.session.issue_csrf();
    // Without a token the forms could not be posted, so the request ends before the daemon is
    // asked.
    if (!token) co_return http::Response(500);
    auto pending = start_load(context);
    auto outcome = co_await std::move(pending);
    co_return render_page(context, *token, std::move(outcome));
}

// Since the token is already consumed here, the command goes through mutate, which is given no
// token, and not through act. A form rejected for its selectors has therefore used up its token
// too.
boost::asio::awaitable<http::Response> create(RequestContext& context) {
    auto form = co_await page::read_form<ProfileCreateForm>(context.request);
    if (!form) co_return std::move(form.error());
    // The token is spent before the content is judged.
    if (!context.session.consume_csrf(form->csrf_token)) co_return page::invalid_token();
    auto definition = profile_from_form(*form);
    // A selector error is answered with status 400 and its own message, and nothing is sent to the
    // daemon.
    if (!definition) co_return page::error_page(400, rejected_title, definition.error());
    control_client::Command command = control::command::VendorProfileUpsert{std::move(*definition)};
    auto pending = admin_frame::mutate(context, module, update_failed, std::move(command));
    co_return co_await std::move(pending);
}

// One handler both enables and disables; the posted flag is the state wanted.
boost::asio::awaitable<http::Response> update_enablement(RequestContext& context) {
    auto form = co_await page::read_form<ProfileEnablementForm>(context.request);
    if (!form) co_return std::move(form.error());
    control_client::Command command = control::command::VendorProfileEnablementUpdate{form->name, form->enabled};
    auto pending = admin_frame::act(context, module, update_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

boost::asio::awaitable<http::Response> remove(RequestContext& context) {
    auto form = co_await page::read_form<ProfileDeleteForm>(context.request);
    if (!form) co_return std::move(form.error());
    control_client::Command command = control::command::VendorProfileDelete{form->name};
    // The token travels with the command into act; it is not checked in this function.
    auto pending = admin_frame::act(context, module, update_failed, form->csrf_token, std::move(command));
    co_return co_await std::move(pending);
}

}  // namespace corvane::web::profile_admin
