/*
 * Keeps the single administrator account: creates its credential file, loads it back and checks
 * passwords against the stored Argon2 hash. initialize validates, hashes and publishes a JSON
 * record, and Backend::load reads it under strict file checks. A login either blocks in
 * authenticate_blocking or goes through verification_job to a Verifier, whose threads compute the
 * hash and report to the job's callback; conclude then joins that outcome with the username check.
 * The Verifier's queue, counters and stop flag share one mutex, while hashing and callbacks run
 * outside it.
 */
#include "web/core/auth.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "libs/sys/expected.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/publish.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::web::auth {
namespace {

constexpr std::string_view base64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Collects bits in `acc` and emits them six at a time, without padding. The byte "M" (01001101)
// gives 010011, which is T, and the two bits left are shifted to 010000, which is Q, so the result
// is "TQ".
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Old bits fall off the top of the unsigned value harmlessly: at most 12 bits are still
        // needed at this point.
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(base64[(acc >> bits) & 0x3f]);
        }
    }
    if (bits > 0) out.push_back(base64[(acc << (6 - bits)) & 0x3f]);
    return out;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Unpadded standard Base64 in its one canonical form (unused trailing bits
// zero), as libargon2 itself insists.
std::optional<std::string> base64_decode(std::string_view text) {
    // One character left over after groups of four carries six bits, less than a byte, so no
    // encoder produces this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = base64_value(c);
        // The padding sign `=` ends here as well.
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // "TQ" leaves four zero bits and decodes to "M"; "TR" leaves 0001 and is refused, so two texts
    // cannot stand for the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-';
}

// Accepts one spelling per number: "0" passes, while "01", a sign, trailing characters or a value
// above 4294967295 do not.
std::optional<std::uint32_t> parse_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives at least one element, even for empty text, and keeps empty fields: "a,,b" becomes "a", ""
// and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Gathers all differences before deciding, so the time taken does not tell how many leading
    // bytes matched.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// getrandom can be interrupted or return fewer bytes than asked, so the loop goes on until the
// buffer is full. On false the buffer may be only partly filled and must not be used.
bool fill_random(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- PHC text

std::expected<PhcString, std::string> parse_phc(std::string_view text) {
    using std::unexpected;
    if (text.empty() || text.front() != '$') return unexpected(std::string("missing leading `$`"));
    // The layout is $id, then optionally $v=N, $name=value pairs, $salt and $hash, in that order.
    // `at` moves on only when a field is consumed, so an absent part leaves its field to the next
    // step.
    const auto fields = split(text.substr(1), '$');
    PhcString out;
    std::size_t at = 0;
    // split never returns an empty list, so this index is valid even for a lone "$", which then
    // fails as a missing identifier.
    const std::string_view id = fields[at++];
    if (id.empty()) return unexpected(std::string("missing algorithm identifier"));
    if (id.size() > 32) return unexpected(std::string("algorithm identifier is too long"));
    for (char c : id)
        if (!is_id_char(c)) return unexpected(std::string("invalid character in algorithm identifier"));
    out.algorithm = std::string(id);

    if (at < fields.size() && fields[at].starts_with("v=")) {
        const auto version = parse_decimal(fields[at].substr(2));
        if (!version) return unexpected(std::string("invalid version"));
        out.version = *version;
        ++at;
    }
    // Unpadded Base64 has no `=`, so the sign tells parameters from a salt. In "$argon2id$c2FsdA"
    // the second field has none and is read as the salt.
    if (at < fields.size() && fields[at].find('=') != std::string_view::npos) {
        for (std::string_view pair : split(fields[at], ',')) {
            // Only the first `=` separates; a second one lands in the value and fails the
            // character test.
            const std::size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return unexpected(std::string("parameter without a value"));
            const std::string_view name = pair.substr(0, eq);
            const std::string_view value = pair.substr(eq + 1);
            if (name.empty() || name.size() > 32) return unexpected(std::string("invalid parameter name"));
            for (char c : name)
                if (!is_id_char(c)) return unexpected(std::string("invalid parameter name"));
            if (value.empty()) return unexpected(std::string("empty parameter value"));
            for (char c : value)
                if (!is_value_char(c)) return unexpected(std::string("invalid character in parameter value"));
            // With duplicates refused, verify_password never has to choose between two values for
            // one name.
            for (const auto& [seen, _] : out.params)
                if (seen == name) return unexpected(std::string("duplicate parameter"));
            out.params.emplace_back(name, value);
        }
        ++at;
    }
    if (at < fields.size()) {
        auto salt = base64_decode(fields[at]);
        // An empty field decodes without error to an empty string, so it needs a test of its own.
        if (fields[at].empty() || !salt) return unexpected(std::string("invalid Base64 in salt"));
        out.salt = std::move(*salt);
        ++at;
    }
    if (at < fields.size()) {
        auto hash = base64_decode(fields[at]);
        if (fields[at].empty() || !hash) return unexpected(std::string("invalid Base64 in hash"));
        out.hash = std::move(*hash);
        ++at;
    }
    // A `$` after the hash also ends here, because split turns it into one more, empty field.
    if (at < fields.size()) return unexpected(std::string("unexpected field after hash"));
    return out;
}

// The inverse of parse_phc. A hash without a salt is not written, since the first Base64 field
// would be read back as the salt.
std::string format_phc(const PhcString& phc) {
    std::string out = "$" + phc.algorithm;
    if (phc.version) out += fmt::format("$v={}", *phc.version);
    if (!phc.params.empty()) {
        out += '$';
        for (std::size_t i = 0; i < phc.params.size(); ++i) {
            if (i) out += ',';
            out += phc.params[i].first + "=" + phc.params[i].second;
        }
    }
    if (phc.salt) {
        out += '$' + base64_encode(*phc.salt);
        if (phc.hash) out += '$' + base64_encode(*phc.hash);
    }
    return out;
}

// The salt is new on each call, so the same password gives a different text every time. The cost
// parameters are stored with the hash, so texts already written still verify after the constants
// change.
std::expected<std::string, std::string> hash_password(std::string_view password) {
    std::array<unsigned char, argon2_salt_bytes> salt{};
    if (!fill_random(salt.data(), salt.size())) return std::unexpected(sys::last_os_error_text());
    std::array<unsigned char, argon2_hash_bytes> hash{};
    const int rc = ::argon2id_hash_raw(argon2_iterations, argon2_memory_kib, argon2_parallelism, password.data(),
                                       password.size(), salt.data(), salt.size(), hash.data(), hash.size());
    if (rc != ARGON2_OK) return std::unexpected(std::string(::argon2_error_message(rc)));
    PhcString phc;
    phc.algorithm = "argon2id";
    // Must be the version that argon2id_hash_raw computes with, or verify_password would recompute
    // a different hash.
    phc.version = argon2_version;
    phc.params = {{"m", std::to_string(argon2_memory_kib)},
                  {"t", std::to_string(argon2_iterations)},
                  {"p", std::to_string(argon2_parallelism)}};
    phc.salt = std::string(reinterpret_cast<const char*>(salt.data()), salt.size());
    phc.hash = std::string(reinterpret_cast<const char*>(hash.data()), hash.size());
    return format_phc(phc);
}

// Hashes the candidate again with the stored salt, parameters and output length, then compares.
// Every failure returns false, so an unusable text looks the same to the caller as a wrong
// password.
bool verify_password(std::string_view phc_text, std::string_view password) {
    auto phc = parse_phc(phc_text);
    // parse_phc accepts a text that stops before the salt or the hash, so their presence is tested
    // here.
    if (!phc || !phc->salt || !phc->hash) return false;
    argon2_type type;
    if (phc->algorithm == "argon2id")
        type = Argon2_id;
    else if (phc->algorithm == "argon2i")
        type = Argon2_i;
    else if (phc->algorithm == "argon2d")
        type = Argon2_d;
    else
        return false;
    const std::uint32_t version = phc->version.value_or(argon2_version);
    if (version != ARGON2_VERSION_10 && version != ARGON2_VERSION_13) return false;
    // Parameters missing from the text keep these defaults, as a missing version does above.
    std::uint32_t memory = argon2_memory_kib, iterations = argon2_iterations, parallelism = argon2_parallelism;
    // An unknown name refuses the text: a parameter that cannot be applied would leave the
    // comparison without meaning.
    for (const auto& [name, text] : phc->params) {
        const auto value = parse_decimal(text);
        if (!value) return false;
        if (name == "m")
            memory = *value;
        else if (name == "t")
            iterations = *value;
        else if (name == "p")
            parallelism = *value;
        else
            return false;
    }
    // The length comes from the file and sets the size of the buffer below, so it is held between
    // the library's minimum and 1024 bytes.
    if (phc->hash->size() < ARGON2_MIN_OUTLEN || phc->hash->size() > 1024) return false;
    std::string computed(phc->hash->size(), '\0');
    const int rc = ::argon2_hash(iterations, memory, parallelism, password.data(), password.size(), phc->salt->data(),
                                 phc->salt->size(), computed.data(), computed.size(), nullptr, 0, type, version);
    if (rc != ARGON2_OK) return false;
    return constant_time_equal(computed, *phc->hash);
}

// ---------------------------------------------------------------- records

std::string serialize_stored_admin(const StoredAdmin& admin) { return json::to_pretty(admin); }

std::expected<StoredAdmin, std::string> parse_stored_admin(std::string_view text) {
    CORVANE_TRY_MAP(auto admin, json::from_text<StoredAdmin>(text), [](const auto& e) { return e.message(); });
    return admin;
}

// Used both when the file is written and when it is loaded, so a record edited by hand meets the
// same rule. The length is counted in bytes, which equals characters because only ASCII passes.
std::expected<void, std::string> validate_username(std::string_view username) {
    bool ok = username.size() >= 3 && username.size() <= 64;
    for (char c : username)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
    if (!ok)
        return std::unexpected(std::string("username must be 3-64 ASCII letters, numbers, hyphens, or underscores"));
    return {};
}

namespace {

// Creates `dir` and its missing ancestors, each 0700.
std::expected<void, std::string> create_private_directories(const std::filesystem::path& dir) {
    struct stat st {};
    // The recursion ends at an empty path or at the first ancestor that exists, and whatever
    // exists keeps its mode. With only "a" present, "a/b/c" creates "a/b" and then "a/b/c".
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
    // The root is its own parent path, so the second test prevents endless recursion.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_private_directories(dir.parent_path());
        if (!parent) return parent;
    }
    // EEXIST is no failure: another process may have made the directory since the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys::last_os_error_text());
    return {};
}

}  // namespace

// The username, the password length and an existing file are checked before anything is written,
// and the hash is ready before directories are made, so a call refused by those checks leaves the
// disk as it was.
std::expected<void, std::string> initialize(const std::filesystem::path& path, std::string_view username,
                                            std::string_view password, bool force) {
    CORVANE_TRY_VOID(validate_username(username));
    if (password.size() < min_password_bytes)
        return std::unexpected(std::string("administrator password must contain at least 12 characters"));
    if (password.size() > max_password_bytes)
        return std::unexpected(std::string("administrator password exceeds the 1024-byte limit"));
    struct stat st {};
    // stat follows links, so a link whose target is missing passes this test and is caught by the
    // lstat further down.
    if (!force && ::stat(path.c_str(), &st) == 0)
        return std::unexpected(
            fmt::format("admin credential file {} already exists; use --force to rotate it", path.native()));

    CORVANE_TRY_MAP(auto hash, hash_password(password),
                    [](const std::string& e) { return fmt::format("could not hash password: {}", e); });
    const std::string text = serialize_stored_admin(StoredAdmin{std::string(username), std::move(hash)});

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        CORVANE_TRY_VOID(create_private_directories(parent));
    }
    // Applies with `force` too. lstat looks at the link itself, not at its target.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(fmt::format("refusing to replace symbolic-link credential file {}", path.native()));
    // A path such as "conf/" has an empty file name.
    if (const auto name = path.filename(); name.empty() || name == "." || name == "..")
        return std::unexpected(std::string("credential path has no file name"));

    sys::PublishOptions options;
    // load_with_probe accepts this mode and no other.
    options.mode = 0600;
    options.replace = true;
    CORVANE_TRY_MAP(const auto published, sys::publish_file(path, text, options),
                    [](const auto& e) { return sys::os_error_text(e.os_error()); });
    // A publish can succeed and still carry a directory error. That is reported as a failure too,
    // so an error from here does not prove that the old file is still in place.
    if (!published.durable()) return std::unexpected(sys::os_error_text(published.directory_error));
    return {};
}

