#include "libs/collector/provider.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "libs/collector/toml_read.hpp"
#include "libs/mib/unicode_text.hpp"

namespace corvane::collector {
namespace {

std::atomic<std::uint64_t> NEXT_TEMP_FILE{0};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    void reset(int fd) {
        close();
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int close() {
        int r = 0;
        if (fd_ >= 0) r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

std::unexpected<CollectorError> io_failure(int error = errno) {
    return std::unexpected(CollectorError::from_errno(error));
}

// Each invalid byte sequence becomes U+FFFD, as a lossy UTF-8 decoding does.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        std::size_t n = 1;
        for (; n <= std::min<std::size_t>(4, s.size()); ++n)
            if (mib::is_valid_utf8(s.substr(0, n))) break;
        if (n <= std::min<std::size_t>(4, s.size())) {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
        } else {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
        }
    }
    return out;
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
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return io_failure();
    if (!S_ISDIR(st.st_mode)) return io_failure(ENOTDIR);
    return {};
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::uint64_t TomlConfigProvider::next_temp_file_number() { return NEXT_TEMP_FILE.load(std::memory_order_relaxed); }

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::validate_contents(std::string_view text) {
    if (text.size() > max_config_bytes)
        return std::unexpected(
            CollectorError::config(fmt::format("collector configuration exceeds the {}-byte limit", max_config_bytes)));
    auto config = read_toml_config(text);
    if (!config) return config;
    if (auto ok = config->validate_recurring(); !ok) return std::unexpected(std::move(ok.error()));
    return config;
}

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::validate() const {
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return io_failure();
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
    if (text.size() <= max_config_bytes && !mib::is_valid_utf8(text))
        return std::unexpected(CollectorError::io("stream did not contain valid UTF-8"));
    return validate_contents(text);
}

std::expected<CollectorConfig, CollectorError> TomlConfigProvider::write_atomic(std::string_view text) const {
    auto config = validate_contents(text);
    if (!config) return config;

    const std::string p = path_.string();
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(
            CollectorError::config(fmt::format("refusing to replace symbolic-link configuration {}", p)));

    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : p.substr(0, slash));
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!dir.empty() && ::stat(dir.c_str(), &st) != 0)
        if (auto made = create_directories(dir); !made) return std::unexpected(std::move(made.error()));
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(CollectorError::config("configuration path has no file name"));

    std::string temp_name = fmt::format(".{}.tmp-{}-{}", lossy_utf8(name), ::getpid(),
                                        NEXT_TEMP_FILE.fetch_add(1, std::memory_order_relaxed));
    std::string temp = dir.empty() ? temp_name : (dir == "/" ? "/" + temp_name : dir + "/" + temp_name);

    Fd file;
    auto fail = [&](int error) {
        file.close();
        ::unlink(temp.c_str());
        return io_failure(error);
    };
    file.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail(errno);
    if (!write_all(file.get(), text)) return fail(errno);
    // The mode is set on the descriptor before the rename: a chmod by path
    // afterwards would follow a link planted at the path, and could fail
    // with the new file already in place.
    if (::fchmod(file.get(), 0600) != 0) return fail(errno);
    if (::fsync(file.get()) != 0) return fail(errno);
    if (::rename(temp.c_str(), p.c_str()) != 0) return fail(errno);
    // The directory is flushed so that the rename itself survives a crash;
    // for a bare file name that is the current directory.
    Fd directory(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return fail(errno);
    if (::fsync(directory.get()) != 0) return fail(errno);
    if (file.close() != 0) return io_failure();
    return config;
}

}  // namespace corvane::collector
