/*
 * Carries out one exchange with the daemon over a fresh Unix stream socket. The path runs connect,
 * peer check, one written line, half-close, one read line, decode, and the first failing step ends
 * it. System call failures come back as the Io kind, size and decoding failures as Protocol. Calls
 * share only members that a const method leaves unchanged, since the descriptor and buffers are
 * local to the call.
 */
#include "libs/control/client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "libs/control/socket_io.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::control {
namespace {

using Clock = std::chrono::steady_clock;

// Connects without blocking; a full listen backlog (EAGAIN) is retried every
// 10 ms until the time-out.
std::expected<sys::UniqueFd, ControlError> connect_to(const std::filesystem::path& path,
                                                      std::chrono::milliseconds timeout) {
    CORVANE_TRY_MAP(sockaddr_un address, io::address_of(path), ControlError::os);
    CORVANE_TRY_MAP(sys::UniqueFd fd, io::stream_socket(), ControlError::os);
    // Fixed once on the steady clock, so neither retries nor a change of the wall clock move it.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        int e = errno;
        if (e == EINTR) continue;
        // Tested after an attempt, so even a zero time-out tries once. With 25 ms and a full
        // backlog, attempts fall near 0, 10, 20 and 30 ms, and the last one gives up.
        if (e != EAGAIN || Clock::now() >= deadline) return std::unexpected(ControlError::os(e));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The peer must be root or own the socket's directory: anyone else who could
// bind a socket there is not the daemon.
std::expected<void, ControlError> check_peer(int fd, const std::filesystem::path& path) {
    // The ids start at -1 so that an unfilled struct cannot pass for root, whose uid is 0.
    ucred peer{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return std::unexpected(ControlError::os(errno));
    if (peer.uid == 0) return {};
    // A bare file name has an empty parent path, which stat would reject; it means the current
    // directory.
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(ControlError::os(errno));
    if (peer.uid == st.st_uid) return {};
    return std::unexpected(ControlError::io(
        fmt::format("control socket {} is served by uid {}, not by its directory's owner", path.native(), peer.uid)));
}

}  // namespace

ControlClient::ControlClient(std::filesystem::path socket_path, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds mutation_timeout)
    : socket_path_(std::move(socket_path)), timeout_(timeout), mutation_timeout_(mutation_timeout) {}

std::expected<Response, ControlError> ControlClient::request(const Request& request, std::size_t* answer_bytes,
                                                             const std::function<bool(std::size_t)>* admit) const {
    const auto timeout = timeout_for(request);
    const io::Timing timing{timeout, false};
    CORVANE_TRY(sys::UniqueFd fd, connect_to(socket_path_, timeout));
    // Must come before the write, because a request may hold a community, bot token or password.
    CORVANE_TRY_VOID(check_peer(fd.get(), socket_path_));

    std::string line = encode_request(request);
    if (line.size() > max_message_bytes)
        return std::unexpected(ControlError::protocol("request exceeds message limit"));
    line.push_back('\n');
    CORVANE_TRY_VOID_MAP(io::write_all(fd.get(), line, timing), ControlError::os);
    // Ends only the sending direction: the daemon sees end of input while the answer can still be
    // read.
    if (::shutdown(fd.get(), SHUT_WR) != 0) return std::unexpected(ControlError::os(errno));

    CORVANE_TRY_MAP(std::string answer, io::read_line(fd.get(), max_response_bytes, timing), ControlError::os);
    fd.reset();
    if (answer.size() > max_response_bytes)
        return std::unexpected(ControlError::protocol("response exceeds message limit"));
    // Set before `admit` and the decoding, so the caller learns the size even when either of them
    // fails.
    if (answer_bytes != nullptr) *answer_bytes = answer.size();
    // An empty std::function counts as no check, as calling it would throw.
    if (admit != nullptr && *admit && !(*admit)(answer.size())) return std::unexpected(ControlError::os(ECANCELED));
    auto response = decode_response(answer);
    if (!response) return std::unexpected(ControlError::protocol(std::move(response.error())));
    return std::move(*response);
}

}  // namespace corvane::control
