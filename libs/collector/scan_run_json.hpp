/*
 * Describes the scan-run records to the JSON library at compile time. Each specialisation of Enum
 * or Record pairs output keys or texts with enum values or pointers to members. Writing a ScanRun
 * starts at its own record at the end and reaches the others through the types of its fields. The
 * two alternatives of the Observation variant also declare a tag key and value, which tell them
 * apart inside one array.
 */
#pragma once
// JSON forms of the scan-run records. Written only: nothing reads the
// scan-run stream back.

#include "libs/collector/scan_run.hpp"
#include "libs/json/record.hpp"
#include "libs/topology/json.hpp"

namespace corvane::json {

template <>
struct Enum<collector::CollectorKind> {
    // ScanRun::collector is written through this table, so a new CollectorKind needs an entry
    // here. The tag values of the observation records repeat the same words as separate literals
    // and do not follow a change made here.
    static constexpr std::array names = {
        std::pair{collector::CollectorKind::arp, std::string_view{"arp"}},
        std::pair{collector::CollectorKind::snmp, std::string_view{"snmp"}},
    };
};

template <>
struct Record<collector::ArpObservation> {
    using T = collector::ArpObservation;
    static constexpr std::string_view name = "ArpObservation";
    static constexpr std::string_view tag_key = "kind";
    static constexpr std::string_view tag_value = "arp";
    static constexpr auto fields = Fields{
        field("interface", &T::interface),           field("ipv4_address", &T::ipv4_address),
        field("mac_address", &T::mac_address),       field("rtt_ms", &T::rtt_ms),
        field("snmp_available", &T::snmp_available),
    };
};

template <>
struct Record<collector::VendorProfileValue> {
    using T = collector::VendorProfileValue;
    static constexpr std::string_view name = "VendorProfileValue";
    static constexpr auto fields = Fields{
        field("module", &T::module), field("symbol", &T::symbol), field("mode", &T::mode),
        field("label", &T::label),   field("oid", &T::oid),       field("value", &T::value),
    };
};

template <>
struct Record<collector::VendorProfileSnapshot> {
    using T = collector::VendorProfileSnapshot;
    static constexpr std::string_view name = "VendorProfileSnapshot";
    static constexpr auto fields = Fields{
        field("profile_name", &T::profile_name),   field("bundle_sha256", &T::bundle_sha256),
        field("sys_object_id", &T::sys_object_id), field("matched_prefix", &T::matched_prefix),
        field("complete", &T::complete),           field("values", &T::values),
    };
};

template <>
struct Record<collector::SnmpObservation> {
    using T = collector::SnmpObservation;
    static constexpr std::string_view name = "SnmpObservation";
    static constexpr std::string_view tag_key = "kind";
    static constexpr std::string_view tag_value = "snmp";
    // The five optional snapshots drop their key when unset, so a consumer has to take a missing
    // key as "not collected". The other fields carry no such marker.
    static constexpr auto fields = Fields{
        field("interface", &T::interface),
        field("ipv4_address", &T::ipv4_address),
        field("mac_address", &T::mac_address),
        field("rtt_ms", &T::rtt_ms),
        field("values", &T::values),
        field("lldp", &T::lldp).omit_when_none(),
        field("bridge", &T::bridge).omit_when_none(),
        field("qbridge", &T::qbridge).omit_when_none(),
        field("ip", &T::ip).omit_when_none(),
        field("vendor_profile", &T::vendor_profile).omit_when_none(),
    };
};

template <>
struct Record<collector::CollectionIssue> {
    using T = collector::CollectionIssue;
    static constexpr std::string_view name = "CollectionIssue";
    // Although target is optional, it carries no omit_when_none, unlike the snapshots of an SNMP
    // observation.
    static constexpr auto fields = Fields{
        field("target", &T::target),
        field("message", &T::message),
    };
};

template <>
struct Record<collector::ScanRun> {
    using T = collector::ScanRun;
    static constexpr std::string_view name = "ScanRun";
    // Only issues is dropped when empty. A run that found nothing still has its observations key,
    // so an empty result can be told from a malformed line.
    static constexpr auto fields = Fields{
        field("interface", &T::interface),
        field("collector", &T::collector),
        field("started_at_unix_ms", &T::started_at_unix_ms),
        field("finished_at_unix_ms", &T::finished_at_unix_ms),
        field("observations", &T::observations),
        field("issues", &T::issues).omit_when_empty(),
    };
};

}  // namespace corvane::json
