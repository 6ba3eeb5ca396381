// The configuration's written form: a fixed layout, byte for byte, driven by
// the records' field tables.

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "libs/collector/config.hpp"
#include "libs/collector/config_fields.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::collector {
namespace {

// Tells vectors from other member types at compile time, so the writer can pick a list form for
// them.
template <class T>
struct is_vector : std::false_type {};
template <class X>
struct is_vector<std::vector<X>> : std::true_type {};

template <class M>
constexpr bool is_table_v = json::Described<M>;
// The branch must be `if constexpr`: a member type without a nested value_type would not compile
// if both sides were instantiated.
template <class M>
constexpr bool is_optional_table_v = [] {
    if constexpr (json::is_optional<M>::value)
        return json::Described<typename M::value_type>;
    else
        return false;
}();
template <class M>
constexpr bool is_table_list_v = [] {
    if constexpr (is_vector<M>::value)
        return json::Described<typename M::value_type>;
    else
        return false;
}();

// Calls `f` on the entries in tuple order, since a comma fold runs left to right. The order of a
// record's field table is therefore the order of its keys in the document.
template <class Tuple, class F>
void for_each_field(const Tuple& t, F&& f) {
    t.apply([&](const auto&... field) { (f(field), ...); });
}

// The code point at `i`, stepping `i` past it; a byte that starts no UTF-8
// sequence stands for itself (the writer refuses such texts elsewhere).
char32_t code_point_at(std::string_view s, std::size_t& i) {
    if (auto decoded = text::decode_utf8(s.substr(i))) {
        i += decoded->length;
        return decoded->value;
    }
    // The step through unsigned char keeps a byte above 0x7F in the range 128-255 where char is
    // signed. Either path moves `i` forward, so the callers' loops end; both call this only with
    // `i` inside the text.
    return static_cast<unsigned char>(s[i++]);
}

// Literal strings where TOML allows them; basic strings with escapes where it
// does not (three quotes in a row, control characters, a final quote).
void append_string(std::string& out, std::string_view s) {
    bool multiline = false;
    bool literal = true;
    // `run` counts the quotes in the current unbroken row and `longest` keeps the longest row
    // closed so far. For it's, `run` goes to 1 at the quote and back to 0 at the s, leaving
    // `longest` at 1.
    int run = 0;
    int longest = 0;
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = code_point_at(s, i);
        if (c == '\'') {
            if (++run >= 3) literal = false;
        } else {
            longest = std::max(longest, run);
            run = 0;
        }
        // A line feed only selects the multi-line form, while a tab may stand raw in a literal
        // string. A carriage return counts as a control character here and so forces the escaped
        // form.
        if (c == '\n')
            multiline = true;
        else if (c != '\t' && text::is_control(c))  // Cc: C0, DEL and C1
            literal = false;
    }
    longest = std::max(longest, run);
    if (!s.empty() && s.back() == '\'') literal = false;
    // Plain text gets one quote on each side; a text with one or two quotes in a row, such as
    // it's, becomes '''it's'''. The line feed after the opening ''' is dropped by a TOML reader,
    // so a text that itself starts with a line feed keeps it.
    if (literal) {
        if (multiline)
            out += "'''\n";
        else if (longest > 0)
            out += "'''";
        else
            out += '\'';
        out += s;
        out += (multiline || longest > 0) ? "'''" : "'";
        return;
    }
    out += multiline ? "\"\"\"\n" : "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const char32_t c = code_point_at(s, i);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            // In the multi-line form the break stays a real one, so the text keeps its lines; the
            // single-line form may not hold one.
            case '\n': out += multiline ? "\n" : "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            // Each double quote is escaped, in the multi-line form too, so no row of quotes in the
            // text can end the string early.
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (text::is_control(c))
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else
                    out.append(s.substr(at, i - at));
        }
    }
    out += multiline ? "\"\"\"" : "\"";
}

// Builds the document by appending to one string while it walks a record tree. A failure does not
// stop the walk; it is only noted, so `out` is meaningful only while `failure` is empty.
class TomlWriter {
public:
    std::string out;
    std::optional<std::string> failure;

