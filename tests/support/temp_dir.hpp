#pragma once
// A scratch directory on the real file system, removed with everything in it
// when the object goes. Removal walks the tree through descriptors
// (openat/unlinkat with O_NOFOLLOW), so a symbolic link planted inside never
// leads it out of the directory.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/sys/fd.hpp"

namespace corvane::test_support {

class TempDir {
public:
    // A new directory, mode 0700, under $TMPDIR (or /tmp), named "<prefix>-XXXXXX".
    [[nodiscard]] static std::expected<TempDir, std::string> create(std::string_view prefix = "corvane-test");

    TempDir(TempDir&&) noexcept = default;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes a file inside (replacing it), mode 0600; returns its path.
    [[nodiscard]] std::expected<std::filesystem::path, std::string> write(std::string_view name,
                                                                          std::string_view bytes) const;

    // Removes the directory now; the error says what could not be removed.
    std::expected<void, std::string> remove();

private:
    TempDir(std::filesystem::path path, sys::UniqueFd parent) : path_(std::move(path)), parent_(std::move(parent)) {}
    std::filesystem::path path_;
    sys::UniqueFd parent_;  // the directory holding it, so removal does not go by path
};

// Removes `name` inside the directory `dir_fd` and, for a directory,
// everything under it, never following a symbolic link. Missing is success.
std::expected<void, std::string> remove_tree_at(int dir_fd, const std::string& name);

// Reads a whole file; the error carries the OS error text.
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace corvane::test_support
