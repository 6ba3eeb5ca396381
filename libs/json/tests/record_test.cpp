/*
 * Pins down the behaviour of the record codecs on a small set of sample types: written text,
 * accepted forms and exact refusal messages. The samples are plain structs and enumerations, given
 * their tables by specialisations of Record and Enum ahead of the tests. Most tests read Outer
 * from text with from_text and then check members, rewrite it with to_compact or compare the
 * error. The order and number of Outer's rows are part of the expected texts, so changing its
 * table means changing the cases too.
 */
#include <gtest/gtest.h>

#include "libs/json/record.hpp"

namespace sample {

enum class Level { observed, monitored, critical };

enum class Mode { scalar, column };

struct Inner {
    std::string status;
    std::optional<std::string> name;
};

// Mixes the member kinds the codecs have to combine: signed and unsigned integers, optionals, a
// nested record, an enumeration and a vector.
struct Outer {
    std::int64_t id = 0;
    std::string mac;
    std::optional<std::uint32_t> limit;
    Inner inner;
    std::uint8_t family = 0;
    std::optional<std::string> note;  // array form may end before it
    bool pinned = false;
    Level level = Level::observed;
    std::vector<std::string> tags;
};

// Both members have an omission predicate, so an empty Listing is written as a bare {}.
struct Listing {
    std::vector<Inner> items;
    std::optional<std::string> cursor;
};

}  // namespace sample

// Specialised outside namespace sample because a specialisation has to be declared in a namespace
// that encloses the template.
template <>
struct corvane::json::Enum<sample::Level> {
    static constexpr std::array names = {
        std::pair{sample::Level::observed, std::string_view{"observed"}},
        std::pair{sample::Level::monitored, std::string_view{"monitored"}},
        std::pair{sample::Level::critical, std::string_view{"critical"}},
    };
};

template <>
struct corvane::json::Enum<sample::Mode> {
    static constexpr std::array names = {
        std::pair{sample::Mode::scalar, std::string_view{"scalar"}},
        std::pair{sample::Mode::column, std::string_view{"column"}},
    };
    // Set here but not for Level, so the two enumerations show both answers to {"name":{}}.
    static constexpr bool unit_may_be_empty_object = true;
};

template <>
struct corvane::json::Record<sample::Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = Fields{
        field("status", &sample::Inner::status),
        field("name", &sample::Inner::name),
    };
};

// The first five rows need an element in the array form and the last four may be left off, so the
// shortest array that reads has five elements. The nine rows are the 9 in the length messages
// below.
template <>
struct corvane::json::Record<sample::Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields = Fields{
        field("id", &sample::Outer::id),
        field("mac", &sample::Outer::mac),
        field("limit", &sample::Outer::limit),
        field("inner", &sample::Outer::inner),
        field("family", &sample::Outer::family),
        field("note", &sample::Outer::note).default_none(),
        field("pinned", &sample::Outer::pinned).with_default(),
        field("level", &sample::Outer::level).with_default([] { return sample::Level::observed; }),
        field("tags", &sample::Outer::tags).with_default(),
    };
};

template <>
struct corvane::json::Record<sample::Listing> {
    static constexpr std::string_view name = "Listing";
    static constexpr auto fields = Fields{
        field("items", &sample::Listing::items).omit_when_empty(),
        field("cursor", &sample::Listing::cursor).omit_when_none(),
    };
};

