#pragma once

#include <array>
#include <cstdint>

namespace corvane::sys {

// A host on one of this machine's links, by its link-layer address there.
struct LinkHost {
    std::array<unsigned char, 6> mac{};
    std::uint32_t ifindex = 0;
    friend bool operator==(const LinkHost&, const LinkHost&) = default;
};

}  // namespace corvane::sys
