#include "libs/collector/toml_read.hpp"

// Header-only and without exceptions: errors come back as values, and the
// fuzzer instruments the parser together with our code.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/collector/config_fields.hpp"

namespace corvane::collector {
namespace {

// A refusal with its key path and position in the document.
struct ReadError {
    std::string text;
    std::string path;
    toml::source_position where{};
};

std::string render(const ReadError& e) {
    std::string out = e.text;
    if (!e.path.empty()) out += fmt::format(" for key `{}`", e.path);
    if (e.where.line != 0) out += fmt::format(" at line {} column {}", e.where.line, e.where.column);
    return out;
}

std::string_view type_name(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::table: return "table";
        case toml::node_type::array: return "array";
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::date: return "date";
        case toml::node_type::time: return "time";
        case toml::node_type::date_time: return "date-time";
        default: return "value";
    }
}

bool is_datetime(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

template <class T>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};

template <class Tuple, class F>
void for_each_field(const Tuple& t, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
std::string expected_text() {
    if constexpr (json::is_optional<T>::value)
        return expected_text<typename T::value_type>();
    else if constexpr (json::Enumerated<T>)
        return "string or inline table";
    else if constexpr (json::Described<T>)
        return fmt::format("struct {}", json::Record<T>::name);
    else if constexpr (is_vector<T>::value)
        return "a sequence";
    else
        return std::string(json::Traits<T>::expected);
}

template <class T>
using Converted = std::expected<json::Value, ReadError>;

// Turns the toml++ tree into a json::Value shaped for the field tables, so
// that the record reader decides defaults, required keys, types and ranges.
// Only keys that the tables know are converted: unknown keys are skipped
// whatever they hold. Every value gets a synthetic position whose line
// indexes `origins`, from which a reader error gets its key path and place.
class Converter {
public:
    struct Origin {
        toml::source_position where;
        std::string path;
        std::string_view type;
    };
    std::vector<Origin> origins;

    template <class T>
    std::expected<json::Value, ReadError> convert(const toml::node& n, const std::string& path,
                                                  const toml::key* key) {
        if constexpr (json::is_optional<T>::value) {
            return convert<typename T::value_type>(n, path, key);
        } else if constexpr (json::Enumerated<T>) {
            return convert_enum<T>(n, path, key);
        } else if constexpr (json::Described<T>) {
            if (const toml::table* t = n.as_table()) return convert_record<T>(*t, path, n);
            if (const toml::array* a = n.as_array()) return convert_positional<T>(*a, path, n);
            return leaf<T>(n, path);
        } else if constexpr (is_vector<T>::value) {
            const toml::array* a = n.as_array();
            if (!a) return leaf<T>(n, path);
            json::Array items;
            items.reserve(a->size());
            for (const toml::node& item : *a) {
                auto v = convert<typename T::value_type>(item, path, nullptr);
                if (!v) return v;
                items.push_back(std::move(*v));
            }
            return spanned(json::Value(std::move(items)), n, path);
        } else {
            return leaf<T>(n, path);
        }
    }

private:
    json::Value spanned(json::Value v, const toml::node& n, const std::string& path) {
        origins.push_back({n.source().begin, path, type_name(n)});
        json::Position p{static_cast<std::uint32_t>(origins.size()), 0};
        v.set_span(p, p);
        return v;
    }

    // A value where the table expects T; only its kind matters when it does not fit.
    template <class T>
    std::expected<json::Value, ReadError> leaf(const toml::node& n, const std::string& path) {
        if (is_datetime(n))
            return std::unexpected(ReadError{
                fmt::format("invalid type: {}, expected {}", type_name(n), expected_text<T>()), path,
                n.source().begin});
        if (auto s = n.value_exact<std::string>()) return spanned(json::Value(std::move(*s)), n, path);
        if (auto i = n.value_exact<std::int64_t>()) return spanned(json::Value(*i), n, path);
        if (auto d = n.value_exact<double>()) return spanned(json::Value(*d), n, path);
        if (auto b = n.value_exact<bool>()) return spanned(json::Value(*b), n, path);
        if (n.is_array()) return spanned(json::Value(json::Array{}), n, path);
        return spanned(json::Value(json::Object{}), n, path);
    }

    template <class T>
    std::expected<json::Value, ReadError> convert_record(const toml::table& t, const std::string& path,
                                                         const toml::node& n) {
        // toml++ keeps keys sorted; the reader wants them in document order so
        // that the first problem in the text is the one reported.
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [k, v] : t) entries.emplace_back(&k, &v);
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& x = a.first->source().begin;
            const auto& y = b.first->source().begin;
            return x.line != y.line ? x.line < y.line : x.column < y.column;
        });
        json::Object members;
        for (const auto& [k, v] : entries) {
            std::optional<ReadError> failure;
            bool known = false;
            for_each_field(json::Record<T>::fields, [&](auto, const auto& f) {
                if (known || f.name != k->str()) return;
                known = true;
                using M = typename std::remove_cvref_t<decltype(f)>::member_type;
                std::string child = path.empty() ? std::string(k->str()) : path + "." + std::string(k->str());
                auto converted = convert<M>(*v, child, k);
                if (!converted)
                    failure = std::move(converted.error());
                else
                    members.push_back(json::Member{std::string(k->str()), std::move(*converted), {}});
            });
            if (failure) return std::unexpected(std::move(*failure));
        }
        return spanned(json::Value(std::move(members)), n, path);
    }

    template <class T>
    std::expected<json::Value, ReadError> convert_positional(const toml::array& a, const std::string& path,
                                                             const toml::node& n) {
        json::Array items;
        std::optional<ReadError> failure;
        for_each_field(json::Record<T>::fields, [&](auto i, const auto& f) {
            if (failure || i >= a.size()) return;
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            auto converted = convert<M>(*a.get(i), path + "." + std::string(f.name), nullptr);
            if (!converted)
                failure = std::move(converted.error());
            else
                items.push_back(std::move(*converted));
        });
        if (failure) return std::unexpected(std::move(*failure));
        // Surplus elements only count towards the length error.
        for (std::size_t i = items.size(); i < a.size(); ++i) items.push_back(json::Value{});
        return spanned(json::Value(std::move(items)), n, path);
    }

    // Enumerations: the text, an inline table { variant = {} }, or a header
    // [path.variant] holding nothing. A table made by a dotted key is refused.
    template <class E>
    std::expected<json::Value, ReadError> convert_enum(const toml::node& n, const std::string& path,
                                                       const toml::key* key) {
        if (n.is_string()) return leaf<E>(n, path);
        const toml::table* t = n.as_table();
        bool dotted = t && !t->is_inline() && key && t->source().begin == key->source().begin;
        if (!t || dotted)
            return std::unexpected(ReadError{
                fmt::format("invalid type: {}, expected string or inline table", type_name(n)), path,
                n.source().begin});
        if (t->size() != 1)
            return std::unexpected(ReadError{
                fmt::format("wanted exactly 1 element, found {} elements", t->size()), path, n.source().begin});
        auto entry = *t->begin();
        const toml::key& variant = entry.first;
        const toml::node& inner = entry.second;
        const toml::table* empty = inner.as_table();
        if (!empty || !empty->empty())
            return std::unexpected(ReadError{"expected empty table", path + "." + std::string(variant.str()),
                                             inner.source().begin});
        json::Object members;
        members.push_back(json::Member{std::string(variant.str()),
                                       spanned(json::Value(json::Object{}), inner, path), {}});
        return spanned(json::Value(std::move(members)), n, path);
    }
};

