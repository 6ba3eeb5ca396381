#pragma once

// Real SNMP peers on loopback for the tests and the walk benchmark: net-snmp's
// snmpd and snmpsim's snmpsimd, each in its own temporary directory, started
// as child processes and stopped when the owning object goes away.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace corvane::snmp::test_support {

// A loopback UDP port that was free a moment ago.
std::uint16_t free_udp_port();

bool running_as_root();

// The absolute path of a program found on PATH or in the sbin directories.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A child process whose output goes to a log file; terminated on destruction.
class Child {
public:
    Child() = default;
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& extra_env,
                                                   const std::filesystem::path& log);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool alive();
    void stop();

private:
    pid_t pid_ = -1;
};

struct CommandOutput {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
};

// Runs a program to completion (within two minutes) and returns what it wrote
// on standard output.
std::expected<CommandOutput, std::string> run_command(const std::vector<std::string>& argv);

// net-snmp's agent on 127.0.0.1 with its own configuration and community.
class SnmpdPeer {
public:
    static constexpr const char* program = "snmpd";
    static std::expected<SnmpdPeer, std::string> start(const std::string& community,
                                                       const std::vector<std::string>& config_lines);
    std::string address() const;
    std::uint16_t port() const { return port_; }
    const std::string& community() const { return community_; }

private:
    SnmpdPeer() = default;
    std::optional<corvane::test_support::TempDir> dir_;
    Child child_;
    std::uint16_t port_ = 0;
    std::string community_;
};

// snmpsim's agent on 127.0.0.1 serving recorded data files; the community of
// each file is its name without ".snmprec".
class SnmpsimPeer {
public:
    static constexpr const char* program = "snmpsimd";
    // `files` maps a community to the contents of its data file. Returns once
    // the agent answers a GET with the first community.
    static std::expected<SnmpsimPeer, std::string> start(const std::map<std::string, std::string>& files,
                                                         std::chrono::seconds startup_limit);
    std::string address() const;
    std::uint16_t port() const { return port_; }

private:
    SnmpsimPeer() = default;
    std::optional<corvane::test_support::TempDir> dir_;
    Child child_;
    std::uint16_t port_ = 0;
};

// Parses `snmpbulkwalk -On -Ox -Ot -Oe` output into (OID without leading
// dot, value text as printed after "= ") pairs; hex strings spread over
// several lines are joined.
std::vector<std::pair<std::string, std::string>> parse_walk_output(const std::string& out);

}  // namespace corvane::snmp::test_support
