/*
 * Runs a Unix stream socket that answers one newline-terminated request per connection. bind()
 * clears the path and yields a listening server, which serve() then consumes: it polls for peers,
 * takes a slot in a shared counter and hands each connection to a detached thread. That thread
 * asks the kernel who the peer is, reads and decodes the line, calls the handler and writes one
 * response. The accept loop and the threads share the counter and the handler through shared_ptr,
 * so a thread that outlives serve() still holds valid objects.
 */
#include "libs/control/server.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "libs/control/socket_io.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::control {
namespace {

using namespace std::chrono_literals;

// The group may enter the directory but not write to it, so a directory made here passes the mode
// test in prepare_parent.
constexpr mode_t parent_mode = 0750;
constexpr mode_t socket_mode = 0660;
// A socket file is created with 0777 less the umask, and 0777 without the bits of 0117 is 0660,
// the same as socket_mode.
constexpr mode_t bind_umask = 0117;
// Also used as the pause after a passing accept or thread-start failure, so a shortage does not
// turn the loop into a busy spin.
constexpr auto accept_poll = 25ms;
// Bounds the whole request read and the whole response write, so a peer
// trickling bytes cannot hold a slot.
constexpr auto connection_limit = 2000ms;
// Longer than a full read and a full write together (2 s + 2 s), which leaves about 6 s for the
// handler.
constexpr auto drain_limit = 10s;

// One line per failure on standard error; the server uses no logger.
void report(std::string_view line) {
    // The newline is joined to the text first so that one fwrite call carries the whole line;
    // lines from several connection threads then do not mix.
    std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Creates `dir` and its missing ancestors with mode 0750 (less the umask).
std::expected<void, ControlError> make_directories(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& piece : dir) {
        partial /= piece;
        // For /a/b the calls are mkdir on "/", "/a" and "/a/b". EEXIST is the normal result for
        // ancestors already there. It also comes back for a plain file of that name, which the
        // caller's directory test catches.
        if (::mkdir(partial.c_str(), parent_mode) != 0 && errno != EEXIST)
            return std::unexpected(ControlError::os(errno));
    }
    return {};
}

std::expected<void, ControlError> prepare_parent(const std::filesystem::path& parent) {
    struct stat st {};
    // stat follows symbolic links, so a linked parent is judged by its target.
    if (::stat(parent.c_str(), &st) != 0) {
        CORVANE_TRY_VOID(make_directories(parent));
        if (::stat(parent.c_str(), &st) != 0) return std::unexpected(ControlError::os(errno));
    }
    // Whoever can write into the directory can replace the socket.
    bool owner_ok = st.st_uid == ::geteuid() || st.st_uid == 0;
    // The test also covers a directory just created. Mode 0755 passes, while 0775 is refused for
    // its group write bit; ownership by root is accepted beside the daemon's own user.
    if (!S_ISDIR(st.st_mode) || !owner_ok || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(ControlError::io(
            fmt::format("control socket directory {} must be owned by the daemon user and not writable by group or "
                        "others",
                        parent.native())));
    return {};
}

// Whether a socket file still has a daemon behind it: only a refused connect
// proves it stale.
std::expected<bool, ControlError> socket_is_stale(const std::filesystem::path& path) {
    CORVANE_TRY_MAP(sockaddr_un address, io::address_of(path), ControlError::os);
    CORVANE_TRY_MAP(sys::UniqueFd probe, io::stream_socket(), ControlError::os);
    // A connect that succeeds proves a live listener. Other failures, such as EACCES, count as in
    // use too, so the file is left alone when in doubt.
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return false;
    // Refused: nobody listens. Gone: removed meanwhile, nothing to remove.
    return errno == ECONNREFUSED || errno == ENOENT;
}

// On success nothing stands at the path and bind can create it. A bare file name has no parent
// part, so the directory checks are skipped for it.
std::expected<void, ControlError> prepare_socket_path(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) CORVANE_TRY_VOID(prepare_parent(parent));
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused as a non-socket even
    // if it points at a socket.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(ControlError::os(errno));
    }
    if (!S_ISSOCK(st.st_mode))
        return std::unexpected(ControlError::io(fmt::format("refusing to replace non-socket path {}", path.native())));
    CORVANE_TRY(bool stale, socket_is_stale(path));
    if (!stale)
        return std::unexpected(
            ControlError::io(fmt::format("control socket {} is in use by a running daemon", path.native())));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ControlError::os(errno));
    return {};
}

// ---------------------------------------------------------------- one connection

Response invalid_request(const ControlError& e) { return Response::error(ErrorCode::invalid_request, e.message()); }

