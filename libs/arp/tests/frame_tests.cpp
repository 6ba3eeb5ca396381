/*
 * Checks how ARP frames are built and which received frames count as answers. The request builder
 * is compared byte by byte with the wire layout, and its output is then reused: reply_frame()
 * patches a request into a valid reply, which the table of filter cases bends in one way each
 * before handing it to accept_reply(). The verdict depends on the frame, our own address and the
 * prefix length. A last test covers parse_arp_reply() alone.
 */
#include <gtest/gtest.h>

#include <vector>

#include "libs/arp/frame.hpp"
#include "libs/arp/reply_filter.hpp"

namespace corvane::arp {
namespace {

// The ARP header has its own sender and target MACs beside the Ethernet ones; two distinct values
// make a mix-up show.
constexpr MacAddress own_mac{0x00, 0x00, 0x5e, 0x00, 0x53, 0x0a};
constexpr MacAddress peer_mac{0x00, 0x00, 0x5e, 0x00, 0x53, 0x65};

// value() throws on an address that does not parse, so a typo in a test literal fails loudly.
Ipv4Address frame_ip(const char* text) { return parse_ipv4(text).value(); }

TEST(ArpFrame, RequestMatchesTheWireLayout) {
    const ArpRequestFrame frame = build_arp_request(own_mac, frame_ip("198.51.100.10"), frame_ip("198.51.100.101"));
    const std::vector<std::uint8_t> expected{
        0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // broadcast
        0x00, 0x00, 0x5e, 0x00, 0x53, 0x0a,  // source
        0x08, 0x06,                          // ARP
        0x00, 0x01, 0x08, 0x00, 0x06, 0x04,  // Ethernet, IPv4, 6, 4
        0x00, 0x01,                          // request
        0x00, 0x00, 0x5e, 0x00, 0x53, 0x0a,  // sender MAC
        198,  51,   100,  10,                // sender IPv4
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // target MAC
        198,  51,   100,  101,               // target IPv4
    };
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.end()), expected);
}

// A well-formed reply from `sender` (peer_mac) to `target`; tweaked per case below.
std::vector<std::uint8_t> reply_frame(Ipv4Address sender, Ipv4Address target) {
    // Builds what the peer would send as a request and then patches it. Offset 21 is the low
    // opcode byte, 0 the Ethernet destination and 32 the target MAC; the sender fields are already
    // the peer's.
    ArpRequestFrame request = build_arp_request(peer_mac, sender, target);
    // Copied into a vector because some cases change the length, which the fixed-size request
    // frame cannot do.
    std::vector<std::uint8_t> frame(request.begin(), request.end());
    frame[21] = 2;                                                  // reply
    std::copy(own_mac.begin(), own_mac.end(), frame.begin());       // unicast to us
    std::copy(own_mac.begin(), own_mac.end(), frame.begin() + 32);  // target MAC
    return frame;
}

struct FilterCase {
    const char* name;
    const char* own;  // own address/prefix
    std::uint8_t prefix;
    const char* sender;
    const char* target;
    // A plain function pointer, so the lambdas in the table must not capture anything. It runs on
    // a frame that is valid up to that point.
    void (*tweak)(std::vector<std::uint8_t>&);
    bool accepted;
};

// For rows where the addresses alone decide; the test calls tweak without a null check, so each
// row needs a function.
void no_tweak(std::vector<std::uint8_t>&) {}

