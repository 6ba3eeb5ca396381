// The vendor-profile step: matching, reuse of values already read, the
// per-device budget and the completeness of the snapshot.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>

#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using mib::SelectorMode;
using test_support::FakeNetwork;
using test_support::messages;
using test_support::Request;

const std::string vendor_address = "192.0.2.20";
const std::string vendor_endpoint = "192.0.2.20:161";
// Parentheses are needed here: they give 64 copies of the letter, the length of a SHA-256 in
// hexadecimal, where braces would make a string of two characters.
const std::string digest(64, 'a');
// Lies under 1.3.6.1.4.1.99, the prefix that profile() uses by default, so an agent with this
// identifier matches unless a test says otherwise.
constexpr const char* acme_object_id = "1.3.6.1.4.1.99.1.5";

// The OID has to be the full instance, ending in .0, and there is no row limit. The label reads
// oid before the last member moves from it; this holds because a braced list is evaluated from
// left to right, which a call with parentheses would not promise.
mib::ResolvedVendorSelector scalar(std::string module, std::string symbol, std::string oid) {
    return {std::move(module), std::move(symbol), SelectorMode::scalar, "label " + oid, std::nullopt, std::move(oid)};
}

// The OID is the column without a row index, and the limit is the number of rows wanted from it.
// The label again has to come before the move of oid.
mib::ResolvedVendorSelector column(std::string module, std::string symbol, std::string oid, std::uint64_t limit) {
    return {std::move(module), std::move(symbol), SelectorMode::column, "label " + oid, limit, std::move(oid)};
}

// The 512 is the number of values one device may contribute through the profile; the budget tests
// below are laid out around it.
mib::ResolvedVendorProfile profile(std::string name, std::vector<mib::ResolvedVendorSelector> selectors,
                                   std::vector<std::string> prefixes = {"1.3.6.1.4.1.99"}) {
    return {std::move(name), digest, std::move(prefixes), std::move(selectors), 512, true};
}

// Holds copies of the results, so a test can look at them without going back to the network.
struct Run {
    collector::CollectionOutput output;
    std::vector<Request> requests;  // after the managed step's eleven
    collector::SnmpObservation observation;
};

// Collects from one device with the managed profile on, since the vendor step matches on the
// sysObjectID that the managed step reads. It throws unless exactly one observation comes back, so
// it does not suit a test in which the device is dropped.
Run run(FakeNetwork& net, std::vector<mib::ResolvedVendorProfile> profiles, std::vector<std::string> oids = {},
        std::uint64_t interface_limit = 64) {
    auto interface = test_support::interface_with(vendor_address);
    interface.managed_profile = true;
    interface.managed_interface_limit = interface_limit;
    interface.resolved_vendor_profiles = std::move(profiles);
    interface.devices[0].oids = std::move(oids);
    Run r;
    auto output = SnmpCollector(1s, net.factory()).collect(interface);
    if (!output) throw std::runtime_error("collect failed");
    r.output = std::move(*output);
    const auto& all = net.agent(vendor_endpoint).requests;
    // The bound keeps the start inside the list when fewer than eleven requests were made; the
    // result is then empty.
    r.requests.assign(all.begin() + std::min<std::size_t>(11, all.size()), all.end());
    auto observations = test_support::snmp_observations(r.output);
    if (observations.size() != 1) throw std::runtime_error(fmt::format("{} observations", observations.size()));
    r.observation = std::move(observations[0]);
    return r;
}