// Failures to read or decode become responses, so the peer learns the reason. Size is tested
// before the newline, so an oversized request is reported as such even if it does not end in one.
Response answer(int fd, ControlHandler& handler, const PeerCredentials& peer) {
    auto line = io::read_line(fd, max_message_bytes, io::Timing{connection_limit, true});
    if (!line) return invalid_request(ControlError::os(line.error()));
    if (line->size() > max_message_bytes)
        return invalid_request(ControlError::protocol("request exceeds message limit"));
    if (line->empty() || line->back() != '\n')
        return invalid_request(ControlError::protocol("request must be terminated by a newline"));
    auto request = decode_request(*line);
    if (!request) return invalid_request(ControlError::protocol(std::move(request.error())));
    return handler.execute(*request, peer);
}

std::expected<void, ControlError> serve_connection(int fd, ControlHandler& handler) {
    // Without credentials there is nobody to judge, so the connection ends with no response and
    // the caller reports the failure.
    CORVANE_TRY(PeerCredentials peer, peer_credentials(fd));
    std::string body = encode_response(answer(fd, handler, peer));
    // The limit is applied to the encoded body before its newline is added. The replacement is a
    // short fixed error, so the peer gets a well-formed answer instead of a cut one.
    if (body.size() > max_response_bytes)
        body = encode_response(Response::error(ErrorCode::response_too_large, "response exceeds message limit"));
    body.push_back('\n');
    CORVANE_TRY_VOID_MAP(io::write_all(fd, body, io::Timing{connection_limit, true}), ControlError::os);
    return {};
}

using Count = std::atomic<std::uint32_t>;

void connection_thread(sys::UniqueFd conn, std::shared_ptr<ControlHandler> handler, std::shared_ptr<Count> live) {
    // OS thread names hold 15 bytes.
    ::pthread_setname_np(::pthread_self(), "corvane-control");
    // An exception that left a thread's function would end the whole process, hence the catch-all
    // as well.
    try {
        auto served = serve_connection(conn.get(), *handler);
        // The peer sees the end of the stream before any time is spent on reporting.
        conn.reset();
        if (!served) report(fmt::format("control connection failed: {}", served.error().message()));
    } catch (const std::exception& e) {
        report(fmt::format("control connection failed: {}", e.what()));
    } catch (...) {
        report("control connection failed: unknown failure");
    }
    // Needed for the paths that threw; after a normal run it does nothing. The slot is given back
    // last, so the drain in serve() counts a connection until its descriptor is closed and its
    // hold on the handler is dropped.
    conn.reset();
    handler.reset();
    live->fetch_sub(1, std::memory_order_relaxed);
}

// Raises the count unless it is at the bound; the bound is re-checked on
// every retry so the count never exceeds it.
bool take_slot(Count& live) {
    // A failed exchange loads the current count into n, and the loop condition tests it again. At
    // 31 the count becomes 32 and the slot is granted; at 32 the loop ends and false is returned.
    std::uint32_t n = live.load(std::memory_order_relaxed);
    while (n < max_control_connections)
        if (live.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
    return false;
}

// Accept failures that concern one connection or a passing shortage.
bool transient(int e) {
    // Errors not listed, such as EBADF, make serve() stop and return them.
    switch (e) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return true;
        default: return false;
    }
}

// Removes the socket file on each way out of the scope that holds it, an exception included. The
// result of unlink is ignored, so a file already gone is no error.
struct SocketCleanup {
    std::filesystem::path path;
    ~SocketCleanup() { ::unlink(path.c_str()); }
};

}  // namespace

// ---------------------------------------------------------------- credentials

bool PeerCredentials::can_mutate(std::uint32_t daemon_euid, std::uint32_t daemon_egid) const {
    // The peer's primary group is tested apart from `groups`, which holds the supplementary ones.
    // ControlService::execute refuses peers with unset ids before it asks this.
    if (uid == 0 || uid == daemon_euid || gid == daemon_egid) return true;
    for (std::uint32_t g : groups)
        if (g == daemon_egid) return true;
    return false;
}

// Reads the first "Groups:" line and ignores the rest. "Groups:\t4 +27 12x 4294967296" gives {4,
// 27}: "12x" has trailing text and the last number does not fit in 32 bits.
std::vector<std::uint32_t> groups_from_status(std::string_view text) {
    std::vector<std::uint32_t> groups;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline leaves the text empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view key = "Groups:";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        constexpr std::string_view space = " \t\n\r\v\f";
        while (!line.empty()) {
            std::size_t start = line.find_first_not_of(space);
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            std::string_view piece = line.substr(0, line.find_first_of(space));
            line.remove_prefix(piece.size());
            // std::from_chars accepts no leading plus sign, so one is removed first.
            if (piece.starts_with('+')) piece.remove_prefix(1);
            std::uint32_t g = 0;
            auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), g);
            if (!piece.empty() && ec == std::errc{} && ptr == piece.data() + piece.size()) groups.push_back(g);
        }
        break;
    }
    return groups;
}

// For pid 0, which marks an unknown peer, there is no such entry and the result is empty.
std::vector<std::uint32_t> supplementary_groups(std::uint32_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid), std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return groups_from_status(text.str());
}

