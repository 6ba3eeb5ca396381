/*
 * Renders the compiled-in mustache templates into complete HTML answers. A page builds its view
 * with page_view, adds its own keys and calls render; render and render_error both go through
 * render_text, which finds the template, puts the shared partials and the view in one context, and
 * writes into a buffer that can charge its growth to the request's build memory. Failures travel
 * back as text and become an answer only in those two callers. The table of partials is the one
 * piece of state kept between renders.
 */
#include "web/core/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <ostream>
#include <streambuf>
#include <string>

#include "embedded/web_templates.hpp"

namespace corvane::web::frame {
namespace {

namespace mustache = kainjow::mustache;

// Cuts at the last dot, so "a.b.html" gives "a.b"; a name without a dot is returned whole. The
// result is a view into the argument.
std::string_view stem(std::string_view file) {
    const std::size_t dot = file.rfind('.');
    return dot == std::string_view::npos ? file : file.substr(0, dot);
}

const embedded::EmbeddedFile* find_template(std::string_view name) {
    for (const auto& file : embedded::web_templates())
        if (!file.name.empty() && stem(file.name) == name) return &file;
    return nullptr;
}

// Every "_name.html" as the partial {{> name}}; built once, read-only after.
const mustache::data& partials() {
    // Initialisation of a local static runs once even when several threads render their first page
    // together.
    static const mustache::data table = [] {
        mustache::data d = mustache::data::type::object;
        for (const auto& file : embedded::web_templates()) {
            if (!file.name.starts_with("_")) continue;
            // The lambda captures its own copy of the text, so the partial stays usable after this
            // loop variable is gone.
            const std::string text(file.bytes);
            d.set(std::string(stem(file.name.substr(1))), mustache::partial([text] { return text; }));
        }
        return d;
    }();
    return table;
}

struct Link {
    std::string_view label;
    std::string_view href;
    Section section;
};

}  // namespace

View page_view(const Frame& frame) {
    View view = View::type::object;
    view.set("title", frame.title);
    view.set("version", std::string(sys::version));
    view.set("csrf_token", frame.csrf_token);
    View scripts = View::type::list;
    // The head template prefixes "/static/": no page loads a script from elsewhere.
    for (std::string_view script : frame.scripts) {
        // Both spellings end up as "topology.js"; a prefix left in place would be doubled by the
        // head template.
        if (script.starts_with("/static/")) script.remove_prefix(std::string_view("/static/").size());
        scripts.push_back(View(std::string(script)));
    }
    view.set("scripts", scripts);
    // The last entry views frame.admin_path, which is fine because the array is used up before
    // this function returns; the labels and links are copied into strings for the view.
    const Link links[] = {
        {"Overview", "/", Section::overview},        {"Topology", "/topology", Section::topology},
        {"Events", "/events", Section::events},      {"Scans", "/scans", Section::scans},
        {"Admin", frame.admin_path, Section::admin},
    };
    View nav = View::type::list;
    for (const auto& link : links) {
        View item = View::type::object;
        item.set("label", std::string(link.label));
        item.set("href", std::string(link.href));
        // At most one link is active, as each section appears once in the table, and Section::none
        // marks no link. "current" further needs aria_current, so a page can highlight its link
        // without claiming to be that link's target.
        const bool active = frame.section != Section::none && frame.section == link.section;
        item.set("active", active ? View::type::bool_true : View::type::bool_false);
        item.set("current", active && frame.aria_current ? View::type::bool_true : View::type::bool_false);
        nav.push_back(item);
    }
    view.set("nav_links", nav);
    return view;
}

namespace {

// The page's text, counted against its build as its buffer grows: the
// buffer is what is held (a string doubling its capacity holds up to twice
// its text), and it grows by at least a chunk at a time.
class CountedText final : public std::streambuf {
public:
    // A null build turns the counting off; the text is collected in the same way.
    explicit CountedText(http::JobMemory* build) : build_(build) {}
    ~CountedText() override = default;
    std::string take() && { return std::move(text_); }

protected:
    // No put area is ever set, so single characters arrive here and take the same counted path as
    // longer writes. End-of-file carries no character and is answered with success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto size = text_.size() + static_cast<std::size_t>(n);
        if (size > text_.capacity()) {
            // Grows by half or to the needed size, whichever is larger, rounded up to whole
            // chunks: a full buffer of 65,536 bytes asks for 98,304, which becomes 131,072.
            const auto wanted = std::max(size, text_.capacity() + text_.capacity() / 2);
            text_.reserve((wanted + chunk - 1) / chunk * chunk);
            // The capacity is read back after the reserve, which may allocate more than was asked.
            // Only the difference from counted_ is added, so no byte is charged twice.
            if (build_ && text_.capacity() > counted_) {
                build_->count(text_.capacity() - counted_);
                counted_ = text_.capacity();
            }
        }
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }

private:
    static constexpr std::size_t chunk = 64 * 1024;
    http::JobMemory* build_;
    std::string text_;
    std::size_t counted_ = 0;
};

}  // namespace

std::expected<std::string, std::string> render_text(std::string_view template_name, const View& view,
                                                    http::JobMemory* build) {
    const auto* file = find_template(template_name);
    if (!file) return std::unexpected(fmt::format("no template named {}", template_name));
    // One instance per render: the engine's objects keep per-render state.
    mustache::mustache instance{std::string(file->bytes)};
    // The first check catches a template that does not parse, the second, after rendering, an
    // error met while rendering; in that case the partial text is dropped.
    if (!instance.is_valid()) return std::unexpected(instance.error_message());
    mustache::context<std::string> context;
    // The context is given pointers, so both objects must outlive the render. Data pushed later is
    // searched first, which lets the view's keys come before the partials.
    context.push(&partials());
    context.push(&view);
    CountedText text(build);
    std::ostream out(&text);
    instance.render(context, out);
    if (!instance.is_valid()) return std::unexpected(instance.error_message());
    return std::move(text).take();
}

HtmlAnswer render(std::string_view template_name, const View& view, http::JobMemory* build) {
    auto html = render_text(template_name, view, build);
    if (!html) return HtmlAnswer{500, text_content_type, fmt::format("template rendering failed: {}", html.error())};
    return HtmlAnswer{200, html_content_type, std::move(*html)};
}

HtmlAnswer render_error(int status, std::string_view title, std::string_view message) {
    View view = View::type::object;
    view.set("title", std::string(title));
    view.set("message", std::string(message));
    view.set("version", std::string(sys::version));
    auto html = render_text("error", view);
    // The caller's status is kept even when the template fails, so the original error is not
    // replaced by a 500. This render passes no build memory and is therefore not counted.
    if (!html) return HtmlAnswer{status, text_content_type, {}};
    return HtmlAnswer{status, html_content_type, std::move(*html)};
}

std::string worker_failed(std::string_view work, std::string_view error) {
    return fmt::format("{} worker failed: {}", work, error);
}

std::vector<std::string_view> template_names() {
    std::vector<std::string_view> out;
    // Partials are listed with their underscore, the form under which find_template would match
    // them, unlike their key in the partials table.
    for (const auto& file : embedded::web_templates())
        if (!file.name.empty()) out.push_back(stem(file.name));
    return out;
}

}  // namespace corvane::web::frame
