// Small helpers shared by the oui tests.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::oui::test_support {

inline constexpr const char* ieee_data_dir = "/usr/share/ieee-data";

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline int run_command(const std::string& command) { return std::system(command.c_str()); }

// Standard output of a shell command, or "" if it could not run.
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    pclose(pipe);
    return out;
}

// The registry digest computed by sha256sum: each name, a zero byte, the file.
inline std::string sha256sum_of_registries(const std::string& ma_l, const std::string& ma_m, const std::string& ma_s) {
    const std::string out = capture("bash -c \"{ printf 'MA-L\\0'; cat '" + ma_l + "'; printf 'MA-M\\0'; cat '" + ma_m +
                                    "'; printf 'MA-S\\0'; cat '" + ma_s + "'; } | sha256sum\"");
    return out.substr(0, out.find(' '));
}

}  // namespace corvane::oui::test_support
