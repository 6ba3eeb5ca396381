// The MIB upload's reader through the request API, the preview with stand-in
// validators, the install hand-over against a stand-in daemon that inspects
// what it is handed, and the page's view records.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/helper.hpp"
#include "libs/sys/fd.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/admin/mib_admin.hpp"
#include "web/admin/mib_upload.hpp"
#include "web/core/multipart.hpp"
#include "web/admin/tests/mib_fixtures.hpp"

namespace corvane::web {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using test_support::MultipartPart;

// A body handed out in pieces of 64 KiB, its length not announced, or one
// that never comes.
class PiecesSource final : public http::BodySource {
public:
    // With `stalls` set the body is never handed out, whatever it holds.
    explicit PiecesSource(std::string body, bool stalls = false) : body_(std::move(body)), stalls_(stalls) {}
    // The returned view points into `body_`, so it is valid only while this source lives. A body
    // of 100,000 bytes comes as 65,536, then 34,464, then an empty piece, which marks the end.
    asio::awaitable<std::expected<std::string_view, http::BodyError>> next_chunk() override {
        if (stalls_) {
            // An hour stands for "never" in a test. The wait is meant to be ended from outside by
            // the request's body deadline and not by the timer.
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        const std::size_t n = std::min<std::size_t>(65'536, body_.size() - at_);
        std::string_view piece(body_.data() + at_, n);
        at_ += n;
        co_return piece;
    }
    // With no length announced, the reader cannot refuse a large body in advance. It has to count
    // the bytes as they come, which is the path that the size cases test.
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
    bool finished() const override { return at_ == body_.size(); }

private:
    std::string body_;
    std::size_t at_ = 0;
    bool stalls_;
};

// Runs the asynchronous reader to its end on an event loop of its own, so that a test can call it
// like a plain function. The body passes through PiecesSource, so parts and boundaries may be
// split between chunks.
std::expected<mib_admin::MibUpload, mib_admin::UploadRefusal> collect(std::string content_type, std::string body,
                                                                      bool stalls = false) {
    asio::io_context io;
    http::Request request;
    request.method = "POST";
    request.target = "/admin/mibs/validate";
    request.headers.push_back({"content-type", std::move(content_type)});
    request.body_limit = upload_body_limit;
    // The deadline has already been reached when reading starts, so a stalled body times out at
    // once and the test does not have to wait.
    if (stalls) request.body_deadline = std::chrono::steady_clock::now();
    request.set_body_source(std::make_shared<PiecesSource>(std::move(body), stalls));
    std::optional<std::expected<mib_admin::MibUpload, mib_admin::UploadRefusal>> out;
    // The coroutine holds `request` and `out` by reference. That works because `io.run()` below
    // returns only when no work is left, while both are still in scope.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await mib_admin::collect_upload(request); }, asio::detached);
    io.run();
    // The optional is filled by the coroutine's last step, so it may be read only after `run()`
    // has returned.
    return std::move(*out);
}

// The names are numbered with at least two digits and stay distinct: files(9, n) gives M00.mib to
// M08.mib. Another stem keeps a second batch from clashing with the first, and the stem "a/" makes
// names that are refused.
std::vector<MultipartPart> files(int count, std::size_t bytes, std::string_view stem = "M") {
    std::vector<MultipartPart> parts;
    for (int i = 0; i < count; ++i)
        parts.push_back(test_support::file_part(fmt::format("{}{:02}.mib", stem, i), std::string(bytes, 'x')));
    return parts;
}

// Puts the token in front, where the reader meets it before any file. BrokenBodiesAndStalls
// searches the body for the default "tok" to find its cut.
std::vector<MultipartPart> with_token(std::vector<MultipartPart> parts, std::string token = "tok") {
    parts.insert(parts.begin(), test_support::token_part(std::move(token)));
    return parts;
}

// The left side is taken by value and extended, so neither operand changes and calls can be
// chained inside the case table.
std::vector<MultipartPart> operator+(std::vector<MultipartPart> a, const std::vector<MultipartPart>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case goes through the whole reader and expects either a number of kept files or one exact
// refusal. Limits are tried from both sides, the last accepted value and the first refused one.
TEST(MibUpload, LimitsNamesAndFields) {
    // Exactly the limit for one file, 2,097,152 bytes. Eight of these make 16,777,216, the limit
    // for the bundle, and one further byte is refused.
    const std::string two_mib(mib::max_file_bytes, 'x');
    // It has a file name but no field name. The refusal treats the missing name as an empty one:
    // unexpected multipart field "".
    const MultipartPart nameless{std::nullopt, std::string("a.mib"), std::nullopt, "x"};
    // The right field without a file name. Alone it is refused for the missing name, but as the
    // 65th part it is refused for the count, so the count is checked first.
    const MultipartPart no_filename{std::string("mib_files"), std::nullopt, std::nullopt, "x"};
    const struct Case {
        std::string what;
        std::vector<MultipartPart> parts;
        std::string refusal;       // empty: accepted
        // Nine files of 2 MiB are 18,874,368 bytes and fail as a broken read of M08.mib, not with
        // the message about the bundle's size. So the body limit leaves room for a full 16 MiB
        // bundle with its part headers, but stops the ninth file before its size can be added up.
        std::size_t accepted = 0;  // files kept when accepted
    } cases[] = {
        {"64 files", with_token(files(64, 1)), "", 64},
        {"a 65th part", with_token(files(65, 1)), "a MIB bundle may contain at most 64 files"},
        {"a 65th part without a file name", with_token(files(64, 1)) + std::vector{no_filename},
         "a MIB bundle may contain at most 64 files"},
        {"exactly 2 MiB", with_token({test_support::file_part("big.mib", two_mib)}), "", 1},
        {"one byte more", with_token({test_support::file_part("big.mib", two_mib + "x")}),
         "MIB file \"big.mib\" contains 2097153 bytes; limit is 2097152"},
        {"16 MiB in all", with_token(files(8, mib::max_file_bytes)), "", 8},
        {"one byte more in all", with_token(files(8, mib::max_file_bytes) + files(1, 1, "Z")),
         "MIB bundle contains 16777217 bytes; limit is 16777216"},
        {"past the body limit", with_token(files(9, mib::max_file_bytes)),
         "could not read MIB file \"M08.mib\": Error parsing `multipart/form-data` request"},
        {"a duplicate name",
         with_token({test_support::file_part("IF-MIB.txt", "a"), test_support::file_part("x.mib", "b"),
                     test_support::file_part("IF-MIB.txt", "c")}),
         "duplicate MIB filename \"IF-MIB.txt\""},
        {"names differing in case",
         with_token({test_support::file_part("IF-MIB.txt", "a"), test_support::file_part("if-mib.txt", "b")}), "", 2},
        {"a directory part", with_token({test_support::file_part("mibs/x.mib", "a")}),
         "invalid MIB filename \"mibs/x.mib\""},
        {"a backslash", with_token({test_support::file_part("mibs\\x.mib", "a")}),
         "invalid MIB filename \"mibs\\\\x.mib\""},
        {"no extension and an upper-case one",
         with_token({test_support::file_part("IF-MIB", "a"), test_support::file_part("vendor.MY", "b")}), "", 2},
        {"a second extension", with_token({test_support::file_part("vendor.mib.bak", "a")}),
         "invalid MIB filename \"vendor.mib.bak\""},
        {"an empty file name", with_token({test_support::file_part("", "a")}), "invalid MIB filename \"\""},
        {"no file name", with_token({no_filename}), "every MIB upload must have a filename"},
        {"an empty file", with_token({test_support::file_part("empty.mib", "")}), "", 1},
        {"another field", with_token({test_support::file_part("a.mib", "a"), {std::string("comment"), {}, {}, "hi"}}),
         "unexpected multipart field \"comment\""},
        {"a token field in capitals", with_token({{std::string("CSRF_TOKEN"), {}, {}, "x"}}),
         "unexpected multipart field \"CSRF_TOKEN\""},
        {"a nameless part", with_token({nameless}), "unexpected multipart field \"\""},
        {"two tokens", with_token({test_support::file_part("a.mib", "a"), test_support::token_part("again")}),
         "request contains more than one CSRF token"},
        {"a 256-byte token", with_token(files(1, 1), std::string(256, 't')), "", 1},
        {"a 257-byte token", with_token(files(1, 1), std::string(257, 't')), "request token is too long"},
        {"no token", files(1, 1), "request token is missing"},
        {"no file", with_token({}), "select at least one MIB source file"},
        // The first offending part decides, even before a later token.
        {"an early refusal", files(1, 1, "a/") + std::vector{test_support::token_part("t")},
         "invalid MIB filename \"a/00.mib\""},
    };
    for (const auto& c : cases) {
        auto r = collect(test_support::multipart_type, test_support::multipart_body(c.parts));
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().text;
            EXPECT_EQ(r->files.size(), c.accepted) << c.what;
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        // A refusal over content must not look like a timeout, since callers can tell the two
        // apart only by this flag.
        EXPECT_FALSE(r.error().timed_out) << c.what;
        EXPECT_EQ(r.error().text, c.refusal) << c.what;
    }
}

// The token stands between the two files here, so its position does not matter. The files have to
// keep the order of upload, "b.mib" before "A.mib", with no sorting.
TEST(MibUpload, KeepsOrderBytesAndToken) {
    // The length 6 is passed explicitly, because the literal begins with a NUL and would otherwise
    // give an empty string. The CR, LF and two dashes look like the start of a boundary line, and
    // the parser must still hand them over as content.
    auto r = collect(test_support::multipart_type,
                     test_support::multipart_body({test_support::file_part("b.mib", std::string("\0\r\n--x", 6)),
                                                   test_support::token_part("secret-token"),
                                                   test_support::file_part("A.mib", "A")}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->csrf_token, "secret-token");
    ASSERT_EQ(r->files.size(), 2u);
    EXPECT_EQ(r->files[0].name, "b.mib");
    EXPECT_EQ(r->files[0].bytes, std::string("\0\r\n--x", 6));
    EXPECT_EQ(r->files[1].name, "A.mib");
}

// The wording of a broken read names what was being read when the data ended: a file, the token,
// or the upload as a whole when no part was open.
TEST(MibUpload, BrokenBodiesAndStalls) {
    // The body holds the token "tok" and then a file of ten x. The first cut keeps two of the ten,
    // the second keeps only the "t" of the token, and the third takes off the two dashes that turn
    // the last boundary into the closing one.
    const std::string body = test_support::multipart_body(with_token(files(1, 10)));
    const struct {
        std::string what, content_type, body, refusal;
    } cases[] = {
        {"not multipart", "application/x-www-form-urlencoded", "a=b",
         "Invalid `boundary` for `multipart/form-data` request"},
        {"cut inside the file", test_support::multipart_type, body.substr(0, body.find("xxxxx") + 2),
         "could not read MIB file \"M00.mib\": Error parsing `multipart/form-data` request"},
        {"cut inside the token", test_support::multipart_type, body.substr(0, body.find("\r\n\r\ntok") + 5),
         "could not read request token: Error parsing `multipart/form-data` request"},
        {"no closing boundary", test_support::multipart_type, body.substr(0, body.rfind("--")),
         "could not read upload: Error parsing `multipart/form-data` request"},
    };
    for (const auto& c : cases) {
        auto r = collect(c.content_type, c.body);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text, c.refusal) << c.what;
    }
    // The body is complete and valid, but the source never delivers it. Only the flag is checked,
    // as it is what separates a timeout from a refusal.
    auto stalled = collect(test_support::multipart_type, body, true);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().timed_out);
}

// A byte order mark decides first, then the charset of the part's content type, then UTF-8. The
// fourth case shows the order: FE FF makes the bytes UTF-16BE although the type says utf-8.
TEST(MibUpload, TokenDecoding) {
    const struct {
        // Some literals are split in two because a hex escape takes in every hex digit that
        // follows: written in one piece, the "a" would become part of the escape. Values with NUL
        // bytes give their length explicitly.
        std::string bytes;
        // Charset names are matched without regard to case and may be quoted. An unknown name
        // falls back to UTF-8, where a lone E9 is invalid.
        std::optional<std::string_view> type;
        // Bytes that cannot be decoded become U+FFFD (EF BF BD) and do not fail the call. In
        // UTF-16LE, 3D D8 00 DE is the surrogate pair D83D DE00, which gives U+1F600 or F0 9F 98
        // 80; the first half alone gives U+FFFD.
        std::string text;
    } cases[] = {
        {"abc", std::nullopt, "abc"},
        {"\xef\xbb\xbf"
         "abc",
         std::nullopt, "abc"},
        {std::string("\xff\xfe"
                     "a\0b\0",
                     6),
         std::nullopt, "ab"},
        {std::string("\xfe\xff\0a\0b", 6), "text/plain; charset=utf-8", "ab"},
        {std::string("a\0b\0", 4), "text/plain; charset=\"UTF-16LE\"", "ab"},
        {std::string("\0a\0b", 4), "text/plain;charset=utf-16be", "ab"},
        {std::string("a\0\x3d\xd8\x00\xde", 6), "text/plain; charset=utf-16le", "a\xf0\x9f\x98\x80"},
        {std::string("a\0\x3d\xd8", 4), "text/plain; charset=utf-16le", "a\xef\xbf\xbd"},
        {"\xe9", "text/plain; charset=iso-8859-1", "\xc3\xa9"},
        {"\xe9", "text/plain; charset=klingon", "\xef\xbf\xbd"},
        {"a\xff", std::nullopt, "a\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(mib_admin::decode_token(c.bytes, c.type), c.text) << c.bytes;
    // A token of 128 UTF-16 units decodes to 128 bytes and is accepted.
    std::string wide;
    // Each t takes two bytes, so 256 bytes are sent, which is as many as the longest token
    // accepted in LimitsNamesAndFields.
    for (int i = 0; i < 128; ++i) wide += std::string("t\0", 2);
    auto r = collect(test_support::multipart_type,
                     test_support::multipart_body(
                         {{std::string("csrf_token"), {}, std::string("text/plain; charset=utf-16le"), wide},
                          test_support::file_part("a.mib", "x")}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->csrf_token, std::string(128, 't'));
}

// ---- the preview ----------------------------------------------------------

class Preview : public ::testing::Test {
protected:
    // Only the temporary directory is made here. Neither `staging` nor `root` below it exists yet,
    // so the code under test has to create both.
    void SetUp() override {
        auto dir = corvane::test_support::TempDir::create("mib-preview");
        ASSERT_TRUE(dir) << dir.error();
        dir_.emplace(std::move(*dir));
        root_ = dir_->path() / "staging" / "root";
    }

    // A validator that records its arguments and the mode of the directory
    // it was given, then answers `answer` with `exit_status`.
    fs::path stub(std::string_view name, const std::string& answer, int exit_status, bool silent = false) {
        // The answer goes into a file that the script prints with `cat`, so the JSON needs no
        // quoting for the shell.
        const fs::path answer_file = dir_->path() / (std::string(name) + ".json");
        std::ofstream(answer_file) << answer;
        const fs::path program = dir_->path() / name;
        // The stream is a temporary and closes at the end of this statement. That matters because
        // Linux refuses to execute a file that is still open for writing. In the script `$2` is
        // the directory after `--directory`. A silent validator records first and then becomes
        // `sleep` through `exec`, so no child process is left over when it is killed.
        std::ofstream(program) << fmt::format(
            "#!/bin/sh\n"
            "echo \"$@\" > {0}/args\n"
            "/usr/bin/stat -c %a \"$2\" > {0}/mode\n"
            "/bin/ls -A \"$2\" > {0}/listing\n"
            "{1}"
            "/bin/cat {2}\n"
            "exit {3}\n",
            dir_->path().string(), silent ? "exec /bin/sleep 60\n" : "", answer_file.string(), exit_status);
        // A file made by a stream has no execute permission, so the script could not be started
        // without this.
        fs::permissions(program, fs::perms(0755));
        return program;
    }

    // Returns the first line only, and an empty string when the file is missing.
    // StagingRootMustBeARealDirectory uses the latter as proof that the validator did not run.
    std::string seen(std::string_view what) const {
        std::ifstream in(dir_->path() / what);
        std::string line;
        std::getline(in, line);
        return line;
    }

    // Iterating over a missing directory throws, so a call also shows that the root itself is
    // still there after the preview below it has been removed.
    std::vector<std::string> root_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root_)) out.push_back(e.path().filename().string());
        return out;
    }

    std::optional<corvane::test_support::TempDir> dir_;
    fs::path root_;
};

// The names are deliberately not in alphabetical order, so the arguments show the order of upload
// while a sorted listing begins with A.txt. The empty second file has to be written too.
const std::vector<mib_admin::UploadedFile> two_files = {{"VENDOR-MIB.mib", "v"}, {"A.txt", ""}};

// Three answers in turn: a report, a well-formed error and JSON that is not a valid response.
// After each of them the staging root has to be empty again.
TEST_F(Preview, AnswersOfTheValidator) {
    mib::helper::HelperResponse ok;
    ok.report = test_support::sample_report();
    mib::helper::HelperResponse error;
    error.status = mib::helper::HelperStatus::error;
    error.error = mib::helper::HelperErrorReport{"parse_failed", "VENDOR-MIB: syntax error"};
    const auto program = stub("ok", json::to_compact(ok), 0);
    auto r = mib_admin::validate_uploaded_bundle(program, root_, two_files);
    ASSERT_TRUE(r) << r.error();
    // The whole response is compared, so each field has to survive the way into JSON and back.
    EXPECT_EQ(*r, ok);
    EXPECT_TRUE(std::regex_match(seen("args"), std::regex("--directory " + root_.string() +
                                                          "/preview-[0-9]+-[0-9]+-[0-9]+ VENDOR-MIB.mib A.txt")))
        << seen("args");
    // The mode is taken by the script while it runs, since the preview directory is gone once the
    // call returns. Only the owner may look into an upload.
    EXPECT_EQ(seen("mode"), "700");
    EXPECT_EQ(seen("listing"), "A.txt");  // ls sorts; both files are there
    EXPECT_TRUE(root_entries().empty()) << "no preview directory is left";
    EXPECT_EQ(fs::status(root_).permissions(), fs::perms::owner_all);

    // The exit status is 1, but the answer is well formed, so the call succeeds and hands the
    // error on as the validator's result. A failed call is kept for cases where no valid answer
    // was received.
    r = mib_admin::validate_uploaded_bundle(stub("error", json::to_compact(error), 1), root_, two_files);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, error);
    EXPECT_TRUE(root_entries().empty());

    // An empty object is valid JSON but lacks what a response needs, and the exit status 0 does
    // not make up for that.
    r = mib_admin::validate_uploaded_bundle(stub("broken", "{}", 0), root_, two_files);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("MIB validator helper returned an invalid protocol response: ")) << r.error();
    EXPECT_TRUE(root_entries().empty());
}

// The script would sleep for 60 s, far beyond the 8 s allowed, so the call can only end in time by
// giving up on it. The test therefore takes about eight seconds.
TEST_F(Preview, SilentValidatorRunsIntoItsDeadline) {
    auto r = mib_admin::validate_uploaded_bundle(stub("silent", "", 0, true), root_, two_files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "MIB validator helper exceeded its 8s deadline");
    EXPECT_TRUE(root_entries().empty());
}

TEST_F(Preview, StagingRootMustBeARealDirectory) {
    const fs::path real = dir_->path() / "real";
    fs::create_directories(real);
    // The link needs an existing parent. Normally the code under test creates it, but here the
    // link has to be in place before the call.
    fs::create_directories(root_.parent_path());
    fs::create_directory_symlink(real, root_);
    auto r = mib_admin::validate_uploaded_bundle(stub("ok", "{}", 0), root_, two_files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fmt::format("MIB staging path {} must be a non-symbolic-link directory", root_.string()));
    // The link leads to a usable directory, so the refusal is about the link itself, and nothing
    // may have been written through it.
    EXPECT_TRUE(fs::is_empty(real));
    EXPECT_EQ(seen("args"), "") << "the validator never ran";
}

// ---- the install hand-over ----------------------------------------------

// Listens on DIR/corvane.sock; on `mib_bundle_install` it looks at the named
// directory in DIR/mib-imports as the daemon would, then removes it (the
// claim) and answers with a mutation.
class StandInDaemon {
public:
    // What the daemon's side observed. The values are recorded before the directory is removed,
    // because the test can no longer look at it afterwards.
    struct Seen {
        std::string request;
        std::string token;
        unsigned dir_mode = 0;
        gid_t dir_group = 0;
        std::vector<std::tuple<std::string, unsigned, gid_t, std::string>> files;  // name, mode, group, bytes
    };

