/*
 * Maps C++ values to and from JSON through Traits<T>, a codec picked at compile time by type.
 * Codecs of containers and records call those of their elements or members, so nesting is
 * recursion over types. Reading goes from text through parse to a Value and then to T; the first
 * Error ends it and no partial result comes back. Writing pushes calls into an Emitter, so one
 * codec yields compact text, pretty text or a Value. Table order fixes both the order of written
 * keys and the meaning of positions in the array form. Record and Enum specialisations must
 * precede the first use of their codec.
 */
#pragma once
// Records described once by a field table; the compact, pretty and value
// writers and the strict reader all come from that table.
//
//   struct Foo { std::string name; std::optional<std::uint64_t> limit; bool on = false; };
//   template <> struct corvane::json::Record<Foo> {
//       static constexpr std::string_view name = "Foo";
//       static constexpr auto fields = Fields{
//           field("name", &Foo::name),                 // required
//           field("limit", &Foo::limit),               // optional: absent or null is none
//           field("on", &Foo::on).with_default(),      // absent gives Foo{}.on's type default
//       };
//   };
//
// Enumerations:
//   template <> struct corvane::json::Enum<Mode> {
//       static constexpr std::array names = {std::pair{Mode::scalar, std::string_view{"scalar"}}, ...};
//       static constexpr bool unit_may_be_empty_object = true;  // optional: {"scalar":{}} reads too
//   };

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/json/value.hpp"
#include "libs/json/writer.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::json {

namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};
// Given I, the compiler deduces F from the only base with that index, so a lookup needs no
// recursion over the fields.
template <std::size_t I, class F>
constexpr const F& slot(const FieldSlot<I, F>& s) {
    return s.field;
}
template <class Indices, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {
    constexpr explicit FieldSlots(const F&... f) : FieldSlot<I, F>{f}... {}
};
}  // namespace detail

// A record's field table. Not std::tuple: deducing and constructing one
// checks every constructor's constraints for every field, which cost
// seconds in each file that includes the large tables.
template <class... F>
struct Fields : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
    constexpr Fields(const F&... f) : detail::FieldSlots<std::index_sequence_for<F...>, F...>(f...) {}
    // f(field...) over the whole table.
    template <class Fn>
    constexpr decltype(auto) apply(Fn&& fn) const {
        // The generic lambda exists only to name the indices I; expanding them passes the fields
        // to fn in table order.
        return [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
            return std::forward<Fn>(fn)(detail::slot<I>(*this)...);
        }
        (std::index_sequence_for<F...>{});
    }
};
template <class... F>
Fields(F...) -> Fields<F...>;

// With the tuple_size specialisation at the end of the header, this gives for_each_indexed the
// tuple-like access it needs.
template <std::size_t I, class... F>
constexpr const auto& get(const Fields<F...>& table) {
    return detail::slot<I>(table);
}

template <class T>
struct Record;  // specialise: name, fields; optionally tag_key and tag_value

template <class E>
struct Enum;  // specialise: names

// Selects the record codec. For a type without a Record specialisation the template stays
// incomplete, which makes the concept false rather than an error.
template <class T>
concept Described = requires {
    Record<T>::fields;
    Record<T>::name;
};

template <class E>
concept Enumerated = std::is_enum_v<E> && requires {
    Enum<E>::names;
};

// The primary template has no definition, so using a type without a codec fails to compile. Record
// and variant codecs have read and write but no expected; their error texts are built when needed.
template <class T>
struct Traits;  // codec of one field type: expected, read, write

template <class T>
concept HasTraits = requires {
    Traits<T>::read;
};

// ---------------------------------------------------------------- errors

// Where a reading error points: just past a scalar, just before a container.
Error type_error(const Value& found, std::string_view expected);
// For a value of the right kind that does not fit, where type_error is for the wrong kind: reading
// a u32, -1 is an invalid value and "1" an invalid type.
Error value_error(const Value& found, std::string_view expected);

// ---------------------------------------------------------------- fields

