/*
 * Pins down how vendor profiles behave: parsing OIDs, validating one definition or a whole set,
 * matching a sysObjectID to a profile, the wording of errors, and the JSON form. Most tests walk a
 * table whose rows pair an input with the exact text expected, where "ok" and "none" stand for
 * success and for no match, so a change of wording fails here as surely as a change of rule. The
 * validation rows start from a valid definition and spoil a detail of it, so the expected error
 * can be traced to that detail.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libs/json/record.hpp"
#include "libs/mib/profile.hpp"

namespace corvane::mib {
namespace {

// Meets the digest rule of 64 lowercase hexadecimal characters, and is spliced into the expected
// JSON further down.
const std::string digest_text(64, 'a');

// The valid starting point for other tests. Rows address the selectors by position: objects[0] is
// a scalar without a row limit and objects[1] a column with limit 16, so their order must not
// change.
VendorProfileDefinition good_definition(std::string name = "cisco", std::string prefix = "1.3.6.1.4.1.9") {
    VendorProfileDefinition d;
    d.name = std::move(name);
    d.bundle_sha256 = digest_text;
    d.sys_object_id_prefixes = {std::move(prefix)};
    d.objects = {
        {"CISCO-PROCESS-MIB", "cpmCPUTotal5sec", SelectorMode::scalar, "", std::nullopt},
        {"IF-MIB", "ifDescr", SelectorMode::column, "Interface", 16},
    };
    return d;
}

// Folds success and failure into one string, so a single comparison covers both.
std::string error_text(const std::expected<void, ProfileError>& r) { return r ? "ok" : r.error().message(); }

TEST(ParseOid, CanonicalForms) {
    // Blanks around the text go, U+00A0 included, as do all leading dots. An arc may carry leading
    // zeros or one plus sign, so "1.3.06" becomes "1.3.6". 4294967295 is the largest arc accepted,
    // the top of 32 bits.
    const std::pair<std::string, std::string> ok[] = {
        {" .1.3.6.1.4.1.9 ", "1.3.6.1.4.1.9"},    {"1.3.06", "1.3.6"}, {"1.+3", "1.3"}, {"..0", "0"},
        {"\u00a01.4294967295\n", "1.4294967295"},
    };
    for (const auto& [in, canonical] : ok) {
        auto r = parse_oid(in);
        ASSERT_TRUE(r.has_value()) << in;
        EXPECT_EQ(r->canonical, canonical);
    }
    // The arcs are also available as numbers, in 64-bit elements although each value fits in 32.
    EXPECT_EQ(parse_oid("1.3.6")->arcs, (std::vector<std::uint64_t>{1, 3, 6}));
}

TEST(ParseOid, Refusals) {
    // The second text is what the error quotes: the input after trimming and after dropping
    // leading dots, with the rest untouched. " .1.3. " is quoted as "1.3.", its trailing dot being
    // the reason for refusal, and "..." shrinks to nothing. 4294967296 is one more than an arc may
    // hold.
    const std::pair<std::string, std::string> bad[] = {
        {"1..3", "\"1..3\""},
        {" .1.3. ", "\"1.3.\""},
        {"1.-3", "\"1.-3\""},
        {"1. 3", "\"1. 3\""},
        {"1.++3", "\"1.++3\""},
        {"1.+", "\"1.+\""},
        {"1.4294967296", "\"1.4294967296\""},
        {"1.0x3", "\"1.0x3\""},
        {"", "\"\""},
        {"   ", "\"\""},
        {"...", "\"\""},
    };
    for (const auto& [in, quoted] : bad) {
        auto r = parse_oid(in);
        ASSERT_FALSE(r.has_value()) << in;
        EXPECT_EQ(r.error().kind(), ProfileError::Kind::invalid_oid);
        EXPECT_EQ(r.error().message(), "sysObjectID " + quoted + " is not a valid numeric OID");
    }
}

TEST(ParseOid, ArcCountLimit) {
    std::string oid = "1";
    // Starts from one arc and adds 127, which makes 128, the most accepted. The extra ".1" below
    // makes 129.
    for (int i = 1; i < 128; ++i) oid += ".1";
    EXPECT_TRUE(parse_oid(oid).has_value());
    EXPECT_FALSE(parse_oid(oid + ".1").has_value());
}

TEST(ValidIdentifier, Rule) {
    EXPECT_TRUE(valid_identifier("IF-MIB"));
    EXPECT_TRUE(valid_identifier(std::string(96, 'a')));
    // One character over the limit of 96.
    EXPECT_FALSE(valid_identifier(std::string(97, 'a')));
    // Hyphens are allowed in an identifier, but underscores and dots are not, and a digit may not
    // come first.
    EXPECT_FALSE(valid_identifier("IF_MIB"));
    EXPECT_FALSE(valid_identifier("1MIB"));
    EXPECT_FALSE(valid_identifier(""));
    EXPECT_FALSE(valid_identifier("a.b"));
    // Letters outside ASCII are refused as well.
    EXPECT_FALSE(valid_identifier("\u00e9t\u00e9"));
}

struct DefinitionCase {
    const char* what;
    // Edits a fresh good_definition() in place before it is validated.
    std::function<void(VendorProfileDefinition&)> change;
    std::string message;  // "ok" when accepted
};

TEST(ValidateDefinition, RulesInOrder) {
    // Replaces the selectors with n distinct ones, o0, o1 and so on, so that only their number can
    // be at fault and not the duplicate rule.
    auto add_selectors = [](VendorProfileDefinition& d, int n) {
        d.objects.clear();
        for (int i = 0; i < n; ++i)
            d.objects.push_back({"IF-MIB", "o" + std::to_string(i), SelectorMode::scalar, "", std::nullopt});
    };
    // Common start of the rule errors. The "bad prefix" row goes without it, because a malformed
    // OID keeps the parser's own error.
    const std::string v = "vendor profile validation failed: ";
    // Limits are tried on both sides, such as 96 and 97 bytes for a name. The name is measured
    // after trimming: two spaces, 96 letters and a tab pass, and so does "cisco\n". A label gets
    // no such treatment, so "a\n" is refused.
    const std::vector<DefinitionCase> cases = {
        {"unchanged", [](auto&) {}, "ok"},
        {"96-byte name", [](auto& d) { d.name = std::string(96, 'n'); }, "ok"},
        {"97-byte name", [](auto& d) { d.name = std::string(97, 'n'); }, v + "profile name is outside bounds"},
        {"spaces around 96", [](auto& d) { d.name = "  " + std::string(96, 'n') + "\t"; }, "ok"},
        {"blank name", [](auto& d) { d.name = " \t "; }, v + "profile name is outside bounds"},
        {"tab inside", [](auto& d) { d.name = "a\tb"; }, v + "profile name is outside bounds"},
        {"C1 control", [](auto& d) { d.name = "a\u0090b"; }, v + "profile name is outside bounds"},
        {"trailing line feed", [](auto& d) { d.name = "cisco\n"; }, "ok"},
        {"upper-case digest", [](auto& d) { d.bundle_sha256 = std::string(64, 'A'); },
         v + "bundle digest must be 64 lowercase hexadecimal characters"},
        {"63-char digest", [](auto& d) { d.bundle_sha256 = std::string(63, '0'); },
         v + "bundle digest must be 64 lowercase hexadecimal characters"},
        {"65-char digest", [](auto& d) { d.bundle_sha256 = std::string(65, '0'); },
         v + "bundle digest must be 64 lowercase hexadecimal characters"},
        {"no prefix", [](auto& d) { d.sys_object_id_prefixes.clear(); },
         v + "profile match-prefix count must be between 1 and 16"},
        {"16 prefixes",
         [](auto& d) {
             d.sys_object_id_prefixes.clear();
             // The last arcs run from 0 to 15, which gives 16 different prefixes, the most
             // allowed.
             for (int i = 0; i < 16; ++i) d.sys_object_id_prefixes.push_back("1.3.6.1.4.1." + std::to_string(i));
         },
         "ok"},
        {"17 prefixes",
         [](auto& d) {
             d.sys_object_id_prefixes.clear();
             // One more than above: 0 to 16 makes 17 prefixes.
             for (int i = 0; i < 17; ++i) d.sys_object_id_prefixes.push_back("1.3.6.1.4.1." + std::to_string(i));
         },
         v + "profile match-prefix count must be between 1 and 16"},
        {"bad prefix",
         [](auto& d) {
             // The first prefix is good and the second is not, which shows that checking goes on
             // past the first.
             d.sys_object_id_prefixes = {"1.3.6.1.4.1.9", "1.3..6"};
         },
         "sysObjectID \"1.3..6\" is not a valid numeric OID"},
        {"enterprises arc itself", [](auto& d) { d.sys_object_id_prefixes = {"1.3.6.1.4.1"}; },
         v + "sysObjectID prefix \"1.3.6.1.4.1\" must identify a private enterprise subtree"},
        {"mib-2 subtree", [](auto& d) { d.sys_object_id_prefixes = {" 1.3.6.1.2.1.1"}; },
         v + "sysObjectID prefix \" 1.3.6.1.2.1.1\" must identify a private enterprise subtree"},
        {"no selector", [](auto& d) { d.objects.clear(); }, v + "profile selector count must be between 1 and 64"},
        {"64 selectors", [&](auto& d) { add_selectors(d, 64); }, "ok"},
        {"65 selectors", [&](auto& d) { add_selectors(d, 65); }, v + "profile selector count must be between 1 and 64"},
        {"underscore module", [](auto& d) { d.objects[1].module = "IF_MIB"; },
         v + "invalid MIB selector IF_MIB::ifDescr"},
        {"digit first", [](auto& d) { d.objects[1].symbol = "1x"; }, v + "invalid MIB selector IF-MIB::1x"},
        {"empty module", [](auto& d) { d.objects[0].module = ""; }, v + "invalid MIB selector ::cpmCPUTotal5sec"},
        {"128-byte label", [](auto& d) { d.objects[1].label = std::string(128, 'l'); }, "ok"},
        {"129-byte label", [](auto& d) { d.objects[1].label = std::string(129, 'l'); },
         v + "label for IF-MIB::ifDescr is outside bounds"},
        {"label line feed", [](auto& d) { d.objects[1].label = "a\n"; },
         v + "label for IF-MIB::ifDescr is outside bounds"},
        {"column without limit", [](auto& d) { d.objects[1].row_limit.reset(); },
         v + "column IF-MIB::ifDescr row_limit must be between 1 and 128"},
        {"column limit 0", [](auto& d) { d.objects[1].row_limit = 0; },
         v + "column IF-MIB::ifDescr row_limit must be between 1 and 128"},
        {"column limit 129", [](auto& d) { d.objects[1].row_limit = 129; },
         v + "column IF-MIB::ifDescr row_limit must be between 1 and 128"},
        {"column limit 1", [](auto& d) { d.objects[1].row_limit = 1; }, "ok"},
        {"column limit 128", [](auto& d) { d.objects[1].row_limit = 128; }, "ok"},
        {"scalar with limit", [](auto& d) { d.objects[0].row_limit = 1; },
         v + "scalar CISCO-PROCESS-MIB::cpmCPUTotal5sec cannot set row_limit"},
        {"same column twice", [](auto& d) { d.objects.push_back(d.objects[1]); },
         v + "duplicate selector IF-MIB::ifDescr (column)"},
        {"scalar and column of one object",
         [](auto& d) {
             // The mode is part of what makes a selector a duplicate, so one object may be
             // selected both as a scalar and as a column.
             d.objects.push_back({"IF-MIB", "ifDescr", SelectorMode::scalar, "", std::nullopt});
         },
         "ok"},
        {"name checked before digest",
         [](auto& d) {
             // Both fields are wrong and only the name is reported, which fixes the order of these
             // two checks.
             d.name = "";
             d.bundle_sha256 = "";
         },
         v + "profile name is outside bounds"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that no change carries over to the next.
        auto d = good_definition();
        c.change(d);
        EXPECT_EQ(error_text(validate_definition(d)), c.message) << c.what;
    }
}

struct SetCase {
    const char* what;
    std::vector<VendorProfileDefinition> set;
    std::string message;
};

TEST(ValidateProfileSet, LimitsAndUniqueness) {
    // Names and prefixes all differ, so 32 profiles pass and 33 can fail only because of their
    // number.
    auto many = [](int n) {
        std::vector<VendorProfileDefinition> out;
        for (int i = 0; i < n; ++i)
            out.push_back(good_definition("p" + std::to_string(i), "1.3.6.1.4.1." + std::to_string(i)));
        return out;
    };
    // Written with a leading dot and "09", this prefix equals 1.3.6.1.4.1.9 in canonical form. The
    // profile stays disabled, so the clash with `enabled` shows that a disabled profile still
    // occupies its prefix.
    auto disabled = good_definition("b", ".1.3.6.1.4.1.09");
    auto enabled = good_definition("a", "1.3.6.1.4.1.9");
    enabled.enabled = true;
    auto repeated = good_definition("r", "1.3.6.1.4.1.5");
    // "05" and "5" are the same arc, so this profile clashes with itself and the error names it
    // twice.
    repeated.sys_object_id_prefixes.push_back("1.3.6.1.4.1.05");
    auto bad = good_definition("x");
    // An empty digest makes this definition invalid. Placed between two profiles named "a", it
    // must be reported before the duplicate name that follows.
    bad.bundle_sha256.clear();
    const std::string v = "vendor profile validation failed: ";
    // Names are compared after trimming but quoted as given, so " a" clashes with "a" and appears
    // with its space. Prefixes are quoted in canonical form. Letter case keeps names apart.
    const std::vector<SetCase> cases = {
        {"empty", {}, "ok"},
        {"32", many(32), "ok"},
        {"33", many(33), v + "profile count 33 exceeds limit 32"},
        {"same name",
         {good_definition("a", "1.3.6.1.4.1.1"), good_definition("a", "1.3.6.1.4.1.2")},
         v + "duplicate vendor profile name \"a\""},
        {"names differ in case", {good_definition("a", "1.3.6.1.4.1.1"), good_definition("A", "1.3.6.1.4.1.2")}, "ok"},
        {"names equal once trimmed",
         {good_definition("a", "1.3.6.1.4.1.1"), good_definition(" a", "1.3.6.1.4.1.2")},
         v + "duplicate vendor profile name \" a\""},
        {"shared prefix, one disabled",
         {enabled, disabled},
         v + "profiles \"a\" and \"b\" use the same sysObjectID prefix 1.3.6.1.4.1.9"},
        {"prefix repeated inside one",
         {repeated},
         v + "profiles \"r\" and \"r\" use the same sysObjectID prefix 1.3.6.1.4.1.5"},
        {"first bad definition wins",
         {good_definition("a", "1.3.6.1.4.1.1"), bad, good_definition("a", "1.3.6.1.4.1.1")},
         v + "bundle digest must be 64 lowercase hexadecimal characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(validate_profile_set(c.set)), c.message) << c.what;
}

// Sets just the fields that these matching tests rely on: name, prefixes and the enabled flag.
ResolvedVendorProfile resolved(std::string name, std::vector<std::string> prefixes, bool enabled = true) {
    ResolvedVendorProfile p;
    p.name = std::move(name);
    p.sys_object_id_prefixes = std::move(prefixes);
    p.enabled = enabled;
    return p;
}

struct MatchCase {
    const char* what;
    std::vector<ResolvedVendorProfile> profiles;
    std::string sys_object_id;
    // A profile name may not be "none" here, or a match could not be told from the lack of one.
    std::string expected;  // "name prefix", "none" or the error message
};

TEST(MatchProfile, LongestPrefixWins) {
    auto a = resolved("A", {"1.3.6.1.4.1.9"});
    auto b = resolved("B", {"1.3.6.1.4.1.9.1"});
    // Same prefix as `b` but disabled, so the shorter prefix of `a` must win.
    auto b_off = resolved("B", {"1.3.6.1.4.1.9.1"}, false);
    // Has the same prefix as `a` under another name, which creates the tie.
    auto c = resolved("C", {"1.3.6.1.4.1.9"});
    auto long_c = resolved("C", {"1.3.6.1.4.1.9.1.516"});
    // Prefixes match arc by arc: 9 does not match 99, though the text begins alike, while 009 does
    // match. A tie is an error as soon as it is met: with a, c, long_c the two 7-arc prefixes tie
    // before the 9-arc one is reached. With long_c first, the longer match already stands and the
    // later tie does no harm.
    const std::vector<MatchCase> cases = {
        {"longer prefix", {a, b}, "1.3.6.1.4.1.9.1.516", "B 1.3.6.1.4.1.9.1"},
        {"order does not matter", {b, a}, ".1.3.6.1.4.1.9.1.516", "B 1.3.6.1.4.1.9.1"},
        {"disabled skipped", {a, b_off}, "1.3.6.1.4.1.9.1.516", "A 1.3.6.1.4.1.9"},
        {"arcs compare as numbers", {a}, "1.3.6.1.4.1.99.1", "none"},
        {"leading zeros in the sysObjectID", {a}, "1.3.6.1.4.1.009.1", "A 1.3.6.1.4.1.9"},
        {"equal to the prefix", {a}, "1.3.6.1.4.1.9", "A 1.3.6.1.4.1.9"},
        {"shorter than every prefix", {a, b}, "1.3.6.1.4.1", "none"},
        {"empty list", {}, "1.3.6.1.4.1.9", "none"},
        {"bad sysObjectID with empty list", {}, "1.3.x", "sysObjectID \"1.3.x\" is not a valid numeric OID"},
        {"bad stored prefix", {resolved("Z", {"1..2"})}, "1.3", "sysObjectID \"1..2\" is not a valid numeric OID"},
        {"ambiguous as soon as reached",
         {a, c, long_c},
         "1.3.6.1.4.1.9.1.516.1",
         "sysObjectID 1.3.6.1.4.1.9.1.516.1 matches profiles \"A\" and \"C\" equally"},
        {"longer first wins without error", {long_c, a, c}, "1.3.6.1.4.1.9.1.516.1", "C 1.3.6.1.4.1.9.1.516"},
        {"same name twice is not ambiguous",
         {a, resolved("A", {"1.3.6.1.4.1.9"})},
         "1.3.6.1.4.1.9.2",
         "A 1.3.6.1.4.1.9"},
    };
    for (const auto& c : cases) {
        auto r = match_profile_with_prefix(c.profiles, c.sys_object_id);
        std::string got;
        // There are three outcomes: an error, success without a match, and a match. The outer
        // result must be tested before the inner one is read.
        if (!r)
            got = r.error().message();
        else if (!*r)
            got = "none";
        else
            got = (*r)->profile->name + " " + std::string((*r)->prefix);
        EXPECT_EQ(got, c.expected) << c.what;
        // Both layers must hold a value before the profile pointer can be read, so errors and
        // "none" rows skip the range check.
        if (r && *r) {
            // The match refers into the given list.
            EXPECT_GE((*r)->profile, c.profiles.data());
            // Together with the check above this proves that no copy is returned, so a caller must
            // keep the list alive while using the match.
            EXPECT_LT((*r)->profile, c.profiles.data() + c.profiles.size());
        }
    }
}

TEST(ProfileError, DisplayTexts) {
    using E = ProfileError;
    EXPECT_EQ(E(E::BundleValidation{"selected bundle is not installable"}).message(),
              "MIB bundle validation failed: selected bundle is not installable");
    // The profile's digest is given first but printed last. Two different texts are used so that
    // swapping them would show.
    EXPECT_EQ(E(E::DigestMismatch{"pp", "bb"}).message(), "MIB bundle bb does not match profile digest pp");
    EXPECT_EQ(E(E::ModuleMissing{"IF-MIB"}).message(), "MIB module \"IF-MIB\" is not present in the selected bundle");
    EXPECT_EQ(E(E::ObjectMissing{"IF-MIB", "ifX"}).message(),
              "MIB object IF-MIB::ifX is not present in the selected bundle");
    // The kind found comes first and the kind asked for second, both here and in the message.
    EXPECT_EQ(E(E::WrongKind{"IF-MIB", "ifTable", "table", "column"}).message(),
              "MIB object IF-MIB::ifTable is table, not the requested column");
    EXPECT_EQ(E(E::NotReadable{"M", "o", "not-accessible"}).message(),
              "MIB object M::o is not readable (not-accessible)");
    // The text is passed through as it is; only the common start is added.
    EXPECT_EQ(E(E::InvalidDefinition{"profile maximum value count 640 exceeds limit 512"}).message(),
              "vendor profile validation failed: profile maximum value count 640 exceeds limit 512");
}

TEST(VendorProfileJson, WrittenWithEveryKey) {
    auto d = good_definition();
    // Compares the whole compact text, so the order of the keys counts too. Default values are
    // written out rather than left away: enabled as false, an empty label, and null for a missing
    // row limit.
    EXPECT_EQ(
        json::to_compact(d),
        R"({"name":"cisco","bundle_sha256":")" + digest_text +
            R"(","sys_object_id_prefixes":["1.3.6.1.4.1.9"],"enabled":false,"objects":[)"
            R"({"module":"CISCO-PROCESS-MIB","symbol":"cpmCPUTotal5sec","mode":"scalar","label":"","row_limit":null},)"
            R"({"module":"IF-MIB","symbol":"ifDescr","mode":"column","label":"Interface","row_limit":16}]})");
    // Reading the written text back must give an equal definition, so nothing is lost on the way.
    auto back = json::from_text<VendorProfileDefinition>(json::to_compact(d));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, d);
}

TEST(VendorProfileJson, ReadingRules) {
    const std::string digest = "\"" + digest_text + "\"";
    // Unknown keys such as "x" and "y" are skipped, a missing label or enabled flag takes its
    // default, and a mode may also be written as {"column":null}. Reading does not apply the
    // validation rules: the empty prefix list is accepted here.
    auto ok = json::from_text<VendorProfileDefinition>(
        R"({"name":"n","bundle_sha256":)" + digest +
        R"(,"sys_object_id_prefixes":[],"objects":[{"module":"M","symbol":"s","mode":{"column":null},"row_limit":null,"x":1}],"y":2})");
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_FALSE(ok->enabled);
    EXPECT_EQ(ok->objects[0].mode, SelectorMode::column);
    EXPECT_EQ(ok->objects[0].label, "");
    EXPECT_FALSE(ok->objects[0].row_limit.has_value());

    // A definition may also be an array with its fields in order. The selector gives three of its
    // five elements, and the label and row limit at the end may be left out.
    auto positional =
        json::from_text<VendorProfileDefinition>(R"(["n",)" + digest + R"(,[],true,[["M","s","scalar"]]])");
    ASSERT_TRUE(positional.has_value()) << positional.error().message();
    EXPECT_TRUE(positional->enabled);

    // Fields without a default must be present, in either form: four array elements leave out the
    // objects, and a selector with two leaves out its mode. Mode names are case-sensitive. The
    // repeated name is reported although other fields are missing as well.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"name":"n","bundle_sha256":"d","sys_object_id_prefixes":[]})", "missing field `objects`"},
        {R"({"name":"n","name":"m"})", "duplicate field `name`"},
        {R"({"name":"n","bundle_sha256":"d","sys_object_id_prefixes":[],"objects":[{"module":"M","symbol":"s","mode":"Column"}]})",
         "unknown variant `Column`, expected one of `scalar`, `column`"},
        {R"({"name":"n","bundle_sha256":"d","sys_object_id_prefixes":[],"objects":[{"module":"M","symbol":"s"}]})",
         "missing field `mode`"},
        {R"(["n","d",[],true])", "invalid length 4, expected struct VendorProfileDefinition with 5 elements"},
        {R"({"name":"n","bundle_sha256":"d","sys_object_id_prefixes":[],"objects":[["M","s"]]})",
         "invalid length 2, expected struct VendorProfileSelector with 5 elements"},
    };
    for (const auto& [text, message] : refused) {
        auto r = json::from_text<VendorProfileDefinition>(text);
        ASSERT_FALSE(r.has_value()) << text;
        // Compares text() where the checks above print message(), so the expected strings hold the
        // bare reason.
        EXPECT_EQ(r.error().text(), message) << text;
    }
}

}  // namespace
}  // namespace corvane::mib
