/*
 * Checks one set of JSON decoding rules against a record type T, driven by the record's own field
 * list instead of hand-written cases. Apart from the check of other JSON kinds, a test starts from
 * sample<T>(), turns it into a JSON value, alters that value and compares the reader's result or
 * its exact error text. The helpers at the top build the altered values, while for_each_field
 * supplies a field's index, name, presence and member pointer. Indexing the written object by
 * field index relies on the writer keeping declaration order, which the first test checks. The
 * tests share no state, so they can run in any order.
 */
#pragma once
// The decoding rules that every record follows, as a typed suite that the
// decode_table_*.cpp files instantiate over the families of record_list.hpp
// (split so that the instantiations compile in parallel).

#include <gtest/gtest.h>

#include <cctype>

#include "libs/records/tests/support.hpp"

namespace corvane::records::test_support {

using json::Presence;
using json::Value;

// Holds no state; the type parameter alone tells a test which record to work on.
template <class T>
class RecordDecoding : public ::testing::Test {};
TYPED_TEST_SUITE_P(RecordDecoding);

// Success yields a marker text instead of an empty string, so a comparison with an expected error
// fails readably. EnumerationsCompareExactly also compares with the marker itself to state that a
// read must succeed.
template <class T>
std::string read_error(const Value& v) {
    auto r = json::from_value<T>(v);
    if (r) return "(read without error)";
    return r.error().text();
}

// Members come out in the writer's order, so callers may pair as_object()[i] with field i.
template <class T>
Value sample_object() {
    return json::to_value(sample<T>());
}

// Works on its own copy and replaces in place, so order and size stay as they were. An absent key
// leaves the object unchanged. The value is moved out at a match, so the key must occur at most
// once.
inline Value with_member(Value object, std::string_view key, Value value) {
    for (auto& m : object.as_object())
        if (m.key == key) m.value = std::move(value);
    return object;
}

// Keys are dropped, so position alone ties an item to its field.
inline Value as_array(const Value& object) {
    json::Array items;
    for (const auto& m : object.as_object()) items.push_back(m.value);
    return Value(std::move(items));
}

// Gives the index after the last field that an array must still reach. Later matches overwrite n,
// so a defaulted field counts when a non-defaulted one follows it: required, defaulted, required,
// defaulted gives 1, 1, 3, 3, hence 3. Result 0 means that an empty array is enough.
template <class T>
std::size_t minimum_array_length() {
    std::size_t n = 0;
    for_each_field<T>([&](auto i, const auto& f) {
        if (f.presence != Presence::defaulted && f.presence != Presence::default_none) n = i + 1;
    });
    return n;
}

TYPED_TEST_P(RecordDecoding, WritesEveryKeyInOrderAndReadsBack) {
    using T = TypeParam;
    const T x = sample<T>();
    const Value v = json::to_value(x);
    ASSERT_TRUE(v.is_object());
    // Must be an ASSERT, since the next line indexes the object by field number.
    ASSERT_EQ(v.as_object().size(), field_count<T>);
    for_each_field<T>([&](auto i, const auto& f) { EXPECT_EQ(v.as_object()[i].key, f.name); });

    const std::string compact = json::to_compact(x);
    // Writing the record directly and writing it through a Value must give the same text.
    EXPECT_EQ(json::to_compact(v), compact);
    auto back = json::from_text<T>(compact);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(*back == x) << compact;
    auto pretty = json::from_text<T>(json::to_pretty(x));
    ASSERT_TRUE(pretty.has_value()) << pretty.error().message();
    EXPECT_TRUE(*pretty == x);
}

TYPED_TEST_P(RecordDecoding, MissingFieldNamesTheFirstRequired) {
    using T = TypeParam;
    // Drop every non-defaulted field: the first required one in declaration
    // order is named; optional ones read as none.
    std::optional<std::string_view> first_required;
    json::Object members;
    const Value full = sample_object<T>();
    for_each_field<T>([&](auto i, const auto& f) {
        if (f.presence == Presence::required) {
            if (!first_required) first_required = f.name;
        } else {
            // The kept members hold sample values, so the absence of required fields is the only
            // thing the reader can object to.
            members.push_back(full.as_object()[i]);
        }
    });
    // With no required field there is no name to report, and the empty object has to read.
    if (!first_required) {
        auto r = json::from_value<T>(Value(json::Object{}));
        ASSERT_TRUE(r.has_value()) << r.error().text();
        return;
    }
    EXPECT_EQ(read_error<T>(Value(members)), "missing field `" + std::string(*first_required) + "`");
}

// The mirror image of the previous test: only required members are kept, and the read must
// succeed.
TYPED_TEST_P(RecordDecoding, OptionalAndDefaultedFieldsMayBeLeftOut) {
    using T = TypeParam;
    const Value full = sample_object<T>();
    json::Object members;
    for_each_field<T>([&](auto i, const auto& f) {
        if (f.presence == Presence::required) members.push_back(full.as_object()[i]);
    });
    auto r = json::from_value<T>(Value(members));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // What was left out comes back as none or as the field's default.
    for_each_field<T>([&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        // Required fields were present in the input, so there is no default to compare them with.
        if (f.presence == Presence::required) return;
        // A field without a make_default function falls back to M{}, which is the empty state for
        // a std::optional.
        const M expected = f.make_default ? f.make_default() : M{};
        EXPECT_TRUE((*r).*(f.member) == expected) << f.name;
    });
}

TYPED_TEST_P(RecordDecoding, DuplicateFieldIsRefused) {
    using T = TypeParam;
    Value v = sample_object<T>();
    // A copy, so that first.key stays usable whatever push_back does to the member storage.
    const json::Member first = v.as_object().front();
    v.as_object().push_back(first);
    EXPECT_EQ(read_error<T>(v), "duplicate field `" + first.key + "`");
    // Null counts as read too.
    Value w = sample_object<T>();
    // The repeated key is refused even though its value is null, so a reader must track which keys
    // it has seen and not which values it got.
    w.as_object().push_back(json::Member{first.key, Value(), {}});
    EXPECT_EQ(read_error<T>(w), "duplicate field `" + first.key + "`");
}

TYPED_TEST_P(RecordDecoding, UnknownKeysAreSkipped) {
    using T = TypeParam;
    Value v = sample_object<T>();
    auto& members = v.as_object();
    const Value junk = *json::parse(R"({"deep":[1,{"x":null}],"n":-1.5})");
    // One unknown key goes before the known fields and the same key again after them, so a
    // repeated unknown key must not count as a duplicate.
    members.insert(members.begin(), json::Member{"zz_unknown", junk, {}});
    members.push_back(json::Member{"zz_unknown", Value(true), {}});
    // A key that differs from a field name only in case is unknown as well.
    std::string upper = members[1].key;
    // Index 0 now holds zz_unknown, so members[1] is the record's first field; a key such as `id`
    // becomes `ID`. The cast to unsigned char is needed because toupper is undefined for negative
    // char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    members.push_back(json::Member{upper, Value("x"), {}});
    auto r = json::from_value<T>(v);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // Equality with the sample shows that the upper-case key's "x" did not overwrite the real
    // field.
    EXPECT_TRUE(*r == sample<T>());
}

TYPED_TEST_P(RecordDecoding, ArrayForm) {
    using T = TypeParam;
    constexpr std::size_t n = field_count<T>;
    const std::string name(json::Record<T>::name);
    const Value full = as_array(sample_object<T>());
    auto r = json::from_value<T>(full);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(*r == sample<T>());

    const std::size_t min = minimum_array_length<T>();
    // For a minimum of 0 no shorter array exists, and min - 1 would wrap around in std::size_t.
    if (min > 0) {
        // One item too few. The message gives the received length but the full field count, not
        // the minimum: with 4 fields and a minimum of 3 it reads "invalid length 2, expected
        // struct ... with 4 elements".
        json::Array shorter(full.as_array().begin(), full.as_array().begin() + static_cast<std::ptrdiff_t>(min - 1));
        EXPECT_EQ(read_error<T>(Value(shorter)), "invalid length " + std::to_string(min - 1) + ", expected struct " +
                                                     name + " with " + std::to_string(n) + " elements");
    }
    // Exactly the minimum must read, with the trailing defaulted fields left out.
    json::Array shortest(full.as_array().begin(), full.as_array().begin() + static_cast<std::ptrdiff_t>(min));
    EXPECT_TRUE(json::from_value<T>(Value(shortest)).has_value());

    json::Array longer = full.as_array();
    // Too many items give a different wording without the struct name: for 4 fields, "invalid
    // length 5, expected 4 elements in sequence".
    longer.push_back(Value(1));
    EXPECT_EQ(read_error<T>(Value(longer)),
              "invalid length " + std::to_string(n + 1) + ", expected " + std::to_string(n) + " elements in sequence");
}

// Arrays are not tried here because ArrayForm accepts them. The kind found is written differently
// by type: null bare, strings in double quotes, integers in backticks.
TYPED_TEST_P(RecordDecoding, OtherJsonKindsAreNotARecord) {
    using T = TypeParam;
    const std::string expected = "struct " + std::string(json::Record<T>::name);
    EXPECT_EQ(read_error<T>(Value()), "invalid type: null, expected " + expected);
    EXPECT_EQ(read_error<T>(Value("x")), "invalid type: string \"x\", expected " + expected);
    EXPECT_EQ(read_error<T>(Value(1)), "invalid type: integer `1`, expected " + expected);
}

TYPED_TEST_P(RecordDecoding, WrongTypeForEachField) {
    using T = TypeParam;
    for_each_field<T>([&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        using Inner = typename Unwrapped<M>::type;
        // The return leaves only the lambda, so the loop goes on with the next field.
        if constexpr (std::is_same_v<Inner, json::Value>) {
            return;  // any JSON value is welcome
        } else {
            // The wrong value must be of a kind the field cannot take: `true` serves for
            // everything except a bool field, which gets a string.
            const bool boolean = std::is_same_v<Inner, bool>;
            Value wrong = boolean ? Value("x") : Value(true);
            std::string found = boolean ? "string \"x\"" : "boolean `true`";
            EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, wrong)),
                      "invalid type: " + found + ", expected " + expectation<M>())
                << f.name;
            // Null is a value only for optional fields.
            auto with_null = json::from_value<T>(with_member(sample_object<T>(), f.name, Value()));
            // Decided at compile time because has_value() exists only when the member is an
            // optional. An explicit null gives none here, even for a field that has a default.
            if constexpr (Unwrapped<M>::optional) {
                ASSERT_TRUE(with_null.has_value()) << f.name << ": " << with_null.error().text();
                EXPECT_FALSE(((*with_null).*(f.member)).has_value()) << f.name;
            } else {
                // A default covers only an absent key, so a defaulted field that is not optional
                // refuses null as well.
                ASSERT_FALSE(with_null.has_value()) << f.name;
                EXPECT_EQ(with_null.error().text(), "invalid type: null, expected " + expectation<M>()) << f.name;
            }
        }
    });
}

