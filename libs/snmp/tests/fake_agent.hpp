#pragma once

// A scripted SNMP agent on loopback for the error paths that real agents do
// not produce. The script sees every decoded request and returns the
// datagrams to send back (none, one or several).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/snmp/ber.hpp"

namespace corvane::snmp::test_support {

class FakeAgent {
public:
    using Script = std::function<std::vector<Bytes>(const Message& request, std::size_t index)>;

    explicit FakeAgent(Script script);
    FakeAgent(const FakeAgent&) = delete;
    FakeAgent& operator=(const FakeAgent&) = delete;
    ~FakeAgent();

    std::string address() const;
    std::vector<Message> requests() const;

private:
    void serve();

    Script script_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Message> requests_;
    std::thread thread_;
};

// A Response to `request` with the given bindings.
Bytes response_to(const Message& request, std::vector<Binding> bindings, std::uint32_t status = 0,
                  std::uint32_t index = 0);

// An OID from dotted text, for building scripts.
std::vector<std::uint64_t> arcs(const std::string& dotted);

}  // namespace corvane::snmp::test_support
