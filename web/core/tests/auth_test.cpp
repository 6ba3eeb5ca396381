// The administrator credential: PHC texts both ways (also against Debian's
// argon2-cffi), the file's creation and its load refusals, a link planted at
// the path around the one open, and the bounded verifier.

#include "web/core/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>
#include <mutex>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::web::auth {
namespace {

using corvane::test_support::TempDir;

// At 21 bytes this clears the 12-character minimum that `initialize` enforces, so the same
// constant serves both the hashing tests and the file-creation tests.
constexpr std::string_view right_password = "correct horse battery";

// One hash for the whole suite: each costs 19 MiB and tens of milliseconds.
const std::string& known_hash() {
    // The salt is random, so two calls of `hash_password` give different texts. Keeping one result
    // in a function-local static lets tests compare a loaded or returned hash with `known_hash()`
    // for exact equality.
    static const std::string hash = *hash_password(right_password);
    return hash;
}

// The helper returns a value, so it uses EXPECT: gtest's ASSERT macros return without one and
// compile only in void functions.
TempDir scratch() {
    auto dir = TempDir::create("corvane-auth");
    EXPECT_TRUE(dir) << dir.error();
    return std::move(*dir);
}

// The mode is set by a separate `chmod` because a mode given at creation is filtered by the umask,
// while `chmod` sets exactly the bits asked for. The load tests depend on that, since 0640 and
// 0600 must lead to different outcomes.
std::filesystem::path write_mode(const TempDir& dir, std::string_view name, std::string_view bytes, mode_t mode) {
    auto path = dir.write(name, bytes);
    EXPECT_TRUE(path) << path.error();
    EXPECT_EQ(::chmod(path->c_str(), mode), 0);
    return *path;
}

// Serializing checks neither the name nor the hash, which lets the load tests write records that
// `initialize` would refuse, such as the name "a b" or the hash "plain text".
std::string credential_text(std::string_view username, std::string_view hash) {
    return serialize_stored_admin(StoredAdmin{std::string(username), std::string(hash)});
}

// ---------------------------------------------------------------- PHC

TEST(Phc, ParsesAndFormatsTheCanonicalText) {
    // Unpadded Base64 carries 6 bits a character. The salt's 22 characters hold 132 bits, which is
    // 16 bytes and 4 spare bits; the hash's 43 hold 258 bits, which is 32 bytes and 2 spare bits.
    const std::string text =
        "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$"
        "3wgLLkIB+xRX8dx+kdjTrCCWkPbTlkKVXD4xIEQwz1E";
    auto phc = parse_phc(text);
    ASSERT_TRUE(phc) << phc.error();
    EXPECT_EQ(phc->algorithm, "argon2id");
    EXPECT_EQ(phc->version, 19u);
    ASSERT_EQ(phc->params.size(), 3u);
    // Parameters keep the order of the text, and their values stay strings. That is what allows
    // the formatted result below to match the input byte for byte.
    EXPECT_EQ(phc->params[0], (std::pair<std::string, std::string>{"m", "19456"}));
    EXPECT_EQ(phc->salt, "somesaltsomesalt");
    EXPECT_EQ(phc->hash->size(), 32u);
    EXPECT_EQ(format_phc(*phc), text);
}

TEST(Phc, AcceptsOptionalPartsAndRefusesMalformedTexts) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    // The refused texts differ from an accepted form in one respect each, for example a leading
    // zero in the version, a repeated parameter name or an empty salt. In the last row the salt
    // ends in R instead of Q. Eleven characters hold 66 bits for 8 bytes, so the last 2 bits are
    // spare; Q is 010000 and leaves them zero, R is 010001 and does not. Refusing it keeps one
    // text per value.
    const Case cases[] = {
        {"$argon2id", true},
        {"$argon2id$v=19", true},
        {"$argon2id$m=65536,t=3,p=4$c2FsdHNhbHQ", true},
        {"$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", true},  // another scheme parses
        {"", false},
        {"argon2id$v=19", false},
        {"$", false},
        {"$Argon2id", false},
        {"$argon2id$v=x", false},
        {"$argon2id$v=019", false},
        {"$argon2id$m=1,m=2$c2FsdHNhbHQ", false},
        {"$argon2id$m=$c2FsdHNhbHQ", false},
        {"$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ=$aGFzaA", false},  // padding is not PHC Base64
        {"$argon2id$v=19$m=1,t=1,p=1$c2F*dHNhbHQ$aGFzaA", false},
        {"$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHQ$aGFzaA$extra", false},
        {"$argon2id$v=19$m=1,t=1,p=1$$aGFzaA", false},
        {"$argon2id$v=19$m=1,t=1,p=1$c2FsdHNhbHR$aGFzaA", false},  // non-zero trailing bits
    };
    for (const auto& c : cases) {
        auto phc = parse_phc(c.text);
        // The error may be read only when parsing failed, hence the choice inside the message: a
        // malformed text that is accepted by mistake has no error to print.
        EXPECT_EQ(phc.has_value(), c.valid) << c.text << ": " << (phc ? std::string("parsed") : phc.error());
    }
}

