/*
 * Wraps the POSIX read and write calls so that callers need not handle interrupted calls or short
 * transfers. read_configuration_text builds on read_at_most, adding a size limit and a UTF-8 check
 * and turning errno values into messages.
 */
#include "src/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "libs/collector/error.hpp"
#include "libs/collector/provider.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/utf8.hpp"

namespace corvane {

AppResult write_stdout(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::io(sys::last_os_error_text()));
        }
        // write() may take only part of the bytes: if 4 of 10 went out, the next pass sends the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<std::string, int> read_at_most(const std::string& path, std::size_t max) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buffer[65536];
    while (out.size() < max) {
        // The last read is cut to what remains, so the result never exceeds `max`; a file of
        // exactly `max` bytes and a longer one look the same to the caller.
        std::size_t want = std::min(sizeof buffer, max - out.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::string, AppError> read_configuration_text(const std::string& path) {
    // One byte past the limit is enough to refuse: an endless or huge file
    // is never read whole.
    auto text = read_at_most(path, collector::max_config_bytes + 1);
    if (!text)
        return std::unexpected(
            AppError::error(fmt::format("could not read {}: {}", path, sys::os_error_text(text.error()))));
    // The size is tested before the encoding, so a character split by the cut is not reported as
    // bad UTF-8.
    if (text->size() > collector::max_config_bytes)
        return std::unexpected(AppError::error(
            collector::CollectorError::config(
                fmt::format("collector configuration exceeds the {}-byte limit", collector::max_config_bytes))
                .message()));
    if (!corvane::text::is_valid_utf8(*text))
        return std::unexpected(
            AppError::error(fmt::format("could not read {}: stream did not contain valid UTF-8", path)));
    return std::move(*text);
}

}  // namespace corvane
