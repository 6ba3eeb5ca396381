#pragma once
// Everything the inventory knows about one device: the `device` answer to
// `device_show`. Readers of older answers get nulls and empty lists for the
// last five members when they are missing (the array form may end after
// current_oids); management_url also reads as none when a short array ends
// before it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/device.hpp"
#include "libs/records/expectation.hpp"
#include "libs/records/vendor_profile.hpp"

namespace corvane::records {

struct DeviceDetail {
    DeviceSummary device;
    UnixMs first_seen_ms = 0;
    bool pinned = false;  // always device.pinned
    std::optional<std::string> notes;
    std::optional<std::string> management_url;
    std::vector<DeviceAddress> addresses;
    std::vector<SnmpValue> current_oids;
    std::optional<VendorProfileCurrent> vendor_profile;
    std::optional<ManagedIdentity> managed_identity;
    std::vector<ManagedInterface> managed_interfaces;
    std::optional<TopologyAttachmentExpectation> expected_attachment;
    std::vector<TopologyLldpAdjacencyExpectation> expected_lldp_adjacencies;
    friend bool operator==(const DeviceDetail&, const DeviceDetail&) = default;
};

}  // namespace corvane::records

template <>
struct corvane::json::Record<corvane::records::DeviceDetail> {
    using R = corvane::records::DeviceDetail;
    static constexpr std::string_view name = "DeviceDetail";
    static constexpr auto fields = Fields{
        field("device", &R::device),
        field("first_seen_ms", &R::first_seen_ms),
        field("pinned", &R::pinned),
        field("notes", &R::notes),
        field("management_url", &R::management_url).default_none(),
        field("addresses", &R::addresses),
        field("current_oids", &R::current_oids),
        field("vendor_profile", &R::vendor_profile).default_none(),
        field("managed_identity", &R::managed_identity).default_none(),
        field("managed_interfaces", &R::managed_interfaces).with_default(),
        field("expected_attachment", &R::expected_attachment).default_none(),
        field("expected_lldp_adjacencies", &R::expected_lldp_adjacencies).with_default(),
    };
};

// Compiled once, in codec_catalogue.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::DeviceDetail);
