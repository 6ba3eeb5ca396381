/*
 * Tests filename rules, bundle limits, error texts and digests by running small tables through the
 * library and comparing exact strings. message_of folds success and failure into one string, so a
 * row needs a single expected text. The digest tests get a second answer from the sha256sum
 * command, which must be on the PATH, and need a writable /tmp.
 */
#include "libs/mib/bundle/bundle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace corvane::mib {
namespace {

std::string message_of(const std::expected<void, ValidationError>& r) { return r ? "ok" : r.error().message(); }

TEST(Filename, Rule) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The rows pin the edges of the rule: 128 bytes pass and 129 fail, a name may have no
    // extension, and the last extension decides, so a.b.txt passes but a.mib.bak fails. The bytes
    // c2 85 are valid UTF-8 for the control character U+0085, so control characters beyond ASCII
    // are refused as well. The NUL name is built by count because a plain literal would convert to
    // an empty string.
    const Case cases[] = {
        {"IF-MIB", true},
        {"IF-MIB.my", true},
        {"SNMP.MIB", true},
        {"a.b.txt", true},
        {".mib", true},
        {"x.SMI", true},
        {"caf\xc3\xa9.mib", true},
        {"with space.mib", true},
        {"quote\".mib", true},
        {std::string(128, 'a'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a.mib.bak", false},
        {"a.mib2", false},
        {"a/b.mib", false},
        {"a\\b.mib", false},
        {"a.", false},
        {"tab\t.mib", false},
        {"del\x7f.mib", false},
        {"c1\xc2\x85.mib", false},
        {std::string(129, 'a'), false},
        {std::string(1, '\0'), false},
    };
    for (const auto& c : cases) {
        auto r = validate_filename(c.name);
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
        if (!r) {
            EXPECT_TRUE(r.error().get<ValidationError::InvalidFilename>()) << c.name;
        }
    }
}

// Bytes that are not UTF-8 get their own refusal, quoted so the text itself
// stays UTF-8 (the validator's answer carries it in JSON).
TEST(Filename, NotUtf8IsRefusedWithItsOwnText) {
    // The rows cover bytes that never occur in UTF-8, a Latin-1 letter, a lead byte with no
    // continuation, and an encoded surrogate.
    const std::pair<std::string, std::string> cases[] = {
        {"A\xff\xfe.mib", R"(MIB filename "A\xff\xfe.mib" is not UTF-8)"},
        {"caf\xe9.mib", R"(MIB filename "caf\xe9.mib" is not UTF-8)"},
        {"cut\xc3.txt", R"(MIB filename "cut\xc3.txt" is not UTF-8)"},
        {"\xed\xa0\x80.my", R"(MIB filename "\xed\xa0\x80.my" is not UTF-8)"},  // a surrogate
    };
    for (const auto& [name, message] : cases) {
        auto r = validate_filename(name);
        ASSERT_FALSE(r) << message;
        EXPECT_TRUE(r.error().get<ValidationError::FilenameNotUtf8>()) << message;
        EXPECT_EQ(r.error().message(), message);
        // A valid file comes first, which shows that check_files reaches the second name and
        // passes its refusal on unchanged.
        EXPECT_EQ(message_of(check_files(std::vector<SourceFile>{{"ok.mib", "x"}, {name, "x"}})), message);
    }
}

TEST(Filename, MessagesQuoteTheName) {
    EXPECT_EQ(message_of(validate_filename("a\"b\\c.bak")), R"(invalid MIB filename "a\"b\\c.bak")");
    EXPECT_EQ(message_of(validate_filename("a\nb.bak")), R"(invalid MIB filename "a\nb.bak")");
}

SourceFile file(std::string name, std::size_t size, char fill = 'x') {
    return {std::move(name), std::string(size, fill)};
}

// The first failing check in the caller's order of files decides.
TEST(CheckFiles, OrderOfRefusals) {
    std::vector<SourceFile> sixty_four, sixty_five;
    for (int i = 0; i < 64; ++i) sixty_four.push_back(file(std::to_string(i) + ".mib", 1));
    sixty_five = sixty_four;
    sixty_five.push_back(file("64.mib", 1));
    // This file breaks two rules, a NUL byte and 3 MiB against a 2 MiB limit, so the message it
    // gets shows which check runs first.
    std::string nul_3mib(3 * 1024 * 1024, 'x');
    nul_3mib[10] = '\0';
    const std::uint64_t two = max_file_bytes;
    struct Case {
        const char* what;
        std::vector<SourceFile> files;
        std::string expected;
    };
    // The total is checked as it grows. In the last row eight files of 2097152 bytes make exactly
    // 16777216, and the ninth makes 16777217 and stops the count; had the tenth been added, the
    // message would say 18874369.
    const Case cases[] = {
        {"none", {}, "a MIB bundle must contain at least one file"},
        {"64 files", sixty_four, "ok"},
        {"65 files", sixty_five, "MIB bundle contains 65 files; limit is 64"},
        {"empty before a slash", {file("b.mib", 0), file("a/b.mib", 1)}, R"(MIB file "b.mib" is empty)"},
        {"slash before empty", {file("a/b.mib", 1), file("b.mib", 0)}, R"(invalid MIB filename "a/b.mib")"},
        {"duplicate", {file("a.mib", 1), file("a.mib", 1)}, R"(duplicate MIB filename "a.mib")"},
        {"case differs", {file("A.mib", 1), file("a.mib", 1)}, "ok"},
        {"NUL before size", {{"n.mib", nul_3mib}}, R"(MIB file "n.mib" contains binary NUL bytes)"},
        {"exactly 2 MiB", {file("a.mib", two)}, "ok"},
        {"2 MiB + 1",
         {file("a.mib", two + 1)},
         R"(MIB file "a.mib" contains 2097153 bytes; per-file limit is 2097152)"},
        {"exactly 16 MiB",
         {file("1.mib", two), file("2.mib", two), file("3.mib", two), file("4.mib", two), file("5.mib", two),
          file("6.mib", two), file("7.mib", two), file("8.mib", two)},
         "ok"},
        {"running sum crosses",
         {file("1.mib", two), file("2.mib", two), file("3.mib", two), file("4.mib", two), file("5.mib", two),
          file("6.mib", two), file("7.mib", two), file("8.mib", two), file("9.mib", 1), file("10.mib", two)},
         "MIB bundle contains 16777217 bytes; total limit is 16777216"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(check_files(c.files)), c.expected) << c.what;
}

TEST(ValidationErrorText, EveryVariant) {
    // Member order differs between variants: DuplicateModule takes the module before the files,
    // ReservedModule the file before the module. Both hold strings, so a swap would compile and
    // show only in the text.
    const std::pair<ValidationError, std::string> cases[] = {
        {ValidationError::NoModule{"x.mib"}, R"(MIB file "x.mib" does not contain a loadable module definition)"},
        {ValidationError::DuplicateModule{"FOO-MIB", "a.mib", "b.mib"},
         R"(MIB module "FOO-MIB" is advertised by both "a.mib" and "b.mib")"},
        {ValidationError::ReservedModule{"s.mib", "SNMPv2-SMI"},
         R"(MIB file "s.mib" supplies reserved base module "SNMPv2-SMI"; Corvane provides that module internally)"},
        {ValidationError::TooManyModules{129, 128}, "MIB bundle advertises 129 modules; limit is 128"},
        {ValidationError::TooManyObjects{50001, 50000}, "MIB bundle resolved 50001 objects; limit is 50000"},
        {ValidationError::Loader{"boom"}, "MIB parser could not load the submitted bundle: boom"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// The command prints 64 hex digits before the file name, and the final substr keeps just those. If
// popen fails the result is empty and the comparison fails.
std::string sha256sum(const std::string& bytes) {
    char path[] = "/tmp/corvane-mib-digest-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    std::string out;
    if (FILE* p = ::popen(("sha256sum " + std::string(path)).c_str(), "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    ::unlink(path);
    return out.substr(0, 64);
}

// Each name and each content is preceded by its length as eight big-endian bytes: 8 + 5 + 8 + 3 =
// 24. The size is passed explicitly because the literal begins with NUL, and the pieces are split
// because the a of a.mib would otherwise extend the hex escape before it.
TEST(Digest, FramedStreamMatchesSha256sum) {
    // One file a.mib holding abc: the 24-byte framed stream.
    const std::string stream(
        "\0\0\0\0\0\0\0\x05"
        "a.mib"
        "\0\0\0\0\0\0\0\x03"
        "abc",
        24);
    const std::vector<SourceFile> one{{"a.mib", "abc"}};
    EXPECT_EQ(bundle_digest(one), sha256sum(stream));
    // Pins the value itself, so changing the framing in both the library and the stream above
    // still fails.
    EXPECT_EQ(bundle_digest(one), "d3cacead2a45a7be44a6d4f64f7904d58b5ae48185754c6b2cebb7b22e63849e");
    std::string bytes;
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats.
    for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
    EXPECT_EQ(hex_digest(bytes), sha256sum(bytes));
}

// The second row joins to the same bytes as the base, a.mibabcb.mibdef, so only the lengths, 4 and
// 4 instead of 5 and 3, tell them apart.
TEST(Digest, FramingSeparatesNamesAndContents) {
    const std::vector<SourceFile> base{{"a.mib", "abc"}, {"b.mib", "def"}};
    const std::vector<std::vector<SourceFile>> others{
        {{"a.mib", "abcd"}, {"b.mib", "ef"}},  // bytes moved between files
        {{"a.mi", "babc"}, {"b.mib", "def"}},  // bytes moved from name to content
        {{"a.mib", "abc"}, {"c.mib", "def"}},  // renamed
        {{"b.mib", "def"}, {"a.mib", "abc"}},  // order (callers sort first)
    };
    for (const auto& o : others) EXPECT_NE(bundle_digest(base), bundle_digest(o));
}

}  // namespace
}  // namespace corvane::mib
