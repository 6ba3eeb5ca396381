/*
 * Turns JSON text into a tree of Value objects, and compares, searches and describes such values.
 * parse sets up a Parser for one text, whose document method reads a single value by recursive
 * descent and refuses anything but white space after it. The reading methods share one cursor and
 * line counter; each starts on the first byte of its piece and, on success, leaves the cursor just
 * past the last. A failure travels straight up as an Error with its position, so the first one
 * ends the reading.
 */
#include "libs/json/value.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "libs/sys/expected.hpp"
#include "libs/text/hex.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::json {

std::string Error::message() const {
    if (!positioned_) return text_;
    return fmt::format("{} at line {} column {}", text_, where_.line, where_.column);
}

Value::Value(std::int64_t i) {
    // Zero and above go into the unsigned alternative, so an integer has one representation
    // whichever constructor made it. Value(5) therefore equals a parsed 5, and Kind::negative
    // holds only numbers below zero.
    if (i >= 0)
        data_ = static_cast<std::uint64_t>(i);
    else
        data_ = i;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    // A linear scan in text order, so with a repeated key the earliest member wins. The pointer
    // refers into this object's member list and dies when that list changes or goes away.
    for (const auto& m : as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    // Settles the kind first, so the getters below cannot hit the wrong alternative and throw. It
    // also makes 1 and 1.0 unequal, as one is an integer and the other a double.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::null: return true;
        case Kind::boolean: return a.as_bool() == b.as_bool();
        case Kind::negative: return a.as_negative() == b.as_negative();
        case Kind::unsigned_integer: return a.as_unsigned() == b.as_unsigned();
        // Plain double comparison: 0.0 equals -0.0, and a NaN is not equal even to itself.
        case Kind::floating: return a.as_double() == b.as_double();
        case Kind::string: return a.as_string() == b.as_string();
        case Kind::array: return a.as_array() == b.as_array();
        case Kind::object: {
            const auto& x = a.as_object();
            const auto& y = b.as_object();
            if (x.size() != y.size()) return false;
            // Members are compared pairwise by index, so the same members in another order make
            // the objects unequal.
            for (std::size_t i = 0; i < x.size(); ++i)
                if (x[i].key != y[i].key || !(x[i].value == y[i].value)) return false;
            return true;
        }
    }
    return false;
}

std::string format_double(double d) {
    // NaN and the infinities have no exponent part, so they must leave before the code below looks
    // for an 'e'.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // Shortest digits that read back the same, laid out without an exponent.
    char buf[64];
    // Scientific form always has one digit before the point and an explicit exponent, which makes
    // digits and magnitude easy to separate: 150 comes out as "1.5e+02".
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, r.ptr);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    // stoi accepts the plus sign and the leading zero, so "+02" gives 2.
    int exponent = std::stoi(std::string(sci.substr(e + 1)));
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // For 150 the digits are "15" and the exponent is 2, so the point belongs after three digits.
    int point = exponent + 1;  // digits before the decimal point
    // The number is below 1 and needs zeros after the point. 0.05 is "5e-02", so point is -1 and
    // one zero goes between "0." and the 5.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // All digits stand before the point, and zeros fill the gap: "15" with point 3 becomes
        // "150.0". The closing ".0" keeps a whole double distinct from an integer in messages.
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // The point falls inside the digits: 3.25 has digits "325" and point 1.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    // Taken as unsigned so that bytes of multi-byte characters, 0x80 and up, do not compare as
    // negative and get escaped as control characters. They are copied unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string describe(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return "null";
        case Kind::boolean: return fmt::format("boolean `{}`", v.as_bool() ? "true" : "false");
        case Kind::negative: return fmt::format("integer `{}`", v.as_negative());
        case Kind::unsigned_integer: return fmt::format("integer `{}`", v.as_unsigned());
        // Shows the value as stored, not as typed, so the text 1.5e2 is described as 150.0.
        case Kind::floating: return fmt::format("floating point `{}`", format_double(v.as_double()));
        case Kind::string: return "string " + debug_quote(v.as_string());
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "value";
}

namespace {

// Reads one text once. The cursor only moves forward, apart from one step back to place an error,
// so a new text needs a new Parser.
class Parser {
public:
    Parser(std::string_view text, ParseOptions options) : s_(text), opts_(options) {}

    std::expected<Value, Error> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        // Only white space may follow the value. A second value or a stray byte is refused here,
        // and the value already read is dropped.
        if (i_ < s_.size()) return fail_here("trailing characters");
        return std::move(*v);
    }

private:
    // A view, not a copy: the caller's text must stay alive while the parser runs. Strings in the
    // finished values are copies and do not depend on it.
    std::string_view s_;
    ParseOptions opts_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    // Index of the first byte of the current line. Columns are the distance from here, so line_
    // and line_start_ must change together.
    std::size_t line_start_ = 0;