TEST(SnmpCollectorVendor, ScalarAlreadyReadIsReusedWithoutARequest) {
    FakeNetwork net;
    test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, acme_object_id);
    net.agent(vendor_endpoint).set("1.3.6.1.4.1.99.1.1.0", "SN-1");
    // The managed step has already read sysName, so only the serial number needs a request. The
    // snapshot still lists both, in the order of the selectors.
    const auto r = run(net, {profile("Acme", {scalar("SNMPv2-MIB", "sysName", "1.3.6.1.2.1.1.5.0"),
                                              scalar("ACME-MIB", "acmeSerial", "1.3.6.1.4.1.99.1.1.0")})});
    EXPECT_TRUE(r.output.issues.empty());
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(test_support::describe(r.requests[0]), "GET 1.3.6.1.4.1.99.1.1.0");
    ASSERT_TRUE(r.observation.vendor_profile);
    const auto& snap = *r.observation.vendor_profile;
    EXPECT_EQ(snap.profile_name, "Acme");
    EXPECT_EQ(snap.bundle_sha256, digest);
    EXPECT_EQ(snap.sys_object_id, acme_object_id);
    EXPECT_EQ(snap.matched_prefix, "1.3.6.1.4.1.99");
    EXPECT_TRUE(snap.complete);
    ASSERT_EQ(snap.values.size(), 2u);
    EXPECT_EQ(snap.values[0],
              (collector::VendorProfileValue{"SNMPv2-MIB", "sysName", SelectorMode::scalar, "label 1.3.6.1.2.1.1.5.0",
                                             "1.3.6.1.2.1.1.5.0", "edge-7"}));
    EXPECT_EQ(snap.values[1].oid, "1.3.6.1.4.1.99.1.1.0");
    EXPECT_EQ(snap.values[1].value, "SN-1");
    // A value fetched by the vendor step is also added to the observation's general values.
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.1.1.0"), "SN-1");
}

TEST(SnmpCollectorVendor, UnusableValuesAreReportedAndMakeTheSnapshotIncomplete) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    // The managed step reads this marker, and reusing it must not make it count as a value. The
    // serial number is not scripted at all and ends in the same kind of issue after a request of
    // its own.
    agent.set("1.3.6.1.2.1.1.5.0", "no-such-instance");
    agent.set("1.3.6.1.4.1.99.1.2.0", " ");  // empty after trimming: still usable
    const auto r = run(net, {profile("Acme", {scalar("SNMPv2-MIB", "sysName", "1.3.6.1.2.1.1.5.0"),
                                              scalar("ACME-MIB", "acmeSerial", "1.3.6.1.4.1.99.1.1.0"),
                                              scalar("ACME-MIB", "acmeNote", "1.3.6.1.4.1.99.1.2.0")})});
    EXPECT_EQ(messages(r.output),
              (std::vector<std::string>{
                  "vendor profile SNMPv2-MIB::sysName returned unusable value at 1.3.6.1.2.1.1.5.0",
                  "vendor profile ACME-MIB::acmeSerial returned unusable value at 1.3.6.1.4.1.99.1.1.0"}));
    const auto& snap = *r.observation.vendor_profile;
    EXPECT_FALSE(snap.complete);
    // Only the blank note is left, and it is stored as sent, with its space.
    ASSERT_EQ(snap.values.size(), 1u);
    EXPECT_EQ(snap.values[0].value, " ");
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.1.2.0"), " ");
    EXPECT_FALSE(r.observation.values.contains("1.3.6.1.4.1.99.1.1.0"));
}

TEST(SnmpCollectorVendor, ColumnAlreadyReadKeepsItsFirstRowsInTextOrder) {
    FakeNetwork net;
    // All 24 rows are read by the managed step, so the vendor step has to apply its limit of 8 to
    // stored values and not to a walk.
    test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 24, acme_object_id);
    const auto r = run(net, {profile("Acme", {column("IF-MIB", "ifDescr", "1.3.6.1.2.1.2.2.1.2", 8)})});
    EXPECT_TRUE(r.requests.empty());
    EXPECT_TRUE(r.output.issues.empty());
    const auto& snap = *r.observation.vendor_profile;
    // The cut makes the snapshot incomplete but raises no issue, unlike a cut made by a vendor
    // walk.
    EXPECT_FALSE(snap.complete);
    std::vector<std::string> oids;
    for (const auto& v : snap.values) oids.push_back(v.oid);
    std::vector<std::string> expected = {"1.3.6.1.2.1.2.2.1.2.1"};
    // In text order "1" is followed by "10" and not by "2", so the first eight rows are 1 and 10
    // to 16.
    for (int i = 10; i <= 16; ++i) expected.push_back(fmt::format("1.3.6.1.2.1.2.2.1.2.{}", i));
    EXPECT_EQ(oids, expected);
}

