#include "libs/arp/packet_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvane::arp {
namespace {

std::string os_text(int error) { return std::system_category().message(error); }

}  // namespace

std::expected<PacketChannel, std::string> PacketChannel::open(unsigned interface_index) {
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return std::unexpected(os_text(errno));
  PacketChannel channel(fd);  // closes the socket on every failure below

  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(interface_index);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_text(errno));
  }

  // Promiscuous, so that replies to the own address are seen even when the
  // Ethernet destination is not our MAC.
  packet_mreq membership{};
  membership.mr_ifindex = static_cast<int>(interface_index);
  membership.mr_type = PACKET_MR_PROMISC;
  if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    return std::unexpected(os_text(errno));
  }

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(os_text(errno));
  }
  return channel;
}

PacketChannel::PacketChannel(PacketChannel&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PacketChannel& PacketChannel::operator=(PacketChannel&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PacketChannel::~PacketChannel() {
  if (fd_ >= 0) ::close(fd_);
}

PacketChannel::SendOutcome PacketChannel::send(std::span<const std::uint8_t> frame) const {
  for (;;) {
    const ssize_t sent = ::send(fd_, frame.data(), frame.size(), 0);
    if (sent >= 0) {
      if (static_cast<std::size_t>(sent) == frame.size()) return {};
      return {SendOutcome::Status::NothingSent, {}};
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd waiter{fd_, POLLOUT, 0};
      if (::poll(&waiter, 1, -1) < 0 && errno != EINTR) {
        return {SendOutcome::Status::OsError, os_text(errno)};
      }
      continue;
    }
    return {SendOutcome::Status::OsError, os_text(error)};
  }
}

std::optional<std::size_t> PacketChannel::receive(std::span<std::uint8_t> buffer,
                                                  std::chrono::milliseconds wait) const {
  pollfd waiter{fd_, POLLIN, 0};
  if (::poll(&waiter, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (length < 0) return std::nullopt;
  return static_cast<std::size_t>(length);
}

}  // namespace corvane::arp
