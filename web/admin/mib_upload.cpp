/*
 * Takes MIB files from a multipart upload and either previews or installs them. Both routes
 * receive the upload through receive_upload, which feeds body chunks to a collector that enforces
 * the names, counts and sizes, and both consume the CSRF token before a file is written to disk. A
 * preview writes the files to a private staging directory and runs the validator helper on it. An
 * install writes them to the daemon's import directory, shared through its group, and sends the
 * daemon the new directory's name. In both cases a guard removes the directory when the work ends.
 */
#include "web/admin/mib_upload.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <variant>

#include "libs/control/error_code.hpp"
#include "libs/mib/bundle/bundle.hpp"
#include "libs/mib/bundle/process.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"
#include "web/admin/admin_frame.hpp"
#include "web/admin/mib_admin.hpp"
#include "web/core/multipart.hpp"
#include "web/pages/page_support.hpp"
#include "web/app/serve.hpp"

// g++ 12 pairs an inlined coroutine frame's sized delete with the wrong new
// and warns; Asio's frame allocator is one pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::web::mib_admin {

// Shared by the previews of this process. Relaxed order is enough because the counter just has to
// give out different numbers; no other data is published through it.
std::atomic<std::uint64_t> next_staging_id{0};

namespace {

// Every decoding this reader knows turns n bytes into at least n / 2 bytes of
// UTF-8, so a longer token cannot fit once decoded.
constexpr std::size_t max_token_raw_bytes = 2 * max_token_bytes + 4;

// Encodes one code point in one to four bytes: U+00E9 becomes c3 a9 and U+20AC becomes e2 82 ac.
// There is no check for surrogates here; decode_utf16 replaces them first, and the single-byte
// charsets stop at U+00FF.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// Converts UTF-16 without its byte order mark to UTF-8. Malformed input does not fail: an unpaired
// surrogate or an odd last byte turns into U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    const auto unit = [&](std::size_t at) -> char16_t {
        const auto a = static_cast<unsigned char>(bytes[at]), b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    std::size_t at = 0;
    for (; at + 1 < bytes.size(); at += 2) {
        const char16_t u = unit(at);
        // A high surrogate needs a whole second unit behind it, hence at + 3. Units d83d and de00
        // give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
        if (u >= 0xd800 && u <= 0xdbff && at + 3 < bytes.size()) {
            const char16_t low = unit(at + 2);
            if (low >= 0xdc00 && low <= 0xdfff) {
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(low) - 0xdc00));
                // Skips the low surrogate; the loop's own step then passes the high one, so a pair
                // moves on four bytes.
                at += 2;
                continue;
            }
        }
        append_utf8(out, (u >= 0xd800 && u <= 0xdfff) ? char32_t(0xfffd) : char32_t(u));
    }
    // The loop stops with one byte left when the length is odd.
    if (at < bytes.size()) append_utf8(out, 0xfffd);
    return out;
}

// Changes A to Z alone, so the result does not depend on the locale and bytes of 0x80 and above
// stay as they are.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type, lower-cased, unquoted.
std::string charset_of(std::string_view content_type) {
    // The text before the first semicolon is the media type and is skipped. For text/plain;
    // Charset="UTF-16LE" the result is utf-16le; without such a parameter it is empty.
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        content_type.remove_prefix(semicolon + 1);
        // Found before the parameter is examined, so that a continue below goes on with the next
        // parameter, or ends the loop after the last one.
        semicolon = content_type.find(';');
        std::string_view param = trim_blanks(content_type.substr(0, semicolon));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower_ascii(trim_blanks(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_blanks(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return lower_ascii(value);
    }
    return {};
}

}  // namespace

// A byte order mark decides first, even against the declared charset, and is not part of the
// token. Next comes the charset, where utf-16 without a mark is read as little-endian. An unknown
// or missing charset falls back to UTF-8 with invalid bytes replaced, so decoding itself does not
// fail.
std::string decode_token(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xef\xbb\xbf")) return text::lossy_utf8(bytes.substr(3));
    if (bytes.starts_with("\xff\xfe")) return decode_utf16(bytes.substr(2), false);
    if (bytes.starts_with("\xfe\xff")) return decode_utf16(bytes.substr(2), true);
    const std::string charset = content_type ? charset_of(*content_type) : std::string();
    if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(bytes, false);
    if (charset == "utf-16be") return decode_utf16(bytes, true);
    // In these charsets a byte is taken as the code point of the same number, also above 0x7f for
    // the ASCII names: byte e9 becomes c3 a9.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii") {
        std::string out;
        for (unsigned char c : bytes) append_utf8(out, c);
        return out;
    }
    return text::lossy_utf8(bytes);
}

