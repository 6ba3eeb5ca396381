/*
 * Runs the validator program in a forked child and turns its standard output into a checked
 * response. The parent prepares a scratch directory, arguments and pipes, forks, and learns
 * through a status pipe whether the exec succeeded. Two threads then drain standard output and
 * standard error while the parent polls for exit until a deadline. Once the child is reaped, its
 * process group is killed so that the pipes reach their end, the readers are joined, and the
 * parsed answer must agree with the exit status.
 */
#include "libs/mib/bundle/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "libs/json/record.hpp"
#include "libs/mib/library/files.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/overloaded.hpp"

namespace corvane::mib::helper::process {

// Shared by the reader thread and the handle that joins it. Shared ownership lets a detached
// thread finish after the run has returned.
struct ReaderState {
    std::mutex mutex;
    bool finished = false;
    bool panicked = true;  // stays true unless the body ends normally
    int error = 0;
    CappedOutput output;
};

namespace {

constexpr std::size_t chunk_bytes = 8'192;
// Bounds the first allocation, so a large cap costs memory only as output really arrives.
constexpr std::size_t max_reserve = 65'536;

struct Pipe {
    sys::UniqueFd read;
    sys::UniqueFd write;
};

// Both ends are close-on-exec, so neither leaks into a program started elsewhere in this process.
// The child passes on its ends by duplicating them, which yields descriptors without that flag.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{sys::UniqueFd(fds[0]), sys::UniqueFd(fds[1])};
}

// Sends the errno to the parent through the status pipe. An int is far below the size up to which
// pipe writes are atomic, so the parent gets it whole. _exit skips destructors, which in the child
// would remove the parent's scratch directory.
void write_errno_and_exit(int fd, int error) {
    [[maybe_unused]] auto n = ::write(fd, &error, sizeof error);
    ::_exit(127);
}

// The validator's scratch directory: private (0700) in the system's
// temporary directory, held open so the child gets it as a descriptor, and
// removed through its parent's descriptor when the run ends, whether the
// child answered, ran out of CPU or was killed at the deadline.
class RunnerScratch {
public:
    static std::expected<RunnerScratch, int> create() {
        std::error_code ec;
        std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
        if (ec) tmp = "/tmp";
        sys::UniqueFd parent(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return std::unexpected(errno);
        // mkdtemp replaces the six X characters in this string, so the directory's name is read
        // from it only after the call.
        std::string path = (tmp / "corvane-mib-validation-XXXXXX").string();
        if (::mkdtemp(path.data()) == nullptr) return std::unexpected(errno);
        // From here the object owns the directory: a failure in any later step removes it through
        // the destructor.
        RunnerScratch scratch(std::move(parent), std::filesystem::path(path).filename().string());
        sys::UniqueFd dir(
            ::openat(scratch.parent_.get(), scratch.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return std::unexpected(errno);
        // Above the descriptors the child rearranges, so none overwrites it.
        scratch.dir_ = sys::UniqueFd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 10));
        if (!scratch.dir_) return std::unexpected(errno);
        return scratch;
    }
    RunnerScratch(RunnerScratch&&) noexcept = default;
    RunnerScratch& operator=(RunnerScratch&&) = delete;
    ~RunnerScratch() {
        // A moved-from object has given its parent descriptor away and must not remove the
        // directory its successor now owns.
        if (!parent_) return;
        dir_.reset();
        (void)library::remove_tree_at(parent_.get(), name_);
    }
    int fd() const { return dir_.get(); }

private:
    RunnerScratch(sys::UniqueFd parent, std::string name) : parent_(std::move(parent)), name_(std::move(name)) {}
    sys::UniqueFd parent_;
    std::string name_;
    sys::UniqueFd dir_;
};

// Runs in the forked child: only async-signal-safe calls.
[[noreturn]] void child(int null_fd, int out_fd, int err_fd, int status_fd, int scratch_fd, const char* program,
                        char* const* argv, char* const* envp) {
    // Its own process group, so the runner can stop everything it leaves behind.
    ::setpgid(0, 0);
    // This setting survives the exec and cannot be undone, so set-user-ID or set-group-ID bits on
    // whatever the validator executes grant it nothing.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) write_errno_and_exit(status_fd, errno);
    // Copies made by dup2 lose close-on-exec, so 0, 1 and 2 stay open in the validator. Descriptor
    // 3 gets the flag back below: a successful exec then closes it, which is how the parent learns
    // of the success.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::dup2(status_fd, 3) < 0)
        write_errno_and_exit(status_fd, errno);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    // Errors now go to 3, the settled status descriptor. The copy at 4 has no close-on-exec flag
    // and so reaches the validator.
    if (::dup2(scratch_fd, scratch_descriptor) < 0) write_errno_and_exit(3, errno);
    // Closes everything from 5 upwards, including the original pipe ends and any descriptor
    // inherited from the parent without close-on-exec.
    if (::close_range(scratch_descriptor + 1, ~0U, 0) != 0) write_errno_and_exit(3, errno);
    // The limits are set in the child, so the parent keeps its own, and they carry over the exec
    // to the validator.
    if (auto r = apply_resource_limits(); !r) write_errno_and_exit(3, r.error());
    ::execve(program, argv, envp);
    // Reached only when execve fails, since a successful call does not return.
    write_errno_and_exit(3, errno);
    ::_exit(127);
}

// A negative pid addresses the whole process group, whose number equals the child's pid because
// the child leads it.
void kill_group(pid_t pid) { ::kill(-pid, SIGKILL); }

HelperRunError start_failure(int error) { return HelperRunError::Start{error}; }
HelperRunError protocol_failure(std::string text) { return HelperRunError::Protocol{std::move(text)}; }

std::string signal_name(int sig) {
    if (const char* abbrev = ::sigabbrev_np(sig)) return fmt::format("SIG{}", abbrev);
    return "unknown signal";
}

}  // namespace

std::string HelperRunError::message() const {
    return std::visit(
        sys::Overloaded{
            [](const NotRegularFile&) {
                return std::string("MIB validator helper is not a regular non-symbolic-link file");
            },
            [](const Start& e) {
                return fmt::format("could not start MIB validator helper: {}", sys::os_error_text(e.error));
            },
            [](const Deadline& e) {
                // Whole seconds, rounded down: a deadline of 1,500 ms reads as 1s.
                return fmt::format("MIB validator helper exceeded its {}s deadline",
                                   std::chrono::duration_cast<std::chrono::seconds>(e.deadline).count());
            },
            [](const OutputExceeded& e) {
                return fmt::format("MIB validator helper output exceeded {} bytes", e.limit);
            },
            [](const Collect& e) {
                return fmt::format("could not collect MIB validator helper output: {}", sys::os_error_text(e.error));
            },
            [](const Protocol& e) {
                return fmt::format("MIB validator helper returned an invalid protocol response: {}", e.text);
            },
        },
        value_);
}

// Sets the soft and the hard limit alike, so an unprivileged process cannot raise it again.
std::expected<void, int> set_limit(int resource, std::uint64_t value) noexcept {
    rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    if (::setrlimit(resource, &lim) != 0) return std::unexpected(errno);
    return {};
}

// Runs between fork and exec, so it must not allocate or lock. The limits are no core file, 5
// seconds of CPU time, 256 MiB of address space, 4 MiB per written file and descriptor numbers
// below 32. CPU time does not advance while the process sleeps, so the caller's deadline is still
// needed.
std::expected<void, int> apply_resource_limits() noexcept {
    CORVANE_TRY_VOID(set_limit(RLIMIT_CORE, 0));
    CORVANE_TRY_VOID(set_limit(RLIMIT_CPU, 5));
    CORVANE_TRY_VOID(set_limit(RLIMIT_AS, 268'435'456));
    CORVANE_TRY_VOID(set_limit(RLIMIT_FSIZE, 4'194'304));
    CORVANE_TRY_VOID(set_limit(RLIMIT_NOFILE, 32));
    return {};
}

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        int sig = WTERMSIG(wait_status);
        // A killed child gives, for example, "signal: 9 (SIGKILL)".
        return fmt::format("signal: {} ({}){}", sig, signal_name(sig), WCOREDUMP(wait_status) ? " (core dumped)" : "");
    }
    return fmt::format("wait status: {}", wait_status);
}