TEST(Phc, NewHashesUseTheFixedParametersAndVerify) {
    const std::string& hash = known_hash();
    auto phc = parse_phc(hash);
    ASSERT_TRUE(phc) << phc.error();
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
    EXPECT_EQ(phc->salt->size(), 16u);
    EXPECT_EQ(phc->hash->size(), 32u);
    // The salt takes 22 characters, the separator 1 and the hash 43. With the 31-character prefix
    // the whole text is 97 characters long.
    EXPECT_EQ(hash.size(), std::string_view("$argon2id$v=19$m=19456,t=2,p=1$").size() + 22 + 1 + 43);
    EXPECT_TRUE(verify_password(hash, right_password));
    // The extra trailing space must count: verification compares the password as given and does
    // not trim it.
    EXPECT_FALSE(verify_password(hash, "correct horse battery "));
    EXPECT_NE(*hash_password(right_password), hash) << "every hash has a fresh salt";
}

TEST(Phc, VerificationRefusesWhatIsNotAnArgon2Hash) {
    const std::string& hash = known_hash();
    auto phc = *parse_phc(hash);
    // Every variant below starts from a fresh copy of the parsed hash and changes one thing, so a
    // refusal can come only from that change.
    PhcString other = phc;
    other.algorithm = "scrypt";
    // Salt, costs and hash bytes are still the right ones here; only the scheme name is not an
    // Argon2 one, and that alone must refuse the password.
    EXPECT_FALSE(verify_password(format_phc(other), right_password));
    PhcString no_hash = phc;
    no_hash.hash.reset();
    EXPECT_FALSE(verify_password(format_phc(no_hash), right_password));
    PhcString flipped = phc;
    (*flipped.hash)[0] = static_cast<char>((*flipped.hash)[0] ^ 1);
    // A single flipped bit in the first hash byte leaves a well-formed text, so this refusal comes
    // from the comparison and not from the parser.
    EXPECT_FALSE(verify_password(format_phc(flipped), right_password));
    PhcString defaults = phc;  // version and costs left out: the defaults are ours
    defaults.version.reset();
    defaults.params.clear();
    // This passes only while the values assumed for missing parts equal those `known_hash` was
    // made with: version 19, m=19456, t=2, p=1. Changing the verifier's defaults would make such a
    // shortened text verify against other costs and fail.
    EXPECT_TRUE(verify_password(format_phc(defaults), right_password));
    EXPECT_FALSE(verify_password("not a hash", right_password));
}

// The input becomes the child's standard input, which is where the Python scripts below read the
// password from.
corvane::test_support::RunOptions input_options(std::string input) {
    corvane::test_support::RunOptions options;
    options.input = std::move(input);
    return options;
}

// Debian's argon2-cffi under the system interpreter: the python3 on PATH may
// be another one without Debian's modules.
std::optional<std::string> python_argon2_missing() {
    // A failed start and a failed import are treated alike: both give the text for a skip. An
    // empty optional means that the module can be used.
    auto r = corvane::test_support::run_program({"/usr/bin/python3", "-c", "import argon2"});
    if (!r || !r->exited_zero()) return "SKIPPED: /usr/bin/python3 cannot import argon2 (python3-argon2)";
    return std::nullopt;
}

