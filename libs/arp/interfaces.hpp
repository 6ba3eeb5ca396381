#pragma once
// The host's network interfaces as the sweep needs them (platform side).

#include <optional>
#include <string>
#include <vector>

#include "libs/arp/addresses.hpp"

namespace corvane::arp {

struct InterfaceNetwork {
    bool is_ipv4 = false;
    Ipv4Address ipv4 = 0;  // when is_ipv4
    std::uint8_t prefix_length = 0;
};

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    std::optional<MacAddress> mac;
    std::vector<InterfaceNetwork> networks;  // IPv4 and IPv6 mixed, in the kernel's order
};

// Every interface of the calling thread's network namespace, in the order the kernel
// lists them. A list that cannot be read comes back empty.
std::vector<NetworkInterface> list_interfaces();

}  // namespace corvane::arp
