#pragma once
// Plain TCP clients of a console on loopback, for the engine's tests: each
// 127.0.0.N a client of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "libs/sys/fd.hpp"

namespace corvane::web::loopback {

// From 127.0.0.`host`, with a receive buffer of `receive_buffer` bytes
// when given; empty when it cannot connect.
inline sys::UniqueFd dial(unsigned short port, int receive_buffer = 0, std::uint8_t host = 1) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (host != 1) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | host);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return {};
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return {};
    return fd;
}

// All of `text`, or as much as goes before the peer closes.
inline void send_text(const sys::UniqueFd& fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The most a sender's kernel holds of a connection's unsent bytes: the
// largest send buffer its autotuning may reach (tcp_wmem's third value);
// 4 MiB, the usual one, when that cannot be read.
inline std::size_t largest_send_buffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 0;
    if (in >> least >> initial >> most) return most;
    return std::size_t{4} << 20;
}

// An answer's size, at least `floor`, that the kernel cannot take whole
// for a client whose receive buffer is small (dial's `receive_buffer`):
// twice the largest send buffer and more, so that its server's writes
// stop once the buffers are full, whatever this machine's sizes.
inline std::size_t past_kernel_buffers(std::size_t floor) {
    return std::max(floor, 2 * largest_send_buffer() + (std::size_t{1} << 20));
}

}  // namespace corvane::web::loopback