// The sink behind UploadCollector: the bundle's rules, part by part.
struct UploadCollector::State final : multipart::Sink {
    // Says what the open part is, so that part_data knows where bytes go and read_failure knows
    // what to blame. It is none between parts.
    enum class Part { none, token, file, other };

    explicit State(std::string boundary) : reader(std::move(boundary)) {}

    // Keeps the first reason and ignores later ones, so a reader error that follows a refusal does
    // not hide its cause. It returns false so that the sink's methods can refuse and stop in one
    // statement.
    bool refuse(std::string text) {
        if (!refusal) refusal = std::move(text);
        return false;
    }

    std::string read_failure(std::string_view cause) const {
        switch (part) {
            case Part::token: return fmt::format("could not read request token: {}", cause);
            case Part::file: return fmt::format("could not read MIB file {}: {}", text::quoted_form(name), cause);
            default: return fmt::format("could not read upload: {}", cause);
        }
    }

    bool part_begin(const multipart::PartHeaders& headers) override {
        const std::string field = headers.name.value_or("");
        if (field == "csrf_token") {
            // token is set when a token part ends, so a second part is refused even if the first
            // one was empty.
            if (token) return refuse("request contains more than one CSRF token");
            part = Part::token;
            token_type = headers.content_type;
            bytes.clear();
            return true;
        }
        if (field == "mib_files") {
            // Counts finished files, so the part that would exceed the limit is refused before its
            // data is collected.
            if (upload.files.size() >= mib::max_files)
                return refuse(fmt::format("a MIB bundle may contain at most {} files", mib::max_files));
            if (!headers.filename) return refuse("every MIB upload must have a filename");
            // The name is later used as it stands to create a file in the staging or import
            // directory, so it must pass the bundle's rules first. A repeated name would also
            // collide there.
            if (auto valid = mib::validate_filename(*headers.filename); !valid) return refuse(valid.error().message());
            if (names.contains(*headers.filename))
                return refuse(fmt::format("duplicate MIB filename {}", text::quoted_form(*headers.filename)));
            part = Part::file;
            name = *headers.filename;
            bytes.clear();
            size = 0;
            return true;
        }
        return refuse(fmt::format("unexpected multipart field {}", text::quoted_form(field)));
    }

    bool part_data(std::string_view data) override {
        // Counts bytes that are not stored as well. A file over its limit stops growing in memory
        // but is still counted, so the refusal in part_end can give its full size.
        size += data.size();
        if (part == Part::token) {
            // Bounds memory while the token arrives; the exact limit is checked on the decoded
            // text in part_end.
            if (size > max_token_raw_bytes) return refuse("request token is too long");
            bytes.append(data);
        } else if (part == Part::file && size <= mib::max_file_bytes) {
            bytes.append(data);
        }
        return true;
    }

