#pragma once
// Bounded reads and writes on a non-blocking Unix stream socket, shared by
// the client and the server. Failures are errno values.

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/control/error.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::control::io {

// How long a read or write may wait: `limit` either bounds every single wait
// (the client's time-outs) or the whole operation (the server's).
struct Timing {
    std::chrono::milliseconds limit;
    bool whole = false;
};

// Bytes up to and including the first newline, or up to the end of the
// stream, or max_bytes + 1 bytes, whichever comes first; read through an
// 8 KiB buffer. Bytes after the newline are dropped. A time-out is ETIMEDOUT.
std::expected<std::string, int> read_line(int fd, std::size_t max_bytes, Timing timing);

// Writes every byte (without SIGPIPE). A time-out is ETIMEDOUT.
std::expected<void, int> write_all(int fd, std::string_view bytes, Timing timing);

// The socket address of a path; a path that does not fit is ENAMETOOLONG.
std::expected<sockaddr_un, int> address_of(const std::filesystem::path& path);

// A new non-blocking, close-on-exec Unix stream socket.
std::expected<sys::UniqueFd, int> stream_socket();

}  // namespace corvane::control::io