    // One table: its plain keys under its header, then its sub-tables.
    // `header` is "[...]" or "[[...]]" text, empty for the document itself;
    // `enclosing_written` tells whether the enclosing table already holds
    // something, which decides the empty line before a header.
    template <class T>
    void table(const T& record, const std::string& path, bool array_element, bool& enclosing_written) {
        // The first pass writes nothing: whether the header is needed depends on what kinds of
        // fields follow. The three passes must judge omission, sub-tables and presence alike, or a
        // field would be lost or written twice.
        bool has_plain = false;
        bool has_sub = false;
        for_each_field(json::Record<T>::fields, [&](const auto& f) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            const M& m = record.*(f.member);
            if (f.omit && f.omit(m)) return;
            if (sub_table(m))
                has_sub = true;
            else if (present(m))
                has_plain = true;
        });
        bool written = false;
        // A table that holds only sub-tables needs no header, because [a.b] already implies a. A
        // table with nothing to write still gets one, or it would vanish from the document. An
        // array element always gets [[a]], since that line is what starts a new element.
        if (!path.empty() && (array_element || has_plain || !has_sub)) {
            if (enclosing_written) out += '\n';
            out += array_element ? fmt::format("[[{}]]\n", path) : fmt::format("[{}]\n", path);
            enclosing_written = true;
        }
        // Plain keys have to come before any sub-table: in TOML a key belongs to the latest header
        // above it, so one written after [a.b] would land in a.b.
        for_each_field(json::Record<T>::fields, [&](const auto& f) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            const M& m = record.*(f.member);
            if ((f.omit && f.omit(m)) || sub_table(m) || !present(m)) return;
            out += f.name;
            out += " = ";
            // The compile-time branches are needed although table members have already returned
            // above: the lambda is instantiated for each member type, and value() would hit its
            // static_assert for a described record.
            if constexpr (is_table_list_v<M>)
                out += "[]";  // an empty list of tables stays a plain key
            else if constexpr (!is_table_v<M> && !is_optional_table_v<M>)
                value(m, key_path(path, f.name));
            out += '\n';
            written = true;
        });
        // `written` now speaks for this table's own content and is passed down as the children's
        // `enclosing_written`. The first child sets it, so later siblings are set off by an empty
        // line.
        for_each_field(json::Record<T>::fields, [&](const auto& f) {
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            const M& m = record.*(f.member);
            if ((f.omit && f.omit(m)) || !sub_table(m)) return;
            std::string child = key_path(path, f.name);
            if constexpr (is_table_v<M>) {
                table(m, child, false, written);
            } else if constexpr (is_optional_table_v<M>) {
                table(*m, child, false, written);
            } else if constexpr (is_table_list_v<M>) {
                // The elements share one path. A sub-table of an element is written right after
                // it, which ties a [child.sub] header to the latest [[child]].
                for (const auto& element : m) table(element, child, true, written);
            }
        });
        // A table always leaves something behind: its header or its sub-tables.
        enclosing_written = true;
    }

private:
    static std::string key_path(const std::string& path, std::string_view name) {
        return path.empty() ? std::string(name) : path + "." + std::string(name);
    }

    template <class M>
    static bool sub_table(const M& m) {
        if constexpr (is_table_v<M>)
            return true;
        else if constexpr (is_optional_table_v<M>)
            return m.has_value();
        else if constexpr (is_table_list_v<M>)
            return !m.empty();  // an empty list stays a plain `key = []`
        else
            return false;
    }

    template <class M>
    static bool present(const M& m) {
        if constexpr (json::is_optional<M>::value)
            return m.has_value();
        else
            return true;
    }

    void fail(std::string text) {
        // Only the first failure is kept, so the error reported is the earliest one in document
        // order.
        if (!failure) failure = std::move(text);
    }

    // Writes one value, choosing the form from the member type at compile time; `path` serves only
    // the failure messages. An optional must hold a value here, which table() ensures through
    // present().
    template <class M>
    void value(const M& m, const std::string& path) {
        if constexpr (json::is_optional<M>::value) {
            value(*m, path);
        } else if constexpr (std::is_same_v<M, bool>) {
            out += m ? "true" : "false";
        } else if constexpr (json::Enumerated<M>) {
            append_string(out, json::enum_text(m));
        } else if constexpr (std::is_integral_v<M>) {
            // TOML integers are signed 64-bit, so only unsigned types of at least that width can
            // exceed them: 9223372036854775807 passes and one more fails.
            if constexpr (std::is_unsigned_v<M> && sizeof(M) >= sizeof(std::int64_t)) {
                if (m > static_cast<M>(std::numeric_limits<std::int64_t>::max()))
                    fail(fmt::format("value for key `{}` exceeds the TOML integer range", path));
            }
            out += fmt::format("{}", m);
        } else if constexpr (std::is_same_v<M, std::string>) {
            // TOML documents are UTF-8; the message never shows the text itself.
            if (!text::is_valid_utf8(m)) fail(fmt::format("value for key `{}` is not valid UTF-8", path));
            append_string(out, m);
        } else if constexpr (is_vector<M>::value) {
            if (m.empty()) {
                out += "[]";
            } else if (m.size() == 1) {
                // A single element stays on the key's line, as in ['a']. Longer lists take one
                // line per element with a trailing comma, which TOML allows in arrays.
                out += '[';
                value(m.front(), path);
                out += ']';
            } else {
                out += "[\n";
                for (const auto& x : m) {
                    out += "    ";
                    value(x, path);
                    out += ",\n";
                }
                out += ']';
            }
        } else {
            static_assert(sizeof(M) == 0, "no TOML form for this member type");
        }
    }
};

}  // namespace

// Writes the whole configuration with an empty path, so the top-level keys stand without a header.
// After a failure the partly built text is discarded and only the error is returned.
std::expected<std::string, CollectorError> CollectorConfig::to_toml() const {
    TomlWriter w;
    bool written = false;
    w.table(*this, "", false, written);
    if (w.failure) return std::unexpected(CollectorError::config(*w.failure));
    return std::move(w.out);
}

}  // namespace corvane::collector
