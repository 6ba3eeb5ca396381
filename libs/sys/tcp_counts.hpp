#pragma once
// What a peer has taken of a TCP connection's output, as the kernel counts it.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace corvane::sys {

// Bytes the peer acknowledged; none when the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> bytes_acknowledged(int fd);
// Bytes sent and not yet acknowledged.
[[nodiscard]] std::optional<std::size_t> bytes_unacknowledged(int fd);
// Bytes received and not yet read.
[[nodiscard]] std::optional<std::size_t> bytes_unread(int fd);

}  // namespace corvane::sys