// What a record reader error becomes: its text with the key path and the
// place in the document. A type error names the type and never the value,
// since the value may be a secret written under the wrong key.
ReadError from_record_error(const json::Error& e, const Converter& c) {
    if (!e.has_position() || e.position().line == 0 || e.position().line > c.origins.size())
        return ReadError{e.text(), {}, {}};
    const auto& origin = c.origins[e.position().line - 1];
    std::string text = e.text();
    const bool type_error = text.starts_with("invalid type: ");
    const bool value_error = text.starts_with("invalid value: ") && origin.type != "integer";
    if (type_error || value_error) {
        auto expected = text.rfind(", expected ");
        std::string rest = expected == std::string::npos ? std::string() : text.substr(expected);
        text = fmt::format("{}{}{}", type_error ? "invalid type: " : "invalid value: ", origin.type, rest);
    }
    toml::source_position where = origin.where;
    // The document itself has no useful position.
    if (origin.path.empty()) where = {};
    return ReadError{std::move(text), origin.path, where};
}

std::string_view line_of(std::string_view text, std::size_t line) {
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// The segments of a key as written: dots outside quotes separate them; the
// quotes of a quoted segment are dropped.
std::vector<std::string> key_segments(std::string_view key) {
    std::vector<std::string> out(1);
    char quote = 0;
    for (char c : key) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                out.back() += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            out.emplace_back();
        } else if (c != ' ' && c != '\t') {
            out.back() += c;
        }
    }
    return out;
}

