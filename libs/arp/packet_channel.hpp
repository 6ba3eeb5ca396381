#pragma once
// Layer-2 raw channel on one interface (Linux AF_PACKET). The only file of the sweep
// that talks to packet sockets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "libs/arp/error.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::arp {

class PacketChannel {
public:
    // Opens a raw packet socket for every EtherType, bound to the interface, joined in
    // promiscuous mode and non-blocking. The error is a collection error carrying
    // the operating system's text, "Operation not permitted (os error 1)".
    static std::expected<PacketChannel, ArpError> open(unsigned interface_index);

    struct SendOutcome {
        enum class Status { sent, os_error, nothing_sent };
        Status status = Status::sent;
        std::string error;  // the operating system's text, for os_error
    };

    // Sends one complete frame, waiting as long as it takes for the socket to take it.
    // Safe to call while another thread receives.
    SendOutcome send(std::span<const std::uint8_t> frame) const;

    // The length of the next frame (truncated to the buffer), or nothing on time-out
    // or error after waiting at most `wait`.
    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) const;

private:
    explicit PacketChannel(sys::UniqueFd fd) : fd_(std::move(fd)) {}
    sys::UniqueFd fd_;
};

}  // namespace corvane::arp
