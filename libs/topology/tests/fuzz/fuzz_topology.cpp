// Feeds arbitrary walks to every profile parser. Input: lines of
// "OID VALUE"; the value's bytes serve as both its text and its octets, and a
// line starting with '!' gives a value without octets. Each snapshot's JSON
// reads back into an equal snapshot.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/topology/bridge.hpp"
#include "libs/topology/ip.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/lldp.hpp"
#include "libs/topology/managed.hpp"
#include "libs/topology/qbridge.hpp"

using namespace corvane::topology;

namespace {

template <typename Snapshot>
void round_trip(const Snapshot& snapshot) {
    auto again = corvane::json::from_text<Snapshot>(corvane::json::to_compact(snapshot));
    if (!again || !(*again == snapshot)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ValueMap values;
    TextValueMap texts;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        bool text_only = !line.empty() && line.front() == '!';
        if (text_only) line.remove_prefix(1);
        std::size_t space = line.find(' ');
        std::string oid(line.substr(0, space));
        std::string text(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
        WalkValue v{text, std::nullopt};
        if (!text_only) v.octets = Octets(text.begin(), text.end());
        values.insert_or_assign(oid, v);
        texts.insert_or_assign(oid, text);
    }

    auto m = managed::parse_managed_profile(texts, 4);
    auto l = lldp::parse_lldp_profile(values, "00:00:5e:00:53:01", m.snapshot.interfaces, 3, 1, true);
    for (const auto& n : l.snapshot.neighbors) {
        // Evidence leaves the parser validated; validating again changes nothing.
        auto again = n.evidence.validated();
        if (!again || !(*again == n.evidence)) __builtin_trap();
    }
    auto b = bridge::parse_bridge_profile(values, 3, true);
    auto q = qbridge::parse_qbridge_profile(values, b.snapshot.ports, 3, true);
    auto i = ip::parse_ip_profile(values, 3, 3, true, true);
    round_trip(l.snapshot);
    round_trip(b.snapshot);
    round_trip(q.snapshot);
    round_trip(i.snapshot);
    return 0;
}
