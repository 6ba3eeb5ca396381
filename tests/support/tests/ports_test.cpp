/*
 * Checks that the port from free_port can really be bound, by binding a new TCP socket to it on
 * 127.0.0.1.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "libs/sys/fd.hpp"
#include "tests/support/ports.hpp"

namespace corvane::test_support {
namespace {

TEST(FreePort, IsALoopbackPortThatCanBeBound) {
    auto port = free_port();
    ASSERT_TRUE(port) << port.error();
    // Binding port 0 makes the kernel pick a free port, so the bind below would succeed and prove
    // nothing.
    ASSERT_NE(*port, 0);
    const sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*port);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
}

}  // namespace
}  // namespace corvane::test_support