// ---------------------------------------------------------------- loading

namespace detail {

std::expected<Backend, std::string> load_with_probe(const std::filesystem::path& path, const LoadProbe& probe) {
    const std::string& shown = path.native();
    // The two hooks let a caller act just before and just after the open; Backend::load passes
    // none.
    if (probe.before_open) probe.before_open();
    // One open, never following a link; everything after looks at this
    // descriptor, so the path cannot be swapped between a check and the read.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Saved first, because lstat below may overwrite errno and the last message still needs
        // it.
        const int open_error = errno;
        // The messages follow what the path is, as an inspection would tell.
        struct stat st {};
        // This look at the path only chooses the message. Every branch returns an error, even if
        // the file has become readable in the meantime.
        if (::lstat(path.c_str(), &st) != 0) {
            return std::unexpected(fmt::format("could not inspect {}: {}", shown, sys::last_os_error_text()));
        }
        if (S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format("refusing symbolic-link credential file {}", shown));
        if ((st.st_mode & 0777) != 0600)
            return std::unexpected(fmt::format("admin credential file {} must use mode 0600, found {:04o}", shown,
                                               static_cast<unsigned>(st.st_mode & 0777)));
        if (st.st_size > static_cast<off_t>(max_credential_bytes))
            return std::unexpected(
                fmt::format("admin credential file exceeds the {}-byte limit", max_credential_bytes));
        return std::unexpected(fmt::format("could not read {}: {}", shown, sys::os_error_text(open_error)));
    }
    if (probe.after_open) probe.after_open();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(fmt::format("could not inspect {}: {}", shown, sys::last_os_error_text()));
    // Exactly 0600 is required, so a stricter 0400 is refused as well; the message would show it
    // as 0400.
    if ((st.st_mode & 0777) != 0600)
        return std::unexpected(fmt::format("admin credential file {} must use mode 0600, found {:04o}", shown,
                                           static_cast<unsigned>(st.st_mode & 0777)));
    if (st.st_size > static_cast<off_t>(max_credential_bytes))
        return std::unexpected(fmt::format("admin credential file exceeds the {}-byte limit", max_credential_bytes));