TEST(Phc, HashesOfArgon2CffiVerifyHere) {
    // GTEST_SKIP returns from the function it stands in, so it has to be in the test body; inside
    // the helper it would end only the helper.
    if (auto missing = python_argon2_missing()) GTEST_SKIP() << *missing;
    // The script prints four hashes: the library's default costs, our costs, then Argon2i and
    // Argon2d with two lanes and a 24-byte hash. The verifier therefore has to take the variant,
    // costs and hash length from the text instead of assuming its own.
    const char* script = R"(
import sys
from argon2 import PasswordHasher, low_level
pw = sys.stdin.buffer.read()
print(PasswordHasher().hash(pw))
print(PasswordHasher(time_cost=2, memory_cost=19456, parallelism=1).hash(pw))
for t in (low_level.Type.I, low_level.Type.D):
    print(low_level.hash_secret(pw, b"0123456789abcdef", time_cost=1, memory_cost=8192,
                                parallelism=2, hash_len=24, type=t).decode())
)";
    // The password is sent without a line end, because the script hashes all the bytes it reads
    // and a newline would become part of the password.
    auto r = corvane::test_support::run_program({"/usr/bin/python3", "-c", script},
                                                input_options(std::string(right_password)));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->exited_zero()) << r->describe();
    std::vector<std::string> hashes;
    std::string_view out = r->out;
    // Python's `print` ends each hash with a newline, so removing the line and its newline leaves
    // nothing after the fourth and no empty entry is added. Without a final newline, `substr`
    // takes the rest and the whole remainder is removed, which still ends the loop.
    while (!out.empty()) {
        const auto nl = out.find('\n');
        hashes.emplace_back(out.substr(0, nl));
        out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    }
    ASSERT_EQ(hashes.size(), 4u) << r->out;
    for (const auto& hash : hashes) {
        auto phc = parse_phc(hash);
        ASSERT_TRUE(phc) << hash << ": " << phc.error();
        EXPECT_EQ(format_phc(*phc), hash) << "our canonical form is theirs";
        EXPECT_TRUE(verify_password(hash, right_password)) << hash;
        EXPECT_FALSE(verify_password(hash, "wrong password!")) << hash;
    }
}

TEST(Phc, OurHashesVerifyInArgon2Cffi) {
    if (auto missing = python_argon2_missing()) GTEST_SKIP() << *missing;
    // The input is the hash, a newline and the password. Splitting at the first newline only is
    // enough, as a PHC text contains none. `verify` takes the costs from the hash text, so the
    // hasher's own defaults do not matter.
    const char* script = R"(
import sys
from argon2 import PasswordHasher
from argon2.exceptions import VerifyMismatchError
hash, pw = sys.stdin.read().split("\n", 1)
ph = PasswordHasher()
print(ph.verify(hash, pw))
try:
    ph.verify(hash, pw + "x")
    print("mismatch accepted")
except VerifyMismatchError:
    print("mismatch refused")
)";
    auto r = corvane::test_support::run_program({"/usr/bin/python3", "-c", script},
                                                input_options(known_hash() + "\n" + std::string(right_password)));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->exited_zero()) << r->describe();
    // The first line is the printed return value of `verify`. The second shows that the password
    // with an "x" added raised the mismatch exception, so the check is not simply accepting
    // everything.
    EXPECT_EQ(r->out, "True\nmismatch refused\n");
}

// ---------------------------------------------------------------- records

TEST(StoredAdminRecord, WrittenFormIsFixed) {
    // The comparison is byte for byte, including the two-space indent and the missing final
    // newline. The padding in `Load.RefusalTable` relies on the closing brace being the last byte.
    EXPECT_EQ(serialize_stored_admin(StoredAdmin{"admin", "$argon2id$x"}),
              "{\n  \"username\": \"admin\",\n  \"password_hash\": \"$argon2id$x\"\n}");
}

TEST(StoredAdminRecord, DiagnosticFormsRedactTheHash) {
    EXPECT_EQ(fmt::format("{}", User{"admin", "$argon2id$secret"}),
              "User { username: \"admin\", password_hash: <redacted> }");
    EXPECT_EQ(fmt::format("{}", StoredAdmin{"admin", "$argon2id$secret"}),
              "StoredAdmin { username: \"admin\", password_hash: <redacted> }");
    // For the backend only the absence of the hash is checked, so its diagnostic text may change
    // freely as long as that holds.
    EXPECT_EQ(fmt::format("{}", Backend(StoredAdmin{"admin", "$argon2id$secret"})).find("secret"), std::string::npos);
}

