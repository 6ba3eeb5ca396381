// The exact bytes of the topology page and of the report for a graph at the
// load's limits (500 devices, 1,000 edges). Faster rendering must not change
// a byte: a changed digest writes the new text beside the test's temporary
// files so that it can be compared with the previous build's.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "libs/sys/version.hpp"
#include "web/topology/tests/topology_fixture.hpp"
#include "web/topology/topology_page.hpp"

namespace corvane::web::topology_page {
namespace {

std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// "{bytes} {fnv-1a 64}" of the text without the version text, which
// changes with every release.
struct Digest {
    std::string text;
    std::string digest;
};

Digest digest(std::string text) {
    for (auto at = text.find(sys::version); at != std::string::npos; at = text.find(sys::version, at))
        text.replace(at, sys::version.size(), "VERSION");
    std::string d = fmt::format("{} {:016x}", text.size(), fnv1a(text));
    return {std::move(text), std::move(d)};
}

// Keeps a text that no longer matches where it can be compared.
std::string kept(const std::string& name, const std::string& text) {
    const std::string file = ::testing::TempDir() + "topology-golden-" + name + ".html";
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

TEST(TopologyGolden, LargeGraphPageAndReports) {
    const topology_fixture::LargeSite site;
    ASSERT_EQ(site.devices.size(), 500u);
    ASSERT_EQ(site.graph.edges.size(), 1000u);
    const auto layout = topology::layout_graph(site.graph);
    const auto load = build_topology_load(topology_fixture::status(), site.devices, site.graph, layout, true,
                                          site.graph.edges[17].id, topology_fixture::now_ms);
    ASSERT_TRUE(load.has_selection);

    struct Case {
        std::string name;
        std::string expected;
        Digest actual;
    };
    std::vector<Case> cases;
    const auto page = render_page(load, "token-value", true);
    ASSERT_EQ(page.status, 200) << page.body;
    cases.push_back({"page", "1916317 c3c2a260df7d3431", digest(page.body)});
    const std::vector<std::tuple<std::string, PrintScope, std::set<std::string_view>, std::string>> reports = {
        {"report-all", PrintScope::all, {"gateway", "lldp", "fdb", "ip"}, "1186978 d45a1b53d2adc566"},
        {"report-infrastructure", PrintScope::infrastructure, {"lldp", "ip"}, "538732 3a3e5b60fb7d89e0"},
        {"report-endpoints", PrintScope::endpoints, {"fdb"}, "91565 a0d25b47535b58dd"},
    };
    for (const auto& [name, scope, kinds, expected] : reports) {
        auto filtered = load;
        apply_print_filter(filtered, scope, kinds);
        const auto report = render_report(filtered, scope, kinds, true, topology_fixture::now_ms);
        ASSERT_EQ(report.status, 200) << report.body;
        cases.push_back({name, expected, digest(report.body)});
    }
    for (const auto& c : cases) {
        if (c.actual.digest == c.expected) continue;
        ADD_FAILURE() << c.name << ": " << c.actual.digest << ", not " << c.expected << "; the text is in "
                      << kept(c.name, c.actual.text);
    }
}

}  // namespace
}  // namespace corvane::web::topology_page