    std::string text;
    // The size is tested after each append, so the text passes the limit by at most one buffer
    // before it is refused.
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("could not read {}: {}", shown, sys::last_os_error_text()));
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // A file that grew since the inspection is held to the same bound.
        if (text.size() > max_credential_bytes)
            return std::unexpected(
                fmt::format("admin credential file exceeds the {}-byte limit", max_credential_bytes));
    }
    if (!text::is_valid_utf8(text))
        return std::unexpected(fmt::format("could not read {}: stream did not contain valid UTF-8", shown));

    CORVANE_TRY_MAP(auto admin, parse_stored_admin(text),
                    [](const std::string& e) { return fmt::format("invalid admin credential file: {}", e); });
    // The name and the hash syntax are checked at load, so a damaged record is reported then and
    // not as a failed login later.
    CORVANE_TRY_VOID(validate_username(admin.username));
    CORVANE_TRY_VOID_MAP(parse_phc(admin.password_hash),
                         [](const std::string& e) { return fmt::format("invalid admin password hash: {}", e); });
    return Backend(std::move(admin));
}

}  // namespace detail

std::expected<Backend, std::string> Backend::load(const std::filesystem::path& path) {
    return detail::load_with_probe(path, {});
}

// There is one account and its username serves as the id, so any other id finds nobody.
std::optional<User> Backend::user_by_id(std::string_view id) const {
    if (id != admin_.username) return std::nullopt;
    return User{admin_.username, admin_.password_hash};
}