enum class Presence : std::uint8_t {
    required,      // must be present (object) / have its element (array)
    optional,      // absent or null is none; the array form needs the element
    default_none,  // as optional, and the array form may end before it
    defaulted,     // absent gives the default; present null is refused
};

// One row of a field table. The modifiers return changed copies, so they chain inside a constexpr
// table; with_default and default_none both set presence, so the later call wins.
template <class T, class M>
struct Field {
    using record_type = T;
    using member_type = M;
    // Not owned: the characters must outlive the table, as those of a string literal do.
    std::string_view name;
    M T::*member;
    Presence presence;
    // Null means M{}. Being a function and not a stored M, it lets a table stay constexpr for
    // members such as strings and vectors.
    M (*make_default)() = nullptr;
    // Consulted only when writing; null means the key is written. The readers go by presence
    // alone, so a key left out can be read back only if its presence allows absence.
    bool (*omit)(const M&) = nullptr;

    // Absent gives the default value (M{} unless a maker is given).
    constexpr Field with_default(M (*maker)() = nullptr) const {
        Field f = *this;
        f.presence = Presence::defaulted;
        f.make_default = maker;
        return f;
    }
    // Optional field that the array form may also leave out.
    constexpr Field default_none() const {
        Field f = *this;
        f.presence = Presence::default_none;
        return f;
    }
    // The writers leave the key out when the predicate holds.
    constexpr Field omit_if(bool (*pred)(const M&)) const {
        // A plain function pointer: a lambda without captures converts to it, one with captures
        // does not.
        Field f = *this;
        f.omit = pred;
        return f;
    }
    // The constraint removes this modifier for member types without empty(), so a wrong use is
    // refused where the table is declared.
    constexpr Field omit_when_empty() const requires requires(const M& m) { m.empty(); }
    {
        return omit_if([](const M& m) { return m.empty(); });
    }
    constexpr Field omit_when_none() const requires requires(const M& m) { m.has_value(); }
    {
        return omit_if([](const M& m) { return !m.has_value(); });
    }
};

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// Starts the presence from the member's type: std::optional<M> may be absent, anything else is
// required until with_default or default_none changes it.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return Field<T, M>{name, member, is_optional<M>::value ? Presence::optional : Presence::required};
}

// ---------------------------------------------------------------- primitive traits

template <>
struct Traits<bool> {
    static constexpr std::string_view expected = "a boolean";
    static std::expected<bool, Error> read(const Value& v) {
        // No conversion between kinds: 0, 1 or "true" is a type error here. The kind is checked
        // before the accessor is called.
        if (!v.is_bool()) return std::unexpected(type_error(v, expected));
        return v.as_bool();
    }
    static void write(Emitter& e, bool b) { e.boolean(b); }
};

template <>
struct Traits<std::string> {
    static constexpr std::string_view expected = "a string";
    static std::expected<std::string, Error> read(const Value& v) {
        if (!v.is_string()) return std::unexpected(type_error(v, expected));
        return v.as_string();
    }
    static void write(Emitter& e, const std::string& s) { e.string(s); }
};

// Where std::uint64_t is unsigned long, unsigned long long is still a separate type that matches
// none of the fixed-width names; the two later branches give it and long long the usual u64 and
// i64 texts.
template <class I>
consteval std::string_view integer_expectation() {
    if constexpr (std::same_as<I, std::uint8_t>)
        return "u8";
    else if constexpr (std::same_as<I, std::uint16_t>)
        return "u16";
    else if constexpr (std::same_as<I, std::uint32_t>)
        return "u32";
    else if constexpr (std::same_as<I, std::uint64_t>)
        return "u64";
    else if constexpr (std::same_as<I, std::int8_t>)
        return "i8";
    else if constexpr (std::same_as<I, std::int16_t>)
        return "i16";
    else if constexpr (std::same_as<I, std::int32_t>)
        return "i32";
    else if constexpr (std::same_as<I, std::int64_t>)
        return "i64";
    else if constexpr (std::same_as<I, unsigned long long>)
        return "u64";
    else if constexpr (std::same_as<I, long long>)
        return "i64";
    else
        return "integer";
}

