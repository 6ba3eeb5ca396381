#pragma once
// Test-side access to the network-namespace lab (lab/lab), header-only so any lab
// test binary can use it:
//
//   int main(int argc, char** argv) { ... }  // or gtest_main plus:
//   static auto* lab = testing::AddGlobalTestEnvironment(new corvane::lab::LabEnvironment);
//
//   TEST(Something, Works) {
//     CORVANE_REQUIRE_LAB();                  // skips when not root, fails when the lab broke
//     const auto& d = corvane::lab::LabEnvironment::description();
//     corvane::lab::NetnsScope in_mgmt(d.at("LAB_MGMT_NS"));  // this thread now in the lab
//   }
//
// The first CORVANE_REQUIRE_LAB() of a test process brings one lab up under a
// prefix of its own ("cvt<pid>-"); the environment takes it down when the process's
// tests end. With CORVANE_LAB_PREFIX set and that lab already up, the tests use that
// lab and leave it running (handy with `lab/lab up` done once by hand or by a script).

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace corvane::lab {

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output only
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single-quotes a word for the shell.
inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

inline bool running_as_root() { return ::geteuid() == 0; }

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
    if (!running_as_root()) {
      s.error = "SKIPPED: needs root";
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
           shell_quote(std::string(CORVANE_SOURCE_DIR) + "/lab/lab") + " " + verb;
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

// Skips the test when not root; fails it when the lab could not be brought up.
// The test binary must have registered a LabEnvironment (for the teardown).
#define CORVANE_REQUIRE_LAB()                                                      \
  do {                                                                             \
    if (!::corvane::lab::running_as_root()) GTEST_SKIP() << "SKIPPED: needs root"; \
    if (!::corvane::lab::LabEnvironment::ensure())                                 \
      FAIL() << ::corvane::lab::LabEnvironment::error();                           \
  } while (false)

// Moves the calling thread into a named network namespace (/run/netns/NAME) and
// back on destruction. Threads it starts meanwhile are born in that namespace.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      error_ = "cannot enter network namespace " + name + ": " + std::strerror(errno);
    }
    if (target >= 0) ::close(target);
  }
  ~NetnsScope() {
    if (original_ >= 0) {
      if (error_.empty() && ::setns(original_, CLONE_NEWNET) != 0) std::abort();
      ::close(original_);
    }
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  int original_ = -1;
  std::string error_;
};

}  // namespace corvane::lab