    bool part_end() override {
        // Resets the state first, so a reading error after this point is reported as one of the
        // upload and not of the finished part.
        const Part ended = std::exchange(part, Part::none);
        if (ended == Part::token) {
            std::string text = decode_token(bytes, token_type);
            if (text.size() > max_token_bytes) return refuse("request token is too long");
            token = std::move(text);
        } else if (ended == Part::file) {
            if (size > mib::max_file_bytes)
                return refuse(fmt::format("MIB file {} contains {} bytes; limit is {}", text::quoted_form(name), size,
                                          mib::max_file_bytes));
            // Stops at the largest value instead of wrapping round, since a wrapped total could be
            // small enough to pass the check below.
            total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                             : total + size;
            if (total > mib::max_bundle_bytes)
                return refuse(fmt::format("MIB bundle contains {} bytes; limit is {}", total, mib::max_bundle_bytes));
            // The name is copied into the set before the next line moves it away.
            names.insert(name);
            upload.files.push_back({std::move(name), std::move(bytes)});
            name.clear();
            bytes.clear();
        }
        // The token branch of part_begin does not reset size, so it relies on this.
        size = 0;
        return true;
    }

    multipart::Reader reader;
    Part part = Part::none;
    std::optional<std::string> refusal;
    std::optional<std::string> token;
    std::optional<std::string> token_type;
    std::string name;
    std::string bytes;
    std::uint64_t size = 0;
    // Sum of the finished files' sizes, compared with the bundle limit at the end of a file part.
    std::uint64_t total = 0;
    std::set<std::string, std::less<>> names;
    MibUpload upload;
};

UploadCollector::UploadCollector(std::string boundary) : state_(std::make_shared<State>(std::move(boundary))) {}

bool UploadCollector::refused() const { return state_->refusal.has_value(); }

// Returns false once the upload is refused, whether by the reader or by the sink, and then takes
// no more bytes. The caller stops reading and fetches the reason from finish.
bool UploadCollector::feed(std::string_view bytes) {
    if (refused()) return false;
    if (auto fed = state_->reader.feed(bytes, *state_); !fed) state_->refuse(state_->read_failure(fed.error()));
    return !refused();
}

// For a body that broke off: records a refusal worded for the part that was open, unless there
// already is one.
void UploadCollector::fail_reading() {
    if (!refused()) state_->refuse(state_->read_failure(multipart::malformed_text));
}

// Call it once, after the last feed: it moves the token and files out of the state. An earlier
// refusal comes first, then an incomplete multipart body, then a missing token, then an upload
// without files.
std::expected<MibUpload, std::string> UploadCollector::finish() {
    if (!refused())
        if (auto done = state_->reader.finish(*state_); !done) state_->refuse(state_->read_failure(done.error()));
    if (refused()) return std::unexpected(*state_->refusal);
    if (!state_->token) return std::unexpected(std::string("request token is missing"));
    if (state_->upload.files.empty()) return std::unexpected(std::string("select at least one MIB source file"));
    state_->upload.csrf_token = std::move(*state_->token);
    return std::move(state_->upload);
}

// Reads until the body ends or the collector refuses. Timeouts and lack of room leave as flags,
// because the routes answer them without a page; other read errors become a refusal text.
boost::asio::awaitable<std::expected<MibUpload, UploadRefusal>> collect_upload(http::Request& request) {
    auto boundary = multipart::boundary_of(request.header("content-type").value_or(""));
    if (!boundary) co_return std::unexpected(UploadRefusal{boundary.error()});
    UploadCollector collector(std::move(*boundary));
    for (;;) {
        auto chunk = co_await request.read_chunk();
        if (!chunk) {
            if (chunk.error() == http::BodyError::timed_out) co_return std::unexpected(UploadRefusal{{}, true});
            if (chunk.error() == http::BodyError::busy) co_return std::unexpected(UploadRefusal{{}, false, true});
            collector.fail_reading();
            break;
        }
        // An empty chunk marks the end of the body. After a refusal the rest is not read, and
        // finish returns the reason.
        if (chunk->empty() || !collector.feed(*chunk)) break;
    }
    auto upload = collector.finish();
    if (!upload) co_return std::unexpected(UploadRefusal{std::move(upload.error())});
    co_return std::move(*upload);
}

