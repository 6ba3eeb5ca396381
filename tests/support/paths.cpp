/*
 * Works out the checkout and build tree roots on first use and keeps them for the life of the
 * process. An environment variable wins; otherwise the code climbs from the running executable to
 * the nearest CMakeCache.txt and reads the checkout's path out of it. Program paths are joined
 * onto the build root without checking that the files exist.
 */
#include "tests/support/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

namespace corvane::test_support {

namespace {

namespace fs = std::filesystem;

// The text doubles as a selector: "checkout" names CORVANE_SOURCE_DIR in the message, anything
// else CORVANE_BINARY_DIR.
[[noreturn]] void give_up(std::string_view what) {
    std::fprintf(stderr, "cannot find the %.*s; set %s\n", static_cast<int>(what.size()), what.data(),
                 what == "checkout" ? "CORVANE_SOURCE_DIR" : "CORVANE_BINARY_DIR");
    std::abort();
}

std::optional<std::string> from_environment(const char* name) {
    const char* value = std::getenv(name);
    // A relative path counts as unset, since its meaning would depend on the working directory.
    if (value == nullptr || *value != '/') return std::nullopt;
    std::string dir(value);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

// The nearest folder above the running executable that holds CMakeCache.txt.
std::optional<fs::path> build_tree_of_executable() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / "CMakeCache.txt", ec)) return dir;
        // The parent of "/" is "/" again, so without this stop the loop would not end.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> checkout_of(const fs::path& build_tree) {
    std::ifstream in(build_tree / "CMakeCache.txt");
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
        // A line "CMAKE_HOME_DIRECTORY:INTERNAL=/work/src" yields "/work/src".
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return std::nullopt;
}

}  // namespace

const std::string& source_dir() {
    // Static initialisation runs once, even with several threads calling, so later changes to the
    // environment have no effect.
    static const std::string dir = [] {
        if (auto env = from_environment("CORVANE_SOURCE_DIR")) return *env;
        if (auto tree = build_tree_of_executable()) {
            if (auto checkout = checkout_of(*tree)) return *checkout;
        }
        give_up("checkout");
    }();
    return dir;
}

const std::string& binary_dir() {
    static const std::string dir = [] {
        if (auto env = from_environment("CORVANE_BINARY_DIR")) return *env;
        if (auto tree = build_tree_of_executable()) return tree->string();
        give_up("build tree");
    }();
    return dir;
}

std::string built(std::string_view path_in_build_tree) {
    std::string path = binary_dir();
    path += '/';
    path += path_in_build_tree;
    return path;
}

const std::string& corvane_program() {
    static const std::string path = built("src/corvane");
    return path;
}

const std::string& web_program() {
    static const std::string path = built("web/corvane-web");
    return path;
}

const std::string& collect_once_program() {
    static const std::string path = built("collect-once/corvane-collect-once");
    return path;
}

const std::string& mib_validator_program() {
    static const std::string path = built("mib-validator/corvane-mib-validator");
    return path;
}

}  // namespace corvane::test_support
