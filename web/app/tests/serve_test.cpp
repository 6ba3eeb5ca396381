// `serve` before it listens: the transport rules for the listen address, the
// staging root, the import directory, the command line's usage errors; and
// the program's link (no SQLite in the console).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/app/serve.hpp"
#include "web/app/serve_cli.hpp"

namespace corvane::web {
namespace {

// Bounds a run of the web program, so that a command line accepted by mistake, which would leave a
// server listening, fails the test instead of hanging it.
corvane::test_support::RunOptions ten_seconds() {
    corvane::test_support::RunOptions o;
    o.time_limit = std::chrono::seconds(10);
    return o;
}

TEST(ServeTransport, ListenAddressTable) {
    const std::string loopback_refusal =
        "refusing non-loopback listen address {}; LAN exposure belongs to the hardened deployment phase";
    const std::string https_refusal = "refusing HTTPS listen address {}; select one explicit private LAN address";
    struct Case {
        std::string listen;
        bool tls;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:8080", false, true},     {"127.0.0.2:8080", false, true},
        {"[::1]:8080", false, true},         {"0.0.0.0:8080", false, false},
        {"192.168.1.10:8080", false, false}, {"[::ffff:127.0.0.1]:8080", false, false},
        {"10.1.2.3:8443", true, true},       {"172.16.0.1:8443", true, true},
        {"172.31.255.254:8443", true, true}, {"192.168.0.1:8443", true, true},
        {"[fd00::1]:8443", true, true},      {"172.32.0.1:8443", true, false},
        {"127.0.0.1:8443", true, false},     {"0.0.0.0:8443", true, false},
        {"[fe80::1]:8443", true, false},     {"8.8.8.8:8443", true, false},
        {"127.0.0.1:8080", true, false},
    };
    for (const auto& c : cases) {
        auto listen = parse_socket_address(c.listen);
        // Refused rows must parse too, so that their refusal comes from serve_transport and not
        // from the address syntax.
        ASSERT_TRUE(listen) << c.listen;
        std::optional<std::filesystem::path> cert, key;
        if (c.tls) {
            // The test creates neither file: the accepted rows expect the choice to rest on the
            // paths being given, not on their contents.
            cert = "/c.pem";
            key = "/k.pem";
        }
        auto t = serve_transport(*listen, false, cert, key);
        EXPECT_EQ(t.has_value(), c.accepted) << c.listen;
        // The expectation above does not stop the test, so `!t` guards error() against a result
        // that wrongly holds a value.
        if (!c.accepted && !t) {
            // The format is picked per row at run time, which needs fmt::runtime. The message must
            // show the address as the table spells it, brackets included.
            EXPECT_EQ(t.error(), fmt::format(fmt::runtime(c.tls ? https_refusal : loopback_refusal), c.listen));
        }
    }
    // This address would be fine for plain HTTP, so the case shows that half a TLS pair is an
    // error and not a fall back to HTTP.
    auto one =
        serve_transport(*parse_socket_address("127.0.0.1:8080"), false, std::filesystem::path("/c"), std::nullopt);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), "HTTPS requires both --tls-certificate and --tls-private-key");
    // The second argument has to come back as the cookie flag of the loopback alternative;
    // std::get throws if another alternative was chosen.
    auto secure = serve_transport(*parse_socket_address("127.0.0.1:8080"), true, std::nullopt, std::nullopt);
    ASSERT_TRUE(secure);
    EXPECT_TRUE(std::get<LoopbackHttp>(*secure).secure_session_cookie);
}

TEST(ServeTransport, SocketAddressSyntax) {
    // Each string breaks one rule: a host name, no port, IPv6 without brackets, IPv4 inside
    // brackets, a port above 65535, and a bracketed address without a port.
    for (const char* bad : {"localhost:8080", "127.0.0.1", "::1:8080", "[127.0.0.1]:80", "1.2.3.4:99999", "[::1]"})
        EXPECT_FALSE(parse_socket_address(bad)) << bad;
}