// Makes a near miss from the enumeration's first text, as "observed" becomes "Observed". The text
// must begin with a lower-case letter, or the result would still be a valid name.
template <json::Enumerated E>
std::string capitalised_text() {
    std::string t(json::Enum<E>::names.front().second);
    t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    return t;
}

TYPED_TEST_P(RecordDecoding, EnumerationsCompareExactly) {
    using T = TypeParam;
    for_each_field<T>([&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        using E = typename Unwrapped<M>::type;
        if constexpr (json::Enumerated<E>) {
            const std::string other_case = capitalised_text<E>();
            EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, Value(other_case))),
                      "unknown variant `" + other_case + "`, expected " + json::enum_expectation<E>())
                << f.name;
            // An enumerator's number is no substitute for its text.
            EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, Value(1))),
                      "invalid type: integer `1`, expected string or map")
                << f.name;
            // The one-member object form names a value too.
            json::Object unit{json::Member{std::string(json::Enum<E>::names.front().second), Value(), {}}};
            auto r = json::from_value<T>(with_member(sample_object<T>(), f.name, Value(unit)));
            ASSERT_TRUE(r.has_value()) << f.name << ": " << r.error().text();
            // M{...} works for both shapes: it wraps the enumerator when the field is optional and
            // is the plain value otherwise.
            EXPECT_TRUE((*r).*(f.member) == M{json::Enum<E>::names.front().first}) << f.name;
            // {} as the member's value: the inventory records' enumerations take
            // it, the topology and evidence ones take null only.
            json::Object empty{
                json::Member{std::string(json::Enum<E>::names.front().second), Value(json::Object{}), {}}};
            std::string error = read_error<T>(with_member(sample_object<T>(), f.name, Value(empty)));
            if constexpr (json::UnitMayBeEmptyObject<E>)
                EXPECT_EQ(error, "(read without error)") << f.name;
            else
                EXPECT_EQ(error, "invalid type: map, expected unit variant") << f.name;
        }
    });
}