TEST(SnmpCollectorVendor, ColumnWalkFailuresAndCutsAreReported) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    // Rows are numbered from 1 and hold 21 to 25. With a limit of three the last one kept is row 3
    // with "23".
    agent.set_column("1.3.6.1.4.1.99.2.1.3", 5, [](std::size_t i) { return fmt::format("{}", 20 + i); });
    agent.failing = {"1.3.6.1.4.1.99.2.1.4", "1.3.6.1.4.1.99.1.3.0"};
    const auto r = run(net, {profile("Acme", {column("ACME-MIB", "acmeTemp", "1.3.6.1.4.1.99.2.1.3", 3),
                                              column("ACME-MIB", "acmeFan", "1.3.6.1.4.1.99.2.1.4", 3),
                                              scalar("ACME-MIB", "acmeMode", "1.3.6.1.4.1.99.1.3.0")})});
    // Issues come in selector order, and neither the cut nor the failed walk keeps the next
    // selector from being tried.
    EXPECT_EQ(messages(r.output),
              (std::vector<std::string>{
                  "vendor profile ACME-MIB::acmeTemp column 1.3.6.1.4.1.99.2.1.3 exceeded the 3-row limit",
                  "vendor profile ACME-MIB::acmeFan WALK 1.3.6.1.4.1.99.2.1.4: SNMP request error: timed out",
                  "vendor profile ACME-MIB::acmeMode GET 1.3.6.1.4.1.99.1.3.0: SNMP request error: timed out"}));
    const auto& snap = *r.observation.vendor_profile;
    EXPECT_FALSE(snap.complete);
    EXPECT_EQ(snap.values.size(), 3u);
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.2.1.3.3"), "23");
}

// Four columns of 128 rows fill the budget of 512.
std::vector<mib::ResolvedVendorSelector> budget_filling(test_support::ScriptedAgent& agent) {
    std::vector<mib::ResolvedVendorSelector> selectors;
    for (int c = 1; c <= 4; ++c) {
        const std::string oid = fmt::format("1.3.6.1.4.1.99.3.1.{}", c);
        // The row count equals the selector's limit, so no column is cut and each uses exactly 128
        // of the budget.
        agent.set_column(oid, 128, [](std::size_t i) { return fmt::format("v{}", i); });
        selectors.push_back(column("ACME-MIB", fmt::format("acmeCol{}", c), oid, 128));
    }
    return selectors;
}

TEST(SnmpCollectorVendor, ProfileThatFillsTheBudgetWithItsLastSelectorIsComplete) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    const auto r = run(net, {profile("Acme big", budget_filling(agent))});
    EXPECT_TRUE(r.output.issues.empty());
    // A spent budget alone does not make a snapshot incomplete. It does so only when a selector is
    // still waiting, as in the next test.
    EXPECT_TRUE(r.observation.vendor_profile->complete);
    EXPECT_EQ(r.observation.vendor_profile->values.size(), 512u);
}

TEST(SnmpCollectorVendor, SelectorLeftAfterTheBudgetIsReportedOnce) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    auto selectors = budget_filling(agent);
    // Two selectors are left over, yet one message is expected: the step stops at the first
    // selector that finds the budget empty.
    selectors.push_back(scalar("ACME-MIB", "acmeSerial", "1.3.6.1.4.1.99.1.1.0"));
    selectors.push_back(scalar("ACME-MIB", "acmeMode", "1.3.6.1.4.1.99.1.3.0"));
    // The quotes in the name check that the message escapes them.
    const auto r = run(net, {profile("Acme \"big\"", selectors)});
    EXPECT_EQ(messages(r.output),
              std::vector<std::string>{"vendor profile \"Acme \\\"big\\\"\" exceeded its 512-value device budget"});
    EXPECT_FALSE(r.observation.vendor_profile->complete);
    EXPECT_EQ(r.observation.vendor_profile->values.size(), 512u);
    // Only the four column walks went out; nothing is asked once the budget is used up.
    EXPECT_EQ(r.requests.size(), 4u);
}