TEST(ServeState, ImportDirectory) {
    EXPECT_EQ(*mib_import_directory("/run/corvane/corvane.sock"), std::filesystem::path("/run/corvane/mib-imports"));
    // A bare file name has an empty parent path but is still accepted, and the result stays
    // relative.
    EXPECT_EQ(*mib_import_directory("corvane.sock"), std::filesystem::path("mib-imports"));
    // std::filesystem gives "/" as its own parent path, so a test for an empty parent would not
    // catch this case.
    EXPECT_EQ(mib_import_directory("/").error(), "control socket has no parent directory");
}

TEST(ServeState, StagingRoot) {
    auto dir = corvane::test_support::TempDir::create("web-staging");
    ASSERT_TRUE(dir);
    // Two levels are missing, so the call has to create the ancestor as well.
    const auto root = dir->path() / "a" / "staging";
    ASSERT_TRUE(mib_admin::prepare_staging_root(root));
    ::chmod(root.c_str(), 0755);
    // A second call on an existing root must succeed and also tighten the mode, here from 0755
    // back to 0700.
    ASSERT_TRUE(mib_admin::prepare_staging_root(root));
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so none of them may be set
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto link = dir->path() / "link";
    // The link leads to a root that was just accepted, so only the link itself can be the reason
    // for the refusal.
    std::filesystem::create_directory_symlink(root, link);
    EXPECT_EQ(mib_admin::prepare_staging_root(link).error(),
              fmt::format("MIB staging path {} must be a non-symbolic-link directory", link.string()));
    const auto file = *dir->write("file", "x");
    auto refused = mib_admin::prepare_staging_root(file);
    ASSERT_FALSE(refused);
    // rfind with position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(refused.error().rfind(fmt::format("could not create MIB staging directory {}: ", file.string()), 0), 0u)
        << refused.error();
}

TEST(ServeProgram, UsageErrorsExitTwo) {
    // Status 2 marks a bad command line, as against 1 for a failure after parsing. The rows cover
    // no subcommand, a certificate without its key, a host name, a repeated option, a value given
    // to a flag, an empty socket path and an unknown option.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"serve", "--tls-certificate", "/c.pem"},
        {"serve", "--listen", "localhost:8080"},
        {"serve", "--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"},
        {"serve", "--secure-session-cookie=true"},
        {"serve", "--socket", ""},
        {"serve", "--no-such-option"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {corvane::test_support::web_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = corvane::test_support::run_program(argv, ten_seconds());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exit_status, 2) << fmt::format("{}", fmt::join(args, " ")) << ": " << r->describe();
    }
}

TEST(ServeProgram, FailuresAreQuotedErrorLines) {
    auto dir = corvane::test_support::TempDir::create("web-serve");
    ASSERT_TRUE(dir);
    // This address is well formed, so the command line parses and the transport rule refuses it
    // afterwards, with status 1.
    auto r = corvane::test_support::run_program(
        {corvane::test_support::web_program(), "serve", "--listen", "0.0.0.0:8080"}, ten_seconds());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->err,
              "Error: \"refusing non-loopback listen address 0.0.0.0:8080; LAN exposure belongs to the hardened "
              "deployment phase\"\n");
    // A missing credential: the staging root is made first all the same.
    const auto staging = dir->path() / "staging";
    // Port 0 lets the kernel choose a free port, so the run cannot clash with another server. The
    // credential file is never written to the new directory.
    r = corvane::test_support::run_program(
        {corvane::test_support::web_program(), "serve", "--listen", "127.0.0.1:0", "--auth-file",
         (dir->path() / "admin.json").string(), "--mib-staging-directory", staging.string()},
        ten_seconds());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 1) << r->describe();
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    EXPECT_EQ(r->err.rfind("Error: \"could not inspect ", 0), 0u) << r->err;
}

TEST(ServeProgram, LinksNoSqlite) {
    // ldd also lists indirect dependencies, so SQLite pulled in by another shared library fails
    // the test too.
    auto r = corvane::test_support::run_program({"ldd", corvane::test_support::web_program()});
    ASSERT_TRUE(r && r->exited_zero()) << (r ? r->describe() : r.error());
    EXPECT_EQ(r->out.find("libsqlite3"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace corvane::web