TEST(Username, RuleTable) {
    // The two long names sit on either side of the upper length limit. The name ending in bytes c3
    // a9 is 5 bytes long and so within the length bounds; it is refused because those bytes are
    // not ASCII.
    const std::pair<std::string_view, bool> cases[] = {
        {"ab", false},
        {"abc", true},
        {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true},
        {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), false},
        {"Ad-min_9", true},
        {"ad.min", false},
        {"ad min", false},
        {"adm\xc3\xa9", false},
        {"", false},
    };
    for (const auto& [name, ok] : cases) {
        auto r = validate_username(name);
        EXPECT_EQ(r.has_value(), ok) << name;
        if (!r) {
            // One message covers both kinds of refusal, length and character set, and `initialize`
            // and `Backend::load` are expected to report the same text.
            EXPECT_EQ(r.error(), "username must be 3-64 ASCII letters, numbers, hyphens, or underscores");
        }
    }
}

// ---------------------------------------------------------------- creation

TEST(Initialize, RefusalsAndPasswordBounds) {
    auto dir = scratch();
    const auto path = dir / "admin.json";
    // Only a minimum counted in bytes accepts this password: it has 12 bytes, but counted in
    // characters it would reach 6 and be refused.
    std::string accented;
    for (int i = 0; i < 6; ++i) accented += "\xc3\xa9";  // 12 bytes, 6 characters
    struct Case {
        std::string username;
        std::string password;
        std::string error;  // empty: accepted
    };
    // The password lengths sit on the bounds: 11 is refused, 12 bytes pass, 1024 pass and 1025 are
    // refused. The short username comes with an acceptable password, so the name is the only cause
    // of that refusal.
    const Case cases[] = {
        {"admin", std::string(11, 'p'), "administrator password must contain at least 12 characters"},
        {"admin", std::string(1025, 'p'), "administrator password exceeds the 1024-byte limit"},
        {"ad", std::string(12, 'p'), "username must be 3-64 ASCII letters, numbers, hyphens, or underscores"},
        {"admin", accented, ""},
        {"admin", std::string(1024, 'p'), ""},
    };
    for (const auto& c : cases) {
        // Force is off, so a file left by an accepted case would turn the next one into an
        // "already exists" refusal. Removing a path that does not exist is no error.
        std::filesystem::remove(path);
        auto r = initialize(path, c.username, c.password, false);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            auto backend = Backend::load(path);
            ASSERT_TRUE(backend) << backend.error();
            // Loading the new file and signing in with the same pair checks the whole round trip:
            // the written mode, the record's form and the stored hash.
            EXPECT_TRUE(backend->authenticate_blocking({c.username, c.password}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
            // A refusal must come before anything is written at the path.
            EXPECT_FALSE(std::filesystem::exists(path));
        }
    }
}

TEST(Initialize, ExistingFileNeedsForceAndIsReplacedWithMode0600) {
    auto dir = scratch();
    // The old file is deliberately 0644, so the 0600 found later shows that the rotation does not
    // carry over the mode of the file it replaces.
    const auto path = write_mode(dir, "admin.json", "old", 0644);
    auto refused = initialize(path, "admin", std::string(right_password), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              fmt::format("admin credential file {} already exists; use --force to rotate it", path.native()));
    // A refused call leaves the old bytes as they were.
    EXPECT_EQ(*corvane::test_support::read_file(path), "old");

    ASSERT_TRUE(initialize(path, "admin", std::string(right_password), true));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600 with none of them set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto backend = Backend::load(path);
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_EQ(backend->username(), "admin");
    // Nothing but the credential is left in the directory.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Initialize, SymbolicLinksAtThePath) {
    auto dir = scratch();
    const auto target = write_mode(dir, "target.json", "target", 0600);
    const auto link = dir / "admin.json";
    std::filesystem::create_symlink(target, link);
    // Without force, a link to an existing file counts as an existing credential and gets the
    // ordinary message. With force the link itself is the reason to refuse, and the target keeps
    // its content.
    auto exists = initialize(link, "admin", std::string(right_password), false);
    ASSERT_FALSE(exists);
    EXPECT_NE(exists.error().find("already exists"), std::string::npos) << exists.error();
    auto forced = initialize(link, "admin", std::string(right_password), true);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), fmt::format("refusing to replace symbolic-link credential file {}", link.native()));
    EXPECT_EQ(*corvane::test_support::read_file(target), "target");

    const auto dangling = dir / "dangling.json";
    std::filesystem::create_symlink(dir / "nowhere", dangling);
    // A dangling link has no file behind it, yet it must not pass as a free path: a write that
    // followed it would create the file at the link's target. It is refused even though force is
    // off.
    auto refused = initialize(dangling, "admin", std::string(right_password), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("refusing to replace symbolic-link credential file {}", dangling.native()));
}

