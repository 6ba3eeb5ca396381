// Builds the registry snapshot from local copies of the three IEEE files
// (Debian's ieee-data by default) and prints its counts, digest and the time
// it took.
//   oui_snapshot [DIR]   DIR holds oui.csv, mam.csv and oui36.csv
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/oui/registry.hpp"

namespace {

// Returns false when the file cannot be opened and then leaves out untouched. An empty file still
// counts as read.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace corvane::oui;
    const std::string dir = argc > 1 ? argv[1] : "/usr/share/ieee-data";
    // The order is tied to all_registries: the loop pairs both by index, so moving a name here
    // would hand its file to the wrong registry.
    const std::array<const char*, 3> names = {"oui.csv", "mam.csv", "oui36.csv"};
    std::array<std::string, 3> bytes;
    std::array<RegistryFile, 3> files;
    std::size_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = dir + "/" + names[i];
        // One unreadable file ends the run before anything is parsed, since the snapshot needs all
        // three.
        if (!read_file(path, bytes[i])) {
            fmt::print(stderr, "cannot read {}\n", path);
            return 1;
        }
        files[i] = {all_registries[i], bytes[i]};
        total += bytes[i].size();
    }

    // The clock starts after the files are in memory and stops before the result is checked, so
    // the figure leaves out disk reads and printing.
    const auto start = std::chrono::steady_clock::now();
    const auto snapshot = snapshot_from_csvs(0, files, true);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!snapshot) {
        fmt::print(stderr, "{}\n", snapshot.error().message());
        return 1;
    }
    // Doubled braces print as single ones, so the line reads like a shell pattern: DIR/{oui.csv,
    // mam.csv, oui36.csv}.
    fmt::print("files: {}/{{{}, {}, {}}} ({} bytes)\n", dir, names[0], names[1], names[2], total);
    fmt::print("MA-L: {}\nMA-M: {}\nMA-S: {}\n", snapshot->ma_l_count, snapshot->ma_m_count, snapshot->ma_s_count);
    fmt::print("assignments: {}\nduplicate rows: {}\nconflicting rows: {}\n", snapshot->assignments.size(),
               snapshot->duplicate_rows, snapshot->conflicting_rows);
    fmt::print("sha256: {}\n", snapshot->sha256);
    fmt::print("parse and merge: {:.1f} ms\n", std::chrono::duration<double, std::milli>(elapsed).count());
    return 0;
}
