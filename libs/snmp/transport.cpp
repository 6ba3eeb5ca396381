#include "libs/snmp/transport.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace corvane::snmp {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::connect(std::string_view address,
                                                         std::chrono::milliseconds timeout) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(std::string("invalid socket address"));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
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
  if (rc == EAI_SYSTEM) {
    return std::unexpected(os_error(errno));
  }
  if (rc != 0) {
    return std::unexpected(std::string(gai_strerror(rc)));
  }
  if (list == nullptr) {
    return std::unexpected(std::string("No address found"));
  }
  const addrinfo* ai = list.get();

  const int fd = ::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  UdpSocket sock(fd);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    return std::unexpected(os_error(errno));
  }
  // The read time-out is enforced with poll against a deadline; the write
  // time-out keeps a full send buffer from blocking for ever.
  if (timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return std::unexpected(os_error(errno));
    }
  }
  return sock;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<void, LayerError> UdpSocket::send(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > max_datagram) {
    return std::unexpected(LayerError(LayerError::Kind::BufferOverflow));
  }
  for (;;) {
    const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (n >= 0 && static_cast<std::size_t>(n) == datagram.size()) {
      return {};
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    return std::unexpected(LayerError(LayerError::Kind::SocketSend));
  }
}

std::expected<std::size_t, LayerError> UdpSocket::receive(std::span<std::uint8_t> buffer,
                                                          std::chrono::steady_clock::time_point deadline) {
  const auto failed = std::unexpected(LayerError(LayerError::Kind::SocketReceive));
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return failed;
    }
    // Round up so that a wait never ends just before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd pfd{fd_, POLLIN, 0};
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
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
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