TYPED_TEST_P(RecordDecoding, IntegersAreWholeAndInRange) {
    using T = TypeParam;
    for_each_field<T>([&](auto, const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::member_type;
        using I = typename Unwrapped<M>::type;
        if constexpr (is_integer_v<I>) {
            const std::string kind(json::Traits<I>::expected);
            // Parsed from text so that the value is a floating point number; being whole does not
            // make it an integer.
            EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, *json::parse("1.0"))),
                      "invalid type: floating point `1.0`, expected " + kind)
                << f.name;
            // Signed fields stop here, since -1 is valid for them. For unsigned ones the message
            // says "invalid value" and not "invalid type", as the kind is right and only the range
            // is wrong.
            if constexpr (std::is_unsigned_v<I>) {
                EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, Value(-1))),
                          "invalid value: integer `-1`, expected " + kind)
                    << f.name;
                // The largest value of the field's type reads; one more does not.
                const std::uint64_t max = std::numeric_limits<I>::max();
                auto top = json::from_value<T>(with_member(sample_object<T>(), f.name, Value(max)));
                ASSERT_TRUE(top.has_value()) << f.name << ": " << top.error().text();
                // For a 64-bit field max + 1 would wrap to 0, which is a valid value, so the step
                // is left out.
                if (max < std::numeric_limits<std::uint64_t>::max()) {
                    EXPECT_EQ(read_error<T>(with_member(sample_object<T>(), f.name, Value(max + 1))),
                              "invalid value: integer `" + std::to_string(max + 1) + "`, expected " + kind)
                        << f.name;
                }
            }
        }
    });
}

// GoogleTest needs each TYPED_TEST_P of the suite listed here, after its definition; a new test
// must be added to the list.
REGISTER_TYPED_TEST_SUITE_P(RecordDecoding, WritesEveryKeyInOrderAndReadsBack, MissingFieldNamesTheFirstRequired,
                            OptionalAndDefaultedFieldsMayBeLeftOut, DuplicateFieldIsRefused, UnknownKeysAreSkipped,
                            ArrayForm, OtherJsonKindsAreNotARecord, WrongTypeForEachField, EnumerationsCompareExactly,
                            IntegersAreWholeAndInRange);

}  // namespace corvane::records::test_support
