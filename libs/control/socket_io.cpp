/*
 * Moves bytes over a non-blocking Unix socket by trying the system call first and polling only
 * when it would block. Both transfer loops share that shape: progress or EINTR retries at once,
 * EAGAIN goes through a Waiter, and other errors end the transfer as an errno value. Data already
 * received is discarded on such an error.
 */
#include "libs/control/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvane::control::io {
namespace {

using Clock = std::chrono::steady_clock;

class Waiter {
public:
    explicit Waiter(Timing t) : timing_(t), deadline_(Clock::now() + t.limit) {}

    // Waits until `fd` is ready for `events`; 0, or ETIMEDOUT or poll's error.
    int wait(int fd, short events) {
        // Without `whole`, each call starts a fresh limit; with it, the deadline set at
        // construction covers all waits together.
        if (!timing_.whole) deadline_ = Clock::now() + timing_.limit;
        for (;;) {
            // Rounded up, so 0.3 ms left polls for 1 ms instead of counting as expired.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            pollfd p{fd, events, 0};
            // The cap keeps the value within int; a longer wait simply goes round the loop again.
            int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
            if (n > 0) return 0;
            if (n < 0 && errno != EINTR) return errno;
        }
    }

private:
    Timing timing_;
    Clock::time_point deadline_;
};

}  // namespace

std::expected<std::string, int> read_line(int fd, std::size_t max_bytes, Timing timing) {
    Waiter waiter(timing);
    std::array<char, 8192> buffer;
    std::string out;
    while (out.size() <= max_bytes) {
        // One byte past the limit is allowed so the caller can tell too long from exactly full:
        // with max_bytes 65536, eight full reads leave want = 1.
        std::size_t want = std::min(buffer.size(), max_bytes + 1 - out.size());
        ssize_t n = ::recv(fd, buffer.data(), want, 0);
        if (n > 0) {
            const char* begin = buffer.data();
            if (const void* nl = std::memchr(begin, '\n', static_cast<std::size_t>(n))) {
                out.append(begin, static_cast<const char*>(nl) + 1);
                return out;
            }
            out.append(begin, static_cast<std::size_t>(n));
            continue;
        }
        // End of stream: the result has no newline and may be empty.
        if (n == 0) return out;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
        if (int e = waiter.wait(fd, POLLIN); e != 0) return std::unexpected(e);
    }
    return out;
}

std::expected<void, int> write_all(int fd, std::string_view bytes, Timing timing) {
    Waiter waiter(timing);
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(errno);
        if (int e = waiter.wait(fd, POLLOUT); e != 0) return std::unexpected(e);
    }
    return {};
}

std::expected<sockaddr_un, int> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    // The terminating NUL must fit too, hence >= rather than >.
    if (text.size() >= sizeof(address.sun_path)) return std::unexpected(ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

std::expected<sys::UniqueFd, int> stream_socket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    return sys::UniqueFd(fd);
}

}  // namespace corvane::control::io
