// The one-shot collector on a real wire: a namespace pair joined by a veth,
// with snmpd answering on the far side.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/json/value.hpp"
#include "tests/collect_once/run.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::run_program;

int sh(const std::string& command) { return std::system(command.c_str()); }

// Two namespaces, a (where the collector runs, 198.51.100.1/29 on a0) and b
// (198.51.100.2/29 on b0, running snmpd), made once for the whole binary.
class Pair : public ::testing::Environment {
public:
    static inline bool ready = false;
    static inline std::string skip_reason;
    static inline std::string ns_a, ns_b, dir;
    static inline const std::string b_mac = "00:00:5e:00:53:b2";

    void SetUp() override {
        if (::geteuid() != 0) {
            skip_reason = "SKIPPED: needs root (network namespaces, raw sockets)";
            return;
        }
        if (sh("command -v snmpd >/dev/null && command -v snmpget >/dev/null") != 0) {
            skip_reason = "SKIPPED: snmpd or snmpget missing (run scripts/install-deps)";
            return;
        }
        std::string tag = "cvco" + std::to_string(::getpid());
        ns_a = tag + "-a";
        ns_b = tag + "-b";
        dir = (fs::temp_directory_path() / tag).string();
        fs::create_directories(dir);
        std::ofstream(dir + "/snmpd.conf") << "agentAddress udp:198.51.100.2:161\n"
                                              "rocommunity colab 198.51.100.0/29\n"
                                              "sysName far-side\n";
        std::string setup =
            "set -e; ip netns add " + ns_a + "; ip netns add " + ns_b +
            "; ip -n " + ns_a + " link add a0 type veth peer name b0 netns " + ns_b +
            "; ip -n " + ns_b + " link set b0 address " + b_mac +
            "; ip -n " + ns_a + " addr add 198.51.100.1/29 dev a0; ip -n " + ns_b +
            " addr add 198.51.100.2/29 dev b0; ip -n " + ns_a + " link set a0 up; ip -n " + ns_b +
            " link set b0 up; ip -n " + ns_a + " link set lo up; ip -n " + ns_b + " link set lo up; ip netns exec " +
            ns_b + " snmpd -C -c " + dir + "/snmpd.conf -p " + dir + "/snmpd.pid -Lf " + dir + "/snmpd.log";
        if (sh(setup) != 0) {
            skip_reason = "SKIPPED: could not build the namespace pair";
            return;
        }
        for (int i = 0; i < 50; ++i) {
            if (sh("ip netns exec " + ns_a + " snmpget -v2c -c colab -t 0.2 -r 0 198.51.100.2 1.3.6.1.2.1.1.5.0 "
                                             ">/dev/null 2>&1") == 0) {
                ready = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        skip_reason = "SKIPPED: snmpd did not answer in the namespace";
    }

    void TearDown() override {
        if (ns_a.empty()) return;
        sh("[ -f " + dir + "/snmpd.pid ] && kill $(cat " + dir + "/snmpd.pid) 2>/dev/null; ip netns del " + ns_a +
           " 2>/dev/null; ip netns del " + ns_b + " 2>/dev/null; true");
        fs::remove_all(dir);
    }
};

const auto* const kPair = ::testing::AddGlobalTestEnvironment(new Pair);

std::string config(const std::string& extra_interfaces) {
    return "[[interfaces]]\nname = \"a0\"\nsnmp_community = \"colab\"\n"
           "[[interfaces.devices]]\nmac_address = \"00:00:5E:00:53:B2\"\noids = [\"1.3.6.1.2.1.1.5.0\"]\n" +
           extra_interfaces;
}

std::string write(const std::string& name, const std::string& text) {
    std::string path = Pair::dir + "/" + name;
    std::ofstream(path) << text;
    return path;
}

std::vector<json::Value> lines_of(const std::string& out) {
    std::vector<json::Value> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << "unterminated line";
        if (end == std::string::npos) break;
        auto v = json::parse(std::string_view(out).substr(start, end - start));
        EXPECT_TRUE(v.has_value()) << out.substr(start, end - start);
        if (v) lines.push_back(*v);
        start = end + 1;
    }
    return lines;
}

std::uint64_t ms(const json::Value& run, const char* key) { return run.find(key)->as_unsigned(); }

TEST(CollectOnceLab, TwoRunsThenTheSecondInterfaceFails) {
    if (!Pair::ready) GTEST_SKIP() << Pair::skip_reason;
    auto path = write("two.toml", config("[[interfaces]]\nname = \"cvnope0\"\n"));
    auto r = run_program({"ip", "netns", "exec", Pair::ns_a, COLLECT_ONCE_BINARY, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane-collect-once: collector configuration error: network interface cvnope0 not found\n");
    auto runs = lines_of(r.out);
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

    EXPECT_GE(ms(arp, "finished_at_unix_ms"), ms(snmp, "started_at_unix_ms"));
    EXPECT_GE(ms(snmp, "finished_at_unix_ms"), ms(arp, "finished_at_unix_ms"));
    EXPECT_GE(ms(snmp, "started_at_unix_ms"), ms(arp, "started_at_unix_ms"));
}

TEST(CollectOnceLab, AClosedPipeIsTheSinkError) {
    if (!Pair::ready) GTEST_SKIP() << Pair::skip_reason;
    auto path = write("one.toml", config(""));
    auto r = run_program({"ip", "netns", "exec", Pair::ns_a, COLLECT_ONCE_BINARY, path}, true);
    EXPECT_EQ(r.signal, 0) << "ended by a signal instead of reporting the write error";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "corvane-collect-once: observation sink error: Broken pipe\n");
}

}  // namespace
}  // namespace corvane
