// The client against the real server and against a scripted stand-in that
// misbehaves in the ways a daemon (or an impostor) could.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/control/client.hpp"
#include "libs/control/socket_io.hpp"
#include "libs/control/tests/support.hpp"
#include "libs/sys/fd.hpp"

#include <cctype>
#include <cstdlib>
#include <thread>

namespace corvane::control {
namespace {

using namespace corvane::control::test_support;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
protected:
    corvane::test_support::TempDir dir = scratch_dir();
    std::filesystem::path socket = dir.path() / "control.sock";
};

// A config_apply request whose body is exactly `size` bytes.
Request apply_of_size(std::size_t size) {
    const std::size_t base = encode_request({1, command::ConfigApply{""}}).size();
    return Request{1, command::ConfigApply{std::string(size - base, 'x')}};
}

TEST_F(ClientTest, NoDaemonIsAnIoError) {
    ControlClient client(socket);
    auto r = client.request({1, command::Status{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ControlError::io("No such file or directory (os error 2)"));
    EXPECT_EQ(r.error().message(), "control I/O error: No such file or directory (os error 2)");
}

TEST_F(ClientTest, RequestBodiesAroundTheLimit) {
    std::atomic<int> served = 0;
    RunningServer server(socket, [&](const Request& r, const PeerCredentials& p) {
        ++served;
        return echo(r, p);
    });
    ControlClient client(socket, 60s);  // not a test of the time-out

    auto fits = client.request(apply_of_size(65'535));
    ASSERT_TRUE(fits) << fits.error().message();
    EXPECT_TRUE(fits->data());

    // Sent whole, refused by the server's bound.
    auto sent = client.request(apply_of_size(65'536));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(sent->protocol_error());
    EXPECT_EQ(*sent->protocol_error(),
              (ProtocolError{"invalid_request", "control protocol error: request exceeds message limit"}));

    auto refused = client.request(apply_of_size(65'537));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ControlError::protocol("request exceeds message limit"));
    EXPECT_EQ(served.load(), 1);
}

TEST_F(ClientTest, ErrorResponsesAreReturnedNotFailed) {
    RunningServer server(socket, [](const Request&, const PeerCredentials&) {
        return Response::error("not_found", "device 7 was not found");
    });
    auto r = ControlClient(socket, 60s).request({1, command::DeviceShow{7}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, Response::error("not_found", "device 7 was not found"));
}

// Whether a thread of this process is in a sleep system call, by what
// the kernel says it is in.
bool asleep(pid_t thread) {
    auto call = corvane::test_support::read_file(fmt::format("/proc/self/task/{}/syscall", thread));
    if (!call || call->empty() || !std::isdigit(static_cast<unsigned char>(call->front()))) return false;
    const long number = std::strtol(call->c_str(), nullptr, 10);
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
}

TEST_F(ClientTest, FullBacklogIsWaitedOutUntilTheTimeOut) {
    // A listener that accepts nothing until told, its backlog filled up.
    sys::UniqueFd listener = bound_at(socket);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    const sockaddr_un address = *io::address_of(socket);
    std::vector<sys::UniqueFd> queued;
    for (;;) {
        sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
        queued.push_back(std::move(fd));
        ASSERT_LT(queued.size(), 64u);
    }

    auto gave_up = ControlClient(socket, 100ms).request({1, command::Status{}});
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), ControlError::io("Resource temporarily unavailable (os error 11)"));

    // Room made while the client waits: it gets in and is answered. Room is
    // made only once the client is seen asleep between its tries, which it
    // is only after the full backlog refused it: made sooner, on a loaded
    // machine, the client found the room before it ever waited. Its
    // time-out outlasts the wait for that.
    std::optional<std::expected<Response, ControlError>> answer;
    std::atomic<pid_t> client_thread = 0;
    std::thread client([&] {
        client_thread = ::gettid();
        answer = ControlClient(socket, 120s).request({1, command::Status{}});
    });
    EXPECT_TRUE(eventually([&] { return client_thread != 0 && asleep(client_thread); }))
        << "the client was never seen waiting for room";
    for (std::size_t i = 0; i < queued.size(); ++i) {
        sys::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted.valid());
    }
    sys::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn.valid());
    char buffer[256];
    ASSERT_GT(::recv(conn.get(), buffer, sizeof buffer, 0), 0);
    const std::string ok = encode_response(Response::ok(MutationResult{"o", "m", std::nullopt})) + "\n";
    ASSERT_EQ(::send(conn.get(), ok.data(), ok.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ok.size()));
    conn.reset();
    client.join();
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message() : "no answer");
    EXPECT_EQ(**answer, Response::ok(MutationResult{"o", "m", std::nullopt}));
}

struct Fake {
    Child child;
    std::string finish_output() { return finish(child); }
};

Fake start_fake(const std::filesystem::path& socket, std::string_view mode, int connections = 1,
                std::vector<std::string> prefix = {}, std::filesystem::path server = script("fake_server.py")) {
    std::vector<std::string> argv = std::move(prefix);
    for (std::string a :
         {python3().string(), server.string(), socket.string(), std::string(mode), std::to_string(connections)})
        argv.push_back(a);
    Fake f{spawn(argv)};
    EXPECT_EQ(read_line(f.child), "ready\n");
    return f;
}

TEST_F(ClientTest, AgainstAMisbehavingDaemon) {
    const std::string status_line = "received 33\n";  // {"version":1,"command":"status"} and its newline
    struct Case {
        std::string mode;
        std::optional<ControlError> error;
        std::optional<Response> response;
    };
    const Case cases[] = {
        {"oversize", ControlError::protocol("response exceeds message limit"), std::nullopt},
        {"nolf", std::nullopt, Response::ok(MutationResult{"o", "m", std::nullopt})},
        {"v2", std::nullopt, Response{2, ProtocolError{"unsupported_version", "m"}}},
        {"silent", ControlError::io("Connection timed out (os error 110)"), std::nullopt},
        {"close", ControlError::protocol("EOF while parsing a value at line 1 column 0"), std::nullopt},
    };
    for (const auto& c : cases) {
        Fake fake = start_fake(socket, c.mode);
        // Only the silent peer is meant to outlast the time-out; the others
        // get one a loaded machine cannot reach (4 MiB from Python took
        // longer than 200 ms there).
        const auto limit = c.mode == "silent" ? 200ms : 20s;
        auto r = ControlClient(socket, limit).request({1, command::Status{}});
        if (c.error) {
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error(), *c.error) << c.mode << ": " << r.error().message();
        } else {
            ASSERT_TRUE(r) << c.mode << ": " << r.error().message();
            EXPECT_EQ(*r, *c.response) << c.mode;
        }
        EXPECT_EQ(fake.finish_output(), status_line) << c.mode;
    }
}

TEST_F(ClientTest, MutationsWaitTheirOwnLongerTimeOut) {
    // The stand-in answers after about half a second: too late for the query's
    // time-out, in time for the mutation's.
    Fake fake = start_fake(socket, "late", 2);
    ControlClient client(socket, 50ms, 60s);
    auto query = client.request({1, command::Status{}});
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error(), ControlError::io("Connection timed out (os error 110)"));
    auto mutation = client.request({1, command::ScanRun{}});
    ASSERT_TRUE(mutation) << mutation.error().message();
    EXPECT_EQ(*mutation, Response::ok(MutationResult{"o", "m", std::nullopt}));
    fake.finish_output();
}

TEST_F(ClientTest, ImpostorOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: running a stand-in as another user needs root";
    // The directory is root's; anyone may create a socket in it, and such a
    // socket's owner is not whom the client wants to talk to.
    const auto shared = dir.path() / "shared";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const auto path = shared / "control.sock";
    // The checkout may lie below a directory only root can enter (a clone
    // under mktemp -d); the other user runs a copy of the stand-in.
    const auto server = dir.path() / "fake_server.py";
    std::filesystem::copy_file(script("fake_server.py"), server);
    std::filesystem::permissions(server, std::filesystem::perms(0644));
    Fake fake =
        start_fake(path, "record", 1, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, server);
    auto r = ControlClient(path).request({1, command::Status{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ControlError::io(fmt::format(
                             "control socket {} is served by uid 65534, not by its directory's owner", path.native())));
    EXPECT_EQ(fake.finish_output(), "received 0\n");
}

}  // namespace
}  // namespace corvane::control
