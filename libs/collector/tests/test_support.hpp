#pragma once
// Shared helpers of the collector tests: fixture files, scratch directories
// on the real file system, and python3's tomllib as an independent reader.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "libs/collector/config.hpp"
#include "libs/collector/config_fields.hpp"
#include "libs/json/record.hpp"

namespace corvane::collector::testing {

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string fixture(std::string_view name) {
    return read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "libs/collector/tests/data" / name);
}

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-config-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// python3's tomllib reading of a document, as compact JSON; empty when it refuses.
inline std::string python_toml_as_json(const std::string& document) {
    ScratchDir dir;
    auto file = dir.path() / "doc.toml";
    write_file(file, document);
    std::string command =
        "/usr/bin/python3 -c 'import json,sys,tomllib; "
        "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")),ensure_ascii=False,separators=(\",\",\":\")))' " +
        file.string() + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (::pclose(pipe) != 0) return {};
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The JSON form of a configuration without null members: TOML has no null,
// so an absent optional is simply not there.
inline json::Value without_nulls(const json::Value& v) {
    if (v.is_array()) {
        json::Array items;
        for (const auto& x : v.as_array()) items.push_back(without_nulls(x));
        return json::Value(std::move(items));
    }
    if (v.is_object()) {
        json::Object members;
        for (const auto& m : v.as_object())
            if (!m.value.is_null()) members.push_back(json::Member{m.key, without_nulls(m.value), {}});
        return json::Value(std::move(members));
    }
    return v;
}

}  // namespace corvane::collector::testing