// Accepts a response only if version, contents and exit status tell the same story. An ok needs a
// report, no error and exit status 0; an error needs the reverse, so an ok from a process that
// then died by a signal is refused. The returned text becomes the detail of a Protocol error.
std::expected<void, std::string> validate_protocol_response(const HelperResponse& response, int wait_status,
                                                            std::size_t stderr_bytes) {
    if (response.version != protocol_version)
        return std::unexpected(fmt::format("unsupported version {}", response.version));
    if (response.status == HelperStatus::error) {
        if (!response.error || response.report)
            return std::unexpected(std::string("error response did not contain exactly one error"));
    } else {
        if (!response.report || response.error)
            return std::unexpected(std::string("ok response did not contain exactly one report"));
    }
    bool exited_zero = WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    if ((response.status == HelperStatus::ok) != exited_zero)
        return std::unexpected(fmt::format("exit status {} disagreed with response status ({})",
                                           exit_status_text(wait_status),
                                           stderr_bytes == 0 ? "empty stderr" : "bounded stderr was present"));
    return {};
}

// The thread owns the pipe's read end and reads until every writer has closed. Failure to start a
// thread comes back as a Collect error.
std::expected<ReaderHandle, HelperRunError> spawn_capped_reader(sys::UniqueFd pipe, std::size_t cap) {
    auto state = std::make_shared<ReaderState>();
    try {
        std::thread t([state, cap, fd = std::move(pipe)]() mutable {
            CappedOutput out;
            int error = 0;
            try {
                out.bytes.reserve(std::min(cap, max_reserve));
                char buf[chunk_bytes];
                for (;;) {
                    ssize_t n = ::read(fd.get(), buf, sizeof buf);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        error = errno;
                        out = {};
                        break;
                    }
                    if (n == 0) break;
                    // Reading goes on past the cap, discarding the surplus, because a child facing
                    // a full pipe would block and never exit. With a cap of 10,000 and two reads
                    // of 8,192 bytes, the second keeps 1,808 and sets exceeded. Output of exactly
                    // the cap does not set it.
                    std::size_t room = cap > out.bytes.size() ? cap - out.bytes.size() : 0;
                    std::size_t keep = std::min(room, static_cast<std::size_t>(n));
                    out.bytes.append(buf, keep);
                    if (static_cast<std::size_t>(n) > room) out.exceeded = true;
                }
                fd.reset();
                std::lock_guard lock(state->mutex);
                state->output = std::move(out);
                state->error = error;
                state->panicked = false;
                state->finished = true;
            } catch (...) {
                // An exception, such as a failed allocation, must not leave the thread, as that
                // would end the process. panicked stays true and join_reader reports it.
                std::lock_guard lock(state->mutex);
                state->finished = true;
            }
        });
        return ReaderHandle{std::move(t), std::move(state)};
    } catch (const std::system_error& e) {
        return std::unexpected(HelperRunError::Collect{e.code().value()});
    }
}