// bool is left out because it has its own codec, and char so that a character is not taken for a
// number. The 8-bit integer types do read and write as numbers.
template <std::integral I>
requires(!std::same_as<I, bool> && !std::same_as<I, char>) struct Traits<I> {
    static constexpr std::string_view expected = integer_expectation<I>();
    static std::expected<I, Error> read(const Value& v) {
        if (v.kind() == Kind::unsigned_integer) {
            std::uint64_t u = v.as_unsigned();
            // Compared as 64-bit unsigned before narrowing, so nothing wraps: for std::uint8_t 255
            // passes and 256 is refused, for std::int8_t 128 is refused.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return std::unexpected(value_error(v, expected));
            return static_cast<I>(u);
        }
        if (v.kind() == Kind::negative) {
            std::int64_t i = v.as_negative();
            // A negative number is still an integer, so an unsigned target reports a bad value,
            // not a bad type.
            if constexpr (std::is_unsigned_v<I>) {
                return std::unexpected(value_error(v, expected));
            } else {
                // Lower bound only, as a negative number cannot exceed the maximum: for
                // std::int8_t, -128 passes and -129 is refused.
                if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                    return std::unexpected(value_error(v, expected));
                return static_cast<I>(i);
            }
        }
        // Floating-point numbers end here even when whole: 1.0 is not accepted as an integer.
        return std::unexpected(type_error(v, expected));
    }
    static void write(Emitter& e, I i) {
        if constexpr (std::is_unsigned_v<I>)
            e.unsigned_integer(i);
        else
            e.signed_integer(i);
    }
};

template <>
struct Traits<double> {
    static constexpr std::string_view expected = "f64";
    static std::expected<double, Error> read(const Value& v) {
        // Integers are accepted too, so 3 reads as 3.0. Beyond 2^53 in magnitude the conversion
        // may round to a neighbouring double.
        switch (v.kind()) {
            case Kind::floating: return v.as_double();
            case Kind::unsigned_integer: return static_cast<double>(v.as_unsigned());
            case Kind::negative: return static_cast<double>(v.as_negative());
            default: return std::unexpected(type_error(v, expected));
        }
    }
    static void write(Emitter& e, double d) { e.floating(d); }
};

// Any JSON value, kept as read.
template <>
struct Traits<Value> {
    static constexpr std::string_view expected = "any valid JSON value";
    // Cannot fail, and null is accepted as a value like the others.
    static std::expected<Value, Error> read(const Value& v) { return v; }
    static void write(Emitter& e, const Value& v) { e.value(v); }
};

template <class X>
struct Traits<std::optional<X>> {
    static constexpr std::string_view expected = Traits<X>::expected;
    static std::expected<std::optional<X>, Error> read(const Value& v) {
        // Null is taken here, before the inner codec runs, so an optional<Value> reads null as
        // none and not as a Value that holds null.
        if (v.is_null()) return std::optional<X>{};
        CORVANE_TRY(auto x, Traits<X>::read(v));
        return std::optional<X>{std::move(x)};
    }
    static void write(Emitter& e, const std::optional<X>& o) {
        // None is written as null. Dropping the key altogether is the field table's decision,
        // through omit_when_none.
        if (o)
            Traits<X>::write(e, *o);
        else
            e.null();
    }
};

template <class X>
struct Traits<std::vector<X>> {
    static constexpr std::string_view expected = "a sequence";
    static std::expected<std::vector<X>, Error> read(const Value& v) {
        if (!v.is_array()) return std::unexpected(type_error(v, expected));
        std::vector<X> out;
        // The element count is known from the parsed array, so one allocation is enough. An empty
        // array gives an empty vector.
        out.reserve(v.as_array().size());
        for (const auto& item : v.as_array()) {
            CORVANE_TRY(auto x, Traits<X>::read(item));
            out.push_back(std::move(x));
        }
        return out;
    }
    static void write(Emitter& e, const std::vector<X>& xs) {
        e.begin_array();
        for (const auto& x : xs) Traits<X>::write(e, x);
        e.end_array();
    }
};