    // The count of bytes already passed on this line, which fits both the start of a value and a
    // text that ended too early.
    Position pos() const { return {line_, static_cast<std::uint32_t>(i_ - line_start_)}; }
    // The position just past the byte under the cursor (how a stray byte is reported).
    Position pos_past() const { return {line_, static_cast<std::uint32_t>(std::min(i_ + 1, s_.size()) - line_start_)}; }

    std::unexpected<Error> fail_at(std::string msg, Position p) {
        return std::unexpected(Error::at(Error::Kind::syntax, std::move(msg), p));
    }
    std::unexpected<Error> fail_here(std::string msg) { return fail_at(std::move(msg), pos_past()); }
    std::unexpected<Error> fail_eof(std::string msg) { return fail_at(std::move(msg), pos()); }

    // Needs a byte under the cursor. Line breaks must be passed through here, or every later
    // position would be wrong; code that steps i_ directly does so over bytes it knows are not
    // line breaks.
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }

    void skip_ws() {
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
                advance();
            else
                break;
        }
    }

    bool literal(std::string_view word) {
        for (char c : word) {
            if (i_ >= s_.size() || s_[i_] != c) return false;
            ++i_;
        }
        return true;
    }

    // The caller has already skipped white space, and depth is the number of arrays and objects
    // open around this value. On success the cursor is just past the value, with the white space
    // after it still unread.
    std::expected<Value, Error> value(unsigned depth) {
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
        Position begin = pos();
        char c = s_[i_];
        Value v;
        switch (c) {
            case 'n':
            case 't':
            case 'f': {
                std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
                std::size_t start = i_;
                // Compares byte by byte to tell a cut-off word from a wrong one: "tru" reports the
                // end of the text, while "trx" reports "expected ident" at column 3.
                for (char w : word) {
                    if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
                    if (s_[i_] != w) return fail_here(start == i_ ? "expected value" : "expected ident");
                    ++i_;
                }
                v = c == 'n' ? Value() : Value(c == 't');
                break;
            }
            case '"': {
                CORVANE_TRY(auto str, string());
                v = Value(std::move(str));
                break;
            }
            case '[': {
                // Checked before the bracket is consumed and before any recursion, which bounds
                // the call stack whatever the input. At the default of 128 the outermost container
                // has depth 0, and one at depth 127 is refused.
                if (depth + 1 >= opts_.max_depth) return fail_here("recursion limit exceeded");
                advance();
                Array items;
                skip_ws();
                // An empty array has to be caught here, since the loop starts by demanding a
                // value. If the text ends after the bracket, that call to value reports the end.
                if (i_ < s_.size() && s_[i_] == ']') {
                    advance();
                } else {
                    while (true) {
                        auto item = value(depth + 1);
                        if (!item) return item;
                        items.push_back(std::move(*item));
                        skip_ws();
                        if (i_ >= s_.size()) return fail_eof("EOF while parsing a list");
                        if (s_[i_] == ',') {
                            advance();
                            skip_ws();
                            // Looks ahead after the comma so that "[1,]" is reported as a trailing
                            // comma; otherwise the next round would say "expected value" at the
                            // bracket.
                            if (i_ < s_.size() && s_[i_] == ']') return fail_here("trailing comma");
                            continue;
                        }
                        if (s_[i_] == ']') {
                            advance();
                            break;
                        }
                        return fail_here("expected `,` or `]`");
                    }
                }
                v = Value(std::move(items));
                break;
            }
            case '{': {
                // Objects count towards the same depth as arrays, so a mix of the two cannot get
                // past the limit.
                if (depth + 1 >= opts_.max_depth) return fail_here("recursion limit exceeded");
                advance();
                Object members;
                skip_ws();
                if (i_ < s_.size() && s_[i_] == '}') {
                    advance();
                } else {
                    while (true) {
                        skip_ws();
                        if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
                        // string takes its first byte for the opening quote without looking at it,
                        // so the quote has to be confirmed here.
                        if (s_[i_] != '"') return fail_here("key must be a string");
                        CORVANE_TRY(auto key, string());
                        // Taken before white space and the colon are skipped, so it marks the end
                        // of the key itself.
                        Position key_end = pos();
                        skip_ws();
                        if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
                        if (s_[i_] != ':') return fail_here("expected `:`");
                        advance();
                        skip_ws();
                        auto item = value(depth + 1);
                        if (!item) return item;
                        // No lookup for an existing key: a repeated one is appended as a further
                        // member.
                        members.push_back(Member{std::move(key), std::move(*item), key_end});
                        skip_ws();
                        if (i_ >= s_.size()) return fail_eof("EOF while parsing an object");
                        if (s_[i_] == ',') {
                            advance();
                            skip_ws();
                            if (i_ < s_.size() && s_[i_] == '}') return fail_here("trailing comma");
                            continue;
                        }
                        if (s_[i_] == '}') {
                            advance();
                            break;
                        }
                        return fail_here("expected `,` or `}`");
                    }
                }
                v = Value(std::move(members));
                break;
            }
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    auto n = number();
                    if (!n) return n;
                    v = std::move(*n);
                    break;
                }
                return fail_here("expected value");
        }
        // Set once for every kind of value. The span runs from the first byte to just past the
        // last, so "[1]" at the start of a text spans columns 0 to 3.
        v.set_span(begin, pos());
        return v;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Walks the JSON number grammar first and converts afterwards, because from_chars alone would
    // take forms JSON forbids, such as "01". It tries a 64-bit integer when there is no fraction
    // or exponent, and otherwise, or when that does not fit, a double.
    std::expected<Value, Error> number() {
        std::size_t start = i_;
        bool negative = false;
        if (s_[i_] == '-') {
            negative = true;
            ++i_;
        }
        if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
        if (!digit(s_[i_])) return fail_here("invalid number");
        // A leading zero must stand alone before a point or an exponent: "0.5" goes on, "01" is
        // refused at its second digit.
        if (s_[i_] == '0') {
            ++i_;
            if (i_ < s_.size() && digit(s_[i_])) return fail_here("invalid number");
        } else {
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        bool is_float = false;
        if (i_ < s_.size() && s_[i_] == '.') {
            is_float = true;
            ++i_;
            // At least one digit must follow the point, so "1." fails as a text that ended early
            // and "1.x" as an invalid number.
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
            if (!digit(s_[i_])) return fail_here("invalid number");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            is_float = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a value");
            if (!digit(s_[i_])) return fail_here("invalid number");
            while (i_ < s_.size() && digit(s_[i_])) ++i_;
        }
        std::string_view text = s_.substr(start, i_ - start);
        if (!is_float) {
            if (negative) {
                std::int64_t x = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), x);
                // "-0" and integers below the signed range read as floating point.
                if (r.ec == std::errc() && x != 0) return Value(x);
            } else {
                // 18446744073709551615 still fits. One more makes from_chars report an error, and
                // the code falls through to the double below.
                std::uint64_t x = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), x);
                if (r.ec == std::errc()) return Value(x);
            }
        }
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (r.ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is refused.
            if (text.find("e-") != std::string_view::npos || text.find("E-") != std::string_view::npos)
                return Value(negative ? -0.0 : 0.0);
            return fail_at("number out of range", pos());
        }
        if (r.ec != std::errc()) return fail_at("invalid number", pos());
        return Value(d);
    }

    // Reads exactly four hex digits after the "u" and leaves the cursor past them. Each digit
    // shifts the earlier ones up by four bits: "00e9" runs through 0, 0, 14 and ends at 233.
    std::expected<unsigned, Error> hex4() {
        unsigned u = 0;
        for (int k = 0; k < 4; ++k) {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            const auto h = text::hex_value(s_[i_]);
            if (!h) return fail_here("invalid escape");
            u = u * 16 + *h;
            ++i_;
        }
        return u;
    }

    // Returns the decoded text without its quotes; the caller has checked the opening one. The
    // loop may step i_ without counting lines, because a raw line break is refused as a control
    // character.
    std::expected<std::string, Error> string() {
        advance();  // opening quote
        std::string out;
        while (true) {
            if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
            // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as
            // control characters.
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return out;
            }
            if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return fail_eof("EOF while parsing a string");
                char e = s_[i_++];
                switch (e) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        CORVANE_TRY(unsigned cp, hex4());
                        // A low surrogate means something only as the second half of a pair, so
                        // one that comes first is refused.
                        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos());
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
                                return fail_at("unexpected end of hex escape", pos());
                            i_ += 2;
                            CORVANE_TRY(const unsigned lo, hex4());
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return fail_at("lone leading surrogate in hex escape", pos());
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        text::append_utf8(out, cp);
                        break;
                    }
                    // The escape letter was already consumed, so the cursor goes back onto it and
                    // the error column lands just past that letter.
                    default: --i_; return fail_here("invalid escape");
                }
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            // Decoded only to validate the sequence and learn its length. The original bytes are
            // then copied, so valid text outside ASCII passes through unchanged.
            const auto decoded = text::decode_utf8(s_.substr(i_));
            if (!decoded) return fail_here("invalid unicode code point");
            out.append(s_.substr(i_, decoded->length));
            i_ += decoded->length;
        }
    }
};

}  // namespace

// Builds a fresh Parser per call, so nothing carries over from one text to the next.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options) {
    return Parser(text, options).document();
}

}  // namespace corvane::json
