/*
 * Reads the host's interfaces with getifaddrs and folds its flat list into one record per
 * interface name. The system list has a separate entry for each address, so a name can come up
 * several times: a link-layer entry supplies the index and MAC, and IPv4 and IPv6 entries each
 * append a network.
 */
#include "libs/arp/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <memory>

namespace corvane::arp {
namespace {

std::uint8_t prefix_of(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    int bits = 0;
    if (mask->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(mask);
        bits = std::popcount(static_cast<std::uint32_t>(in->sin_addr.s_addr));
    } else if (mask->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(mask);
        for (std::uint8_t byte : in6->sin6_addr.s6_addr) bits += std::popcount(byte);
    }
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

std::vector<NetworkInterface> list_interfaces() {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return {};
    // Frees the system's list on every return; names and addresses are copied out before that.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);

    std::vector<NetworkInterface> interfaces;
    // Finds the record for a name or appends a new one. The reference holds only until the next
    // append, which may move the vector's elements, so the loop fetches it anew for each entry.
    auto entry_for = [&](const char* name) -> NetworkInterface& {
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const NetworkInterface& i) { return i.name == name; });
        if (it != interfaces.end()) return *it;
        NetworkInterface fresh;
        fresh.name = name;
        // if_nametoindex gives 0 on failure; a link-layer entry with a positive index replaces the
        // value later.
        fresh.index = if_nametoindex(name);
        interfaces.push_back(std::move(fresh));
        return interfaces.back();
    };

    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        NetworkInterface& interface = entry_for(entry->ifa_name);
        const sockaddr* address = entry->ifa_addr;
        // Checked after entry_for, so an interface without any address is still listed.
        if (address == nullptr) continue;
        if (address->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
            if (link->sll_ifindex > 0) interface.index = static_cast<unsigned>(link->sll_ifindex);
            // Only Ethernet-like links have a MAC an ARP request can carry; the loopback
            // reports six zero bytes, which is no address.
            if (link->sll_hatype == ARPHRD_ETHER && link->sll_halen == 6) {
                MacAddress mac{};
                std::copy_n(link->sll_addr, 6, mac.begin());
                interface.mac = mac;
            }
        } else if (address->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            interface.networks.push_back({true, ntohl(in->sin_addr.s_addr), prefix_of(entry->ifa_netmask)});
        } else if (address->sa_family == AF_INET6) {
            // For IPv6 just the prefix length is kept; the address field stays 0 and is_ipv4 is
            // false.
            interface.networks.push_back({false, 0, prefix_of(entry->ifa_netmask)});
        }
    }
    return interfaces;
}

}  // namespace corvane::arp
