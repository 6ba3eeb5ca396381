#include "libs/sys/tcp_counts.hpp"

// Linux's own <linux/tcp.h> has the acknowledged count, and does not mix
// with <netinet/tcp.h>: this file stays out of unity batches.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace corvane::sys {

std::optional<std::uint64_t> bytes_acknowledged(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::size_t> bytes_unacknowledged(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

std::optional<std::size_t> bytes_unread(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCINQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::size_t>(queued);
}

}  // namespace corvane::sys
