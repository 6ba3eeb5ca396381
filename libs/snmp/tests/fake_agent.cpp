/*
 * Runs a UDP responder on a loopback port in a background thread, so that a test can play an SNMP
 * agent whose answers come from a callback. The constructor binds the socket and only then starts
 * the thread, which records the datagrams it can decode under a mutex and sends what the callback
 * returns back to the sender. The destructor raises the stop flag, joins the thread and closes the
 * socket, in that order.
 */
#include "libs/snmp/tests/fake_agent.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace corvane::snmp::test_support {

FakeAgent::FakeAgent(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still zero here, so bind lets the kernel choose a free one and
    // getsockname reads back which.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("fake agent cannot bind a loopback port");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() {
    stop_ = true;
    // The thread polls fd_ until it sees the flag, so the descriptor may be closed only after the
    // join.
    thread_.join();
    ::close(fd_);
}

std::string FakeAgent::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<Message> FakeAgent::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeAgent::serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        // The 20 ms timeout bounds how long an idle loop takes to notice stop_.
        if (::poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) {
            continue;
        }
        auto request = decode_message(std::span(buf.data(), static_cast<std::size_t>(n)));
        if (!request) {
            continue;
        }
        std::size_t index = 0;
        {
            std::lock_guard lock(mutex_);
            // The index counts earlier decoded requests, so the first is 0. The lock ends before
            // the script runs, which lets a script call requests() without deadlock.
            index = requests_.size();
            requests_.push_back(*request);
        }
        for (const Bytes& out : script_(*request, index)) {
            ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&peer), len);
        }
    }
}

Bytes response_to(const Message& request, std::vector<Binding> bindings, std::uint32_t status, std::uint32_t index) {
    Message m;
    m.community = request.community;
    m.pdu_type = pdu_type::response;
    m.request_id = request.request_id;
    m.error_status = status;
    m.error_index = index;
    m.bindings = std::move(bindings);
    auto bytes = encode_message(m);
    if (!bytes) {
        throw std::runtime_error("fake agent cannot encode its response");
    }
    return *bytes;
}

std::vector<std::uint64_t> arcs(const std::string& dotted) {
    std::vector<std::uint64_t> out;
    std::stringstream ss(dotted);
    std::string piece;
    while (std::getline(ss, piece, '.')) {
        // "1.3.6" gives {1, 3, 6}; an empty piece, as in "1..3", makes std::stoull throw.
        out.push_back(std::stoull(piece));
    }
    return out;
}

}  // namespace corvane::snmp::test_support