// Fills in only the hash and the password. The caller adds the callbacks before submitting, and
// keeps the result of the username check itself to pass to conclude.
Verifier::Job Backend::verification_job(const Credentials& credentials) const {
    Verifier::Job job;
    job.phc_text = admin_.password_hash;
    job.password = credentials.password;
    return job;
}

// A skipped verification counts as a refusal, just like a wrong password.
std::optional<User> Backend::conclude(bool username_matched, Verification outcome) const {
    if (!username_matched || outcome != Verification::match) return std::nullopt;
    return User{admin_.username, admin_.password_hash};
}

std::optional<User> Backend::authenticate_blocking(const Credentials& credentials) const {
    // The name's result is held back until the hash has been computed, so a wrong username costs
    // as much time as a wrong password. The calling thread is blocked throughout.
    const bool name = username_matches(credentials.username);
    const bool ok = verify_password(admin_.password_hash, credentials.password);
    return conclude(name, ok ? Verification::match : Verification::no_match);
}

std::string worker_failed_message(std::string_view task_error) {
    return fmt::format("password verification worker failed: {}", task_error);
}

// ---------------------------------------------------------------- verifier

Verifier::Verifier(std::size_t concurrency) : Verifier(concurrency, Compute{}) {}

Verifier::Verifier(std::size_t concurrency, Compute compute) : compute_(std::move(compute)) {
    // An empty function selects the real check; a caller can supply another computation in its
    // place.
    if (!compute_)
        compute_ = [](std::string_view phc, std::string_view password) { return verify_password(phc, password); };
    // With no threads, queued jobs would never be answered.
    if (concurrency == 0) concurrency = 1;
    threads_.reserve(concurrency);
    // The threads use the other members at once, so they start in the constructor's body, when all
    // members exist and compute_ is set.
    for (std::size_t i = 0; i < concurrency; ++i) threads_.emplace_back([this] { work(); });
}

