#include "libs/collector/provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "libs/collector/provider_internal.hpp"
#include "libs/collector/toml_read.hpp"
#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/publish.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::collector {
namespace {

std::atomic<std::uint64_t> NEXT_TEMP_FILE{0};

std::unexpected<CollectorError> io_failure(int error = errno) {
    return std::unexpected(CollectorError::from_errno(error));
}

// mkdir -p with mode 0750 for every directory it creates.
std::expected<void, CollectorError> create_directories(const std::string& dir) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        std::string prefix = dir.substr(0, pos);
        if (prefix.empty()) continue;
        if (::mkdir(prefix.c_str(), 0750) != 0 && errno != EEXIST) return io_failure();
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return io_failure();
    if (!S_ISDIR(st.st_mode)) return io_failure(ENOTDIR);
    return {};
}

const char* kind_of_file(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::uint64_t internal::next_temp_file_number() { return NEXT_TEMP_FILE.load(std::memory_order_relaxed); }

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::validate_contents(std::string_view text) {
    if (text.size() > max_config_bytes)
        return std::unexpected(
            CollectorError::config(fmt::format("collector configuration exceeds the {}-byte limit", max_config_bytes)));
    CORVANE_TRY(auto config, read_toml_config(text));
    CORVANE_TRY_VOID(config.validate_recurring());
    return config;
}

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::validate() const {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for
    // one for ever. Only a regular file is read (a FIFO or a device could
    // block in read or never end); a link to one is followed, as before.
    sys::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return io_failure();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_failure();
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            CollectorError::io(fmt::format("{} is {}, not a regular file", path_.string(), kind_of_file(st.st_mode))));
    }
    // One byte beyond the limit is enough to refuse; an endless file cannot
    // make us read more.
    std::string text(max_config_bytes + 1, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_failure();
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    text.resize(have);
    if (text.size() <= max_config_bytes && !corvane::text::is_valid_utf8(text))
        return std::unexpected(CollectorError::io("stream did not contain valid UTF-8"));
    return validate_contents(text);
}

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::write_atomic(std::string_view text) const {
    CORVANE_TRY(auto config, validate_contents(text));

    const std::string p = path_.string();
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(
            CollectorError::config(fmt::format("refusing to replace symbolic-link configuration {}", p)));

    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : p.substr(0, slash));
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) CORVANE_TRY_VOID(create_directories(dir));
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(CollectorError::config("configuration path has no file name"));

    sys::PublishOptions options;
    options.mode = 0600;
    options.temporary_name = fmt::format(".{}.tmp-{}-{}", corvane::text::lossy_utf8(name), ::getpid(),
                                         NEXT_TEMP_FILE.fetch_add(1, std::memory_order_relaxed));
    // O_PATH: creating and renaming need write permission on the directory,
    // not read permission.
    sys::UniqueFd directory(::open(dir.empty() ? "." : dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return io_failure();
    auto published = sys::publish_file_at(directory.get(), name, text, options);
    if (!published) {
        // Whatever stood at the temporary name is ours to clear, a stale
        // file from an earlier crash included.
        if (published.error().kind() == sys::PublishError::Kind::create_temporary)
            ::unlinkat(directory.get(), options.temporary_name->c_str(), 0);
        return io_failure(published.error().os_error());
    }
    // A directory we may write but not read cannot be flushed, nor one on a
    // file system that flushes no directory; the file is replaced all the
    // same, so that is no failure. One whose flush failed may lose the
    // rename in a crash: the file is in place, but the write is not done,
    // and the caller is told so.
    if (published->directory == sys::DirectoryFlush::failed)
        return std::unexpected(
            CollectorError::io(fmt::format("{} was replaced, but its directory could not be flushed: {}", p,
                                           sys::os_error_text(published->directory_error))));
    return config;
}

}  // namespace corvane::collector
