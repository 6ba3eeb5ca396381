// The one-shot collector on a real wire: a namespace pair joined by a veth,
// with snmpd answering on the far side.

#include <gtest/gtest.h>

#include <optional>

#include "libs/json/value.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using test_support::Netns;
using test_support::RunResult;

// Two namespaces, a (where the collector runs, 198.51.100.1/29 on a0) and b
// (198.51.100.2/29 on b0, running snmpd), made once for the whole binary.
// Without root or snmpd the tests skip; as root, a pair that cannot be built
// or an snmpd that does not answer fails them.
class Pair : public ::testing::Environment {
public:
    // Both strings empty means the pair is ready. REQUIRE_PAIR reads them at the start of each
    // test, and a skip reason takes precedence over a failure.
    static inline std::string skip_reason;
    static inline std::string failure;
    static inline std::optional<Netns> a, b;
    static inline std::optional<test_support::TempDir> dir;
    // Lower case here, while config() spells the same address in upper case, so a test can tell an
    // address seen on the wire from one copied out of the configuration.
    static inline const std::string b_mac = "00:00:5e:00:53:b2";

    // Nothing is reported from here: the outcome is stored, and each test then skips or fails by
    // itself.
    void SetUp() override {
        if (auto missing = test_support::missing_namespace_privilege()) {
            skip_reason = "SKIPPED: " + *missing;
            return;
        }
        // snmpget is needed as well as snmpd, because build() uses it to find out when the daemon
        // answers.
        for (const char* peer : {"snmpd", "snmpget"}) {
            if (!test_support::program_installed(peer)) {
                skip_reason = std::string("SKIPPED: ") + peer + " is not installed (run scripts/install-deps)";
                return;
            }
        }
        failure = build();
    }

    void TearDown() override {
        // The namespaces take snmpd down with them.
        a.reset();
        b.reset();
        // Goes last, since snmpd's configuration, pid, log and output files are in this directory.
        dir.reset();
    }

    // Fails the calling test when the pair is not there.
private:
    // Returns an empty string on success, otherwise the text of the first step that failed. What
    // was made before a failure stays in the static members until TearDown. The cable comes before
    // snmpd, which binds to the address that the cable step gives b0.
    static std::string build() {
        auto made_dir = test_support::TempDir::create("collect-once-lab");
        if (!made_dir) return made_dir.error();
        dir.emplace(std::move(*made_dir));
        auto made_a = Netns::create("a");
        if (!made_a) return made_a.error();
        a.emplace(std::move(*made_a));
        auto made_b = Netns::create("b");
        if (!made_b) return made_b.error();
        b.emplace(std::move(*made_b));
        auto wired = test_support::cable(*a, {"a0", "", "198.51.100.1/29"}, *b, {"b0", b_mac, "198.51.100.2/29"});
        if (!wired) return wired.error();
        auto conf = dir->write("snmpd.conf",
                               "agentAddress udp:198.51.100.2:161\n"
                               "rocommunity colab 198.51.100.0/29\n"
                               "sysName far-side\n");
        if (!conf) return conf.error();
        const std::string d = dir->path().string();
        // With -C only this configuration file is read, not the system's own. Without -f snmpd
        // goes into the background, so the shell command ends while the daemon runs on.
        auto started =
            b->sh("snmpd -C -c " + test_support::shell_quote(d + "/snmpd.conf") + " -p " +
                  test_support::shell_quote(d + "/snmpd.pid") + " -Lf " + test_support::shell_quote(d + "/snmpd.log") +
                  " </dev/null >" + test_support::shell_quote(d + "/snmpd.out"));
        if (!started) {
            auto said = test_support::read_file(dir->path() / "snmpd.out");
            return "snmpd did not start: " + started.error() + (said ? *said : std::string());
        }
        // A started daemon may not be listening yet. Each try sends one request with no retry and
        // waits 0.2 s, and poll_until repeats it for up to 20 s. Asking from a also proves that
        // the cable carries traffic.
        const bool answering = test_support::poll_until(
            [] {
                auto r = a->run(
                    {"snmpget", "-v2c", "-c", "colab", "-t", "0.2", "-r", "0", "198.51.100.2", "1.3.6.1.2.1.1.5.0"});
                return r && r->exited_zero();
            },
            20s);
        if (!answering) return "snmpd did not answer in the namespace";
        return {};
    }
};

// Initialised before main runs the tests, which is when an environment has to be registered.
// GoogleTest takes ownership of the object.
[[maybe_unused]] const auto* const pair_environment = ::testing::AddGlobalTestEnvironment(new Pair);

