#pragma once
// The parser's search directory for one validation: the base modules written
// once each, every bundle file written once, and a link per advertised module
// to its file, so imports resolve by module name and nothing else is found.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/sys/fd.hpp"

namespace corvane::mib::smi {

class ScratchDirectory {
public:
    // A new directory (mode 0700) with a random name beginning `prefix`
    // inside `parent_fd`; the error is a text.
    static std::expected<ScratchDirectory, std::string> create(int parent_fd, std::string_view prefix);
    ScratchDirectory(ScratchDirectory&&) noexcept = default;
    ScratchDirectory& operator=(ScratchDirectory&&) = delete;
    ~ScratchDirectory();

    std::expected<void, std::string> write_file(const std::string& name, std::string_view bytes);
    std::expected<void, std::string> link(const std::string& name, const std::string& target);
    // Each base module under its own name.
    std::expected<void, std::string> write_base_modules();

    // A path naming the directory through its descriptor.
    std::string path() const;

private:
    ScratchDirectory(int parent, std::string name, sys::UniqueFd dir)
        : parent_(parent), name_(std::move(name)), dir_(std::move(dir)) {}
    int parent_ = -1;
    std::string name_;
    sys::UniqueFd dir_;
    std::vector<std::string> entries_;
};

}  // namespace corvane::mib::smi
