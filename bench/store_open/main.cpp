// Times opening the store: a fresh file (the whole schema ladder) and an
// up-to-date file (pragmas, ladder check, policy read, ceiling, modes).
//   store_open [ROUNDS] [DIR]   DIR defaults to a new directory under /tmp
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "libs/persistence/store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, then reads minimum, median and maximum by position, so it needs at least one
// time. With 10 rounds the median is index 5, the sixth smallest.
void print_figures(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    fmt::print("{:<22} rounds {:>3}  min {:8.2f} ms  median {:8.2f} ms  max {:8.2f} ms\n", what, times.size(),
               times.front(), times[times.size() / 2], times.back());
}

}  // namespace

int main(int argc, char** argv) {
    using corvane::persistence::sqlite::SqliteStore;
    // Text that is not a number becomes 0 and is raised to 1, so print_figures gets at least one
    // time.
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::filesystem::path dir;
    if (argc > 2) {
        dir = argv[2];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "store-open-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so pattern holds the real directory
        // name afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) {
            fmt::print(stderr, "cannot create a directory under {}\n", std::filesystem::temp_directory_path().string());
            return 1;
        }
        dir = pattern;
    }

    std::vector<double> fresh;
    std::vector<double> current;
    for (int round = 0; round < rounds; ++round) {
        // A path per round keeps the first open a fresh one. A DIR that still holds these files
        // from an earlier run would make it time an existing file instead.
        auto path = dir / fmt::format("round-{}/corvane.db", round);
        {
            auto start = Clock::now();
            // The inner block ends this store's life before the second open starts, so the two
            // never overlap.
            auto store = SqliteStore::open_internal(path);
            fresh.push_back(ms_since(start));
            if (!store) {
                fmt::print(stderr, "fresh open: {}\n", store.error().message());
                return 1;
            }
        }
        auto start = Clock::now();
        auto again = SqliteStore::open_internal(path);
        current.push_back(ms_since(start));
        if (!again) {
            fmt::print(stderr, "second open: {}\n", again.error().message());
            return 1;
        }
    }
    print_figures("fresh file (ladder)", fresh);
    print_figures("up-to-date file", current);
    // Only a directory made here is removed; one named on the command line keeps its files.
    if (argc <= 2) std::filesystem::remove_all(dir);
    return 0;
}