std::expected<CappedOutput, HelperRunError> join_reader(ReaderHandle handle) {
    // Blocks until the pipe has no writer left, so call it once the child's group has been killed.
    if (handle.thread.joinable()) handle.thread.join();
    std::lock_guard lock(handle.state->mutex);
    if (handle.state->panicked) return std::unexpected(HelperRunError::Protocol{"output reader panicked"});
    if (handle.state->error != 0) return std::unexpected(HelperRunError::Collect{handle.state->error});
    return std::move(handle.state->output);
}

std::expected<HelperResponse, HelperRunError> run_validator_helper(const std::string& program,
                                                                   const std::string& directory,
                                                                   const std::vector<std::string>& files) {
    return run_validator_helper_with_limits(program, directory, files, HelperLimits{});
}

std::expected<HelperResponse, HelperRunError> run_validator_helper_with_limits(const std::string& program,
                                                                               const std::string& directory,
                                                                               const std::vector<std::string>& files,
                                                                               const HelperLimits& limits) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is refused below even when it points to a
    // regular file.
    if (::lstat(program.c_str(), &st) != 0) return std::unexpected(HelperRunError::Start{errno});
    if (!S_ISREG(st.st_mode)) return std::unexpected(HelperRunError::NotRegularFile{});
    // Only a program that nobody else can have replaced runs with our rights.
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(HelperRunError::Start{EACCES});

    CORVANE_TRY_MAP(auto scratch, RunnerScratch::create(), start_failure);

    // args owns the text and argv points into it, so args must be complete before any pointer is
    // taken: growing it could move the strings. Both are built before the fork because the child
    // may not allocate.
    std::vector<std::string> args{program, "--directory", directory};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The validator starts with an empty environment, so none of this process's variables reach
    // it.
    char* envp[] = {nullptr};

    sys::UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_fd) return std::unexpected(HelperRunError::Start{errno});
    CORVANE_TRY_MAP(auto out, make_pipe(), start_failure);
    CORVANE_TRY_MAP(auto err, make_pipe(), start_failure);
    CORVANE_TRY_MAP(auto status, make_pipe(), start_failure);

    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(HelperRunError::Start{errno});
    if (pid == 0)
        child(null_fd.get(), out.write.get(), err.write.get(), status.write.get(), scratch.fd(), program.c_str(),
              argv.data(), envp);
    // The same group from the parent's side too, so a kill right after the
    // start cannot miss it.
    ::setpgid(pid, pid);
    // The parent must drop its write ends. While it held them, the status read below and both
    // readers would never see the end of their pipes.
    null_fd.reset();
    out.write.reset();
    err.write.reset();
    status.write.reset();

    int start_error = 0;
    for (;;) {
        // Blocks until the exec succeeds or a step before it fails. Success closes the pipe and
        // the read returns 0 bytes, leaving start_error at 0; failure delivers the child's errno.
        ssize_t n = ::read(status.read.get(), &start_error, sizeof start_error);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof start_error)) start_error = 0;
        break;
    }
    if (start_error != 0) {
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
        kill_group(pid);
        return std::unexpected(HelperRunError::Start{start_error});
    }

    // Kills the group first and then waits, so the child leaves no zombie behind.
    auto stop = [&] {
        kill_group(pid);
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
    };

    auto out_reader = spawn_capped_reader(std::move(out.read), limits.max_stdout_bytes);
    if (!out_reader) {
        stop();
        return std::unexpected(out_reader.error());
    }
    auto err_reader = spawn_capped_reader(std::move(err.read), limits.max_stderr_bytes);
    if (!err_reader) {
        // The first reader must be joined before returning, since destroying a joinable
        // std::thread terminates the process. The kill has closed the child's end, so the join can
        // finish.
        stop();
        (void)join_reader(std::move(*out_reader));
        return std::unexpected(err_reader.error());
    }

    // The steady clock ignores changes to the system time. The span starts after the exec is
    // confirmed, so starting the program does not count against it.
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    int wait_status = 0;
    for (;;) {
        // Polls without blocking so that the deadline can be tested every 10 ms or so. An exit
        // seen here wins over a deadline that has passed in the meantime.
        pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            kill_group(pid);
            out_reader->thread.detach();
            err_reader->thread.detach();
            return std::unexpected(HelperRunError::Collect{e});
        }
        if (r == pid) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            stop();
            // Detached rather than joined: a process that left the group could still hold a pipe
            // open and stretch the wait past the deadline. Each thread owns its pipe end and
            // shares its state, so nothing it uses dies with this call.
            out_reader->thread.detach();
            err_reader->thread.detach();
            return std::unexpected(HelperRunError::Deadline{limits.deadline});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the program left running would hold the pipes open.
    kill_group(pid);

    auto stdout_result = join_reader(std::move(*out_reader));
    if (!stdout_result) {
        // Returning with this thread still joinable would terminate the process.
        err_reader->thread.detach();
        return std::unexpected(stdout_result.error());
    }
    CORVANE_TRY(auto stderr_result, join_reader(std::move(*err_reader)));
    // Checked before parsing, because capped output is cut short and would show up as a misleading
    // JSON error. Too much standard output has its own error kind; too much standard error counts
    // as a protocol failure.
    if (stdout_result->exceeded) return std::unexpected(HelperRunError::OutputExceeded{limits.max_stdout_bytes});
    if (stderr_result.exceeded)
        return std::unexpected(
            HelperRunError::Protocol{fmt::format("stderr exceeded {} bytes", limits.max_stderr_bytes)});

    auto unreadable = [](const auto& e) { return protocol_failure(e.message()); };
    CORVANE_TRY_MAP(auto response, json::from_text<HelperResponse>(stdout_result->bytes), unreadable);
    // Of standard error only the byte count is passed on, so its text never appears in the error
    // message.
    CORVANE_TRY_VOID_MAP(validate_protocol_response(response, wait_status, stderr_result.bytes.size()),
                         protocol_failure);
    return response;
}

}  // namespace corvane::mib::helper::process