std::expected<PeerCredentials, ControlError> peer_credentials(int fd) {
    // Fields the kernel leaves alone keep values that mark them unavailable.
    ucred cred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(ControlError::os(errno));
    PeerCredentials peer;
    // A negative pid becomes 0, the value available() treats as not filled in.
    peer.pid = cred.pid < 0 ? 0 : static_cast<std::uint32_t>(cred.pid);
    peer.uid = cred.uid;
    peer.gid = cred.gid;

    // Recorded at connect: a peer that exits and whose pid is reused cannot
    // lend us another process's groups.
    std::vector<gid_t> groups(32);
    for (;;) {
        // The kernel overwrites the length, so it is set anew on each pass. A peer with 40 groups
        // does not fit the first 32 entries: the call fails with ERANGE and reports 160 bytes, the
        // vector grows to 40 and the next try succeeds.
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups.assign(groups.begin(), groups.end());
            return peer;
        }
        // Retrying only when the needed size is larger than the buffer makes the buffer grow each
        // time, so the loop cannot spin on one size.
        if (errno == ERANGE && bytes / sizeof(gid_t) > groups.size()) {
            groups.resize(bytes / sizeof(gid_t));
            continue;
        }
        if (errno == ENOPROTOOPT) {
            peer.groups = supplementary_groups(peer.pid);
            return peer;
        }
        return std::unexpected(ControlError::os(errno));
    }
}

// ---------------------------------------------------------------- server

std::expected<ControlServer, ControlError> ControlServer::bind(std::filesystem::path socket_path) {
    CORVANE_TRY_VOID(prepare_socket_path(socket_path));
    CORVANE_TRY_MAP(sockaddr_un address, io::address_of(socket_path), ControlError::os);
    CORVANE_TRY_MAP(sys::UniqueFd listener, io::stream_socket(), ControlError::os);
    // The socket file never exists with wider bits than it ends with.
    mode_t old_mask = ::umask(bind_umask);
    int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Saved at once, because later calls may change errno before it is looked at.
    int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) return std::unexpected(ControlError::os(bind_error));
    // The mode is final before listen(); until then a connect is refused, so no peer gets in under
    // other bits.
    if (::chmod(socket_path.c_str(), socket_mode) != 0) return std::unexpected(ControlError::os(errno));
    if (::listen(listener.get(), SOMAXCONN) != 0) return std::unexpected(ControlError::os(errno));
    return ControlServer(std::move(socket_path), std::move(listener));
}

std::expected<void, ControlError> ControlServer::serve(std::shared_ptr<ControlHandler> handler,
                                                       const std::atomic<bool>& stop) && {
    std::expected<void, ControlError> result;
    auto live = std::make_shared<Count>(0);
    {
        // Declared before the listener and so destroyed after it: the listener closes first, then
        // the file goes.
        SocketCleanup cleanup{path_};
        sys::UniqueFd listener = std::move(listener_);
        while (!stop.load(std::memory_order_relaxed)) {
            // The flags apply to the new connection: its reads and writes do not block, and a
            // program the daemon executes does not inherit it.
            int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                int e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    // The pause between polls ends early when a peer connects;
                    // the stop flag is still read at least every 25 ms.
                    pollfd p{listener.get(), POLLIN, 0};
                    ::poll(&p, 1, static_cast<int>(accept_poll.count()));
                    continue;
                }
                if (!transient(e)) {
                    result = std::unexpected(ControlError::os(e));
                    break;
                }
                report(fmt::format("control connection failed: {}", ControlError::os(e).message()));
                std::this_thread::sleep_for(accept_poll);
                continue;
            }
            sys::UniqueFd conn(fd);
            // A rejected peer gets no response; its descriptor closes when conn goes out of scope
            // at the continue.
            if (!take_slot(*live)) {
                report("control connection rejected: concurrency limit reached");
                continue;
            }
            try {
                std::thread(connection_thread, std::move(conn), handler, live).detach();
            } catch (const std::system_error& e) {
                // The thread that would have returned the slot never started, so it is returned
                // here; otherwise each failure would lower the limit for good.
                live->fetch_sub(1, std::memory_order_relaxed);
                report(fmt::format("control connection failed: {}", ControlError::os(e.code().value()).message()));
                std::this_thread::sleep_for(accept_poll);
            }
        }
        // Drops the accept loop's reference; the connection threads hold their own for as long as
        // they run.
        handler.reset();
    }
    // Socket file removed and listener closed; let requests in flight finish.
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    // The threads are detached and cannot be joined, so the counter is polled. Those still running
    // at the deadline are reported and left to go on.
    while (live->load(std::memory_order_relaxed) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    if (std::uint32_t left = live->load(std::memory_order_relaxed); left != 0)
        report(
            fmt::format("control server stopped with {} connection{} still being served", left, left == 1 ? "" : "s"));
    return result;
}

}  // namespace corvane::control