// Jobs still queued are answered as skipped on the destroying thread, while running ones finish
// and report before join returns. Their callbacks must not throw here, because an exception
// leaving a destructor ends the program.
Verifier::~Verifier() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Emptied under the same lock that sets the flag, so no worker can take a job that is
        // about to be answered here.
        left.swap(queue_);
    }
    // Every waiting thread has to see the flag, or join would wait forever.
    wake_.notify_all();
    for (auto& job : left)
        if (job.done) job.done(Verification::skipped);
    for (auto& thread : threads_) thread.join();
}

void Verifier::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(job));
            // Marks the job as accepted. A moved-from std::function has no guaranteed state, so it
            // is cleared explicitly for the test below.
            job.done = nullptr;
        }
    }
    // A callback still set means that the Verifier is stopping. It runs on the submitting thread
    // after the lock is released, so it may call back into the Verifier.
    if (job.done) {
        job.done(Verification::skipped);
        return;
    }
    wake_.notify_one();
}

std::size_t Verifier::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t Verifier::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t Verifier::peak_running() const {
    std::lock_guard lock(mutex_);
    return peak_running_;
}

void Verifier::work() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            // The condition is tested under the lock before sleeping and after each wake-up, so
            // neither a job queued earlier nor a spurious wake-up causes trouble.
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Waking with an empty queue can only mean stopping.
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            // Counted under the lock that removed the job, so there is no moment at which it is
            // neither queued nor running.
            ++running_;
            peak_running_ = std::max(peak_running_, running_);
        }
        Verification outcome = Verification::skipped;
        try {
            // Asked only now, after the wait in the queue, so a job nobody wants any more skips
            // the costly hash and stays `skipped`. A job without `wanted` is always computed.
            if (!job.wanted || job.wanted())
                outcome = compute_(job.phc_text, job.password) ? Verification::match : Verification::no_match;
        } catch (...) {
            // An exception from `wanted` or from the computation counts as a wrong password, so an
            // error never lets anyone in.
            outcome = Verification::no_match;
        }
        // The password leaves memory as soon as it is no longer needed.
        std::fill(job.password.begin(), job.password.end(), '\0');
        {
            std::lock_guard lock(mutex_);
            // Lowered before the callback, so a callback that reads running() no longer finds its
            // own job in the count.
            --running_;
        }
        try {
            // Runs on the worker's thread without the lock; a slow callback therefore delays the
            // next job on this thread.
            if (job.done) job.done(outcome);
        } catch (...) {
            // A completion that throws must not end the verifier's thread.
        }
    }
}

}  // namespace corvane::web::auth