namespace corvane::json {
namespace {

using sample::Level;
using sample::Outer;

// Serves as both input and expected output, so it must stay exactly as the compact writer prints
// it: table order, no blanks, and null for the unset optionals.
const std::string full_text =
    R"({"id":-7,"mac":"aa:bb:cc:dd:ee:ff","limit":null,"inner":{"status":"found","name":null},)"
    R"("family":4,"note":"n","pinned":true,"level":"critical","tags":["a","b"]})";

TEST(JsonRecord, WritesKeysInDeclarationOrderWithNulls) {
    Outer o;
    o.id = -7;
    o.mac = "aa:bb:cc:dd:ee:ff";
    o.inner.status = "found";
    o.family = 4;
    o.note = "n";
    o.pinned = true;
    o.level = Level::critical;
    o.tags = {"a", "b"};
    EXPECT_EQ(to_compact(o), full_text);
    // Goes through a Value and writes that again, which shows that the intermediate tree keeps key
    // order and nulls.
    EXPECT_EQ(to_compact(to_value(o)), full_text);
    auto back = from_text<Outer>(full_text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // Outer has no operator==, so the round trip is compared as text.
    EXPECT_EQ(to_compact(*back), full_text);
}

TEST(JsonRecord, DefaultsAndAbsentOptionals) {
    // The keys are out of table order and a nested unknown member is present; neither may disturb
    // the read. The members checked below are the ones missing from the input.
    auto r = from_text<Outer>(R"({"mac":"m","id":1,"family":6,"inner":{"status":"s"},"extra":{"deep":[1,{"x":2}]}})");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->limit.has_value());
    EXPECT_FALSE(r->note.has_value());
    EXPECT_FALSE(r->inner.name.has_value());
    EXPECT_FALSE(r->pinned);
    EXPECT_EQ(r->level, Level::observed);
    EXPECT_TRUE(r->tags.empty());
}

TEST(JsonRecord, ArrayFormReadsLikeTheObject) {
    // Five elements, the fewest allowed: note, pinned, level and tags fall back to their absent
    // values. The inner record is an array as well, so both forms are shown to nest.
    auto r = from_text<Outer>(R"([5,"m",9,["s","n"],4])");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->id, 5);
    EXPECT_EQ(r->limit, 9u);
    EXPECT_EQ(r->inner.name, "n");
    EXPECT_EQ(r->level, Level::observed);
}

TEST(JsonRecord, OmittedKeys) {
    sample::Listing empty;
    EXPECT_EQ(to_compact(empty), "{}");
    // Inner's name has no omission predicate, so it appears as null, while Listing's unset cursor
    // in the case above vanished with its key.
    sample::Listing one{{sample::Inner{"s", std::nullopt}}, "c"};
    EXPECT_EQ(to_compact(one), R"({"items":[{"status":"s","name":null}],"cursor":"c"})");
    EXPECT_EQ(to_pretty(one),
              "{\n  \"items\": [\n    {\n      \"status\": \"s\",\n      \"name\": null\n    }\n  ],\n"
              "  \"cursor\": \"c\"\n}");
}

using K = Error::Kind;

// The message is compared whole, position included, so a changed word or column in the reader
// shows up here.
struct DecodeCase {
    std::string input;
    std::string message;
    Error::Kind kind;
};

TEST(JsonRecord, RefusalTexts) {
    // Columns follow the reading rules: in {"id":1.0} the error is at column 9, the last character
    // of the number, and in {"id":1} the missing mac is reported at column 8, the closing brace.
    // The range cases sit just past the limit: 256 for u8, whose maximum is 255, and 4294967296
    // for u32, whose maximum is 4294967295.
    const std::vector<DecodeCase> cases = {
        {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3", K::invalid_type},
        {R"({"id":1})", "missing field `mac` at line 1 column 8", K::missing_field},
        {R"({"id":1,"mac":"m","id":2})", "duplicate field `id` at line 1 column 22", K::duplicate_field},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"limit":null,"limit":1})",
         "duplicate field `limit` at line 1 column 72", K::duplicate_field},
        {R"([1,"m",null,{"status":"s"}])",
         "invalid length 4, expected struct Outer with 9 elements at line 1 column 27", K::invalid_length},
        {R"([1,"m",null,{"status":"s"},4,null,false,"observed",[],"extra"])",
         "invalid length 10, expected 9 elements in sequence at line 1 column 62", K::invalid_length},
        {R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9", K::invalid_type},
        {R"({"id":1,"mac":"m","limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 28",
         K::invalid_value},
        {R"({"id":1,"mac":"m","limit":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 36", K::invalid_value},
        {R"({"id":1,"mac":"m","limit":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 29",
         K::invalid_type},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 53", K::invalid_value},
        {R"({"id":1,"mac":null})", "invalid type: null, expected a string at line 1 column 18", K::invalid_type},
        {R"({"id":1,"mac":"m","inner":[]})",
         "invalid length 0, expected struct Inner with 2 elements at line 1 column 28", K::invalid_length},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"pinned":null})",
         "invalid type: null, expected a boolean at line 1 column 65", K::invalid_type},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"level":"Critical"})",
         "unknown variant `Critical`, expected one of `observed`, `monitored`, `critical` at line 1 column 70",
         K::unknown_variant},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"level":2})",
         "invalid type: integer `2`, expected string or map at line 1 column 61", K::invalid_type},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"level":{}})",
         "invalid value: map, expected map with a single key at line 1 column 60", K::invalid_value},
        {R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"tags":{}})",
         "invalid type: map, expected a sequence at line 1 column 59", K::invalid_type},
    };
    for (const auto& c : cases) {
        auto r = from_text<Outer>(c.input);
        // Stops the test at the first input that is wrongly accepted, because error() may be
        // called only when there is no value.
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().message(), c.message) << c.input;
        EXPECT_EQ(r.error().kind(), c.kind) << c.input;
    }
    // Truncated text must fail as syntax and not as a missing field. Only the kind is checked,
    // which leaves the parser's wording free.
    const auto syntax = from_text<Outer>(R"({"id":1,)");
    ASSERT_FALSE(syntax.has_value());
    EXPECT_EQ(syntax.error().kind(), K::syntax);
}

TEST(JsonRecord, EnumerationForms) {
    auto ok = from_text<Outer>(R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"level":{"monitored":null}})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->level, Level::monitored);
    // {} as the member's value only for enumerations that opt in.
    auto empty = from_text<Outer>(R"({"id":1,"mac":"m","inner":{"status":"s"},"family":4,"level":{"monitored":{}}})");
    ASSERT_FALSE(empty.has_value());
    // The position is that of the inner {}, not of the object around it.
    EXPECT_EQ(empty.error().message(), "invalid type: map, expected unit variant at line 1 column 73");
    // Comparing an expected with a plain value is false when it holds an error, so no separate
    // has_value() check is needed.
    EXPECT_EQ(from_text<sample::Mode>(R"({"column":{}})"), sample::Mode::column);
    EXPECT_EQ(from_text<sample::Mode>(R"({"column":null})"), sample::Mode::column);
    EXPECT_EQ(enum_text(Level::critical), "critical");
    EXPECT_EQ(enum_from_text<Level>("critical"), Level::critical);
    EXPECT_EQ(enum_from_text<Level>("Critical"), std::nullopt);
}

}  // namespace
}  // namespace corvane::json