// toml++ refuses a repeated key or table header while parsing; those two
// refusals get the reader's own texts.
std::string parse_error_text(const toml::parse_error& e, std::string_view document) {
    std::string_view description = e.description();
    // toml++ names the construct it was parsing first; the rest is the problem.
    if (description.starts_with("Error while parsing ")) {
        auto colon = description.find(": ");
        if (colon != std::string_view::npos) description.remove_prefix(colon + 2);
    }
    std::string text(description);
    constexpr std::string_view redefine = "cannot redefine existing ";
    if (description.starts_with(redefine) && description.ends_with("'")) {
        auto open = description.find('\'');
        if (open != std::string_view::npos && open + 1 < description.size()) {
            std::string_view key = description.substr(open + 1, description.size() - open - 2);
            auto segments = key_segments(key);
            std::string_view line = line_of(document, e.source().begin.line);
            auto first = line.find_first_not_of(" \t");
            bool header = first != std::string_view::npos && line[first] == '[';
            std::string_view type = description.substr(redefine.size(), open - redefine.size());
            if (header && type == "table ") {
                std::string joined;
                for (const auto& s : segments) joined += (joined.empty() ? "" : ".") + s;
                text = fmt::format("redefinition of table `{}`", joined);
            } else if (!header) {
                text = fmt::format("duplicate field `{}`", segments.back());
            }
        }
    }
    // Keep the message on one line whatever the document held.
    std::string shown;
    for (unsigned char c : text) {
        if (c == '\n')
            shown += "\\n";
        else if (c < 0x20 || c == 0x7f)
            shown += fmt::format("\\u{{{:x}}}", c);
        else
            shown += static_cast<char>(c);
    }
    text = std::move(shown);
    const auto& where = e.source().begin;
    if (where.line != 0) text += fmt::format(" at line {} column {}", where.line, where.column);
    return text;
}

}  // namespace

std::expected<CollectorConfig, CollectorError> read_toml_config(std::string_view text) {
    toml::parse_result parsed = toml::parse(text);
    if (!parsed) return std::unexpected(CollectorError::config(parse_error_text(parsed.error(), text)));
    const toml::table& root = parsed.table();
    Converter converter;
    auto value = converter.convert<CollectorConfig>(root, "", nullptr);
    if (!value) return std::unexpected(CollectorError::config(render(value.error())));
    auto config = json::from_value<CollectorConfig>(*value);
    if (!config) return std::unexpected(CollectorError::config(render(from_record_error(config.error(), converter))));
    return std::move(*config);
}

}  // namespace corvane::collector
