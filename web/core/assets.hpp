#pragma once
// The stylesheet and the four browser scripts, compiled into the program and
// served unchanged from memory; and the health text. No entity tag or
// modification date: the security headers forbid caching anyway.

#include <span>
#include <string_view>

namespace corvane::web::assets {

struct Asset {
    std::string_view path;          // "/static/style.css"
    std::string_view content_type;  // "text/css; charset=utf-8"
    std::string_view bytes;         // static storage: serving copies nothing
};

// The asset served at `path`, or nullptr.
[[nodiscard]] const Asset* find(std::string_view path);
// Every asset, in the route table's order: style.css, login.js, topology.js, print.js,
// forms.js.
[[nodiscard]] std::span<const Asset> all();

inline constexpr std::string_view health_path = "/healthz";
inline constexpr std::string_view health_body = "ok\n";
inline constexpr std::string_view health_content_type = "text/plain; charset=utf-8";

}  // namespace corvane::web::assets