TEST(SnmpCollectorVendor, WalkLimitIsTheSmallerOfRowLimitAndBudgetLeft) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    std::vector<mib::ResolvedVendorSelector> selectors;
    // Five columns of 100 rows use 500 of the 512 values, so the sixth may only ask for min(100,
    // 12) = 12 rows. The request and the issue both name that smaller limit.
    for (int c = 1; c <= 6; ++c) {
        const std::string oid = fmt::format("1.3.6.1.4.1.99.4.1.{}", c);
        agent.set_column(oid, 100, [](std::size_t i) { return fmt::format("{}", i); });
        selectors.push_back(column("ACME-MIB", fmt::format("acmeRow{}", c), oid, 100));
    }
    const auto r = run(net, {profile("Acme", selectors)});
    ASSERT_EQ(r.requests.size(), 6u);
    EXPECT_EQ(r.requests[5], test_support::walk_request("1.3.6.1.4.1.99.4.1.6", 12));
    EXPECT_EQ(messages(r.output),
              std::vector<std::string>{
                  "vendor profile ACME-MIB::acmeRow6 column 1.3.6.1.4.1.99.4.1.6 exceeded the 12-row limit"});
    EXPECT_EQ(r.observation.vendor_profile->values.size(), 512u);
}

TEST(SnmpCollectorVendor, LongestPrefixWinsAndEqualPrefixesAreRefused) {
    {
        FakeNetwork net;
        test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, acme_object_id);
        const auto r =
            run(net, {profile("Broad", {}, {"1.3.6.1.4.1.99"}), profile("Narrow", {}, {"1.3.6.1.4.1.99.1"})});
        EXPECT_EQ(r.observation.vendor_profile->profile_name, "Narrow");
        EXPECT_EQ(r.observation.vendor_profile->matched_prefix, "1.3.6.1.4.1.99.1");
        EXPECT_TRUE(r.observation.vendor_profile->values.empty());
    }
    {
        FakeNetwork net;
        test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, acme_object_id);
        // Both have the default prefix, so neither is more specific. The step then chooses none,
        // reports it and sends no request, while the rest of the observation is kept.
        const auto r = run(net, {profile("A", {scalar("ACME-MIB", "x", "1.3.6.1.4.1.99.1.1.0")}),
                                 profile("B", {scalar("ACME-MIB", "x", "1.3.6.1.4.1.99.1.1.0")})});
        EXPECT_EQ(messages(r.output),
                  std::vector<std::string>{"vendor profile matching failed: sysObjectID 1.3.6.1.4.1.99.1.5 matches "
                                           "profiles \"A\" and \"B\" equally"});
        EXPECT_FALSE(r.observation.vendor_profile);
        EXPECT_TRUE(r.requests.empty());
    }
    {
        FakeNetwork net;
        // An identifier outside the prefix is an ordinary case: no snapshot and no issue.
        test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, "1.3.6.1.4.1.8072.3.2.10");
        const auto r = run(net, {profile("Acme", {scalar("ACME-MIB", "x", "1.3.6.1.4.1.99.1.1.0")})});
        EXPECT_TRUE(r.output.issues.empty());
        EXPECT_FALSE(r.observation.vendor_profile);
    }
}

