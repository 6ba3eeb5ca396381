#pragma once
// The daemon's control socket: prepares and binds the path, accepts on the
// control thread and serves each connection on a thread of its own. The
// server decides nothing about commands or rights; its handler does.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/control/error.hpp"
#include "libs/control/protocol.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::control {

// The kernel's account of a connected peer, never anything the peer sent.
struct PeerCredentials {
    std::vector<std::uint32_t> groups;  // supplementary groups, in the kernel's order
    std::uint32_t pid = 0;
    std::uint32_t uid = 0xFFFF'FFFF;
    std::uint32_t gid = 0xFFFF'FFFF;
    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;

    // False when the kernel did not fill them in.
    bool available() const { return pid != 0 && uid != 0xFFFF'FFFF && gid != 0xFFFF'FFFF; }
    // Root, the daemon's own user, or a member of the daemon's group (primary
    // or supplementary) may change daemon state.
    bool can_mutate(std::uint32_t daemon_euid, std::uint32_t daemon_egid) const;
};

// The "Groups:" line of a /proc/{pid}/status text; pieces that are not
// unsigned 32-bit decimals are skipped.
std::vector<std::uint32_t> groups_from_status(std::string_view status_text);
// The groups listed in /proc/{pid}/status; empty when it cannot be read.
std::vector<std::uint32_t> supplementary_groups(std::uint32_t pid);

// The connected peer's credentials: SO_PEERCRED, and the groups recorded at
// connect (SO_PEERGROUPS; the status file only where the kernel lacks it).
std::expected<PeerCredentials, ControlError> peer_credentials(int fd);

// What the server hands each decoded request to. execute() always answers
// and is called from many connection threads at once.
class ControlHandler {
public:
    virtual ~ControlHandler() = default;
    virtual Response execute(const Request& request, const PeerCredentials& peer) = 0;
};

inline constexpr std::uint32_t max_control_connections = 32;

class ControlServer {
public:
    // Prepares the path (creating a missing parent with mode 0750, refusing
    // an unsafe parent, a live socket or anything that is not a socket),
    // binds with mode 0660 and listens without blocking. Called during
    // start-up, before other threads exist: the bind runs under umask 0117.
    static std::expected<ControlServer, ControlError> bind(std::filesystem::path socket_path);

    const std::filesystem::path& socket_path() const { return path_; }

    // Serves until `stop` is set, then removes the socket file and waits up
    // to 10 s for the connections still being served. An error is returned
    // only for an accept failure that is not about one connection.
    std::expected<void, ControlError> serve(std::shared_ptr<ControlHandler> handler, const std::atomic<bool>& stop) &&;

private:
    ControlServer(std::filesystem::path path, sys::UniqueFd listener)
        : path_(std::move(path)), listener_(std::move(listener)) {}

    std::filesystem::path path_;
    sys::UniqueFd listener_;
};

}  // namespace corvane::control
