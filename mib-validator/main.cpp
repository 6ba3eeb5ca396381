// corvane-mib-validator --directory DIR FILE...
//
// Validates the bundle made of the named files in DIR and writes one JSON
// answer on standard output: the report (exit 0) or an error (exit 1). It is
// started with an empty environment under resource limits, with a scratch
// directory open as descriptor 4; it never forks, never writes into DIR and
// writes nothing on standard error.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/helper.hpp"
#include "libs/mib/smi/validate.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/quote.hpp"

namespace {

using corvane::mib::SourceFile;
using corvane::mib::ValidationError;
using corvane::mib::helper::HelperErrorReport;
using corvane::mib::helper::HelperResponse;
using corvane::mib::helper::HelperStatus;
namespace sys = corvane::sys;

// Built before the timer is armed: the handler may only write it.
std::string g_cpu_answer;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

extern "C" void on_cpu_budget(int) {
    write_all(1, g_cpu_answer);
    ::_exit(1);
}

std::string error_answer(std::string code, std::string message) {
    HelperResponse r;
    r.status = HelperStatus::error;
    r.error = HelperErrorReport{std::move(code), std::move(message)};
    return corvane::json::to_compact(r) + "\n";
}

void disarm_budget() {
    itimerval off{};
    ::setitimer(ITIMER_PROF, &off, nullptr);
}

// The answer is written once, with the timer stopped, so no second answer
// can follow a partial one.
int fail(std::string code, std::string message) {
    disarm_budget();
    write_all(1, error_answer(std::move(code), std::move(message)));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // The kernel kills at 5 s of CPU; stop first with an answer.
    g_cpu_answer = error_answer("cpu_limit", "MIB validation exceeded its CPU time budget");
    struct sigaction sa {};
    sa.sa_handler = on_cpu_budget;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPROF, &sa, nullptr);
    itimerval budget{};
    budget.it_value.tv_sec = 4;
    budget.it_value.tv_usec = 500'000;
    ::setitimer(ITIMER_PROF, &budget, nullptr);

    if (argc < 3 || std::string_view(argv[1]) != "--directory")
        return fail("usage", "usage: corvane-mib-validator --directory DIR FILE...");
    const char* directory = argv[2];
    sys::UniqueFd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail("unreadable_file", fmt::format("could not open MIB bundle directory {}: {}",
                                                   corvane::text::quoted_form(directory), sys::last_os_error_text()));

    const std::size_t count = static_cast<std::size_t>(argc - 3);
    if (count > corvane::mib::max_files)
        return fail("invalid_bundle",
                    ValidationError(ValidationError::TooManyFiles{count, corvane::mib::max_files}).message());

    // Files are read in the caller's order and reading stops at the first
    // file that must be refused, so memory stays near the bundle limit; the
    // checks then find that fault, or an earlier one, exactly as the library
    // would on the whole list.
    std::vector<SourceFile> files;
    std::vector<std::uint64_t> real_sizes;
    std::uint64_t total = 0;
    for (int i = 3; i < argc; ++i) {
        std::string name = argv[i];
        // The name must stay inside the directory before anything opens it.
        if (!corvane::mib::validate_filename(name)) {
            files.push_back({std::move(name), {}});
            real_sizes.push_back(0);
            break;
        }
        auto unreadable = [&](int error) {
            return fail("unreadable_file", fmt::format("could not read MIB file {}: {}",
                                                       corvane::text::quoted_form(name), sys::os_error_text(error)));
        };
        sys::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return unreadable(errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
        if (!S_ISREG(st.st_mode))
            return fail("unreadable_file",
                        fmt::format("MIB file {} is not a regular file", corvane::text::quoted_form(name)));
        // Past the per-file limit only the length and any NUL byte matter.
        const std::size_t cap = corvane::mib::max_file_bytes + 1;
        std::string bytes;
        std::uint64_t length = 0;
        bool nul_beyond_cap = false;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return unreadable(errno);
            }
            if (n == 0) break;
            const std::string_view chunk(buf, static_cast<std::size_t>(n));
            length += chunk.size();
            const std::size_t keep = std::min(chunk.size(), cap - std::min(cap, bytes.size()));
            bytes.append(chunk.substr(0, keep));
            if (chunk.substr(keep).find('\0') != std::string_view::npos) nul_beyond_cap = true;
        }
        // The kept part stands for the whole file in the checks.
        if (nul_beyond_cap) bytes.back() = '\0';
        total += length;
        files.push_back({std::move(name), std::move(bytes)});
        real_sizes.push_back(length);
        if (length > corvane::mib::max_file_bytes || total > corvane::mib::max_bundle_bytes) break;
    }

    if (auto checked = corvane::mib::check_files(files); !checked) {
        ValidationError error = checked.error();
        // A file cut at the read cap is reported with its real length.
        if (auto* large = error.get<ValidationError::FileTooLarge>())
            for (std::size_t i = 0; i < files.size(); ++i)
                if (files[i].filename == large->filename)
                    error = ValidationError::FileTooLarge{large->filename, real_sizes[i], large->limit};
        return fail("invalid_bundle", error.message());
    }

    // The scratch copies go where the runner removes them whatever happens
    // here; started by hand, into the system's temporary directory. Never
    // into the bundle's directory, which a stop by the CPU budget or a kill
    // would leave littered.
    struct stat scratch {};
    const bool given = ::fstat(corvane::mib::helper::scratch_descriptor, &scratch) == 0 && S_ISDIR(scratch.st_mode);
    auto report = given ? corvane::mib::validate_bundle_in(std::move(files), corvane::mib::helper::scratch_descriptor)
                        : corvane::mib::validate_bundle(std::move(files));
    disarm_budget();
    if (!report) return fail("invalid_bundle", report.error().message());
    HelperResponse answer;
    answer.status = HelperStatus::ok;
    answer.report = std::move(*report);
    write_all(1, corvane::json::to_compact(answer) + "\n");
    return 0;
}
