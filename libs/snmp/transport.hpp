#pragma once

// The UDP side of the SNMP message layer: one socket connected to one agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "libs/snmp/ber.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::snmp {

// Why a socket to an agent could not be set up. message() is the text that
// reaches the operator inside "SNMP transport error: {}".
class TransportError {
public:
    enum class Kind { invalid_address, resolution, no_address, system };

    static TransportError invalid_address() { return {Kind::invalid_address, "invalid socket address"}; }
    // The resolver's own text for a getaddrinfo failure.
    static TransportError resolution(std::string text) { return {Kind::resolution, std::move(text)}; }
    static TransportError no_address() { return {Kind::no_address, "No address found"}; }
    // An operating-system error number.
    static TransportError system(int error);

    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }

    bool operator==(const TransportError&) const = default;

private:
    TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class UdpSocket {
public:
    // `address` is host and port joined by a colon (an IPv6 host may be written
    // in brackets).
    static std::expected<UdpSocket, TransportError> connect(std::string_view address,
                                                            std::chrono::milliseconds timeout);

    std::expected<void, LayerError> send(std::span<const std::uint8_t> datagram);

    // One datagram, waiting no later than `deadline`. A time-out and every
    // other failure are Kind::socket_receive.
    std::expected<std::size_t, LayerError> receive(std::span<std::uint8_t> buffer,
                                                   std::chrono::steady_clock::time_point deadline);

private:
    explicit UdpSocket(sys::UniqueFd fd) : fd_(std::move(fd)) {}
    sys::UniqueFd fd_;
};

}  // namespace corvane::snmp