TEST(Initialize, MissingDirectoriesAreCreatedPrivate) {
    auto dir = scratch();
    // Two levels are missing, so the test can check that the intermediate directory is private
    // too, not just the one that holds the file.
    const auto path = dir / "a" / "b" / "admin.json";
    ASSERT_TRUE(initialize(path, "admin", std::string(right_password), false));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The path exists as a directory and force is on, so "already exists" cannot be the answer.
    // `std::filesystem::path::filename` would return ".." here, which means that a plain test for
    // an empty name would not catch this case.
    auto nameless = initialize(dir / "a" / "..", "admin", std::string(right_password), true);
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error(), "credential path has no file name");
}

// ---------------------------------------------------------------- loading

TEST(Load, RefusalTable) {
    auto dir = scratch();
    const std::string good = credential_text("admin", known_hash());
    struct Case {
        std::string name;
        std::string bytes;
        mode_t mode;
        std::string error_start;  // empty: loads
    };
    std::string padded = good;
    // The spaces go in before the closing brace, where JSON allows white space. The record stays
    // valid and is exactly 16384 bytes long, so only its size is put to the test.
    padded.insert(padded.size() - 1, std::string(16'384 - good.size(), ' '));
    std::string too_big = padded;
    // One more space gives 16385 bytes, the smallest size that must be refused.
    too_big.insert(too_big.size() - 1, " ");
    // The mode must equal 0600 in the permission bits: 0400 is refused although it is stricter,
    // while 04600 loads because the setuid bit is not compared. Unknown members are skipped, and
    // an array is read as username, then hash. A hash of another scheme loads, since loading asks
    // only for a valid PHC text; such a credential then fails at sign-in. Bytes that are not UTF-8
    // count as a read error, not as invalid JSON.
    const Case cases[] = {
        {"good", good, 0600, ""},
        {"setuid", good, 04600, ""},
        {"group-readable", good, 0640, "admin credential file {} must use mode 0600, found 0640"},
        {"owner-only-read", good, 0400, "admin credential file {} must use mode 0600, found 0400"},
        {"exactly-16384", padded, 0600, ""},
        {"16385", too_big, 0600, "admin credential file exceeds the 16384-byte limit"},
        {"not-json", "{", 0600, "invalid admin credential file: "},
        {"missing-hash", R"({"username": "admin"})", 0600,
         "invalid admin credential file: missing field `password_hash`"},
        {"twice", R"({"username": "admin", "username": "root", "password_hash": "$argon2id"})", 0600,
         "invalid admin credential file: duplicate field `username`"},
        {"trailing", good + " x", 0600, "invalid admin credential file: "},
        {"extra-member", R"({"note": [1, 2], "username": "admin", "password_hash": ")" + known_hash() + "\"}", 0600,
         ""},
        {"array-form", R"(["admin", ")" + known_hash() + "\"]", 0600, ""},
        {"bad-name", credential_text("a b", known_hash()), 0600,
         "username must be 3-64 ASCII letters, numbers, hyphens, or underscores"},
        {"not-phc", credential_text("admin", "plain text"), 0600, "invalid admin password hash: "},
        {"other-scheme", credential_text("admin", "$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"), 0600, ""},
        {"not-utf8", "{\"username\": \"adm\xff\"}", 0600, "could not read {}: "},
    };
    for (const auto& c : cases) {
        const auto path = write_mode(dir, c.name, c.bytes, c.mode);
        auto backend = Backend::load(path);
        // The expected text is known only at run time, so `fmt::runtime` is needed. Entries
        // without "{}" come out unchanged, the path argument being ignored; an entry with a
        // literal brace would have to double it.
        const std::string expected = fmt::format(fmt::runtime(c.error_start), path.native());
        if (c.error_start.empty()) {
            EXPECT_TRUE(backend) << c.name << ": " << backend.error();
        } else {
            ASSERT_FALSE(backend) << c.name;
            // Only the start is compared, because some messages go on with details from the JSON
            // or PHC parser that the table does not fix.
            EXPECT_TRUE(backend.error().starts_with(expected)) << c.name << ": " << backend.error();
            EXPECT_EQ(backend.error().find("argon2id$v=19$m=19456,t=2,p=1$"), std::string::npos)
                << "the hash never appears in a message";
        }
    }
}

