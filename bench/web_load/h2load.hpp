#pragma once
// One h2load run and its figures, for the console benchmarks: requests/s
// from its summary, p50/p99 from its per-request log.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/process.hpp"

namespace corvane::bench {

struct H2loadFigures {
    double rps = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    int requests = 0;     // lines in the log
    std::string failure;  // why h2load failed, or its requests line when some failed
};

// `launcher` comes before h2load on its command line (say `ip netns exec NS`).
inline H2loadFigures run_h2load(const std::vector<std::string>& args, const std::filesystem::path& log,
                                const std::vector<std::string>& launcher = {}) {
    H2loadFigures f;
    // h2load appends to its log: a log left by an earlier case would mix its
    // latencies into this one's.
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {"h2load", "--log-file", log.string()});
    argv.insert(argv.end(), args.begin(), args.end());
    corvane::test_support::RunOptions options;
    options.time_limit = std::chrono::seconds(600);
    auto r = corvane::test_support::run_program(argv, options);
    if (!r || !r->exited_zero()) {
        f.failure = r ? r->describe() : r.error();
        return f;
    }
    if (const auto at = r->out.find("finished in "); at != std::string::npos)
        f.rps = std::atof(r->out.c_str() + r->out.find(", ", at) + 2);
    if (const auto line = r->out.find("requests: "); line != std::string::npos) {
        const auto text = r->out.substr(line, r->out.find('\n', line) - line);
        if (text.find(" 0 failed") == std::string::npos) f.failure = text;
    }
    std::ifstream in(log);
    std::vector<double> us;
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        double start = 0, status = 0, duration = 0;
        if (fields >> start >> status >> duration) us.push_back(duration);
    }
    std::sort(us.begin(), us.end());
    f.requests = static_cast<int>(us.size());
    if (!us.empty()) {
        f.p50_ms = us[us.size() / 2] / 1000.0;
        f.p99_ms = us[std::min(us.size() - 1, us.size() * 99 / 100)] / 1000.0;
    }
    return f;
}

}  // namespace corvane::bench
