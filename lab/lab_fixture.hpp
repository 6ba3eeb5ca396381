#pragma once
// Test-side access to the network-namespace lab (lab/lab), header-only so any lab
// test binary can use it:
//
//   int main(int argc, char** argv) { ... }  // or gtest_main plus:
//   static auto* lab = testing::AddGlobalTestEnvironment(new corvane::lab::LabEnvironment);
//
//   TEST(Something, Works) {
//     CORVANE_REQUIRE_LAB();  // skips without root or a peer program, fails when the lab broke
//     const auto& d = corvane::lab::LabEnvironment::description();
//     corvane::lab::NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));  // this thread now in the lab
//   }
//
// The first CORVANE_REQUIRE_LAB() of a test process brings one lab up under a
// prefix of its own ("cvt<pid>-"); the environment takes it down when the process's
// tests end. With CORVANE_LAB_PREFIX set and that lab already up, the tests use that
// lab and leave it running (handy with `lab/lab up` done once by hand or by a script).

#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/netns.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace corvane::lab {

using test_support::NetnsScope;
using test_support::shell_quote;

struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output only
};

// Runs a shell command and collects its standard output; a command that
// cannot start or is killed reports exit_code -1.
inline CommandResult run_command(const std::string& command,
                                 std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    test_support::RunOptions options;
    options.time_limit = limit;
    auto run = test_support::run_shell(command, options);
    if (!run) return {-1, run.error()};
    return {run->signal == 0 && !run->timed_out ? run->exit_status : -1, std::move(run->out)};
}

inline bool running_as_root() { return !test_support::missing_namespace_privilege().has_value(); }

// The programs the lab runs; without one of them a lab test skips.
inline std::vector<std::string> missing_lab_peers() {
    std::vector<std::string> missing;
    for (const char* program : {"ip", "snmpd", "snmpget", "lldpd", "lldpcli", "snmpsimd"}) {
        if (!test_support::program_installed(program)) missing.emplace_back(program);
    }
    return missing;
}

// The lab's description: the KEY='value' lines that `lab/lab env` prints.
class LabDescription {
public:
    static LabDescription parse(const std::string& text) {
        LabDescription d;
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            const auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
                value = value.substr(1, value.size() - 2);
            }
            d.values_[line.substr(0, eq)] = value;
        }
        return d;
    }

    // The value of a key; throws std::out_of_range naming the key when absent.
    const std::string& at(const std::string& key) const {
        auto it = values_.find(key);
        if (it == values_.end()) throw std::out_of_range("lab description has no " + key);
        return it->second;
    }

    // "ip=mac ip=mac" lists (LAB_HOSTS, LAB_ARP_DEVICES) as an ip -> mac map.
    std::map<std::string, std::string> pairs(const std::string& key) const {
        std::map<std::string, std::string> result;
        std::istringstream words(at(key));
        std::string word;
        while (words >> word) {
            const auto eq = word.find('=');
            if (eq != std::string::npos) result[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return result;
    }

    const std::map<std::string, std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

class LabEnvironment : public testing::Environment {
public:
    // Brings the lab up on first use, so test processes that never ask for it do not
    // pay for it. Returns whether it is available.
    static bool ensure() {
        State& s = state();
        if (s.tried) return s.available;
        s.tried = true;
        if (auto missing = test_support::missing_namespace_privilege()) {
            s.error = "SKIPPED: " + *missing;
            return false;
        }
        const char* given = std::getenv("CORVANE_LAB_PREFIX");
        s.prefix = given != nullptr && *given != '\0' ? given : "cvt" + std::to_string(::getpid()) + "-";
        s.owned = run_command(lab_command("status") + " >/dev/null 2>&1").exit_code != 0;
        if (s.owned) {
            auto up = run_command(lab_command("up") + " 2>&1");
            if (up.exit_code != 0) {
                s.error = "lab/lab up failed: " + up.output;
                return false;
            }
        }
        auto described = run_command(lab_command("env"));
        if (described.exit_code != 0) {
            s.error = "lab/lab env failed";
            return false;
        }
        s.description = LabDescription::parse(described.output);
        s.available = true;
        return true;
    }

    void TearDown() override {
        State& s = state();
        if (s.owned) run_command(lab_command("down") + " >/dev/null 2>&1");
        s.owned = false;
    }

    static const LabDescription& description() { return state().description; }
    static const std::string& error() { return state().error; }
    static const std::string& prefix() { return state().prefix; }

    // "CORVANE_LAB_PREFIX=... .../lab/lab VERB", for running the script by hand.
    static std::string lab_command(const std::string& verb) {
        return "CORVANE_LAB_PREFIX=" + shell_quote(state().prefix) + " " +
               shell_quote(corvane::test_support::source_dir() + "/lab/lab") + " " + verb;
    }

private:
    struct State {
        bool tried = false;
        bool available = false;
        bool owned = false;
        std::string prefix;
        std::string error;
        LabDescription description;
    };
    static State& state() {
        static State s;
        return s;
    }
};

// Skips the test without the privilege or a peer program; fails it when the
// lab could not be brought up. The test binary must have registered a
// LabEnvironment (for the teardown).
#define CORVANE_REQUIRE_LAB()                                                                             \
    do {                                                                                                  \
        if (auto corvane_missing_ = ::corvane::test_support::missing_namespace_privilege())               \
            GTEST_SKIP() << "SKIPPED: " << *corvane_missing_;                                             \
        if (auto corvane_peers_ = ::corvane::lab::missing_lab_peers(); !corvane_peers_.empty())           \
            GTEST_SKIP() << "SKIPPED: lab peer not installed: " << corvane_peers_.front();                \
        if (!::corvane::lab::LabEnvironment::ensure()) FAIL() << ::corvane::lab::LabEnvironment::error(); \
    } while (false)

}  // namespace corvane::lab
