#pragma once
// The lab's management interface as the collector is configured for it, for
// lab tests that run collection in process.

#include <cstdint>
#include <string>

#include "lab/lab_fixture.hpp"
#include "libs/collector/config.hpp"

namespace corvane::lab {

// Its name, the lab's community and agent port; profiles and devices are the
// caller's.
inline collector::InterfaceConfig lab_interface(const LabDescription& d) {
    collector::InterfaceConfig interface;
    interface.name = d.at("LAB_MGMT_IF");
    interface.snmp_community = d.at("LAB_SNMP_COMMUNITY");
    interface.snmp_port = static_cast<std::uint16_t>(std::stoul(d.at("LAB_SNMP_PORT")));
    return interface;
}

}  // namespace corvane::lab