TEST(Load, MissingFileAndSymbolicLink) {
    auto dir = scratch();
    auto missing = Backend::load(dir / "none.json");
    ASSERT_FALSE(missing);
    // The message combines the path with the system's text and number for ENOENT, which is 2 on
    // Linux.
    EXPECT_EQ(missing.error(), fmt::format("could not inspect {}: No such file or directory (os error 2)",
                                           (dir / "none.json").native()));
    // The target is a credential that would load by itself, with a valid record and mode 0600, so
    // the link is the only possible reason for the refusal.
    const auto target = write_mode(dir, "target.json", credential_text("admin", known_hash()), 0600);
    std::filesystem::create_symlink(target, dir / "link.json");
    auto link = Backend::load(dir / "link.json");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), fmt::format("refusing symbolic-link credential file {}", (dir / "link.json").native()));
}

TEST(Load, ALinkPlantedBeforeTheOpenIsRefusedAndASwapAfterItChangesNothing) {
    auto dir = scratch();
    const auto path = write_mode(dir, "admin.json", credential_text("admin", known_hash()), 0600);
    // The second file is equally valid but names another user, so a load that followed the link
    // would show up in the username.
    const auto other = write_mode(dir, "other.json", credential_text("intruder", known_hash()), 0600);

    // Between any inspection and the open: the path becomes a link.
    detail::LoadProbe plant;
    // The hook runs inside the load, just before the open, so a check of the path made earlier
    // cannot notice the link. The refusal has to come from the open itself.
    plant.before_open = [&] {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(other, path);
    };
    auto planted = detail::load_with_probe(path, plant);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), fmt::format("refusing symbolic-link credential file {}", path.native()));

    // After the open: whatever the path becomes, the opened file is the one read.
    std::filesystem::remove(path);
    // The path was a link until the removal above, which deletes the link and not its target.
    // Writing without that removal would go through the link and overwrite other.json.
    write_mode(dir, "admin.json", credential_text("admin", known_hash()), 0600);
    detail::LoadProbe swap;
    // Once the file is open, its descriptor keeps referring to it even after its name is removed.
    // The checks and the read must use that descriptor; going back to the path would reach the
    // "intruder" record.
    swap.after_open = [&] {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(other, path);
    };
    auto swapped = detail::load_with_probe(path, swap);
    ASSERT_TRUE(swapped) << swapped.error();
    EXPECT_EQ(swapped->username(), "admin");
}

TEST(Backend, AuthenticatesOnlyTheRightNameAndPassword) {
    const Backend backend(StoredAdmin{"admin", known_hash()});
    // The result is compared as a whole `User`, so the hash must be handed on unchanged as well as
    // the name.
    EXPECT_EQ(backend.authenticate_blocking({"admin", std::string(right_password)}), (User{"admin", known_hash()}));
    // These three use the right password, so the name alone decides: it is compared exactly, with
    // neither case folding nor trimming.
    EXPECT_FALSE(backend.authenticate_blocking({"root", std::string(right_password)}));
    EXPECT_FALSE(backend.authenticate_blocking({"Admin", std::string(right_password)}));
    EXPECT_FALSE(backend.authenticate_blocking({" admin", std::string(right_password)}));
    EXPECT_FALSE(backend.authenticate_blocking({"admin", "wrong password"}));
    EXPECT_EQ(backend.user_by_id("admin"), (User{"admin", known_hash()}));
    EXPECT_FALSE(backend.user_by_id("admin "));
    // Such a hash passes `Backend::load`, as the table above shows, but sign-in with it fails like
    // a wrong password instead of raising an error.
    const Backend other_scheme(StoredAdmin{"admin", "$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo"});
    EXPECT_FALSE(other_scheme.authenticate_blocking({"admin", std::string(right_password)}));
}

// ---------------------------------------------------------------- verifier

