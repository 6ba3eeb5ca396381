/*
 * Turns fixture text into the OID maps that the parser tests read. load_walk gathers the lines of
 * one binding, and when the next binding or the end of the text arrives it hands the joined value
 * to parse_value. That picks a decoder by the type name before the colon and fills in the text
 * and, for string types, the octets. Malformed fixtures throw, so a mistake in one stops the test
 * instead of quietly changing its input.
 */
#include "libs/topology/tests/support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "libs/topology/text.hpp"
#include "tests/support/paths.hpp"

namespace corvane::topology::test_support {
namespace {

// The bytes 48 69 become "Hi", while 00 1A becomes "00:1a" because 00 is a control character.
std::string display_text(const Octets& octets) {
    std::string_view s(reinterpret_cast<const char*>(octets.data()), octets.size());
    if (text::is_printable_utf8(s)) return std::string(s);
    return text::hex_octets(octets);
}

// Splits at white space, so it does not matter where a long value was broken into lines. A token
// that is not a hex number makes std::stoul throw.
Octets hex_bytes(std::string_view s) {
    Octets out;
    std::istringstream in{std::string(s)};
    std::string pair;
    while (in >> pair) out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    return out;
}

Octets quoted_bytes(std::string_view s) {
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') throw std::runtime_error("bad STRING value");
    Octets out;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        // A backslash is dropped and the next character taken as it is, so \" gives a quote. The
        // bound leaves a backslash just before the closing quote in place as an ordinary
        // character.
        if (s[i] == '\\' && i + 2 < s.size()) ++i;
        out.push_back(static_cast<std::uint8_t>(s[i]));
    }
    return out;
}

// The carriage return is included so that fixtures with CRLF line ends read the same.
std::string_view strip(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// nullopt: not a value (the walk's end marker).
std::optional<WalkValue> parse_value(std::string_view v) {
    WalkValue out;
    if (v.starts_with("No more variables left")) return std::nullopt;
    if (v.starts_with("No Such Object")) return WalkValue{"no-such-object", std::nullopt};
    if (v.starts_with("No Such Instance")) return WalkValue{"no-such-instance", std::nullopt};
    // This form has no type name. Without this case it would fall through to the bare text branch
    // and yield two quote characters and no octets, instead of an empty string with empty octets.
    if (v == "\"\"") return WalkValue{"", Octets{}};
    // The first ": " ends the type name, so STRING: "a: b" still has type STRING. If the part
    // before it holds a blank, the colon belongs to the value and the whole text is kept below.
    std::size_t colon = v.find(": ");
    std::string_view type = colon == std::string_view::npos ? std::string_view{} : v.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? v : v.substr(colon + 2);
    if (type == "Hex-STRING") {
        out.octets = hex_bytes(rest);
        out.text = display_text(*out.octets);
    } else if (type == "STRING") {
        out.octets = quoted_bytes(rest);
        out.text = display_text(*out.octets);
    } else if (type == "TEXT") {
        out.text = std::string(rest);
    } else if (type == "OID") {
        // Gives OID values the same form as the map's keys, without the leading dot.
        if (rest.starts_with('.')) rest.remove_prefix(1);
        out.text = std::string(rest);
    } else if (type == "INTEGER" || type == "Gauge32" || type == "Counter32" || type == "Counter64" ||
               type == "IpAddress" || type == "Timeticks") {
        out.text = std::string(rest);
    } else if (type.empty() || type.find(' ') != std::string_view::npos) {
        // -Ot prints time ticks as a bare number.
        out.text = std::string(v);
    } else {
        throw std::runtime_error("unknown value type " + std::string(type));
    }
    return out;
}

}  // namespace

ValueMap load_walk(std::string_view input) {
    ValueMap out;
    std::string current_oid;
    std::string current_value;
    // Stores the pending binding, if there is one. An end marker stores nothing.
    auto flush = [&] {
        if (current_oid.empty()) return;
        if (auto v = parse_value(strip(current_value))) out.insert_or_assign(current_oid, std::move(*v));
        current_oid.clear();
        current_value.clear();
    };
    std::size_t start = 0;
    // Start may equal the size once, which yields an empty last line that is skipped; the next
    // start lies past the end and stops the loop.
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view line = strip(input.substr(start, end - start));
        start = end + 1;
        // Skipped lines do not end a binding, so a hex value may continue after a comment.
        if (line.empty() || line.starts_with('#')) continue;
        std::size_t eq = line.find(" = ");
        // An OID (any text without blanks, so tests can write odd indexes)
        // before " = "; hex continuation lines have no " = ".
        bool binding = eq != std::string_view::npos && line.substr(0, eq).find(' ') == std::string_view::npos;
        if (binding) {
            flush();
            std::string_view oid = line.substr(0, eq);
            if (oid.starts_with('.')) oid.remove_prefix(1);
            current_oid = std::string(oid);
            current_value = std::string(line.substr(eq + 3));
        } else if (!current_oid.empty()) {
            // The blank keeps the last hex pair of one line apart from the first of the next.
            current_value += ' ';
            current_value += line;
        } else {
            throw std::runtime_error("fixture line outside a binding: " + std::string(line));
        }
    }
    // No further binding follows to store the last one.
    flush();
    return out;
}

TextValueMap texts_of(const ValueMap& values) {
    TextValueMap out;
    for (const auto& [oid, value] : values) out.emplace(oid, value.text);
    return out;
}

std::string fixture_path(std::string_view name) {
    return corvane::test_support::source_dir() + "/libs/topology/tests/fixtures/" + std::string(name);
}

std::string read_fixture(std::string_view name) {
    // Binary mode keeps line ends and other bytes unchanged.
    std::ifstream in(fixture_path(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read fixture " + std::string(name));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::topology::test_support