// A macro because GTEST_SKIP and FAIL return from the function they stand in; inside a helper they
// would leave only the helper and the test would go on. It must come first in a test, as
// collect_in_a and write dereference optionals that are empty without the pair.
#define REQUIRE_PAIR()                                                     \
    do {                                                                   \
        if (!Pair::skip_reason.empty()) GTEST_SKIP() << Pair::skip_reason; \
        if (!Pair::failure.empty()) FAIL() << Pair::failure;               \
    } while (false)

// If the program cannot be run, the test is marked as failed and gets a default result, so its
// later checks still execute. r.error() is evaluated only when the expectation fails.
RunResult collect_in_a(const std::string& config_path, bool stdout_reader_closed = false) {
    test_support::RunOptions options;
    options.stdout_reader_closed = stdout_reader_closed;
    auto r = Pair::a->run({corvane::test_support::collect_once_program(), config_path}, options);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : RunResult{};
}

// The device has no IPv4 address, so it can be polled only once the sweep has found one for its
// MAC. The extra text follows the device table and must therefore open its own [[interfaces]]
// table.
std::string config(const std::string& extra_interfaces) {
    return "[[interfaces]]\nname = \"a0\"\nsnmp_community = \"colab\"\n"
           "[[interfaces.devices]]\nmac_address = \"00:00:5E:00:53:B2\"\noids = [\"1.3.6.1.2.1.1.5.0\"]\n" +
           extra_interfaces;
}

std::string write(const std::string& name, const std::string& text) {
    auto path = Pair::dir->write(name, text);
    EXPECT_TRUE(path) << path.error();
    return path ? path->string() : std::string();
}

std::vector<json::Value> lines_of(const std::string& out) {
    std::vector<json::Value> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        // Without this break, npos + 1 would wrap to 0 and the loop would start over for ever.
        if (end == std::string::npos) break;
        auto v = json::parse(std::string_view(out).substr(start, end - start));
        EXPECT_TRUE(v.has_value()) << out.substr(start, end - start);
        if (v) lines.push_back(*v);
        start = end + 1;
    }
    return lines;
}

std::uint64_t ms(const json::Value& run, const char* key) { return run.find(key)->as_unsigned(); }

// The interfaces are handled in order: a0 yields its two complete lines before the missing second
// interface ends the program with status 1.
TEST(CollectOnceLab, TwoRunsThenTheSecondInterfaceFails) {
    REQUIRE_PAIR();
    auto path = write("two.toml", config("[[interfaces]]\nname = \"cvnope0\"\n"));
    auto r = collect_in_a(path);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n");
    auto runs = lines_of(r.out);
    // An assertion, not an expectation, because the two elements are indexed next.
    ASSERT_EQ(runs.size(), 2u) << r.out;
    const auto& arp = runs[0];
    const auto& snmp = runs[1];
    EXPECT_EQ(arp.find("collector")->as_string(), "arp");
    EXPECT_EQ(snmp.find("collector")->as_string(), "snmp");
    EXPECT_EQ(arp.find("issues"), nullptr);

    const auto& seen = arp.find("observations")->as_array();
    ASSERT_EQ(seen.size(), 1u) << r.out;
    EXPECT_EQ(seen[0].find("ipv4_address")->as_string(), "198.51.100.2");
    EXPECT_EQ(seen[0].find("mac_address")->as_string(), Pair::b_mac);
    EXPECT_TRUE(seen[0].find("snmp_available")->as_bool());

    // The configured device learnt its address from the sweep; its MAC stays
    // as configured.
    const auto& polled = snmp.find("observations")->as_array();
    ASSERT_EQ(polled.size(), 1u) << r.out;
    EXPECT_EQ(polled[0].find("mac_address")->as_string(), "00:00:5E:00:53:B2");
    EXPECT_EQ(polled[0].find("values")->find("1.3.6.1.2.1.1.5.0")->as_string(), "far-side");

    // Together these give arp start <= snmp start <= arp finish <= snmp finish, for example 100,
    // 140, 160, 200. Polling thus begins while the sweep is still running. Equal values pass, as
    // the clock counts whole milliseconds.
    EXPECT_GE(ms(arp, "finished_at_unix_ms"), ms(snmp, "started_at_unix_ms"));
    EXPECT_GE(ms(snmp, "finished_at_unix_ms"), ms(arp, "finished_at_unix_ms"));
    EXPECT_GE(ms(snmp, "started_at_unix_ms"), ms(arp, "started_at_unix_ms"));
}

TEST(CollectOnceLab, AClosedPipeIsTheSinkError) {
    REQUIRE_PAIR();
    auto path = write("one.toml", config(""));
    // Only a0 is configured, so no missing interface can end the run before the write to the
    // closed pipe does.
    auto r = collect_in_a(path, true);
    EXPECT_EQ(r.signal, 0) << "ended by a signal instead of reporting the write error";
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "corvane-collect-once: observation sink error: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace corvane
