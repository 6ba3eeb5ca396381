// MIB bundle validation against its 5 s CPU budget: the real bundle
// (net-snmp's modules with our stand-ins for their imports) and a generated
// 16 MiB one (8 files of 2 MiB), each validated in process and by
// corvane-mib-validator through the runner. Prints wall time, CPU time, peak
// memory and the outcome.
//
//   mib_validation_bench [validator-path]

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/process.hpp"
#include "libs/mib/smi/tests/support.hpp"
#include "libs/mib/smi/validate.hpp"
#include "tests/support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::mib::SourceFile;

// Binary mode keeps the bytes exactly as they are on disk. A file that cannot be opened comes back
// as an empty string, not as an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The directory iterator is built with an error code, so a missing directory gives an empty range
// instead of throwing, and the bundle is then just the four stubs. Each entry carries the bare
// file name, which by_validator later uses as the name inside its own directory.
std::vector<SourceFile> real_bundle() {
    std::vector<SourceFile> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/snmp/mibs", ec))
        if (e.is_regular_file()) files.push_back({e.path().filename().string(), read_file(e.path())});
    for (const char* stub : {"HCNUM-TC", "INET-ADDRESS-MIB", "SNMP-FRAMEWORK-MIB", "SNMP-VIEW-BASED-ACM-MIB"})
        files.push_back({stub, read_file(fs::path(corvane::test_support::source_dir()) /
                                         "libs/mib/smi/tests/fixtures/stubs" / stub)});
    return files;
}

// Folds the two fields into one number: 2 s and 500,000 us give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Usage {
    double cpu = 0;
    long max_rss_kib = 0;
};

// CPU time is user plus system time. On Linux ru_maxrss is in KiB and is a high-water mark, so
// callers subtract two readings for CPU but take the later reading as it stands for memory.
Usage usage(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return {seconds(u.ru_utime) + seconds(u.ru_stime), u.ru_maxrss};
}

void report(const std::string& bundle, const std::string& way, double wall, double cpu, long rss_kib,
            const std::string& outcome) {
    // The percentage is CPU time, not wall time, against 5 s: 1.25 s of CPU prints as 25%.
    fmt::print("{:<10} {:<10} wall {:7.3f} s  cpu {:7.3f} s ({:>3.0f}% of the 5 s budget)  peak {:6.1f} MiB  {}\n",
               bundle, way, wall, cpu, cpu / 5.0 * 100.0, static_cast<double>(rss_kib) / 1024.0, outcome);
}

void in_process(const std::string& name, const std::vector<SourceFile>& files) {
    const Usage before = usage(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    auto r = corvane::mib::validate_bundle(files);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage after = usage(RUSAGE_SELF);
    std::string outcome = r ? fmt::format("report, installable {}, {} modules, {} diagnostics", r->installable,
                                          r->modules.size(), r->diagnostics.size())
                            : "refused: " + r.error().message();
    // The peak belongs to the whole process since its start, so it also holds both bundles, which
    // main loads before the first validation.
    report(name, "in-process", wall, after.cpu - before.cpu, after.max_rss_kib, outcome);
}

void by_validator(const std::string& name, const std::vector<SourceFile>& files, const std::string& program) {
    char tmpl[] = "/tmp/corvane-mib-bench-XXXXXX";
    // mkdtemp writes the final name over the X's in tmpl, so the array has to be writable and dir
    // can be set only after the call.
    if (!::mkdtemp(tmpl)) return;
    const fs::path dir = tmpl;
    std::vector<std::string> names;
    for (const auto& f : files) {
        // The stream is a temporary that dies at the end of the statement, so each file is flushed
        // and closed before the validator is started.
        std::ofstream(dir / f.filename, std::ios::binary) << f.bytes;
        names.push_back(f.filename);
    }
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so the validator's
    // time shows up in the second reading once it has been reaped. Its peak is that of the largest
    // single child so far, not a sum.
    const Usage before = usage(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    auto r = corvane::mib::helper::process::run_validator_helper(program, dir.string(), names);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const Usage after = usage(RUSAGE_CHILDREN);
    std::string outcome;
    // Three outcomes are kept apart: the runner itself failed, the validator gave a report, or it
    // gave an error with a code. The last branch reads r->error on the strength of the report
    // being absent.
    if (!r)
        outcome = "runner failed: " + r.error().message();
    else if (r->report)
        outcome = fmt::format("report, installable {}, {} modules, {} diagnostics", r->report->installable,
                              r->report->modules.size(), r->report->diagnostics.size());
    else
        outcome = "error " + r->error->code + ": " + r->error->message;
    report(name, "validator", wall, after.cpu - before.cpu, after.max_rss_kib, outcome);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : corvane::test_support::mib_validator_program();
    const auto real = real_bundle();
    const auto generated = corvane::mib::test_support::largest_bundle();
    std::size_t generated_bytes = 0;
    for (const auto& f : generated) generated_bytes += f.bytes.size();
    fmt::print("real bundle: {} files; generated bundle: {} files, {} bytes\n", real.size(), generated.size(),
               generated_bytes);
    // The order shows in the output: peaks never fall, so a generated line can only repeat or
    // exceed the peak of the real line measured the same way.
    in_process("real", real);
    by_validator("real", real, program);
    in_process("generated", generated);
    by_validator("generated", generated, program);
    return 0;
}
