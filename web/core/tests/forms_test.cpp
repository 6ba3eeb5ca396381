// URL-encoded forms and queries: decoding rules, the record reader's
// refusals with the server's texts, and a form never taking the query.

#include "web/core/forms.hpp"

#include <gtest/gtest.h>

#include "libs/records/enums.hpp"

namespace corvane::web::forms {

// A form made to cover the ways a value can be supplied. csrf_token and smtp_port must be in the
// body, pinned may be absent because it is optional, and the last three keep the initial values
// given here when left out.
struct PortForm {
    std::string csrf_token;
    std::uint16_t smtp_port = 0;
    std::optional<std::string> pinned;
    bool enabled = false;
    std::string note = "none";
    records::MonitoringLevel level = records::MonitoringLevel::observed;
};

// The specialization stands in the forms namespace itself, because C++ does not let it be declared
// inside the unnamed namespace further down. It must also come before the first read of a
// PortForm.
template <>
struct FormRecord<PortForm> {
    // An empty body lacks both required fields and the expected refusal names csrf_token, the one
    // listed first, so keep that order.
    static constexpr auto fields = Fields{
        form_field("csrf_token", &PortForm::csrf_token),
        form_field("smtp_port", &PortForm::smtp_port),
        form_field("pinned", &PortForm::pinned),
        form_field("enabled", &PortForm::enabled).with_default(),
        form_field("note", &PortForm::note).with_default(),
        form_field("level", &PortForm::level).with_default(),
    };
};

struct StaleQuery {
    std::optional<bool> include_stale;
    std::optional<std::int64_t> cursor;
};

template <>
struct FormRecord<StaleQuery> {
    static constexpr auto fields = Fields{
        form_field("include_stale", &StaleQuery::include_stale),
        form_field("cursor", &StaleQuery::cursor),
    };
};

namespace {

constexpr std::string_view form_type = "application/x-www-form-urlencoded";

TEST(Decoding, ComponentRules) {
    // A plus sign turns into a space while %2B gives a real plus, so plus signs must not be
    // replaced after the escapes are decoded. Malformed escapes stay as typed. The single invalid
    // byte %FF becomes the three bytes of U+FFFD.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a+b", "a b"}, {"a%2Bb", "a+b"}, {"%41%62", "Ab"},       {"100%", "100%"},
        {"%zz", "%zz"}, {"%4", "%4"},     {"%C3%A9", "\xc3\xa9"}, {"%FF", "\xef\xbf\xbd"},  // not UTF-8: U+FFFD
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_component(in), out) << in;
}

TEST(Decoding, PairsKeepOrderAndSkipEmptyPieces) {
    // The empty piece between the two ampersands disappears, b without an equals sign gets an
    // empty value, and =d is kept under an empty key. The two a pairs stay separate and in place.
    const auto pairs = parse_pairs("a=1&&b&c=&=d&a=2");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}, {"a", "2"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(percent_encode("/events?x=1&y= 2~-._"), "%2Fevents%3Fx%3D1%26y%3D%202~-._");
    // The percent sign is encoded too, so text that is already encoded gets encoded twice.
    EXPECT_EQ(percent_encode("%20"), "%2520");
    EXPECT_EQ(parse_pairs(encode_pairs({{"k y", "v+&=\xc3\xa9"}})),
              (std::vector<std::pair<std::string, std::string>>{{"k y", "v+&=\xc3\xa9"}}));
}

TEST(FormRecords, RefusalTable) {
    struct Case {
        std::string_view content_type;
        std::string_view body;
        int status;  // 0: accepted
        std::string_view text;
    };
    // The content type is judged before the body: the row ending in urlencodedx also lacks
    // smtp_port, yet gets 415. Values are checked as their pairs come up, so smtp_port=x is
    // refused for its value before the second smtp_port counts as a duplicate or csrf_token as
    // missing. 65536 is one past the 16-bit maximum. %2B-5 decodes to +-5, where the leading plus
    // is accepted but the minus after it is not a digit.
    const Case cases[] = {
        {form_type, "csrf_token=t&smtp_port=587", 0, ""},
        {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", "csrf_token=t&smtp_port=587", 0, ""},
        {"", "csrf_token=t&smtp_port=587", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"multipart/form-data; boundary=x", "csrf_token=t&smtp_port=587", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {"application/x-www-form-urlencodedx", "csrf_token=t", 415,
         "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
        {form_type, "smtp_port=587", 422, "Failed to deserialize form body: missing field `csrf_token`"},
        {form_type, "", 422, "Failed to deserialize form body: missing field `csrf_token`"},
        {form_type, "csrf_token=t", 422, "Failed to deserialize form body: missing field `smtp_port`"},
        {form_type, "csrf_token=t&csrf_token=u&smtp_port=1", 422,
         "Failed to deserialize form body: duplicate field `csrf_token`"},
        {form_type, "smtp_port=x&smtp_port=1", 422,
         "Failed to deserialize form body: smtp_port: invalid digit found in string"},
        {form_type, "csrf_token=t&smtp_port=", 422,
         "Failed to deserialize form body: smtp_port: cannot parse integer from empty string"},
        {form_type, "csrf_token=t&smtp_port=65536", 422,
         "Failed to deserialize form body: smtp_port: number too large to fit in target type"},
        {form_type, "csrf_token=t&smtp_port=-1", 422,
         "Failed to deserialize form body: smtp_port: invalid digit found in string"},
        {form_type, "csrf_token=t&smtp_port=%2B-5", 422,
         "Failed to deserialize form body: smtp_port: invalid digit found in string"},
        {form_type, "csrf_token=t&smtp_port=25&enabled=yes", 422,
         "Failed to deserialize form body: enabled: provided string was not `true` or `false`"},
        {form_type, "csrf_token=t&smtp_port=25&level=loud", 422,
         "Failed to deserialize form body: level: unknown variant `loud`, expected one of `observed`, `monitored`, "
         "`critical`"},
        {form_type, "other=1&other=2&csrf_token=t&smtp_port=25", 0, ""},  // keys it does not name are ignored
    };
    for (const auto& c : cases) {
        auto form = read_form<PortForm>(c.content_type, c.body);
        if (c.status == 0) {
            EXPECT_TRUE(form) << c.body << ": " << form.error().body;
        } else {
            // An ASSERT, which ends the whole test, because reading error() from a form that was
            // accepted would be undefined behaviour.
            ASSERT_FALSE(form) << c.body;
            EXPECT_EQ(form.error(), (Rejection{c.status, std::string(c.text)})) << c.body;
        }
    }
}

TEST(FormRecords, ValuesOptionalsAndDefaults) {
    // a%2Bb+c decodes to "a+b c", and %2B25 to "+25", which is read as 25. An unescaped plus would
    // have reached the number as a space.
    auto form =
        read_form<PortForm>(form_type, "csrf_token=a%2Bb+c&smtp_port=%2B25&pinned=&enabled=true&level=critical");
    ASSERT_TRUE(form) << form.error().body;
    EXPECT_EQ(form->csrf_token, "a+b c");
    EXPECT_EQ(form->smtp_port, 25);
    EXPECT_EQ(form->pinned, "") << "an empty value counts as present";
    EXPECT_TRUE(form->enabled);
    EXPECT_EQ(form->note, "none");
    EXPECT_EQ(form->level, records::MonitoringLevel::critical);
    auto bare = read_form<PortForm>(form_type, "csrf_token=t&smtp_port=1");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->pinned);
}

TEST(FormRecords, LoginFormNeedsEveryFieldAndRedactsThePassword) {
    auto missing = read_form<LoginForm>(form_type, "username=admin&password=x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().body, "Failed to deserialize form body: missing field `csrf_token`");
    auto form = read_form<LoginForm>(form_type, "username=admin&password=s3cret&csrf_token=t");
    ASSERT_TRUE(form);
    // The formatted text is searched for the password itself, so whatever the formatter prints in
    // its place does not matter here.
    EXPECT_EQ(fmt::format("{}", *form).find("s3cret"), std::string::npos);
}

TEST(Queries, UseTheQueryTextsAndStatus) {
    // The value checks match those of forms, but the status is 400 and the prefix speaks of the
    // query string. The last cursor is one below the smallest signed 64-bit integer.
    const std::pair<std::string_view, std::string_view> refusals[] = {
        {"include_stale=yes",
         "Failed to deserialize query string: include_stale: provided string was not `true` or "
         "`false`"},
        {"include_stale=true&include_stale=false",
         "Failed to deserialize query string: duplicate field `include_stale`"},
        {"cursor=12x", "Failed to deserialize query string: cursor: invalid digit found in string"},
        {"cursor=-9223372036854775809",
         "Failed to deserialize query string: cursor: number too small to fit in "
         "target type"},
    };
    for (const auto& [query, text] : refusals) {
        auto q = read_query<StaleQuery>(query);
        ASSERT_FALSE(q) << query;
        EXPECT_EQ(q.error(), (Rejection{400, std::string(text)}));
    }
    // The repeated x is no duplicate error, because StaleQuery does not name that key.
    auto q = read_query<StaleQuery>("include_stale=true&cursor=-5&x=1&x=2");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->include_stale, true);
    EXPECT_EQ(q->cursor, -5);
    auto empty = read_query<StaleQuery>("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->include_stale);
}

TEST(Queries, AFormIsNeverTakenFromTheQuery) {
    // A POST to /logout?csrf_token=t with an empty body has no token.
    auto form = read_form<CsrfForm>(form_type, "");
    // The reader is handed the content type and the body alone, so a token in the URL has no way
    // in and counts as missing.
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().status, 422);
}

TEST(Rejections, BodyTexts) {
    EXPECT_EQ(body_too_large(), (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
    EXPECT_EQ(body_unreadable("connection reset"),
              (Rejection{400, "Failed to buffer the request body: connection reset"}));
}

}  // namespace
}  // namespace corvane::web::forms
