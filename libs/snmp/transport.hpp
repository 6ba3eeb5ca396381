#pragma once

// The UDP side of the SNMP message layer: one socket connected to one agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "libs/snmp/ber.hpp"

namespace corvane::snmp {

class UdpSocket {
 public:
  // `address` is host and port joined by a colon (an IPv6 host may be written
  // in brackets). Errors are "No address found" or the system's text.
  static std::expected<UdpSocket, std::string> connect(std::string_view address,
                                                       std::chrono::milliseconds timeout);

  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  std::expected<void, LayerError> send(std::span<const std::uint8_t> datagram);

  // One datagram, waiting no later than `deadline`. A time-out and every
  // other failure are Kind::SocketReceive.
  std::expected<std::size_t, LayerError> receive(std::span<std::uint8_t> buffer,
                                                 std::chrono::steady_clock::time_point deadline);

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvane::snmp