    // The socket is bound and listening before the constructor returns, so a client can connect at
    // once, even if the thread has not yet reached `accept4`.
    explicit StandInDaemon(fs::path dir) : socket_(dir / "corvane.sock"), imports_(dir / "mib-imports") {
        listener_ = sys::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The structure is zeroed and one byte less than its size is copied, so the path always
        // ends in a NUL.
        std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("stand-in daemon cannot listen");
        // The thread is started in the body and not in the initialiser list, because it writes to
        // `seen_`, which is declared after `thread_` and has to exist by then.
        thread_ = std::thread([this] { serve_one(); });
    }
    // When no client ever came, the thread is still blocked in `accept4`. Shutting the listener
    // down wakes it, and without that the join would wait for ever.
    ~StandInDaemon() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    const fs::path& socket() const { return socket_; }
    // Joins first, so the thread has finished writing before `seen_` is copied and no lock is
    // needed. It blocks until a client has been served, so it belongs after the install call.
    Seen seen() {
        if (thread_.joinable()) thread_.join();
        return seen_;
    }

private:
    // Serves a single connection and ends. It removes the upload before it answers, so a client
    // that has its answer finds the directory already gone.
    void serve_one() {
        sys::UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) return;
        char buffer[4096];
        // A stream socket may deliver the request in several pieces, so reading goes on until the
        // newline that ends it, or until the peer closes or an error occurs.
        while (seen_.request.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(c.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen_.request.append(buffer, static_cast<std::size_t>(n));
        }
        std::smatch m;
        if (std::regex_search(seen_.request, m, std::regex(R"re("staging_token":"([^"]*)")re"))) seen_.token = m[1];
        const fs::path upload = imports_ / seen_.token;
        struct stat st {};
        // The check for an empty token is needed: joining an empty name gives the import directory
        // itself, and `remove_all` below would delete all of it. `lstat` describes the entry
        // itself and does not follow a link.
        if (!seen_.token.empty() && ::lstat(upload.c_str(), &st) == 0) {
            // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so an
            // unwanted special bit would make the comparison fail.
            seen_.dir_mode = st.st_mode & 07777;
            seen_.dir_group = st.st_gid;
            for (const auto& e : fs::directory_iterator(upload)) {
                ::lstat(e.path().c_str(), &st);
                std::ifstream in(e.path(), std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                seen_.files.emplace_back(e.path().filename().string(), st.st_mode & 07777, st.st_gid, bytes);
            }
            // Directory order is unspecified. Sorting the tuples puts them in order of name, which
            // the expected list follows.
            std::ranges::sort(seen_.files);
            fs::remove_all(upload);
        }
        const std::string answer =
            R"({"version":1,"status":"ok","data":{"kind":"mutation","value":{"operation":"mib_bundle_install",)"
            R"("message":"installed MIB bundle abc disabled","published_runs":null}}})"
            "\n";
        (void)::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    }

    fs::path socket_, imports_;
    sys::UniqueFd listener_;
    std::thread thread_;
    Seen seen_;
};

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = corvane::test_support::TempDir::create("mib-install");
        ASSERT_TRUE(dir) << dir.error();
        dir_.emplace(std::move(*dir));
        imports_ = dir_->path() / "mib-imports";
        fs::create_directory(imports_);
        // As the daemon leaves it; as root, in a group of its own so that
        // the hand-over's group change shows.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(imports_.c_str(), 0, drop_box_group), 0);
        }
        // 01730 gives the owner full access, lets the group enter the directory and create entries
        // but not list them, and shuts out others. The sticky bit keeps group members from
        // removing each other's entries. `chmod` sets the exact mode whatever the umask is.
        ASSERT_EQ(::chmod(imports_.c_str(), 01730), 0);
    }
    bool empty_imports() const { return fs::is_empty(imports_); }

    // Used only when the tests run as root. Otherwise the directory keeps the group it was created
    // with, which is why the test compares with the directory's actual group and not with this
    // number.
    static constexpr gid_t drop_box_group = 47190;
    std::optional<corvane::test_support::TempDir> dir_;
    fs::path imports_;
};

// Follows one upload from both ends: the caller gets the daemon's message, and the daemon finds a
// directory and files that it can read through the drop box's group and that others cannot.
TEST_F(Install, DaemonSeesAPrivateGroupReadableUpload) {
    StandInDaemon daemon(dir_->path());
    // With 077 a directory created as 0770 would come out as 0700 and a file created as 0640 as
    // 0600, both closed to the group. The modes expected below are therefore reached only if they
    // are set explicitly. The old umask is restored before the first check can leave the test.
    const mode_t previous = ::umask(077);  // the umask must not decide the modes
    auto r = mib_admin::install_uploaded_bundle(imports_, daemon.socket(), two_files);
    ::umask(previous);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "installed MIB bundle abc disabled");
    const auto seen = daemon.seen();
    EXPECT_TRUE(std::regex_match(seen.token, std::regex("install-[0-9a-f]{32}"))) << seen.token;
    // The doubled braces are how fmt writes a single one. The line is compared in full, with the
    // newline that ends a request.
    EXPECT_EQ(seen.request,
              fmt::format(R"({{"version":1,"command":"mib_bundle_install","staging_token":"{}"}})", seen.token) + "\n");
    struct stat box {};
    ASSERT_EQ(::stat(imports_.c_str(), &box), 0);
    // Write permission for the group lets the daemon remove the entries when it claims the upload.
    // The files themselves are only readable for the group.
    EXPECT_EQ(seen.dir_mode, 0770u);
    EXPECT_EQ(seen.dir_group, box.st_gid);
    const decltype(seen.files) expected = {{"A.txt", 0640u, box.st_gid, ""},
                                           {"VENDOR-MIB.mib", 0640u, box.st_gid, "v"}};
    EXPECT_EQ(seen.files, expected);
    EXPECT_TRUE(empty_imports());
}

// First a good import directory without a daemon, then import paths that cannot be used. The error
// code separates a service that is away (`control_unavailable`) from a path that is refused as it
// stands (`invalid_request`).
TEST_F(Install, FailuresLeaveNothingBehind) {
    // No daemon: the socket is missing, the upload is removed again.
    auto r = mib_admin::install_uploaded_bundle(imports_, dir_->path() / "corvane.sock", two_files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "control_unavailable");
    EXPECT_TRUE(r.error().message.starts_with("control I/O error: ")) << r.error().message;
    // The upload had been placed before the connection failed. No daemon will ever claim it, so
    // the caller has to remove it.
    EXPECT_TRUE(empty_imports());

    const struct {
        std::string what;
        fs::path imports;
        std::string code, message;
    } cases[] = {
        {"no import directory", dir_->path() / "gone", "control_unavailable",
         "daemon MIB import directory is unavailable: No such file or directory (os error 2)"},
        {"a link to one", dir_->path() / "link", "invalid_request", "daemon MIB import path is unsafe"},
        {"a file", dir_->path() / "file", "invalid_request", "daemon MIB import path is unsafe"},
    };
    // The link leads to the valid import directory, so it can only be refused for being a link.
    // The table above holds paths alone, so link and file may be created after it.
    fs::create_directory_symlink(imports_, dir_->path() / "link");
    std::ofstream(dir_->path() / "file") << "x";
    for (const auto& c : cases) {
        // No daemon is listening here either, yet the messages are about the directory, so the
        // path is checked before the socket is tried.
        r = mib_admin::install_uploaded_bundle(c.imports, dir_->path() / "corvane.sock", two_files);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // This is also the target of the link, so it shows that nothing was written through it.
    EXPECT_TRUE(empty_imports());
}

// Eight characters for `install-` and 32 hex digits make the forty. The set drops duplicates, so a
// size of 64 means that no token came twice.
TEST(MibInstallToken, FortyCharactersTheDaemonAccepts) {
    std::set<std::string> tokens;
    for (int i = 0; i < 64; ++i) {
        auto t = mib_admin::install_token();
        ASSERT_TRUE(t) << t.error();
        EXPECT_TRUE(std::regex_match(*t, std::regex("install-[0-9a-f]{32}"))) << *t;
        tokens.insert(*t);
    }
    EXPECT_EQ(tokens.size(), 64u);
}

// ---- the page's records ---------------------------------------------------

records::MibModuleRegistration module(std::string name, std::optional<std::string> oid = std::nullopt) {
    records::MibModuleRegistration m;
    m.name = std::move(name);
    m.identity_oid = std::move(oid);
    return m;
}

TEST(MibPage, PrimaryModuleName) {
    // Has a further arc after 1.3.6.1.4.1. The last case tries the bare prefix, with and without
    // its final dot, and there the first module is chosen.
    const std::string vendor_arc = "1.3.6.1.4.1.9.1";
    const struct {
        std::vector<records::MibModuleRegistration> modules;
        std::string name;
    } cases[] = {
        {{}, "Unidentified bundle"},
        {{module("A-MIB"), module("B-MIB", vendor_arc)}, "B-MIB"},
        {{module("A-MIB"), module("B-MIB", "1.3.6.1.2.1.1")}, "A-MIB"},
        {{module("IF-MIB"), module("SNMPv2-TC")}, "IF-MIB"},
        {{module("IANAifType-MIB", vendor_arc), module("RFC1213-MIB"), module("X-MIB")}, "X-MIB"},
        {{module("RFC"), module("SNMPv2")}, "SNMPv2"},
        {{module("SNMPV2-TC")}, "SNMPV2-TC"},
        {{module("IETF-X", vendor_arc), module("if-mib")}, "if-mib"},
        {{module("A-MIB", "1.3.6.1.4.1."), module("B-MIB", "1.3.6.1.4.1")}, "A-MIB"},
    };
    for (const auto& c : cases) {
        records::MibBundleRecord r;
        r.modules = c.modules;
        EXPECT_EQ(mib_admin::primary_module_name(r), c.name) << c.name;
    }
}

// Only a settled state can be toggled. A degraded or removing bundle counts as not enabled, but it
// must not be offered for enabling either, so `can_toggle` cannot be derived from `enabled`.
TEST(MibPage, RowsByState) {
    const struct {
        records::MibBundleState state;
        std::string word;
        bool enabled, can_toggle;
    } cases[] = {
        {records::MibBundleState::disabled, "disabled", false, true},
        {records::MibBundleState::enabled, "enabled", true, true},
        {records::MibBundleState::degraded, "degraded", false, false},
        {records::MibBundleState::removing, "removing", false, false},
    };
    for (const auto& c : cases) {
        records::MibBundleRecord r;
        r.state = c.state;
        r.modules = {module("A-MIB"), module("B-MIB")};
        const auto v = mib_admin::bundle_view(r);
        EXPECT_EQ(v.state, c.word);
        EXPECT_EQ(v.enabled, c.enabled) << c.word;
        EXPECT_EQ(v.can_toggle, c.can_toggle) << c.word;
        EXPECT_EQ(v.module_names, "A-MIB, B-MIB");
        EXPECT_EQ(v.module_count, 2u);
    }
}

// Missing values are shown in two ways: a module's absent OID, organization or imports become an
// em dash, while a file without modules keeps an empty text.
TEST(MibPage, PreviewRecords) {
    const auto p = mib_admin::template_from_report(test_support::sample_report());
    ASSERT_EQ(p.modules.size(), 2u);
    EXPECT_EQ(p.modules[0].identity_oid, "1.3.6.1.4.1.99991");
    EXPECT_EQ(p.modules[0].imported_modules, "SNMPv2-SMI, SNMPv2-TC");
    EXPECT_EQ(p.modules[1].identity_oid, "\xe2\x80\x94");
    EXPECT_EQ(p.modules[1].organization, "\xe2\x80\x94");
    EXPECT_EQ(p.modules[1].imported_modules, "\xe2\x80\x94");
    ASSERT_EQ(p.files.size(), 2u);
    EXPECT_EQ(p.files[0].modules, "VENDOR-MIB, VENDOR-TC");
    EXPECT_EQ(p.files[1].modules, "");
    std::vector<std::string> locations;
    for (const auto& d : p.diagnostics) locations.push_back(d.location);
    // A location is built from what the diagnostic has: module, line and column give
    // "VENDOR-MIB:12:4", a module alone gives its name, and "bundle" stands in for a missing
    // module, with the line added if there is one, as in "bundle:7".
    EXPECT_EQ(locations, (std::vector<std::string>{"VENDOR-MIB:12:4", "bundle", "VENDOR-MIB", "bundle:7"}));
    ASSERT_EQ(p.unresolved.size(), 1u);
    EXPECT_EQ(p.unresolved[0].symbol, "ifIndex");
    EXPECT_FALSE(p.installable);
    EXPECT_EQ(p.blocking_issues, test_support::sample_report().blocking_issues);
}

}  // namespace
}  // namespace corvane::web
