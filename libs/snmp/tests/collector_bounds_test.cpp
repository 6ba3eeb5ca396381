// What the store accepts of a run: the collector leaves out values and issues
// beyond those bounds and says what it left out.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>

#include "libs/text/utf8.hpp"
#include "libs/snmp/collector.hpp"
#include "libs/snmp/tests/collector_fake_session.hpp"

namespace corvane::snmp {
namespace {

using namespace std::chrono_literals;
using test_support::FakeNetwork;
using test_support::messages;

// The device is configured with the bare address, but the fake network files its agents under the
// address with the port, which is what the collector connects to. The two constants have to change
// together: a session for a key no test has scripted reaches a new agent with no objects.
const std::string bounds_address = "192.0.2.30";
const std::string bounds_endpoint = "192.0.2.30:161";

// Throws when the run fails, because gtest's ASSERT macros need a function that returns void; the
// exception then fails the calling test. The one-second time-out has no effect here, since the
// fake factory ignores that argument.
collector::CollectionOutput collect(FakeNetwork& net, const collector::InterfaceConfig& interface) {
    auto output = SnmpCollector(1s, net.factory()).collect(interface);
    if (!output) throw std::runtime_error("collect failed");
    return std::move(*output);
}

// Every profile stays off and the list holds this one entry, so the values of the observation come
// from it alone.
collector::InterfaceConfig plain_walk(const std::string& entry) {
    auto interface = test_support::interface_with(bounds_address);
    interface.default_oids = {entry};
    return interface;
}

// Tries the limit itself, one value past it and six past it, because the issue names a single OID
// when one value is dropped and a range when several are.
TEST(SnmpCollectorBounds, ValuesPastTheLimitInTextOrderAreLeftOut) {
    for (const std::size_t rows : {1024u, 1025u, 1030u}) {
        FakeNetwork net;
        net.agent(bounds_endpoint).set_column("1.3.6.1.4.1.99.5", rows, [](std::size_t i) {
            return fmt::format("{}", i);
        });
        const auto output = collect(net, plain_walk("1.3.6.1.4.1.99.5.*"));
        const auto observations = test_support::snmp_observations(output);
        ASSERT_EQ(observations.size(), 1u);
        const auto& values = observations[0].values;
        ASSERT_EQ(values.size(), 1024u) << rows;

        std::vector<std::string> all;
        for (std::size_t i = 1; i <= rows; ++i) all.push_back(fmt::format("1.3.6.1.4.1.99.5.{}", i));
        // The cut follows text order, not row numbers, so the expectation has to be sorted the
        // same way. With 1030 rows the six last texts are those of rows 994 to 999; these are
        // dropped, while row 1030 sorts near the front and stays. With 1025 rows only row 999
        // goes.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(values.rbegin()->first, all[1023]);
        if (rows == 1024) {
            EXPECT_TRUE(output.issues.empty());
        } else if (rows == 1025) {
            EXPECT_EQ(messages(output),
                      std::vector<std::string>{fmt::format(
                          "SNMP observation exceeds the 1024 OID limit; the value for {} was left out", all.back())});
        } else {
            EXPECT_EQ(messages(output),
                      std::vector<std::string>{fmt::format(
                          "SNMP observation exceeds the 1024 OID limit; 6 values from {} to {} were left out",
                          all[1024], all.back())});
        }
        for (const auto& issue : output.issues) EXPECT_EQ(issue.target, bounds_address);
    }
}

// Each limit is tried with a size that just fits and with one a byte longer, so a comparison that
// is off by one in either direction fails the test.
TEST(SnmpCollectorBounds, OversizedValuesAndOidsAreLeftOutByName) {
    FakeNetwork net;
    auto& agent = net.agent(bounds_endpoint);
    agent.set("1.3.6.1.4.1.99.6.1", std::string(4096, 'x'));
    agent.set("1.3.6.1.4.1.99.6.2", std::string(4097, 'x'));
    // 512 and 513 bytes of OID text.
    std::string oid512 = "1.3.6.1.4.1.99.6.3";
    while (oid512.size() < 510) oid512 += ".1";
    // The start is 18 bytes long and each ".1" adds two, so the loop stops at exactly 510 and this
    // last arc makes it 512.
    oid512 += ".7";
    ASSERT_EQ(oid512.size(), 512u);
    // Swaps the 18-byte start for one that ends in 4 and adds a digit, which turns the last arc
    // from 7 into 71. The OID is one byte longer but has the same number of arcs, so only its text
    // length sets it apart.
    const std::string oid513 = "1.3.6.1.4.1.99.6.4" + oid512.substr(18) + "1";
    ASSERT_EQ(oid513.size(), 513u);
    agent.set(oid512, "short");
    agent.set(oid513, "short");

    const auto output = collect(net, plain_walk("1.3.6.1.4.1.99.6.*"));
    const auto observations = test_support::snmp_observations(output);
    ASSERT_EQ(observations.size(), 1u);
    EXPECT_EQ(observations[0].values.size(), 2u);
    EXPECT_TRUE(observations[0].values.contains("1.3.6.1.4.1.99.6.1"));
    EXPECT_TRUE(observations[0].values.contains(oid512));
    EXPECT_EQ(messages(output), (std::vector<std::string>{
                                    "SNMP value for 1.3.6.1.4.1.99.6.2 exceeds the 4096-byte limit and was left out",
                                    fmt::format("SNMP OID {} exceeds the 512-byte limit and was left out", oid513)}));
}

// A device without an address and without plain OIDs gives one issue and opens no session, so the
// number of devices sets the number of issues.
TEST(SnmpCollectorBounds, IssuesPastTheLimitAreLeftOutAndTheLastKeptOneSaysSo) {
    for (const std::size_t devices : {4096u, 4097u, 5000u}) {
        FakeNetwork net;
        collector::InterfaceConfig interface;
        interface.name = "lab0";
        interface.managed_profile = true;
        for (std::size_t i = 0; i < devices; ++i) {
            interface.devices.push_back({fmt::format("02:00:00:00:{:02x}:{:02x}", i / 256, i % 256), std::nullopt, {}});
        }
        const auto output = collect(net, interface);
        ASSERT_EQ(output.issues.size(), 4096u);
        // Device 4094 is 15 * 256 + 254, hence 0f:fe. It is the last device whose own issue
        // survives in all three runs; the slot after it is either device 4095 or the summary.
        EXPECT_EQ(output.issues[4094].target, "02:00:00:00:0f:fe");
        if (devices == 4096) {
            EXPECT_EQ(output.issues.back().target, "02:00:00:00:0f:ff");
        } else {
            // The summary takes the last slot, so 4095 real issues remain and the count includes
            // the one it displaced: 4097 devices give 2 left out, 5000 give 905. It speaks for the
            // whole run and therefore has no target.
            EXPECT_EQ(output.issues.back(),
                      (collector::CollectionIssue{
                          std::nullopt, fmt::format("{} further collection issues were left out; a run keeps at most "
                                                    "4096 issues",
                                                    devices - 4095)}));
        }
    }
}

TEST(SnmpCollectorBounds, LongTargetsAndMessagesAreCutAtACharacterBoundary) {
    FakeNetwork net;
    // "é" is two bytes: 1,000 of them cross both limits in mid-character.
    std::string long_text;
    for (int i = 0; i < 3000; ++i) long_text += "\xc3\xa9";
    // The single leading byte shifts every two-byte character to an odd offset. A cut at 1024
    // bytes would split one, so the target has to end at 1023.
    const std::string long_address = "1" + long_text;
    net.unreachable.insert(long_address + ":161");
    test_support::fill_managed(net.agent(bounds_endpoint), "sw", 1);
    auto interface = test_support::interface_with(long_address);
    interface.managed_profile = true;
    // This device has a working agent, so its only issue is the one for the plain OID, whose text
    // is long enough to overflow the message.
    interface.devices.push_back({"02:00:00:00:00:02", bounds_address, {"1." + long_text}});

    const auto output = collect(net, interface);
    ASSERT_EQ(output.issues.size(), 2u);
    EXPECT_EQ(output.issues[0].target->size(), 1023u);
    EXPECT_TRUE(long_address.starts_with(*output.issues[0].target));
    EXPECT_TRUE(text::is_valid_utf8(*output.issues[0].target));
    EXPECT_EQ(output.issues[0].message, "SNMP transport error: No address found");

    // The plain OID is no OID at all: its GET fails before anything is sent.
    EXPECT_LE(output.issues[1].message.size(), 4096u);
    EXPECT_GE(output.issues[1].message.size(), 4095u);
    // 100 bytes are 50 whole characters, so the expected prefix does not itself end inside one.
    EXPECT_TRUE(output.issues[1].message.starts_with("GET 1." + long_text.substr(0, 100)));
    EXPECT_TRUE(text::is_valid_utf8(output.issues[1].message));
}

// The vendor snapshot repeats values that the observation also holds. When the limits take a value
// out of the observation, it has to go from the snapshot as well, and the snapshot must stop
// calling itself complete.
TEST(SnmpCollectorBounds, VendorValuesLeftOutOfTheValuesLeaveTheSnapshotToo) {
    FakeNetwork net;
    auto& agent = net.agent(bounds_endpoint);
    // The sysObjectID given here lies under 1.3.6.1.4.1.99, the arc that the vendor profile below
    // is listed for.
    test_support::fill_managed(agent, "edge-7", 1, "1.3.6.1.4.1.99.1.5");
    // 900 plain values that sort before every vendor value.
    agent.set_column("1.3.6.1.4.1.50.1", 900, [](std::size_t i) { return fmt::format("{}", i); });
    std::vector<mib::ResolvedVendorSelector> selectors;
    for (int c = 1; c <= 2; ++c) {
        const std::string oid = fmt::format("1.3.6.1.4.1.99.3.1.{}", c);
        agent.set_column(oid, 128, [](std::size_t i) { return fmt::format("v{}", i); });
        selectors.push_back({"ACME-MIB", fmt::format("acmeCol{}", c), mib::SelectorMode::column, "col", 128, oid});
    }
    // Too long on its own account, so it is dropped for its size and does not count towards the
    // 1024: the expected overflow is 911 + 256 - 1024 = 143, without this value.
    agent.set("1.3.6.1.4.1.99.9.0", std::string(5000, 'z'));
    selectors.push_back(
        {"ACME-MIB", "acmeBlob", mib::SelectorMode::scalar, "blob", std::nullopt, "1.3.6.1.4.1.99.9.0"});
    auto interface = test_support::interface_with(bounds_address);
    interface.managed_profile = true;
    interface.resolved_vendor_profiles.push_back(
        {"Acme", std::string(64, 'b'), {"1.3.6.1.4.1.99"}, selectors, 512, true});
    interface.default_oids = {"1.3.6.1.4.1.50.*"};

    const auto output = collect(net, interface);
    const auto observations = test_support::snmp_observations(output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& obs = observations[0];
    EXPECT_EQ(obs.values.size(), 1024u);
    // 11 managed + 900 plain leave room for 113 of the 256 vendor values.
    ASSERT_TRUE(obs.vendor_profile);
    EXPECT_FALSE(obs.vendor_profile->complete);
    // All 113 come from the first column. Its last 15 rows in text order, 86 to 89, 9 and 90 to
    // 99, are dropped together with the 128 rows of the second column, which makes the 143 of the
    // message below.
    EXPECT_EQ(obs.vendor_profile->values.size(), 113u);
    for (const auto& v : obs.vendor_profile->values) {
        ASSERT_TRUE(obs.values.contains(v.oid)) << v.oid;
        EXPECT_EQ(obs.values.at(v.oid), v.value);
    }
    EXPECT_EQ(messages(output),
              (std::vector<std::string>{
                  "SNMP value for 1.3.6.1.4.1.99.9.0 exceeds the 4096-byte limit and was left out",
                  "SNMP observation exceeds the 1024 OID limit; 143 values from 1.3.6.1.4.1.99.3.1.1.86 to "
                  "1.3.6.1.4.1.99.3.1.2.99 were left out"}));
}

// The store refuses a snapshot that names one OID twice. Two modules of a
// bundle can define the same object, so two selectors may read one instance.
TEST(SnmpCollectorBounds, VendorOidReadTwiceStaysOnceInTheSnapshot) {
    FakeNetwork net;
    auto& agent = net.agent(bounds_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, "1.3.6.1.4.1.99.1.5");
    agent.set("1.3.6.1.4.1.99.1.1.0", "SN-1");
    agent.set("1.3.6.1.4.1.99.1.2.0", "rev B");
    // The serial changes between the two reads.
    agent.before_answer = [reads = 0](const test_support::Request& r, test_support::ScriptedAgent& a) mutable {
        // The hook runs before the agent looks the object up, so the new text is already in the
        // answer to this very request: the first read gives SN-1, the second SN-2. The counter
        // lives in the lambda, which is why it is mutable.
        if (r.oid == "1.3.6.1.4.1.99.1.1.0") a.set(r.oid, ++reads == 1 ? "SN-1" : "SN-2");
    };
    auto interface = test_support::interface_with(bounds_address);
    interface.managed_profile = true;
    interface.resolved_vendor_profiles.push_back(
        {"Acme",
         std::string(64, 'b'),
         {"1.3.6.1.4.1.99"},
         {{"ACME-MIB", "acmeSerial", mib::SelectorMode::scalar, "serial", std::nullopt, "1.3.6.1.4.1.99.1.1.0"},
          {"ACME-MIB", "acmeRevision", mib::SelectorMode::scalar, "revision", std::nullopt, "1.3.6.1.4.1.99.1.2.0"},
          {"ACME-OLD-MIB", "acmeSerial", mib::SelectorMode::scalar, "old serial", std::nullopt,
           "1.3.6.1.4.1.99.1.1.0"}},
         512,
         true});

    const auto output = collect(net, interface);
    const auto observations = test_support::snmp_observations(output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& obs = observations[0];
    ASSERT_TRUE(obs.vendor_profile);
    const auto& values = obs.vendor_profile->values;
    ASSERT_EQ(values.size(), 2u);
    // The serial was asked for first but stands last: its first reading is removed, and the later
    // one keeps the place of the third selector, along with that selector's module.
    EXPECT_EQ(values[0].oid, "1.3.6.1.4.1.99.1.2.0");
    EXPECT_EQ(values[1].oid, "1.3.6.1.4.1.99.1.1.0");
    EXPECT_EQ(values[1].module, "ACME-OLD-MIB");
    EXPECT_EQ(values[1].value, "SN-2");
    // What is kept agrees with the observation's own value.
    EXPECT_EQ(obs.values.at("1.3.6.1.4.1.99.1.1.0"), values[1].value);
    EXPECT_FALSE(obs.vendor_profile->complete);
    EXPECT_EQ(messages(output), std::vector<std::string>{"vendor profile value at 1.3.6.1.4.1.99.1.1.0 was read more "
                                                         "than once; only its last reading was kept"});
}

// An OID arc is an unsigned 32-bit number, so 4294967295 is the largest one. The test puts one row
// on that bound and one just past it.
TEST(SnmpCollectorBounds, VendorRowsUnderArcsBeyond32BitsStayOutOfTheSnapshot) {
    FakeNetwork net;
    auto& agent = net.agent(bounds_endpoint);
    test_support::fill_managed(agent, "edge-7", 1, "1.3.6.1.4.1.99.1.5");
    agent.set("1.3.6.1.4.1.99.3.1.1.4294967295", "largest");
    // The fake agent parses the OIDs it is asked for but not the keys it stores, so it can serve a
    // row that is no valid OID.
    agent.set("1.3.6.1.4.1.99.3.1.1.4294967296", "too large");
    auto interface = test_support::interface_with(bounds_address);
    interface.managed_profile = true;
    interface.resolved_vendor_profiles.push_back(
        {"Acme",
         std::string(64, 'b'),
         {"1.3.6.1.4.1.99"},
         {{"ACME-MIB", "acmeCol", mib::SelectorMode::column, "col", 8, "1.3.6.1.4.1.99.3.1.1"}},
         512,
         true});

    const auto output = collect(net, interface);
    const auto observations = test_support::snmp_observations(output);
    ASSERT_EQ(observations.size(), 1u);
    const auto& snapshot = *observations[0].vendor_profile;
    // Leaving a row out costs the snapshot its complete flag, even though the row that remains was
    // read without trouble.
    EXPECT_FALSE(snapshot.complete);
    ASSERT_EQ(snapshot.values.size(), 1u);
    EXPECT_EQ(snapshot.values[0].oid, "1.3.6.1.4.1.99.3.1.1.4294967295");
    EXPECT_EQ(messages(output), std::vector<std::string>{"vendor profile value at 1.3.6.1.4.1.99.3.1.1.4294967296 has "
                                                         "an OID arc above 4294967295 and was left out"});
}

}  // namespace
}  // namespace corvane::snmp
