#pragma once
// The page frame: every page answers through `render` (a compiled-in template
// and its view, one template instance per render) or `render_error` (the small
// error page with a status).
//
// Templates live in web/templates/ and are compiled into the program. A file
// whose name starts with "_" is a partial, used as {{> name}} without the
// underscore and the extension. A signed-in page is written as
//
//   <!doctype html>
//   <html lang="en">
//   {{> head}}
//   <body>
//   {{> nav}}
//   <main>...</main>
//   </body>
//   </html>
//
// with its view made by `page_view` (keys `title`, `version`, `scripts`,
// `nav_links`, `csrf_token`), to which the page adds its own keys. Values are
// always HTML-escaped ({{x}}); the template lint allows no unescaped output.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

#include "libs/sys/version.hpp"
#include "web/http/job_stop.hpp"

namespace corvane::web::frame {

using View = kainjow::mustache::data;

inline constexpr std::string_view html_content_type = "text/html; charset=utf-8";
inline constexpr std::string_view text_content_type = "text/plain; charset=utf-8";

// An answer ready for the engine.
struct HtmlAnswer {
    int status = 200;
    std::string_view content_type = html_content_type;
    std::string body;
};

// Which primary link is the current one.
enum class Section { none, overview, topology, events, scans, admin };

struct Frame {
    std::string title;  // shown as "{title} · Corvane"
    Section section = Section::none;
    // The current link also carries aria-current="page" (not on the device page).
    bool aria_current = true;
    // The "Admin" link's target; an administration page gives its own path.
    std::string admin_path = "/admin/registry";
    std::string csrf_token;  // the sign-out form's token
    // Scripts loaded (deferred) from "/static/": "/static/topology.js" or
    // "topology.js" alike.
    std::vector<std::string> scripts;
};

// A view holding the frame's keys; the page adds its own to it.
[[nodiscard]] View page_view(const Frame& frame);

// Renders a compiled-in template by name ("error" for error.html): 200 with
// the HTML, or 500 with "template rendering failed: {}" as plain text. With
// `build` (the request's build memory), the page is counted as it grows, a
// chunk at a time: escaping makes a page of device-chosen text several
// times larger than the data it shows, and only its bytes tell how much.
[[nodiscard]] HtmlAnswer render(std::string_view template_name, const View& view, http::JobMemory* build = nullptr);

// The error page: `status`, "{title} · Corvane", the message, a link back to
// the overview; the bare status with an empty body should the page itself
// fail to render.
[[nodiscard]] HtmlAnswer render_error(int status, std::string_view title, std::string_view message);

// The same rendering as a text, for tests and callers that wrap it.
[[nodiscard]] std::expected<std::string, std::string> render_text(std::string_view template_name, const View& view,
                                                                  http::JobMemory* build = nullptr);

// "{work} worker failed: {error}", the message of a blocking task that did
// not complete ("dashboard worker failed: ...").
[[nodiscard]] std::string worker_failed(std::string_view work, std::string_view error);

// The names of the compiled-in templates and partials ("error", "_head", ...).
[[nodiscard]] std::vector<std::string_view> template_names();

}  // namespace corvane::web::frame