// Text-keyed maps are objects; keys come out in the map's (byte) order. A
// repeated key keeps the last value.
template <class X>
struct Traits<std::map<std::string, X>> {
    static constexpr std::string_view expected = "a map";
    static std::expected<std::map<std::string, X>, Error> read(const Value& v) {
        if (!v.is_object()) return std::unexpected(type_error(v, expected));
        std::map<std::string, X> out;
        for (const auto& m : v.as_object()) {
            CORVANE_TRY(auto x, Traits<X>::read(m.value));
            // A value that a later duplicate replaces has already been read, so if it is malformed
            // the whole read still fails. Records, in contrast, refuse a repeated key.
            out.insert_or_assign(m.key, std::move(x));
        }
        return out;
    }
    static void write(Emitter& e, const std::map<std::string, X>& m) {
        e.begin_object();
        for (const auto& [k, x] : m) {
            e.key(k);
            Traits<X>::write(e, x);
        }
        e.end_object();
    }
};

// ---------------------------------------------------------------- enumerations

template <Enumerated E>
constexpr std::string_view enum_text(E e) {
    // The first pair with this value wins, while enum_from_text accepts each listed text: with
    // {a,"x"} and {a,"y"}, "y" reads as a but a is written "x". A value not in names gives an
    // empty text, so list every enumerator that may be written.
    for (const auto& [value, text] : Enum<E>::names)
        if (value == e) return text;
    return {};
}

// Exact, case-sensitive lookup of an enumeration text.
template <Enumerated E>
constexpr std::optional<E> enum_from_text(std::string_view s) {
    for (const auto& [value, text] : Enum<E>::names)
        if (text == s) return value;
    return std::nullopt;
}

// "one of `a`, `b`, `c`"
std::string one_of(const std::string_view* names, std::size_t count);

// Gathers the texts in table order for the message. The codec calls it only once a lookup has
// failed, so a successful read does not build the string.
template <Enumerated E>
std::string enum_expectation() {
    std::array<std::string_view, Enum<E>::names.size()> texts{};
    for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = Enum<E>::names[i].second;
    return one_of(texts.data(), texts.size());
}

Error unknown_variant(const Value& at, std::string_view name, const std::string& expectation);

// An enumeration written as a one-member object takes null as the member's
// value; those that set Enum<E>::unit_may_be_empty_object take {} as well.
template <class E>
concept UnitMayBeEmptyObject = requires {
    requires Enum<E>::unit_may_be_empty_object;
};

// Reads "critical" and {"critical":null} alike but writes only the string form, so a value read as
// an object does not come back as one.
template <Enumerated E>
struct Traits<E> {
    static constexpr std::string_view expected = "string or map";
    static std::expected<E, Error> read(const Value& v) {
        if (v.is_string()) {
            auto e = enum_from_text<E>(v.as_string());
            if (!e) return std::unexpected(unknown_variant(v, v.as_string(), enum_expectation<E>()));
            return *e;
        }
        if (v.is_object()) {
            const auto& members = v.as_object();
            // Refuses {} as well as two or more members; only past this check is members[0] valid
            // and unambiguous.
            if (members.size() != 1) return std::unexpected(value_error(v, "map with a single key"));
            auto e = enum_from_text<E>(members[0].key);
            // The error points at the whole object, because a member's key is not a Value with a
            // position of its own.
            if (!e) return std::unexpected(unknown_variant(v, members[0].key, enum_expectation<E>()));
            const Value& inner = members[0].value;
            // Null passes for every enumeration; {} passes only with the opt-in flag. Anything
            // else is blamed on the inner value, so the error position is that of the payload.
            bool empty_object = inner.is_object() && inner.as_object().empty();
            if (!(inner.is_null() || (UnitMayBeEmptyObject<E> && empty_object)))
                return std::unexpected(type_error(inner, "unit variant"));
            return *e;
        }
        return std::unexpected(type_error(v, expected));
    }
    static void write(Emitter& e, E x) { e.string(enum_text(x)); }
};

