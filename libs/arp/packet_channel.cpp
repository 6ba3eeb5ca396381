/*
 * Sends and receives whole Ethernet frames through a Linux packet socket tied to one interface.
 * open prepares the socket step by step and hands it over inside a PacketChannel, which owns the
 * descriptor. The socket is non-blocking, so send and receive do their waiting in poll: send
 * without a limit, receive up to the caller's time.
 */
#include "libs/arp/packet_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "libs/sys/os_error.hpp"

namespace corvane::arp {

std::expected<PacketChannel, ArpError> PacketChannel::open(unsigned interface_index) {
    sys::UniqueFd socket(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
    if (!socket) return std::unexpected(ArpError::collect(sys::last_os_error_text()));
    // The number is read before the move, after which `socket` no longer owns the descriptor; the
    // calls below use it while the channel keeps it open.
    const int fd = socket.get();
    PacketChannel channel(std::move(socket));  // closes the socket on every failure below

    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(interface_index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(ArpError::collect(sys::last_os_error_text()));
    }

    // Promiscuous, so that replies to the own address are seen even when the
    // Ethernet destination is not our MAC.
    packet_mreq membership{};
    membership.mr_ifindex = static_cast<int>(interface_index);
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        return std::unexpected(ArpError::collect(sys::last_os_error_text()));
    }

    const int flags = ::fcntl(fd, F_GETFL);
    // O_NONBLOCK is added to the flags just read, so the others stay set.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(ArpError::collect(sys::last_os_error_text()));
    }
    return channel;
}

PacketChannel::SendOutcome PacketChannel::send(std::span<const std::uint8_t> frame) const {
    for (;;) {
        const ssize_t sent = ::send(fd_.get(), frame.data(), frame.size(), 0);
        if (sent >= 0) {
            if (static_cast<std::size_t>(sent) == frame.size()) return {};
            // A short count means the frame did not go out whole. It has no errno, hence a status
            // of its own without text.
            return {SendOutcome::Status::nothing_sent, {}};
        }
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == EINTR) continue;
        // The send buffer is full: wait until the socket is writable, then try the same frame
        // again. A signal during the wait also just leads to another try.
        if (error == EAGAIN || error == EWOULDBLOCK) {
            pollfd waiter{fd_.get(), POLLOUT, 0};
            if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) {
                return {SendOutcome::Status::os_error, sys::last_os_error_text()};
            }
            continue;
        }
        return {SendOutcome::Status::os_error, sys::os_error_text(error)};
    }
}

std::optional<std::size_t> PacketChannel::receive(std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds wait) const {
    pollfd waiter{fd_.get(), POLLIN, 0};
    // A time-out gives 0 and a failure -1; both end as nullopt, so the caller cannot tell them
    // apart.
    if (::poll(&waiter, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // MSG_DONTWAIT keeps the call from blocking should the frame poll announced be gone. A pending
    // socket error also wakes poll and comes out here as a negative length.
    const ssize_t length = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (length < 0) return std::nullopt;
    return static_cast<std::size_t>(length);
}

}  // namespace corvane::arp
