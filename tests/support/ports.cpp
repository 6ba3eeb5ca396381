/*
 * Finds a free loopback TCP port by binding a socket to port 0, which the zeroed address supplies,
 * and reading back the number the kernel chose. The socket closes on return, so the port is not
 * reserved: another process may take it before the caller binds it.
 */
#include "tests/support/ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"

namespace corvane::test_support {

std::expected<unsigned short, std::string> free_port() {
    const sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected("socket: " + sys::last_os_error_text());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return std::unexpected("bind to a loopback port: " + sys::last_os_error_text());
    socklen_t length = sizeof address;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::unexpected("getsockname: " + sys::last_os_error_text());
    return ntohs(address.sin_port);
}

}  // namespace corvane::test_support
