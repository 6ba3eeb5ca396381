/*
 * Opens a UDP socket to one agent and exchanges single datagrams over it. connect splits and
 * resolves the address, connects to the first result and sets the send time-out; a failure there
 * is a TransportError with readable text. send and receive then work on that connected socket and
 * report a LayerError. How long a read may wait is set by the deadline passed to each receive, not
 * by the time-out given to connect.
 */
#include "libs/snmp/transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "libs/sys/os_error.hpp"

namespace corvane::snmp {
namespace {

// Lets a unique_ptr release the getaddrinfo list on each of connect's return paths. It is not
// called for a null list.
struct AddrInfoDeleter {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

TransportError TransportError::system(int error) { return {Kind::system, sys::os_error_text(error)}; }

std::expected<UdpSocket, TransportError> UdpSocket::connect(std::string_view address,
                                                            std::chrono::milliseconds timeout) {
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:161" gives "[::1]" and "161".
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return std::unexpected(TransportError::invalid_address());
    }
    std::string host(address.substr(0, colon));
    const std::string port(address.substr(colon + 1));
    // getaddrinfo does not take the brackets, so they are removed. The size check comes first
    // because front and back need a non-empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
    // For this code the real reason is in errno, so it is handled before the general case and
    // before another call can change errno.
    if (rc == EAI_SYSTEM) {
        return std::unexpected(TransportError::system(errno));
    }
    if (rc != 0) {
        return std::unexpected(TransportError::resolution(gai_strerror(rc)));
    }
    if (list == nullptr) {
        return std::unexpected(TransportError::no_address());
    }
    // Points into the list, which must stay alive until the socket is connected. Only this first
    // address is tried.
    const addrinfo* ai = list.get();

    sys::UniqueFd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        return std::unexpected(TransportError::system(errno));
    }
    // On a UDP socket this sends nothing. It fixes the peer, so send needs no address, datagrams
    // from other senders are not delivered, and ICMP errors show up on this socket.
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        return std::unexpected(TransportError::system(errno));
    }
    // The read time-out is enforced with poll against a deadline; the write
    // time-out keeps a full send buffer from blocking for ever.
    if (timeout.count() > 0) {
        timeval tv{};
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 and 500000.
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
            return std::unexpected(TransportError::system(errno));
        }
    }
    return UdpSocket(std::move(fd));
}

std::expected<void, LayerError> UdpSocket::send(std::span<const std::uint8_t> datagram) {
    if (datagram.size() > max_datagram) {
        return std::unexpected(LayerError(LayerError::Kind::buffer_overflow));
    }
    for (;;) {
        const ssize_t n = ::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (n >= 0 && static_cast<std::size_t>(n) == datagram.size()) {
            return {};
        }
        // Interrupted before anything was sent, so the whole datagram is tried again. An expired
        // send time-out is not retried and ends as socket_send.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return std::unexpected(LayerError(LayerError::Kind::socket_send));
    }
}

std::expected<std::size_t, LayerError> UdpSocket::receive(std::span<std::uint8_t> buffer,
                                                          std::chrono::steady_clock::time_point deadline) {
    const auto failed = std::unexpected(LayerError(LayerError::Kind::socket_receive));
    for (;;) {
        // The time left is worked out afresh on every turn, so interruptions and empty wake-ups do
        // not extend the total wait.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return failed;
        }
        // Round up so that a wait never ends just before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd pfd{fd_.get(), POLLIN, 0};
        // poll takes an int, so the wait is capped at 2^30 ms, about twelve days; a longer one
        // continues on the next turn of the loop.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failed;
        }
        if (ready == 0) {
            continue;  // re-checks the deadline
        }
        // poll can report a datagram that the kernel then discards, for example for a bad
        // checksum. MSG_DONTWAIT keeps recv from blocking past the deadline in that case.
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            // Includes ECONNREFUSED from an ICMP port-unreachable.
            return failed;
        }
        return static_cast<std::size_t>(n);
    }
}

}  // namespace corvane::snmp