// Sender rows probe the subnet rule: network and broadcast addresses are rejected in a /24 and a
// /30, while both addresses of a /31 count as hosts. Length rows step around the 42 bytes of an
// ARP frame: 41 is too short, 60 with padding is fine.
const FilterCase filter_cases[] = {
    {"own_subnet_reply", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10", no_tweak, true},
    {"padded_to_60_bytes", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f.resize(60, 0); }, true},
    // Types, lengths and destination are deliberately not checked.
    {"odd_hardware_type_still_counts", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) {
         // Bytes 14 and 15 are the hardware type, so it becomes 6 instead of 1, and byte 0 spoils
         // the destination MAC. Neither may cause a rejection.
         f[15] = 6;
         f[0] = 0xff;
     },
     true},
    {"outside_subnet", "198.51.100.10", 24, "203.0.113.5", "198.51.100.10", no_tweak, false},
    {"network_address", "198.51.100.10", 24, "198.51.100.0", "198.51.100.10", no_tweak, false},
    {"broadcast_address", "198.51.100.10", 24, "198.51.100.255", "198.51.100.10", no_tweak, false},
    {"neighbouring_subnet_of_a_30", "198.51.100.253", 30, "198.51.100.249", "198.51.100.253", no_tweak, false},
    {"broadcast_of_a_30", "198.51.100.253", 30, "198.51.100.255", "198.51.100.253", no_tweak, false},
    {"peer_of_a_31", "198.51.100.250", 31, "198.51.100.251", "198.51.100.250", no_tweak, true},
    {"lower_address_of_a_31", "198.51.100.251", 31, "198.51.100.250", "198.51.100.251", no_tweak, true},
    {"outside_a_31", "198.51.100.250", 31, "198.51.100.252", "198.51.100.250", no_tweak, false},
    // A /32 is the own address alone.
    {"neighbour_of_a_32", "198.51.100.250", 32, "198.51.100.251", "198.51.100.250", no_tweak, false},
    {"own_address_of_a_32", "198.51.100.250", 32, "198.51.100.250", "198.51.100.250", no_tweak, true},
    {"reply_to_another_host", "198.51.100.10", 24, "198.51.100.101", "198.51.100.11", no_tweak, false},
    {"request_not_reply", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f[21] = 1; }, false},
    {"unknown_opcode", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) {
         // Makes the opcode 0x0102. A parser that looked at the low byte alone would take it for a
         // reply.
         f[20] = 1;
         f[21] = 2;
     },
     false},
    {"not_arp_ethertype", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f[13] = 0x00; }, false},
    {"short_by_one_byte", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f.resize(41); }, false},
    {"ethernet_header_only", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f.resize(14); }, false},
    {"truncated_header", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10",
     [](std::vector<std::uint8_t>& f) { f.resize(13); }, false},
    {"empty", "198.51.100.10", 24, "198.51.100.101", "198.51.100.10", [](std::vector<std::uint8_t>& f) { f.clear(); },
     false},
};

// Adds nothing to the base class; it gives the parameterised tests their suite name.
class ReplyFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(ReplyFilter, AcceptsOnlyBelievableRepliesToUs) {
    const FilterCase& c = GetParam();
    std::vector<std::uint8_t> frame = reply_frame(frame_ip(c.sender), frame_ip(c.target));
    c.tweak(frame);
    const auto reply = accept_reply(frame, Ipv4Network{frame_ip(c.own), c.prefix});
    // has_value() is compared with the expected verdict, so a wrongly accepted frame fails just as
    // a wrongly rejected one does.
    ASSERT_EQ(reply.has_value(), c.accepted);
    if (reply) {
        EXPECT_EQ(reply->sender_address, frame_ip(c.sender));
        EXPECT_EQ(reply->sender_mac, peer_mac);
    }
}

// GoogleTest builds test names from these strings, so a new row needs a unique name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyFilter, testing::ValuesIn(filter_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArpFrame, ParserReadsSenderFromFrameNotFromEthernetSource) {
    std::vector<std::uint8_t> frame = reply_frame(frame_ip("198.51.100.101"), frame_ip("198.51.100.10"));
    // Byte 6 begins the Ethernet source, while the ARP sender MAC starts at byte 22 and is left
    // alone, so the parser must still report peer_mac.
    frame[6] = 0xaa;  // Ethernet source differs from the ARP sender hardware address
    const auto reply = parse_arp_reply(frame, frame_ip("198.51.100.10"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->sender_mac, peer_mac);
}

}  // namespace
}  // namespace corvane::arp
