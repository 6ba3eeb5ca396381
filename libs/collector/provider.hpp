#pragma once
// The one way to read or replace the collector configuration file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "libs/collector/config.hpp"
#include "libs/collector/error.hpp"

namespace corvane::collector {

inline constexpr std::size_t max_config_bytes = 49152;

class TomlConfigProvider {
public:
    explicit TomlConfigProvider(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    // The configuration provider interface of the collection runner.
    std::expected<CollectorConfig, CollectorError> load() const { return validate(); }

    // Reads the file (at most one byte beyond the size limit) and checks it.
    // Only a regular file is read; anything else is an io error naming what
    // it is, and opening never waits (a FIFO without a writer).
    std::expected<CollectorConfig, CollectorError> validate() const;

    // Size limit, TOML reading, then validate_recurring.
    static std::expected<CollectorConfig, CollectorError> validate_contents(std::string_view text);

    // Checks the text, then replaces the file with exactly that text (mode
    // 0600, through sys::publish_file_at); returns what was checked. A
    // directory that cannot be opened for reading, and so is not flushed
    // after the rename, is no failure; one whose flush failed is, though the
    // file is replaced.
    std::expected<CollectorConfig, CollectorError> write_atomic(std::string_view text) const;

private:
    std::filesystem::path path_;
};

}  // namespace corvane::collector
