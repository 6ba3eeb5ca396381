/*
 * Runs helper programs for the store tests and builds their input data. One-shot commands go
 * through the shared process runner, while a background program is forked here with a pipe on each
 * side so that it can hold locks between steps. Its users send text, wait for a marker that proves
 * the text was processed, and stop it by closing its input. The remaining helpers read file modes,
 * open a store on a settable clock and produce predictable scan data and addresses.
 */
#include "libs/persistence/tests/support.hpp"

#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::persistence::test_support {

namespace {

// The pointers borrow from the argument strings, which must outlive the result. execvp needs the
// closing null and takes non-const pointers.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts a child with its input and output on pipes and returns its pid. The pipes are
// close-on-exec, but dup2 makes copies 0 and 1 without that flag, so the program keeps just those
// two. An inherited write end would hide the end of input from it.
int spawn(const std::vector<std::string>& argv, int& in_fd, int& out_fd) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before the fork, so the child allocates nothing between fork and exec.
    auto args = c_argv(argv);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_fd = in[1];
    out_fd = out[0];
    return pid;
}

}  // namespace

TempDir::TempDir() : dir_(corvane::test_support::TempDir::create("corvane-store").value()) {}

Output run_program(const std::vector<std::string>& argv, const std::string& input, int limit_secs) {
    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(limit_secs);
    if (!input.empty()) options.input = input;
    auto result = corvane::test_support::run_program(argv, options);
    if (!result) return Output{-1, result.error()};
    // A time-out becomes -1 whatever status was recorded, and the output is kept in every case.
    return Output{result->exited_zero() ? 0 : (result->timed_out ? -1 : result->exit_status), std::move(result->out)};
}

std::string sqlite3_cli(const std::filesystem::path& file, const std::string& sql) {
    auto result = run_program({"sqlite3", "-batch", file.string(), sql});
    // A non-fatal check: the test is marked failed, but the caller still gets the output and
    // continues.
    EXPECT_EQ(result.status, 0) << "sqlite3 " << file << " " << sql << ": " << result.out;
    while (!result.out.empty() && (result.out.back() == '\n' || result.out.back() == ' ')) result.out.pop_back();
    return result.out;
}

Background::Background(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = spawn(argv, in_, out_);
}

Background::~Background() { stop(); }

void Background::send(const std::string& text) {
    // The result is dropped on purpose: if the program has ended, the write fails and the next
    // wait_for reports it. The `!` quiets the unused-result warning, which a plain cast may not.
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

// Waits up to 100 * 50 ms = 5 s for the program to end by itself before killing it. Descriptors
// and pid are set to -1 as they are released, so a second call, such as the destructor's after an
// explicit stop, does nothing.
void Background::stop() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ > 0) {
        // A peer that does not end when its input closes is killed.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(50000);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

bool Background::wait_for(const std::string& marker) {
    char buffer[1024];
    // Output accumulates between reads, so a marker split over two of them, "he" and then "ld", is
    // still found.
    while (seen_.find(marker) == std::string::npos) {
        pollfd p{out_, POLLIN, 0};
        // The 30 s limit applies to each wait for more output, not to the whole call.
        if (::poll(&p, 1, 30000) <= 0) return false;
        auto n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen_.append(buffer, static_cast<std::size_t>(n));
    }
    // Drops everything up to and including the marker and keeps the rest, so a later wait for the
    // same text needs a new occurrence.
    seen_.erase(0, seen_.find(marker) + marker.size());
    return true;
}

std::uint32_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    // lstat reports on a link itself, not on its target. The failure value lies outside the 07777
    // mask, so it cannot equal a real mode.
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
    return st.st_mode & 07777;
}

// Members are initialized in declaration order: directory, path and clock are ready before the
// store opens. The clock lambda holds `this` and reads `now` at each call, so a test moves time by
// assigning it; this also rules out copying the object.
StoreFile::StoreFile(std::optional<records::RetentionPolicy> policy, std::uint64_t start_ms)
    : path(dir / "corvane.db"), now(start_ms), store([&] {
          auto opened = sqlite::SqliteStore::open_internal(path, std::move(policy), [this] { return now; });
          if (!opened) throw std::runtime_error(opened.error().message());
          return std::move(*opened);
      }()) {}

collector::ArpObservation arp_sighting(const std::string& interface, const std::string& ipv4, const std::string& mac) {
    collector::ArpObservation o;
    o.interface = interface;
    o.ipv4_address = ipv4;
    o.mac_address = mac;
    o.rtt_ms = 1;
    return o;
}

collector::ScanRun scan_run(const std::string& interface, std::uint64_t finished_ms,
                            std::vector<collector::Observation> observations,
                            std::vector<collector::CollectionIssue> issues, collector::CollectorKind collector) {
    collector::ScanRun run;
    run.interface = interface;
    run.collector = collector;
    // Avoids unsigned wrap-around: a run finished at 500 starts at 0, one finished at 5000 starts
    // at 4000.
    run.started_at_unix_ms = finished_ms >= 1000 ? finished_ms - 1000 : 0;
    run.finished_at_unix_ms = finished_ms;
    run.observations = std::move(observations);
    run.issues = std::move(issues);
    return run;
}

// Index 258 gives 02:00:00:00:01:02. Only the low 24 bits count, so 16777216 repeats the address
// of index 0.
std::string test_mac(std::uint32_t index) {
    return fmt::format("02:00:00:{:02x}:{:02x}:{:02x}", (index >> 16) & 0xFF, (index >> 8) & 0xFF, index & 0xFF);
}

// Same split as for the MAC, so one index gives a matching pair: 258 becomes 10.0.1.2.
std::string test_ipv4(std::uint32_t index) {
    return fmt::format("10.{}.{}.{}", (index >> 16) & 0xFF, (index >> 8) & 0xFF, index & 0xFF);
}

}  // namespace corvane::persistence::test_support
