#pragma once
// The runner of the external validator program: starts it on a bundle
// directory with an empty environment, resource limits and a deadline, reads
// its answer from bounded pipes and checks it against the protocol and the
// program's exit status.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "libs/mib/bundle/helper.hpp"
#include "libs/sys/fd.hpp"

namespace corvane::mib::helper::process {

struct HelperLimits {
    std::size_t max_stdout_bytes = 2'097'152;
    std::size_t max_stderr_bytes = 65'536;
    std::chrono::milliseconds deadline{8'000};
};

struct CappedOutput {
    std::string bytes;
    bool exceeded = false;
};

class HelperRunError {
public:
    struct NotRegularFile {};
    struct Start {
        int error;
    };
    struct Deadline {
        std::chrono::milliseconds deadline;
    };
    struct OutputExceeded {
        std::size_t limit;
    };
    struct Collect {
        int error;
    };
    struct Protocol {
        std::string text;
    };
    using Variant = std::variant<NotRegularFile, Start, Deadline, OutputExceeded, Collect, Protocol>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> HelperRunError(V&& v)
        : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

    const Variant& value() const { return value_; }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value_);
    }
    std::string message() const;

private:
    Variant value_;
};

std::expected<HelperResponse, HelperRunError> run_validator_helper(const std::string& program,
                                                                   const std::string& directory,
                                                                   const std::vector<std::string>& files);

std::expected<HelperResponse, HelperRunError> run_validator_helper_with_limits(const std::string& program,
                                                                               const std::string& directory,
                                                                               const std::vector<std::string>& files,
                                                                               const HelperLimits& limits);

// The problem text, or nothing when the answer agrees with the protocol and
// with how the program ended (a wait(2) status).
std::expected<void, std::string> validate_protocol_response(const HelperResponse& response, int wait_status,
                                                            std::size_t stderr_bytes);

// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
std::string exit_status_text(int wait_status);

// The child's five limits, each soft = hard, in this order: core 0, CPU 5 s,
// address space 256 MiB, file size 4 MiB, open files 32. Returns the errno of
// the first call that fails. Async-signal-safe.
std::expected<void, int> apply_resource_limits() noexcept;
std::expected<void, int> set_limit(int resource, std::uint64_t value) noexcept;

// One reader thread owning one pipe; it reads to the end, keeping at most
// `cap` bytes.
struct ReaderState;
struct ReaderHandle {
    std::thread thread;
    std::shared_ptr<ReaderState> state;
};
std::expected<ReaderHandle, HelperRunError> spawn_capped_reader(sys::UniqueFd pipe, std::size_t cap);
std::expected<CappedOutput, HelperRunError> join_reader(ReaderHandle handle);

}  // namespace corvane::mib::helper::process
