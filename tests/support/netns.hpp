#pragma once
// Scratch network namespaces for tests that need a real wire: created with a
// name unique to this process, removed (with anything still running inside)
// when the object goes. Only ever addresses inside them are used.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/sys/fd.hpp"
#include "tests/support/process.hpp"

namespace corvane::test_support {

// Why this process cannot build network namespaces, or nothing when it can.
// A test skips with "SKIPPED: " plus this text.
[[nodiscard]] std::optional<std::string> missing_namespace_privilege();

class Netns {
public:
    // A new namespace named "cvs<pid>-<n>-<suffix>" with its loopback up and
    // IPv6 off (no router solicitations or duplicate-address probes on its
    // links). The error carries the failing command's output.
    [[nodiscard]] static std::expected<Netns, std::string> create(std::string_view suffix);

    Netns(Netns&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
    Netns& operator=(Netns&& other) noexcept;
    Netns(const Netns&) = delete;
    Netns& operator=(const Netns&) = delete;
    ~Netns();

    [[nodiscard]] const std::string& name() const { return name_; }

    // Runs a program inside (`ip netns exec NAME ...`).
    [[nodiscard]] std::expected<RunResult, std::string> run(const std::vector<std::string>& argv,
                                                            const RunOptions& options = {}) const;
    // Runs a shell command inside; non-zero exit is an error carrying its output.
    std::expected<void, std::string> sh(const std::string& command) const;

    // Kills what runs inside and removes the namespace now.
    void remove();

private:
    explicit Netns(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// One end of a veth cable.
struct VethEnd {
    std::string interface;
    std::string mac;   // empty: the kernel's random one
    std::string cidr;  // empty: no address
};

// A veth pair between two namespaces, both ends configured and up.
std::expected<void, std::string> cable(const Netns& a, const VethEnd& end_a, const Netns& b, const VethEnd& end_b);

// Runs a shell command on the host; non-zero exit is an error carrying its output.
std::expected<void, std::string> host_sh(const std::string& command);

// Asks `ready` until it says yes or `limit` passes; for peers that take a
// moment to start answering. Returns whether it became ready.
bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(100));

// Moves the calling thread into a named network namespace (/run/netns/NAME)
// and back on destruction. Threads it starts meanwhile are born in it.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name);
    ~NetnsScope();
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

    [[nodiscard]] bool ok() const { return error_.empty(); }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    sys::UniqueFd original_;
    std::string error_;
};

}  // namespace corvane::test_support
