#pragma once
// Vendor profiles as the store shows them: the catalogue of configured
// profiles with what resolution yielded for them, and a device's latest
// vendor profile result with its current values. mode is a plain text in
// these records: any text decodes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/mib/profile.hpp"
#include "libs/records/error.hpp"

namespace corvane::records {

using UnixMs = std::uint64_t;

// ---------------------------------------------------------------- catalogue

struct VendorProfileSelectorRecord {
    std::string module;
    std::string symbol;
    std::string mode;
    std::string label;
    std::optional<std::uint32_t> row_limit;
    std::optional<std::string> resolved_oid;
    friend bool operator==(const VendorProfileSelectorRecord&, const VendorProfileSelectorRecord&) = default;
};

struct VendorProfileRecord {
    std::string name;  // exactly as configured
    std::string bundle_sha256;
    bool enabled = false;
    std::uint32_t maximum_values = 0;
    std::vector<std::string> sys_object_id_prefixes;
    std::vector<VendorProfileSelectorRecord> selectors;
    friend bool operator==(const VendorProfileRecord&, const VendorProfileRecord&) = default;
};

// The catalogue of a configuration, in configured order: one record per
// definition, enabled or not. A definition's resolved form is the resolved
// profile whose name equals the definition's name trimmed of white space (the
// resolved form carries the trimmed name); without one, maximum_values is 0
// and no selector has a resolved OID.
std::vector<VendorProfileRecord> vendor_profile_catalogue(std::span<const mib::VendorProfileDefinition> definitions,
                                                          std::span<const mib::ResolvedVendorProfile> resolved);

// The most records a vendor profile list holds.
inline constexpr std::uint32_t max_vendor_profile_list = 100;

// The list order: names with ASCII letters folded to lower case, equal ones
// by the exact name.
bool vendor_profile_listed_before(const VendorProfileRecord& a, const VendorProfileRecord& b);

// The catalogue as the list query returns it: sorted, at most
// min(limit, 100) records (a limit of 0 gives none).
std::vector<VendorProfileRecord> vendor_profile_list(std::vector<VendorProfileRecord> catalogue, std::uint32_t limit);

// ---------------------------------------------------------------- current values

struct VendorProfileCurrentValue {
    std::string module;
    std::string symbol;
    std::string mode;
    std::string label;
    std::string oid;
    std::string value;
    UnixMs observed_at_ms = 0;
    friend bool operator==(const VendorProfileCurrentValue&, const VendorProfileCurrentValue&) = default;
};

struct VendorProfileCurrent {
    std::string profile_name;
    std::string bundle_sha256;
    std::string sys_object_id;
    std::string matched_prefix;
    bool complete = false;
    UnixMs observed_at_ms = 0;
    std::vector<VendorProfileCurrentValue> values;
    friend bool operator==(const VendorProfileCurrent&, const VendorProfileCurrent&) = default;
};

// The order of a result's values: label, module, symbol, then OID, each as
// text byte by byte.
bool vendor_profile_value_listed_before(const VendorProfileCurrentValue& a, const VendorProfileCurrentValue& b);

// A device's result after one more snapshot. The snapshot is given in the
// record's terms (its observed times are not read); every time written is
// finished_at_ms. A complete snapshot, or one under another profile name or
// bundle digest, replaces all values; otherwise the snapshot's values replace
// those of the same OID and the others stay with their older times.
VendorProfileCurrent merge_vendor_profile_snapshot(const std::optional<VendorProfileCurrent>& stored,
                                                   const VendorProfileCurrent& snapshot, UnixMs finished_at_ms);

inline constexpr std::size_t max_vendor_profile_values = 512;
inline constexpr std::size_t max_vendor_profile_value_bytes = 4096;

// The bounds the store checks before it records a snapshot, in order; the
// first breach is the refusal. observation_values: the SNMP values of the
// observation that carries the snapshot (OID text to value text).
std::expected<void, Error> check_vendor_profile_snapshot(const VendorProfileCurrent& snapshot,
                                                         const std::map<std::string, std::string>& observation_values);

// Decimal arcs separated by dots, each of 1 to 10 digits within u32; at
// most 512 characters.
bool is_numeric_oid(std::string_view text);

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::VendorProfileSelectorRecord> {
    using R = corvane::records::VendorProfileSelectorRecord;
    static constexpr std::string_view name = "VendorProfileSelectorRecord";
    static constexpr auto fields = Fields{
        field("module", &R::module), field("symbol", &R::symbol),       field("mode", &R::mode),
        field("label", &R::label),   field("row_limit", &R::row_limit), field("resolved_oid", &R::resolved_oid),
    };
};

template <>
struct corvane::json::Record<corvane::records::VendorProfileRecord> {
    using R = corvane::records::VendorProfileRecord;
    static constexpr std::string_view name = "VendorProfileRecord";
    static constexpr auto fields = Fields{
        field("name", &R::name),
        field("bundle_sha256", &R::bundle_sha256),
        field("enabled", &R::enabled),
        field("maximum_values", &R::maximum_values),
        field("sys_object_id_prefixes", &R::sys_object_id_prefixes),
        field("selectors", &R::selectors),
    };
};

template <>
struct corvane::json::Record<corvane::records::VendorProfileCurrentValue> {
    using R = corvane::records::VendorProfileCurrentValue;
    static constexpr std::string_view name = "VendorProfileCurrentValue";
    static constexpr auto fields = Fields{
        field("module", &R::module),
        field("symbol", &R::symbol),
        field("mode", &R::mode),
        field("label", &R::label),
        field("oid", &R::oid),
        field("value", &R::value),
        field("observed_at_ms", &R::observed_at_ms),
    };
};

template <>
struct corvane::json::Record<corvane::records::VendorProfileCurrent> {
    using R = corvane::records::VendorProfileCurrent;
    static constexpr std::string_view name = "VendorProfileCurrent";
    static constexpr auto fields = Fields{
        field("profile_name", &R::profile_name),
        field("bundle_sha256", &R::bundle_sha256),
        field("sys_object_id", &R::sys_object_id),
        field("matched_prefix", &R::matched_prefix),
        field("complete", &R::complete),
        field("observed_at_ms", &R::observed_at_ms),
        field("values", &R::values),
    };
};

// Compiled once, in codec_catalogue.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::VendorProfileSelectorRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::VendorProfileRecord);
CORVANE_JSON_EXTERN_CODEC(corvane::records::VendorProfileCurrentValue);
CORVANE_JSON_EXTERN_CODEC(corvane::records::VendorProfileCurrent);