// ---------------------------------------------------------------- records

namespace detail {

// Calls f once per field, in table order. The index is an integral_constant that converts to
// std::size_t. f cannot stop the walk, so callers that want to finish early keep a flag and return
// at once on later fields.
template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}, get<I>(t)), ...); }
    (std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// The table is declared const, so its type is stripped to the bare Fields<...> that tuple_size is
// specialised for.
template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

// Copies the names into a plain array, which read_object can index at run time; the fields
// themselves have different types and cannot be indexed that way.
template <class T>
constexpr auto field_names() {
    std::array<std::string_view, field_count<T>> names{};
    for_each_indexed(Record<T>::fields, [&](auto i, const auto& f) { names[i] = f.name; });
    return names;
}

// Needs both members: a record with only one of them is written without a tag and cannot be an
// alternative of a tagged union.
template <class T>
concept Tagged = requires {
    Record<T>::tag_key;
    Record<T>::tag_value;
};

// For Outer with nine fields the next three give "struct Outer", "struct Outer with 9 elements"
// and "9 elements in sequence".
std::string struct_expectation(std::string_view name);
std::string length_expectation(std::string_view name, std::size_t count);
std::string sequence_expectation(std::size_t count);
Error length_error(std::string text, Position at);
Error missing_field(std::string_view name, Position at);
Error duplicate_field(std::string_view name, Position at);

// Must not be reached for a required field. It overwrites what T's own member initialiser set: a
// member declared `bool on = true` and marked with_default() still reads as false when absent,
// unless a maker is given.
template <class F>
void apply_absent(const F& f, typename F::record_type& out) {
    if (f.presence == Presence::defaulted)
        out.*(f.member) = f.make_default ? f.make_default() : typename F::member_type{};
    else
        out.*(f.member) = typename F::member_type{};
}

// Works in two passes: first the members in input order, then the fields not seen. A bad value is
// therefore reported before a missing field: {"id":1.0} complains about 1.0, not about the absent
// mac. T must be default-constructible.
template <class T>
std::expected<T, Error> read_object(const Value& v) {
    constexpr std::size_t n = field_count<T>;
    static constexpr auto names = field_names<T>();
    T out{};
    std::array<bool, n> seen{};
    for (const auto& m : v.as_object()) {
        std::size_t idx = n;
        for (std::size_t i = 0; i < n; ++i)
            if (names[i] == m.key) {
                idx = i;
                break;
            }
        // Unknown keys are skipped whatever their value. A tagged union relies on this, since its
        // tag key reaches this reader as an ordinary member.
        if (idx == n) continue;
        // Tested by presence and not by content, so a key given first as null and then as 1 is a
        // duplicate too. The second value is not read.
        if (seen[idx]) return std::unexpected(duplicate_field(names[idx], m.key_end));
        seen[idx] = true;
        // A return inside the lambda leaves only the lambda, so the error is carried out through
        // this variable.
        std::optional<Error> failure;
        for_each_indexed(Record<T>::fields, [&](auto i, const auto& f) {
            // Bridges the run-time idx to a static type: the lambda is compiled for each field,
            // and only the one whose index matches reads the value as its member type.
            if (i != idx) return;
            using M = typename std::remove_cvref_t<decltype(f)>::member_type;
            auto r = Traits<M>::read(m.value);
            if (!r)
                failure = std::move(r.error());
            else
                out.*(f.member) = std::move(*r);
        });
        if (failure) return std::unexpected(std::move(*failure));
    }
    std::optional<Error> failure;
    for_each_indexed(Record<T>::fields, [&](auto i, const auto& f) {
        // Keeps the first failure, so with several fields missing the error names the earliest in
        // the table, at the end of the object.
        if (seen[i] || failure) return;
        if (f.presence == Presence::required)
            failure = missing_field(f.name, v.end());
        else
            apply_absent(f, out);
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

// Element i belongs to field i, so reordering the table, or inserting a field in the middle,
// changes the meaning of existing arrays.
template <class T>
std::expected<T, Error> read_array(const Value& v) {
    constexpr std::size_t n = field_count<T>;
    const auto& items = v.as_array();
    T out{};
    std::optional<Error> failure;
    for_each_indexed(Record<T>::fields, [&](auto i, const auto& f) {
        if (failure) return;
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        if (i < items.size()) {
            auto r = Traits<M>::read(items[i]);
            if (!r)
                failure = std::move(r.error());
            else
                out.*(f.member) = std::move(*r);
            return;
        }
        // The array ended before this field. Plain optional fields fail here like required ones,
        // although an object may leave them out; with several rows past the end, the first that
        // may not be absent decides the error.
        if (f.presence == Presence::defaulted || f.presence == Presence::default_none)
            apply_absent(f, out);
        else
            failure = length_error(
                "invalid length " + std::to_string(i) + ", expected " + length_expectation(Record<T>::name, n),
                v.end());
    });
    if (failure) return std::unexpected(std::move(*failure));
    // Checked last, so a bad element among the first n is reported in preference to the excess
    // length.
    if (items.size() > n)
        return std::unexpected(length_error(
            "invalid length " + std::to_string(items.size()) + ", expected " + sequence_expectation(n), v.end()));
    return out;
}

}  // namespace detail

namespace detail {

// Not inline: a record's codec can then be compiled once, in its library
// (CORVANE_JSON_INSTANTIATE_CODEC), and declared beside its field table
// (CORVANE_JSON_EXTERN_CODEC) so that its users do not compile it again.
template <Described T>
std::expected<T, Error> read_record(const Value& v);
template <Described T>
void write_record(Emitter& e, const T& x);

}  // namespace detail

// Only forwards, which keeps the real work in the two function templates that the codec macros can
// name.
template <Described T>
struct Traits<T> {
    static std::expected<T, Error> read(const Value& v) { return detail::read_record<T>(v); }
    static void write(Emitter& e, const T& x) { detail::write_record<T>(e, x); }
};

// Picks the form by the value's kind; scalars and null are refused with the record's name in the
// text.
template <Described T>
std::expected<T, Error> detail::read_record(const Value& v) {
    if (v.is_object()) return detail::read_object<T>(v);
    if (v.is_array()) return detail::read_array<T>(v);
    return std::unexpected(type_error(v, detail::struct_expectation(Record<T>::name)));
}

// Produces the object form only, whichever form was read. The tag key must not also be a row of
// the table, or it would be written twice.
template <Described T>
void detail::write_record(Emitter& e, const T& x) {
    e.begin_object();
    if constexpr (detail::Tagged<T>) {
        e.key(Record<T>::tag_key);
        e.string(Record<T>::tag_value);
    }
    detail::for_each_indexed(Record<T>::fields, [&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        const M& m = x.*(f.member);
        // Decided before the key is emitted, so the key and its value are left out together.
        if (f.omit && f.omit(m)) return;
        e.key(f.name);
        Traits<M>::write(e, m);
    });
    e.end_object();
}

// CORVANE_JSON_EXTERN_CODEC(ns::Record); after the field table, and
// CORVANE_JSON_INSTANTIATE_CODEC(ns::Record); in one source file of the
// library that owns the record.
#define CORVANE_JSON_EXTERN_CODEC(T)                                                                \
    extern template std::expected<T, ::corvane::json::Error> corvane::json::detail::read_record<T>( \
        const ::corvane::json::Value&);                                                             \
    extern template void corvane::json::detail::write_record<T>(::corvane::json::Emitter&, const T&)
// Use both macros at global scope with the record's qualified name and end them with a semicolon.
// A record declared extern but not instantiated in any source file fails at link time when its
// codec is used.
#define CORVANE_JSON_INSTANTIATE_CODEC(T)                                                    \
    template std::expected<T, ::corvane::json::Error> corvane::json::detail::read_record<T>( \
        const ::corvane::json::Value&);                                                      \
    template void corvane::json::detail::write_record<T>(::corvane::json::Emitter&, const T&)

// Internally tagged unions: each alternative is a record with tag_key and
// tag_value; the object carries the tag first.
template <Described... Ts>
requires(detail::Tagged<Ts>&&...) struct Traits<std::variant<Ts...>> {
    static std::expected<std::variant<Ts...>, Error> read(const Value& v) {
        using First = std::tuple_element_t<0, std::tuple<Ts...>>;
        // Taken from the first alternative and assumed for the rest: the alternatives must share
        // one tag key, since the writer uses each record's own.
        constexpr std::string_view tag_key = Record<First>::tag_key;
        if (!v.is_object()) return std::unexpected(type_error(v, "internally tagged enum"));
        const Value* tag = v.find(tag_key);
        if (!tag) return std::unexpected(detail::missing_field(tag_key, v.end()));
        if (!tag->is_string()) return std::unexpected(type_error(*tag, "variant identifier"));
        // Empty until a tag matches, and then holds either the record or its error. This separates
        // an unknown tag from a known one whose fields failed to read.
        std::optional<std::expected<std::variant<Ts...>, Error>> result;
        (
            [&] {
                // Alternatives are tried in declaration order; once one has matched the others are
                // skipped, so a repeated tag_value would never reach the later record.
                if (result || tag->as_string() != Record<Ts>::tag_value) return;
                auto r = Traits<Ts>::read(v);
                if (r)
                    result.emplace(std::variant<Ts...>{std::move(*r)});
                else
                    result.emplace(std::unexpected(std::move(r.error())));
            }(),
            ...);
        if (result) return std::move(*result);
        // Lists the accepted tags in declaration order for the error, which points at the tag's
        // value and not at the object.
        std::array<std::string_view, sizeof...(Ts)> texts{Record<Ts>::tag_value...};
        return std::unexpected(unknown_variant(*tag, tag->as_string(), one_of(texts.data(), texts.size())));
    }
    static void write(Emitter& e, const std::variant<Ts...>& x) {
        // The record codec puts the tag first by itself. A variant left valueless by an exception
        // makes std::visit throw.
        std::visit([&](const auto& alt) { Traits<std::remove_cvref_t<decltype(alt)>>::write(e, alt); }, x);
    }
};

// ---------------------------------------------------------------- entry points

template <class T>
void write(Emitter& e, const T& x) {
    Traits<T>::write(e, x);
}

// The inner block ends the writer before out is returned; out is declared first, so it outlives
// the sink and the writer that fill it.
template <class T>
std::string to_compact(const T& x) {
    std::string out;
    StringSink sink(out);
    {
        TextWriter w(sink, Style::compact);
        Traits<T>::write(w, x);
    }
    return out;
}

template <class T>
std::string to_pretty(const T& x) {
    std::string out;
    StringSink sink(out);
    {
        TextWriter w(sink, Style::pretty);
        Traits<T>::write(w, x);
    }
    return out;
}

template <class T>
Value to_value(const T& x) {
    // The builder receives the same calls as a text writer, so omitted keys, tags and key order
    // match those of to_compact. Take the result only after the whole value has been written.
    ValueBuilder b;
    Traits<T>::write(b, x);
    return b.take();
}

// Reads a record from a value. The error keeps the position of the value that
// failed; message() appends it, text() leaves it out.
template <class T>
std::expected<T, Error> from_value(const Value& v) {
    return Traits<T>::read(v);
}

// Parses a text and reads a record from it; errors carry their position.
template <class T>
std::expected<T, Error> from_text(std::string_view text, ParseOptions options = {}) {
    // Malformed text returns here, before a codec runs, so a syntax error takes precedence over a
    // missing or mistyped field.
    CORVANE_TRY(const auto v, parse(text, options));
    return Traits<T>::read(v);
}

}  // namespace corvane::json

// Must be declared before the field_count of a record is first instantiated; the templates above
// only name it, so the end of the header is early enough.
template <class... F>
struct std::tuple_size<corvane::json::Fields<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};
