/*
 * Reduces a client address to the key it is counted under and prints that key. Text is parsed into
 * 4 or 16 bytes, and the matching peer_group overload turns these into a PeerGroup.
 */
#include "web/core/peer.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace corvane::web {

PeerGroup peer_group(const std::array<unsigned char, 16>& v6) {
    constexpr std::array<unsigned char, 12> mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Must come before the /64 cut: the first 8 bytes of every mapped address are zero, so all
    // would share one group.
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), v6.begin()))
        return peer_group(std::array<unsigned char, 4>{v6[12], v6[13], v6[14], v6[15]});
    PeerGroup group{.v6 = true};
    // The other 8 bytes stay zero, which equality relies on: 2001:db8:0:1::7 and 2001:db8:0:1::9
    // give equal groups.
    std::copy_n(v6.begin(), 8, group.bytes.begin());
    return group;
}

PeerGroup peer_group(const std::array<unsigned char, 4>& v4) {
    PeerGroup group;
    std::copy(v4.begin(), v4.end(), group.bytes.begin());
    return group;
}

namespace {

// A link-local address may carry its zone ("%eth0"); the key ignores it.
template <class Make>
std::optional<PeerGroup> parse(std::string_view address, Make make) {
    address = address.substr(0, address.find('%'));
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string text(address);
    if (std::array<unsigned char, 4> v4{}; inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return make(v4);
    if (std::array<unsigned char, 16> v6{}; inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return make(v6);
    return std::nullopt;
}

}  // namespace

std::optional<PeerGroup> peer_group(std::string_view address) {
    return parse(address, [](const auto& bytes) { return peer_group(bytes); });
}

std::string to_string(const PeerGroup& group) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (!group.v6) {
        inet_ntop(AF_INET, group.bytes.data(), text.data(), text.size());
        return text.data();
    }
    inet_ntop(AF_INET6, group.bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/64";
}

}  // namespace corvane::web
