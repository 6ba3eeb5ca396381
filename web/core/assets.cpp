/*
 * Maps the fixed /static/ paths to files embedded in the program, each with its content type. Both
 * lookups share one table, built on first use.
 */
#include "web/core/assets.hpp"

#include <array>

#include "embedded/web_static.hpp"

namespace corvane::web::assets {
namespace {

constexpr std::string_view css_type = "text/css; charset=utf-8";
constexpr std::string_view JS = "text/javascript; charset=utf-8";

// An unknown name yields an empty view, not an error, so names here must match the embedded ones
// exactly.
std::string_view bytes_of(std::string_view name) {
    for (const auto& file : embedded::web_static())
        if (file.name == name) return file.bytes;
    return {};
}

const std::array<Asset, 5>& table() {
    // A function-local static is initialised once, even with several threads, and keeps the
    // pointers and spans handed out valid.
    static const std::array<Asset, 5> assets = {
        Asset{"/static/style.css", css_type, bytes_of("style.css")},
        Asset{"/static/login.js", JS, bytes_of("login.js")},
        Asset{"/static/topology.js", JS, bytes_of("topology.js")},
        Asset{"/static/print.js", JS, bytes_of("print.js")},
        Asset{"/static/forms.js", JS, bytes_of("forms.js")},
    };
    return assets;
}

}  // namespace

const Asset* find(std::string_view path) {
    for (const auto& asset : table())
        if (asset.path == path) return &asset;
    return nullptr;
}

std::span<const Asset> all() { return table(); }

}  // namespace corvane::web::assets