TEST(Verifier, RunsAtMostItsConcurrencyAndSkipsJobsNoLongerWanted) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> computed{0};
    Verifier verifier(4, [&](std::string_view, std::string_view password) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        ++computed;
        return password == "right";
    });
    std::mutex results_mutex;
    std::vector<Verification> results;
    std::atomic<int> done{0};
    // The result is stored before `done` is raised. A reader that sees `done` at 11 therefore also
    // sees all 11 results, which is why the counts at the end read the vector without the lock.
    auto record = [&](Verification v) {
        std::lock_guard lock(results_mutex);
        results.push_back(v);
        ++done;
    };
    // Odd values of i submit "right" and even ones "wrong", which makes five of each. The empty
    // third member means that no check is made whether the job is still wanted.
    for (int i = 0; i < 10; ++i) verifier.submit({"phc", i % 2 ? "right" : "wrong", {}, record});
    verifier.submit({"phc", "right", [] { return false; }, record});  // its request is gone
    // Wait until four are running and the rest queued.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The wait polls with a deadline, so a verifier that never reaches four workers fails the
    // expectations below instead of hanging in this loop.
    while (verifier.running() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(verifier.running(), 4u);
    // Eleven jobs less the four running leaves seven. The unwanted job is among them, so it is
    // still in the queue at this point and is dropped only when its turn comes.
    EXPECT_EQ(verifier.queued(), 7u);
    {
        // The flag is set under the mutex the workers wait with. Otherwise a worker could find it
        // false, miss the notification and then sleep on.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    while (done < 11 && std::chrono::steady_clock::now() < until + std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(done, 11);
    // Eleven callbacks but ten computations: the unwanted job was reported as skipped without
    // reaching the hash function.
    EXPECT_EQ(computed, 10);
    EXPECT_EQ(verifier.peak_running(), 4u);
    EXPECT_EQ(std::count(results.begin(), results.end(), Verification::match), 5);
    EXPECT_EQ(std::count(results.begin(), results.end(), Verification::no_match), 5);
    EXPECT_EQ(std::count(results.begin(), results.end(), Verification::skipped), 1);
}

TEST(Verifier, DestructionSkipsWhatIsStillQueued) {
    // The mutex, condition variable and counters stand outside the inner block, so they outlive
    // the verifier whose jobs still use them during its destruction.
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> skipped{0}, finished{0};
    std::thread releaser;
    {
        Verifier verifier(1, [&](std::string_view, std::string_view) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            return true;
        });
        for (int i = 0; i < 3; ++i)
            verifier.submit({"phc", "pw", {}, [&](Verification v) {
                                 if (v == Verification::skipped) ++skipped;
                                 ++finished;
                             }});
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The first job must be running before the block ends. If it were still queued, the
        // destruction could skip all three jobs and the expected split of one run and two skipped
        // would not hold.
        while (verifier.running() < 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Released once the destruction has skipped what was queued (or
        // after 30 s, when it does not): not after a fixed time, which a
        // loaded machine could let pass before the destruction began.
        releaser = std::thread([&] {
            const auto skipped_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (skipped < 2 && std::chrono::steady_clock::now() < skipped_by)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(mutex);
            release = true;
            cv.notify_all();
        });
    }
    releaser.join();
    // The running job completes and the two queued ones are skipped, so each of the three gets its
    // callback even though the verifier is going away.
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(skipped, 2);
}

TEST(Verifier, RealVerificationThroughTheBackendHalves) {
    const Backend backend(StoredAdmin{"admin", known_hash()});
    Verifier verifier;
    std::promise<Verification> promise;
    auto job = backend.verification_job({"admin", std::string(right_password)});
    // The backend fills in the hash and password, and the caller adds the callback before the job
    // is moved into the queue. The future then brings the result back from the worker's thread.
    job.done = [&](Verification v) { promise.set_value(v); };
    verifier.submit(std::move(job));
    const auto outcome = promise.get_future().get();
    EXPECT_EQ(outcome, Verification::match);
    // The name check and the password outcome are separate inputs to `conclude`, and only both
    // together give the user. A matching password with the wrong name gives none, and a skipped
    // verification counts as no match even when the name is right.
    EXPECT_EQ(backend.conclude(backend.username_matches("admin"), outcome), (User{"admin", known_hash()}));
    EXPECT_FALSE(backend.conclude(backend.username_matches("root"), outcome));
    EXPECT_FALSE(backend.conclude(true, Verification::skipped));
}

}  // namespace
}  // namespace corvane::web::auth
