#pragma once
// Shared helpers of the collector tests: fixture files, scratch directories
// on the real file system, and python3's tomllib as an independent reader.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "libs/collector/config.hpp"
#include "libs/collector/config_fields.hpp"
#include "libs/json/record.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::collector::test_support {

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
    return read_file(std::filesystem::path(corvane::test_support::source_dir()) / "libs/collector/tests/data" / name);
}

// A scratch directory of the shared test support; creation failing throws,
// which fails the test that asked for it.
class ScratchDir {
public:
    ScratchDir() {
        auto made = corvane::test_support::TempDir::create("corvane-config");
        if (!made) throw std::runtime_error(made.error());
        dir_.emplace(std::move(*made));
    }
    const std::filesystem::path& path() const { return dir_->path(); }

private:
    std::optional<corvane::test_support::TempDir> dir_;
};

// python3's tomllib reading of a document, as compact JSON; empty when it refuses.
inline std::string python_toml_as_json(const std::string& document) {
    ScratchDir dir;
    auto file = dir.path() / "doc.toml";
    write_file(file, document);
    auto run = corvane::test_support::run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys,tomllib; "
         "print(json.dumps(tomllib.load(open(sys.argv[1],'rb')),ensure_ascii=False,separators=(',',':')))",
         file.string()});
    if (!run || !run->exited_zero()) return {};
    std::string out = std::move(run->out);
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

}  // namespace corvane::collector::test_support
