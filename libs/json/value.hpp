#pragma once
// A JSON document model that remembers where every value stood in its text,
// so that record readers can report "at line L column C" like the wire wants.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvane::json {

// A point in the source text: line counted from 1, column as the number of
// bytes of that line before the point.
struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// The error of this library. message() is the user-visible text, with the
// position appended when the error came from reading a text.
class Error {
public:
    enum class Kind {
        syntax,           // the text is not JSON
        invalid_type,     // a value of the wrong JSON kind for the field
        invalid_value,    // the right kind, out of the field's range
        unknown_variant,  // no such enumeration value
        missing_field,
        duplicate_field,
        invalid_length,  // an array form of the wrong length
    };

    Error() = default;
    // A reading error at a position of the text.
    static Error at(Kind kind, std::string text, Position where) { return Error(kind, std::move(text), where); }

    Kind kind() const { return kind_; }

    // The bare text, without the position.
    const std::string& text() const { return text_; }
    bool has_position() const { return positioned_; }
    Position position() const { return where_; }
    // The text followed by " at line L column C" when a position is known.
    std::string message() const;

private:
    Error(Kind kind, std::string text, Position where)
        : kind_(kind), text_(std::move(text)), where_(where), positioned_(true) {}

    Kind kind_ = Kind::syntax;
    std::string text_;
    Position where_{};
    bool positioned_ = false;
};

class Value;
struct Member;
using Array = std::vector<Value>;
// Objects keep their members in text order, duplicates included: the record
// reader decides what a repeated key means.
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, negative, unsigned_integer, floating, string, array, object };

class Value {
public:
    // Constructors are defined below, once Member is complete.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::int64_t i);
    Value(std::uint64_t u);
    Value(int i);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }
    bool is_number() const {
        return kind() == Kind::negative || kind() == Kind::unsigned_integer || kind() == Kind::floating;
    }

    bool as_bool() const { return std::get<bool>(data_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    double as_double() const { return std::get<double>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const;
    const Object& as_object() const;
    Array& as_array();
    Object& as_object();

    // First member with this key, or nullptr.
    const Value* find(std::string_view key) const;

    // Where the value began (its first byte) and where it ended (just past it).
    Position begin() const { return begin_; }
    Position end() const { return end_; }
    void set_span(Position b, Position e) {
        begin_ = b;
        end_ = e;
    }

    // Structural equality (positions and member order of duplicates aside:
    // members compare in order).
    friend bool operator==(const Value& a, const Value& b);

private:
    // Index order matches Kind.
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> data_;
    Position begin_{};
    Position end_{};
};

struct Member {
    std::string key;
    Value value;
    Position key_end{};  // just past the key's closing quote
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline const Array& Value::as_array() const { return std::get<Array>(data_); }
inline const Object& Value::as_object() const { return std::get<Object>(data_); }
inline Array& Value::as_array() { return std::get<Array>(data_); }
inline Object& Value::as_object() { return std::get<Object>(data_); }

struct ParseOptions {
    // Nesting depth at which reading stops with "recursion limit exceeded".
    unsigned max_depth = 128;
};

// Reads one JSON text: exactly one value, surrounded only by white space.
std::expected<Value, Error> parse(std::string_view text, ParseOptions options = {});

// How a value is described in "invalid type" texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// The shortest decimal form of a double that reads back the same, always with
// a decimal point ("1.0", "-0.0", "0.5").
std::string format_double(double d);

// A text in the quoted debug form used inside messages: double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quote(std::string_view s);

}  // namespace corvane::json