// Names an import directory with 16 random bytes in hex, which makes "install-" plus 32 digits.
// The system's error text is returned if no random bytes can be had.
std::expected<std::string, std::string> install_token() {
    unsigned char random[16];
    std::size_t got = 0;
    while (got < sizeof random) {
        // The call may deliver fewer bytes than asked for or be interrupted, so the loop goes on
        // from what it has.
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys::last_os_error_text());
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token = "install-";
    for (unsigned char b : random) token += fmt::format("{:02x}", b);
    return token;
}

namespace {

std::uint64_t now_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives 0 instead of a huge number from the unsigned cast.
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Removes `name` inside `parent` and the plain entries in it; a name already
// gone (the daemon claimed it) is no error, and no failure is reported.
void remove_entry_at(int parent, const std::string& name) {
    sys::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) {
        if (DIR* stream = ::fdopendir(::dup(dir.get()))) {
            std::vector<std::string> entries;
            while (const dirent* e = ::readdir(stream)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") entries.emplace_back(n);
            }
            ::closedir(stream);
            // Entries are listed before removal, so the directory does not change while it is
            // being read. One that cannot be unlinked as a file is tried as an empty directory.
            for (const auto& e : entries)
                if (::unlinkat(dir.get(), e.c_str(), 0) != 0) ::unlinkat(dir.get(), e.c_str(), AT_REMOVEDIR);
        }
    }
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Owns one staging directory by its parent's descriptor and its name.
class StagingGuard {
public:
    // The descriptor is borrowed, so it must stay open until the guard is gone. Both users declare
    // the descriptor before the guard, and locals are destroyed in reverse order.
    StagingGuard(int parent, std::string name) : parent_(parent), name_(std::move(name)) {}
    // A copy would remove the same directory a second time, possibly while the other owner still
    // uses it.
    StagingGuard(const StagingGuard&) = delete;
    StagingGuard& operator=(const StagingGuard&) = delete;
    ~StagingGuard() { remove_entry_at(parent_, name_); }

private:
    int parent_;
    std::string name_;
};

// write may take part of the data: if 4 of 10 bytes go out, the next turn offers the other 6.
// Empty input succeeds without a call. The error is the errno value, saved for the caller to put
// into words.
std::expected<void, int> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// Stages the files in a fresh directory, runs the validator helper on it and returns its answer.
// An error here means that the helper could not be run properly; a bundle it rejects is a normal
// answer. It blocks on disk and on the helper, so start_preview runs it as a job.
std::expected<mib::helper::HelperResponse, std::string> validate_uploaded_bundle(
    const std::filesystem::path& validator, const std::filesystem::path& staging_root,
    const std::vector<UploadedFile>& files) {
    if (auto ready = prepare_staging_root(staging_root); !ready) return std::unexpected(ready.error());
    sys::UniqueFd root(::open(staging_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return std::unexpected(
            fmt::format("could not create private MIB staging directory: {}", sys::last_os_error_text()));
    std::string name;
    for (int attempt = 0;; ++attempt) {
        // Sixteen names are tried, attempts 0 to 15. A name that exists leads to another try with
        // a new time and number; other errors end the loop at once.
        if (attempt == 16)
            return std::unexpected(std::string("could not allocate a unique private MIB staging directory"));
        const std::uint64_t n = next_staging_id.fetch_add(1, std::memory_order_relaxed);
        name = fmt::format("preview-{}-{}-{}", ::getpid(), now_nanos(), n);
        if (::mkdirat(root.get(), name.c_str(), 0777) == 0) break;
        if (errno != EEXIST)
            return std::unexpected(
                fmt::format("could not create private MIB staging directory: {}", sys::last_os_error_text()));
    }
    sys::UniqueFd dir(::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The mode given to mkdirat is cut by the umask. Setting it through the open descriptor makes
    // it exactly 0700 and applies it to the directory that was opened.
    if (!dir || ::fchmod(dir.get(), 0700) != 0) {
        // Taken before the cleanup, since unlinkat may overwrite errno.
        const std::string error = sys::last_os_error_text();
        ::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);
        return std::unexpected(fmt::format("could not secure private MIB staging directory: {}", error));
    }
    // From here on the returns below need no cleanup of their own. It also runs after success,
    // when the helper has already given its answer.
    const StagingGuard guard(root.get(), name);
    std::vector<std::string> names;
    for (const auto& f : files) {
        names.push_back(f.name);
        // O_EXCL makes an existing name an error instead of reusing or overwriting the file.
        sys::UniqueFd out(
            ::openat(dir.get(), f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            return std::unexpected(
                fmt::format("could not stage MIB source {}: {}", text::quoted_form(f.name), sys::last_os_error_text()));
        if (auto written = write_whole(out.get(), f.bytes); !written)
            return std::unexpected(fmt::format("could not stage MIB source {}: {}", text::quoted_form(f.name),
                                               sys::os_error_text(written.error())));
        if (::fsync(out.get()) != 0)
            return std::unexpected(fmt::format("could not finalize MIB source {}: {}", text::quoted_form(f.name),
                                               sys::last_os_error_text()));
    }
    const std::string path = (staging_root / name).string();
    auto answer = mib::helper::process::run_validator_helper(validator.string(), path, names);
    if (!answer) return std::unexpected(answer.error().message());
    return std::move(*answer);
}

// Hands the bundle to the daemon by way of the import directory. Files and modes are in place and
// synced before the command goes out, because the daemon may start on them at once. Local trouble
// is reported in the daemon's own error type, so the route handles both alike.
std::expected<std::string, ControlResponseError> install_uploaded_bundle(const std::filesystem::path& import_directory,
                                                                         const std::filesystem::path& socket,
                                                                         const std::vector<UploadedFile>& files) {
    const auto unavailable = [](std::string text) {
        return std::unexpected(ControlResponseError::make(ControlResponseError::control_unavailable_kind, text));
    };
    struct stat st {};
    // lstat does not follow a link at the end of the path, so a link fails the directory test
    // below. A missing directory is reported as unavailable, a path of the wrong kind as unsafe.
    if (::lstat(import_directory.c_str(), &st) != 0)
        return unavailable(fmt::format("daemon MIB import directory is unavailable: {}", sys::last_os_error_text()));
    const auto unsafe = std::unexpected(ControlResponseError::make(
        control::error_code_text(control::ErrorCode::invalid_request), "daemon MIB import path is unsafe"));
    if (!S_ISDIR(st.st_mode)) return unsafe;
    // The drop box gives its group write and search but not read: a path
    // descriptor is enough for the *at calls.
    sys::UniqueFd box(::open(import_directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!box) {
        // The path may have changed since lstat; a link or a plain file found now gets the same
        // answer as before.
        if (errno == ELOOP || errno == ENOTDIR) return unsafe;
        return unavailable(fmt::format("daemon MIB import directory is unavailable: {}", sys::last_os_error_text()));
    }
    // Asks the open descriptor again, so that the group below belongs to the directory really in
    // use.
    if (::fstat(box.get(), &st) != 0)
        return unavailable(fmt::format("daemon MIB import directory is unavailable: {}", sys::last_os_error_text()));
    if (!S_ISDIR(st.st_mode)) return unsafe;
    const gid_t group = st.st_gid;

    auto token = install_token();
    if (!token) return unavailable(fmt::format("could not stage MIB import: {}", token.error()));
    // An existing name is an error here, not a reason to retry: with 128 random bits a clash is
    // not to be expected.
    if (::mkdirat(box.get(), token->c_str(), 0777) != 0)
        return unavailable(fmt::format("could not stage MIB import: {}", sys::last_os_error_text()));
    sys::UniqueFd dir(::openat(box.get(), token->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const std::string error = sys::last_os_error_text();
        ::unlinkat(box.get(), token->c_str(), AT_REMOVEDIR);
        return unavailable(fmt::format("could not stage MIB import: {}", error));
    }
    if (::fchmod(dir.get(), 0770) != 0) {
        const std::string error = sys::last_os_error_text();
        ::unlinkat(box.get(), token->c_str(), AT_REMOVEDIR);
        return unavailable(fmt::format("could not secure MIB import: {}", error));
    }
    // The user id of -1 leaves the owner alone and changes the group to the import directory's.
    // The mode is set once more after that, so that the group ends up with full access.
    if (::fchown(dir.get(), static_cast<uid_t>(-1), group) != 0 || ::fchmod(dir.get(), 0770) != 0) {
        const std::string error = sys::last_os_error_text();
        ::unlinkat(box.get(), token->c_str(), AT_REMOVEDIR);
        return unavailable(fmt::format("could not share MIB import with daemon: {}", error));
    }
    // Created once the directory is ready; the failures above remove it themselves.
    const StagingGuard guard(box.get(), *token);
    for (const auto& f : files) {
        sys::UniqueFd out(
            ::openat(dir.get(), f.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!out) return unavailable(sys::last_os_error_text());
        // The group is set while the file is still empty, before the mode and the content.
        if (::fchown(out.get(), static_cast<uid_t>(-1), group) != 0)
            return unavailable(fmt::format("could not share MIB import with daemon: {}", sys::last_os_error_text()));
        // The umask must not keep the daemon from reading through the group.
        if (::fchmod(out.get(), 0640) != 0) return unavailable(sys::last_os_error_text());
        if (auto written = write_whole(out.get(), f.bytes); !written)
            return unavailable(sys::os_error_text(written.error()));
        if (::fsync(out.get()) != 0) return unavailable(sys::last_os_error_text());
    }
    // Syncing the files does not cover their names, so the directory that holds them is synced
    // too.
    if (::fsync(dir.get()) != 0) return unavailable(sys::last_os_error_text());
    dir.reset();
    // The command carries just the directory's name, not a path. The guard runs after the daemon
    // has answered, and clears what is left under that name.
    return request_mutation(socket, control::command::MibBundleInstall{*token});
}

namespace {

using Preview = std::expected<std::expected<mib::helper::HelperResponse, std::string>, std::string>;
using Installed = admin_frame::ActionOutcome;

boost::asio::awaitable<Preview> start_preview(RequestContext& context, std::vector<UploadedFile> files) {
    // The job owns copies of the paths and the files themselves, so nothing in it points into the
    // request.
    auto job = [validator = context.state.mib_validator, root = context.state.mib_staging_directory,
                files = std::move(files)] { return validate_uploaded_bundle(validator, root, files); };
    return admin_frame::blocking(context, std::move(job));
}

boost::asio::awaitable<Installed> start_install(RequestContext& context, std::vector<UploadedFile> files) {
    auto job = [imports = context.state.mib_import_directory, socket = context.state.socket, files = std::move(files)] {
        return install_uploaded_bundle(imports, socket, files);
    };
    return admin_frame::blocking(context, std::move(job));
}

http::Response timed_out() {
    http::Response r(408);
    // Part of the body may still be on its way, so the connection cannot be reused for another
    // request.
    r.close = true;
    return r;
}

// No room to hold the upload now: nothing of it was done, and it may be sent again.
http::Response busy() {
    auto r = http::text_response(503, std::string(http::body_error_text(http::BodyError::busy)));
    r.close = true;
    return r;
}

// Why a route has no upload: an answer of its own (a plain 400 for a content
// type without a boundary, 408 for a body that did not arrive in time), or
// the text the route refuses the upload with on its page.
using NoUpload = std::variant<http::Response, std::string>;

boost::asio::awaitable<std::expected<MibUpload, NoUpload>> receive_upload(RequestContext& context) {
    // Checked here as well as in collect_upload, so that a request that is no multipart form gets
    // a plain 400 and not the MIB page with an error text.
    auto boundary = multipart::boundary_of(context.request.header("content-type").value_or(""));
    if (!boundary) co_return std::unexpected(NoUpload(http::text_response(400, boundary.error())));
    auto reading = collect_upload(context.request);
    auto upload = co_await std::move(reading);
    if (!upload) {
        if (upload.error().timed_out) co_return std::unexpected(NoUpload(timed_out()));
        if (upload.error().busy) co_return std::unexpected(NoUpload(busy()));
        co_return std::unexpected(NoUpload(std::move(upload.error().text)));
    }
    co_return std::move(*upload);
}

}  // namespace

// Answers with the MIB page whatever the validator said: the report with 200, or an error text
// with the matching status. Nothing is installed, so the files have to be sent again to install
// them.
boost::asio::awaitable<http::Response> validate(RequestContext& context) {
    auto receiving = receive_upload(context);
    auto upload = co_await std::move(receiving);
    if (!upload) {
        if (auto* answer = std::get_if<http::Response>(&upload.error())) co_return std::move(*answer);
        // A refused upload returns before its token is consumed; render_page issues one for the
        // next try.
        auto refused = render_page(context, std::nullopt, std::get<std::string>(std::move(upload.error())), 400);
        co_return co_await std::move(refused);
    }
    if (!context.session.consume_csrf(upload->csrf_token)) co_return page::invalid_token();
    auto pending = start_preview(context, std::move(upload->files));
    auto outcome = co_await std::move(pending);
    std::optional<mib::ValidationReport> report;
    std::string failure;
    int status = 200;
    // The outer layer is the job itself, hence 500. The inner one covers staging and running the
    // helper, hence 503. An error answer concerns the uploaded files and gives 400.
    if (!outcome) {
        failure = fmt::format("MIB validation worker failed: {}", outcome.error());
        status = 500;
    } else if (!*outcome) {
        failure = fmt::format("isolated MIB validation failed: {}", outcome->error());
        status = 503;
    } else if (auto& answer = **outcome; answer.status == mib::helper::HelperStatus::error) {
        // The runner has checked that an error answer carries its error.
        failure = answer.error ? fmt::format("{}: {}", answer.error->code, answer.error->message) : std::string();
        status = 400;
    } else {
        report = std::move(answer.report);
    }
    auto rendered = render_page(context, std::move(report), std::move(failure), status);
    co_return co_await std::move(rendered);
}

// Installs the upload and redirects to the library, where the daemon's message is shown. Refusals
// and failures get an error page instead of the library page that validate uses.
boost::asio::awaitable<http::Response> install(RequestContext& context) {
    auto receiving = receive_upload(context);
    auto upload = co_await std::move(receiving);
    if (!upload) {
        if (auto* answer = std::get_if<http::Response>(&upload.error())) co_return std::move(*answer);
        co_return page::error_page(400, install_rejected, std::get<std::string>(upload.error()));
    }
    if (!context.session.consume_csrf(upload->csrf_token)) co_return page::invalid_token();
    auto pending = start_install(context, std::move(upload->files));
    auto outcome = co_await std::move(pending);
    if (!outcome)
        co_return page::error_page(500, install_failed,
                                   fmt::format("MIB installation worker failed: {}", outcome.error()));
    if (!*outcome) {
        const ControlResponseError& error = outcome->error();
        // The daemon's error code decides the status, while its message is shown as it came.
        co_return page::error_page(admin_frame::action_status(admin_frame::mib_admin, error.code), install_rejected,
                                   error.message);
    }
    // The message has to survive the redirect, so it is kept in the session until finish_page
    // takes it for the next page.
    context.session.set_flash(std::move(**outcome));
    co_return page::see_other("/admin/mibs");
}

}  // namespace corvane::web::mib_admin