// The match reads the identifier's arcs; the snapshot carries them in the
// canonical form the store takes, whatever text the agent sent.
TEST(SnmpCollectorVendor, SnapshotCarriesTheSysObjectIdInCanonicalForm) {
    // Three spellings of one identifier: a leading dot, a leading zero with a plus sign, and
    // spaces around it. Each has to match and come out as the same text.
    for (const std::string sent : {".1.3.6.1.4.1.99.1.5", "1.3.6.1.4.1.099.1.+5", " 1.3.6.1.4.1.99.1.5 "}) {
        FakeNetwork net;
        test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, sent);
        const auto r = run(net, {profile("Acme", {scalar("SNMPv2-MIB", "sysName", "1.3.6.1.2.1.1.5.0")})});
        ASSERT_TRUE(r.observation.vendor_profile) << sent;
        EXPECT_EQ(r.observation.vendor_profile->sys_object_id, acme_object_id) << sent;
        EXPECT_EQ(r.observation.vendor_profile->matched_prefix, "1.3.6.1.4.1.99") << sent;
        EXPECT_TRUE(r.output.issues.empty()) << sent;
    }
}

TEST(SnmpCollectorVendor, PlainOidsNeverReplaceWhatTheSnapshotCarries) {
    FakeNetwork net;
    auto& agent = net.agent(vendor_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, acme_object_id);
    // Three rows against a selector limit of two, so row 3 stays outside the snapshot and can be
    // told apart below.
    agent.set_column("1.3.6.1.4.1.99.3.1.1", 3, [](std::size_t i) { return fmt::format("first {}", i); });
    agent.set("1.3.6.1.4.1.99.1.1.0", "SN-1");
    // Every object changes once the vendor step is done.
    agent.before_answer = [](const Request& r, test_support::ScriptedAgent& a) {
        // These are the three plain requests. The vendor step asks for the serial number without
        // the leading dot and for the column by its own OID, so its requests do not set off the
        // change.
        if (r.oid == "1.3.6.1.4.1.99" || r.oid == ".1.3.6.1.4.1.99.1.1.0" || r.oid == "1.3.6.1.2.1.1") {
            a.set_column("1.3.6.1.4.1.99.3.1.1", 3, [](std::size_t i) { return fmt::format("second {}", i); });
            a.set("1.3.6.1.4.1.99.1.1.0", "SN-2");
            a.set("1.3.6.1.2.1.1.5.0", "renamed");
            a.set("1.3.6.1.2.1.1.6.0", "moved");
        }
    };
    const auto r = run(net,
                       {profile("Acme", {column("ACME-MIB", "acmeCol", "1.3.6.1.4.1.99.3.1.1", 2),
                                         scalar("ACME-MIB", "acmeSerial", "1.3.6.1.4.1.99.1.1.0"),
                                         scalar("SNMPv2-MIB", "sysName", "1.3.6.1.2.1.1.5.0")})},
                       {"1.3.6.1.4.1.99.*", ".1.3.6.1.4.1.99.1.1.0", "1.3.6.1.2.1.1.*"});
    const auto& snap = *r.observation.vendor_profile;
    // Two rows of the column, the serial number and sysName.
    ASSERT_EQ(snap.values.size(), 4u);
    // The rule under test: an OID carried by the snapshot has the same value in the observation,
    // even after a plain read has returned something newer.
    for (const auto& v : snap.values) {
        EXPECT_EQ(r.observation.values.at(v.oid), v.value) << v.oid;
    }
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.3.1.1.1"), "first 1");
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.1.1.0"), "SN-1");
    EXPECT_EQ(r.observation.values.at("1.3.6.1.2.1.1.5.0"), "edge-7");
    // Rows outside the snapshot do take the plain reading.
    EXPECT_EQ(r.observation.values.at("1.3.6.1.4.1.99.3.1.1.3"), "second 3");
    EXPECT_EQ(r.observation.values.at("1.3.6.1.2.1.1.6.0"), "moved");
}

TEST(SnmpCollectorVendor, NoResolvedProfilesMeansNoVendorRequests) {
    FakeNetwork net;
    test_support::fill_managed(net.agent(vendor_endpoint), "edge-7", 1, acme_object_id);
    // The identifier would match a profile, but none is configured, so the step sends nothing and
    // sets no snapshot.
    const auto r = run(net, {});
    EXPECT_TRUE(r.requests.empty());
    EXPECT_TRUE(r.output.issues.empty());
    EXPECT_FALSE(r.observation.vendor_profile);
}

}  // namespace
}  // namespace corvane::snmp
