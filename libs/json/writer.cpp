/*
 * Writes values as JSON text, or rebuilds a Value from the same kind of calls. Emitter::value
 * walks a tree and turns it into calls for scalars, keys and the begin and end of containers.
 * TextWriter collects text in a buffer and hands it to its sink in blocks, while ValueBuilder
 * keeps open containers on a stack until they end. Calls must nest: a key comes inside an object
 * just before its value, and each begin needs its end. After the first sink failure TextWriter
 * sends nothing more.
 */
#include "libs/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "libs/text/hex.hpp"

namespace corvane::json {

void Emitter::value(const Value& v) {
    switch (v.kind()) {
        case Kind::null: null(); break;
        case Kind::boolean: boolean(v.as_bool()); break;
        case Kind::negative: signed_integer(v.as_negative()); break;
        case Kind::unsigned_integer: unsigned_integer(v.as_unsigned()); break;
        case Kind::floating: floating(v.as_double()); break;
        case Kind::string: string(v.as_string()); break;
        case Kind::array:
            begin_array();
            for (const auto& item : v.as_array()) value(item);
            end_array();
            break;
        case Kind::object:
            begin_object();
            // Members go out in stored order, repeated keys included.
            for (const auto& m : v.as_object()) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    // Start of the bytes not yet copied. Plain stretches are appended in one piece when an escape
    // or the end is reached, rather than byte by byte.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += text::lower_hex_digit(c >> 4);
                out += text::lower_hex_digit(c & 0xF);
        }
    }
    out.append(s.substr(run));
    out += '"';
}

namespace {
constexpr std::size_t flush_at = 8192;
}

void TextWriter::put(std::string_view s) {
    if (failed_) return;
    buffer_.append(s);
    // The result can be ignored because flush records a failure in failed_, which callers can read
    // later.
    if (buffer_.size() >= flush_at) flush();
}

bool TextWriter::flush() {
    if (failed_) return false;
    if (buffer_.empty()) return true;
    if (!sink_.write(buffer_)) {
        failed_ = true;
        // Fetched right at the failure, so the text belongs to the write that failed.
        error_ = sink_.error_text();
    }
    // Cleared on failure too: the refused bytes are dropped and never sent again.
    buffer_.clear();
    return !failed_;
}

void TextWriter::newline_indent() {
    buffer_ += '\n';
    buffer_.append(stack_.size() * 2, ' ');
}

void TextWriter::before_value() {
    // key has already written the separator and any indentation, so a value right after it adds
    // nothing.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (!f.empty) buffer_ += ',';
    f.empty = false;
    if (style_ == Style::pretty) newline_indent();
}

void TextWriter::null() {
    before_value();
    put("null");
}

void TextWriter::boolean(bool b) {
    before_value();
    put(b ? "true" : "false");
}

void TextWriter::signed_integer(std::int64_t i) {
    before_value();
    // Large enough for the longest 64-bit integer, which takes 20 characters including the sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    put(std::string_view(buf, r.ptr));
}

void TextWriter::unsigned_integer(std::uint64_t u) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    put(std::string_view(buf, r.ptr));
}

void TextWriter::floating(double d) {
    before_value();
    if (!std::isfinite(d)) {
        put("null");  // JSON has no infinities or NaN
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    // Drops the plus sign of the exponent, so 1e+20 is written as 1e20. A negative exponent stays
    // as it is.
    if (auto at = s.find("e+"); at != std::string::npos) s.erase(at + 1, 1);
    // to_chars writes 1.0 as "1", which would read back as an integer and compare unequal to the
    // original. An exponent already marks a double, so it needs no ".0".
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    put(s);
}

void TextWriter::string(std::string_view s) {
    before_value();
    if (failed_) return;
    append_quoted(buffer_, s);
    if (buffer_.size() >= flush_at) flush();
}

void TextWriter::begin_object() {
    before_value();
    put("{");
    stack_.push_back({true});
}

void TextWriter::key(std::string_view k) {
    // Needs an open object, as the top frame is used without a check.
    Frame& f = stack_.back();
    if (!f.empty) buffer_ += ',';
    f.empty = false;
    if (style_ == Style::pretty) newline_indent();
    append_quoted(buffer_, k);
    buffer_ += style_ == Style::pretty ? ": " : ":";
    after_key_ = true;
}

void TextWriter::end_object() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    // The frame is already popped, so the brace lines up with the line that opened the object. An
    // empty object stays on one line as "{}".
    if (style_ == Style::pretty && !empty) newline_indent();
    put("}");
}

void TextWriter::begin_array() {
    before_value();
    put("[");
    stack_.push_back({false});
}

void TextWriter::end_array() {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    if (style_ == Style::pretty && !empty) newline_indent();
    put("]");
}

void ValueBuilder::put(Value v) {
    if (stack_.empty()) {
        result_ = std::move(v);
        return;
    }
    Value& top = stack_.back();
    // The container being filled decides where the value goes: an array takes it at the end, an
    // object stores it under the pending key.
    if (top.is_array())
        top.as_array().push_back(std::move(v));
    else
        top.as_object().push_back(Member{std::move(pending_key_), std::move(v), {}});
}

void ValueBuilder::begin_object() {
    // Puts aside the key this object will be stored under, since keys inside it use the same
    // field. In {"a":{"b":1}}, "a" waits here while "b" is handled.
    keys_.push_back(std::move(pending_key_));
    stack_.emplace_back(Object{});
}

void ValueBuilder::begin_array() {
    keys_.push_back(std::move(pending_key_));
    stack_.emplace_back(Array{});
}

void ValueBuilder::end_object() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    // Brings the outer key back before put, which attaches the finished container to its parent or
    // makes it the result.
    pending_key_ = std::move(keys_.back());
    keys_.pop_back();
    put(std::move(v));
}

// The stacked Value already knows whether it is an array or an object, so both close the same way.
void ValueBuilder::end_array() { end_object(); }

std::string to_compact(const Value& v) {
    std::string out;
    StringSink sink(out);
    {
        // The inner block ends the writer's life before out is returned. Nothing here calls flush,
        // and put does so only from 8192 bytes, so a shorter text may still sit in the buffer when
        // value returns.
        TextWriter w(sink, Style::compact);
        w.value(v);
    }
    return out;
}

std::string to_pretty(const Value& v) {
    std::string out;
    StringSink sink(out);
    {
        TextWriter w(sink, Style::pretty);
        w.value(v);
    }
    return out;
}

}  // namespace corvane::json
