#pragma once
// What discovery produces and hands on: one scan run per collector and
// interface, with its observations and collection issues.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/mib/profile.hpp"
#include "libs/topology/bridge.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/qbridge.hpp"

namespace corvane::collector {

enum class CollectorKind : std::uint8_t { arp, snmp };

struct ArpObservation {
    std::string interface;
    std::string ipv4_address;
    std::string mac_address;
    std::uint64_t rtt_ms = 0;
    bool snmp_available = false;
    friend bool operator==(const ArpObservation&, const ArpObservation&) = default;
};

struct VendorProfileValue {
    std::string module;
    std::string symbol;
    mib::SelectorMode mode = mib::SelectorMode::scalar;
    std::string label;
    std::string oid;
    std::string value;
    friend bool operator==(const VendorProfileValue&, const VendorProfileValue&) = default;
};

struct VendorProfileSnapshot {
    std::string profile_name;
    std::string bundle_sha256;
    std::string sys_object_id;
    std::string matched_prefix;
    bool complete = false;
    std::vector<VendorProfileValue> values;
    friend bool operator==(const VendorProfileSnapshot&, const VendorProfileSnapshot&) = default;
};

struct SnmpObservation {
    std::string interface;
    std::string ipv4_address;
    std::string mac_address;
    std::uint64_t rtt_ms = 0;
    // OID text to value text, in byte order of the OID text.
    std::map<std::string, std::string> values;
    std::optional<topology::LldpProfileSnapshot> lldp;
    std::optional<topology::BridgeProfileSnapshot> bridge;
    std::optional<topology::QBridgeProfileSnapshot> qbridge;
    std::optional<topology::IpProfileSnapshot> ip;
    std::optional<VendorProfileSnapshot> vendor_profile;
};

using Observation = std::variant<ArpObservation, SnmpObservation>;

struct CollectionIssue {
    std::optional<std::string> target;
    std::string message;
    friend bool operator==(const CollectionIssue&, const CollectionIssue&) = default;
};

// One collector call's result; the runner moves it into a ScanRun.
struct CollectionOutput {
    std::vector<Observation> observations;
    std::vector<CollectionIssue> issues;
};

struct ScanRun {
    std::string interface;
    CollectorKind collector = CollectorKind::arp;
    std::uint64_t started_at_unix_ms = 0;
    std::uint64_t finished_at_unix_ms = 0;
    std::vector<Observation> observations;
    std::vector<CollectionIssue> issues;
};

// Wall-clock milliseconds since the Unix epoch: 0 before the epoch, the
// largest value when it does not fit.
std::uint64_t unix_time_ms();

// The compact JSON line of a run, without the line feed (tests and tools).
std::string scan_run_json(const ScanRun& run);

}  // namespace corvane::collector
