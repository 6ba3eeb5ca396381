/*
 * Checks the layer that turns sweep results into the collector's own types, mostly without
 * touching the network. Hand-made SweepResult and ArpError values go through the conversion
 * functions and are compared field by field with the expected observations, issues and errors. The
 * last test runs the whole path through collect(), with an interface name that does not exist.
 */
#include <gtest/gtest.h>

#include "libs/arp/collector.hpp"
#include "libs/arp/internal.hpp"

namespace corvane::arp {
namespace {

TEST(ArpCollector, KindIsArp) {
    const ArpCollector arp;
    const collector::Collector& as_collector = arp;
    EXPECT_EQ(as_collector.kind(), collector::CollectorKind::arp);
}

TEST(ArpCollector, SweepBecomesObservationsAndIssues) {
    SweepResult result;
    // The second host has a round trip of 0, as an unprobed one would. It must still become an
    // observation, with the 0 kept.
    result.hosts = {{*parse_ipv4("198.51.100.2"), {0, 0, 0x5e, 0, 0x53, 0x02}, 3},
                    {*parse_ipv4("198.51.100.101"), {0, 0, 0x5e, 0, 0x53, 0x65}, 0}};
    result.send_failures = {{*parse_ipv4("198.51.100.7"), "collection error: Network is down"}};

    const auto output = internal::to_collection_output("lab0", result);
    const std::vector<collector::ArpObservation> expected_observations{
        {"lab0", "198.51.100.2", "00:00:5e:00:53:02", 3, false},
        {"lab0", "198.51.100.101", "00:00:5e:00:53:65", 0, false},
    };
    std::vector<collector::ArpObservation> observations;
    for (const collector::Observation& observation : output.observations) {
        // Checked first because std::get would throw on another alternative.
        ASSERT_TRUE(std::holds_alternative<collector::ArpObservation>(observation));
        observations.push_back(std::get<collector::ArpObservation>(observation));
    }
    EXPECT_EQ(observations, expected_observations);
    const std::vector<collector::CollectionIssue> expected_issues{
        {"198.51.100.7", "collection error: Network is down"}};
    EXPECT_EQ(output.issues, expected_issues);
}

// Runs one error of each kind through the mapping. Both the bare text and the rendered message
// must survive, so a send failure reads the same whichever side rendered it.
TEST(ArpCollector, ErrorsKeepTheirVariantAndDisplayText) {
    // The sweep renders send failures itself; its texts must stay those of the
    // collection error.
    for (const ArpError& error : {ArpError::config("network interface eth9 not found"),
                                  ArpError::collect("Operation not permitted (os error 1)")}) {
        const collector::CollectorError mapped = internal::to_collector_error(error);
        EXPECT_EQ(mapped.text(), error.text());
        EXPECT_EQ(mapped.message(), error.message());
        EXPECT_EQ(mapped.kind(), error.kind() == ArpError::Kind::config ? collector::CollectorError::Kind::config
                                                                        : collector::CollectorError::Kind::collect);
    }
}

TEST(ArpCollector, UnknownInterfaceIsAConfigurationError) {
    const ArpCollector arp;
    collector::InterfaceConfig interface;
    // Differs from the loopback's name in case alone, so a lookup that ignored case would find an
    // interface and give another error.
    interface.name = "Lo";
    const auto result = arp.collect(interface);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "collector configuration error: network interface Lo not found");
}

}  // namespace
}  // namespace corvane::arp
