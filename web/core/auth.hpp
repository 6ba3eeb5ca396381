#pragma once
// The administrator credential: one user name and an Argon2id hash in a small
// JSON file, created by `init-admin`, loaded once by `serve`, and checked on
// sign-in. Verification is bounded: at most a few Argon2 computations (19 MiB
// each) run at once, on threads of their own, never on the request threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "libs/json/record.hpp"

namespace corvane::web::auth {

inline constexpr std::size_t max_credential_bytes = 16'384;
inline constexpr std::size_t min_password_bytes = 12;
inline constexpr std::size_t max_password_bytes = 1'024;

// Hashing parameters of every new hash; also the defaults a stored PHC text
// may leave out.
inline constexpr std::uint32_t argon2_version = 0x13;
inline constexpr std::uint32_t argon2_memory_kib = 19'456;
inline constexpr std::uint32_t argon2_iterations = 2;
inline constexpr std::uint32_t argon2_parallelism = 1;
inline constexpr std::size_t argon2_salt_bytes = 16;
inline constexpr std::size_t argon2_hash_bytes = 32;

// ---------------------------------------------------------------- PHC text

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" taken apart (syntax only:
// any algorithm identifier parses). Salt and hash are the decoded bytes.
struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    // Parameters in their order of appearance, names and values as written.
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> salt;
    std::optional<std::string> hash;

    friend bool operator==(const PhcString&, const PhcString&) = default;
};

// The parser's refusal is a short text naming the fault ("missing algorithm
// identifier", "invalid Base64 in salt", ...).
[[nodiscard]] std::expected<PhcString, std::string> parse_phc(std::string_view text);
// Canonical text of a parsed string (unpadded standard Base64).
[[nodiscard]] std::string format_phc(const PhcString& phc);

// A new PHC text for `password`: Argon2id with the parameters above and a
// fresh salt from the operating system. The error is libargon2's or the random
// source's text.
[[nodiscard]] std::expected<std::string, std::string> hash_password(std::string_view password);

// Recomputes the hash that `phc_text` records (its algorithm, version, costs
// and salt; missing ones take the defaults above) and compares in constant
// time. Anything that does not parse, lacks a salt or a hash, or names no
// Argon2 variant is no match. Blocking: about 19 MiB and tens of milliseconds.
[[nodiscard]] bool verify_password(std::string_view phc_text, std::string_view password);

// ---------------------------------------------------------------- records

// The credential file's record.
struct StoredAdmin {
    std::string username;
    std::string password_hash;  // a secret: never logged or shown
    friend bool operator==(const StoredAdmin&, const StoredAdmin&) = default;
};

// The written form: "{\n  \"username\": ...,\n  \"password_hash\": ...\n}",
// no final newline.
[[nodiscard]] std::string serialize_stored_admin(const StoredAdmin& admin);
// The strict reader's message (names `StoredAdmin`, with line and column).
[[nodiscard]] std::expected<StoredAdmin, std::string> parse_stored_admin(std::string_view text);

// The signed-in identity. Its id is the user name; its session check value is
// the bytes of the hash text.
struct User {
    std::string username;
    std::string password_hash;
    [[nodiscard]] const std::string& id() const { return username; }
    [[nodiscard]] std::string_view check_value() const { return password_hash; }
    friend bool operator==(const User&, const User&) = default;
};

struct Credentials {
    std::string username;
    std::string password;
};

// "username must be 3-64 ASCII letters, numbers, hyphens, or underscores"
[[nodiscard]] std::expected<void, std::string> validate_username(std::string_view username);

// `init-admin`'s work: checks the name and password, hashes, and publishes the
// file (mode 0600) through the owned-file helper. Messages as the credential
// rules give them.
[[nodiscard]] std::expected<void, std::string> initialize(const std::filesystem::path& path, std::string_view username,
                                                          std::string_view password, bool force);

// ---------------------------------------------------------------- verification

enum class Verification : std::uint8_t {
    match,
    no_match,
    skipped,  // the request was gone before its turn came
};

// Runs Argon2 verifications on `concurrency` threads of its own, first come
// first served. Queued jobs whose `wanted` says false when their turn comes
// are skipped without computing. Destruction skips what is still queued and
// waits for the running ones.
class Verifier {
public:
    static constexpr std::size_t default_concurrency = 4;

    struct Job {
        std::string phc_text;
        std::string password;
        // Asked once, just before the computation starts; empty means always.
        std::function<bool()> wanted;
        // Called exactly once, on a verifier thread (or the destroying one for
        // skipped jobs); it must not block. Post the result back from here.
        std::function<void(Verification)> done;
    };

    explicit Verifier(std::size_t concurrency = default_concurrency);
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    ~Verifier();

    void submit(Job job);

    // Figures for tests and benchmarks.
    [[nodiscard]] std::size_t queued() const;
    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] std::size_t peak_running() const;

    // Test seam: replaces the computation (default: verify_password).
    using Compute = std::function<bool(std::string_view phc_text, std::string_view password)>;
    Verifier(std::size_t concurrency, Compute compute);

private:
    void work();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::size_t running_ = 0;
    std::size_t peak_running_ = 0;
    bool stopping_ = false;
    Compute compute_;
    std::vector<std::thread> threads_;
};

// What `serve` loaded; immutable afterwards and shared by every request.
class Backend {
public:
    // Opens the path once (O_NOFOLLOW) and checks that descriptor: kind, mode
    // 0600, size, then reads it. Messages: "could not inspect {}: {}",
    // "refusing symbolic-link credential file {}", "admin credential file {}
    // must use mode 0600, found {:04o}", "admin credential file exceeds the
    // {}-byte limit", "could not read {}: {}", "invalid admin credential file:
    // {}", the user-name rule, "invalid admin password hash: {}".
    [[nodiscard]] static std::expected<Backend, std::string> load(const std::filesystem::path& path);
    explicit Backend(StoredAdmin admin) : admin_(std::move(admin)) {}

    [[nodiscard]] const std::string& username() const { return admin_.username; }
    [[nodiscard]] const std::string& password_hash() const { return admin_.password_hash; }

    // The user whose id equals the stored name byte for byte.
    [[nodiscard]] std::optional<User> user_by_id(std::string_view id) const;

    // Sign-in in two halves around the verification, so the caller decides
    // where it waits. The name comparison is made first, but the password is
    // verified whatever it says (a wrong name costs a full verification).
    [[nodiscard]] bool username_matches(std::string_view submitted) const { return submitted == admin_.username; }
    [[nodiscard]] Verifier::Job verification_job(const Credentials& credentials) const;
    [[nodiscard]] std::optional<User> conclude(bool username_matched, Verification outcome) const;

    // The whole check, blocking the calling thread (tests, tools).
    [[nodiscard]] std::optional<User> authenticate_blocking(const Credentials& credentials) const;

private:
    StoredAdmin admin_;
};

// "password verification worker failed: {}"
[[nodiscard]] std::string worker_failed_message(std::string_view task_error);

// Fills `out` from the system's random source (salts, session ids, request
// tokens); false when the source fails.
[[nodiscard]] bool fill_random(unsigned char* out, std::size_t size);

namespace detail {
// Test seam of Backend::load: runs code just before and just after the one
// open, to plant or swap files there.
struct LoadProbe {
    std::function<void()> before_open;
    std::function<void()> after_open;
};
[[nodiscard]] std::expected<Backend, std::string> load_with_probe(const std::filesystem::path& path,
                                                                  const LoadProbe& probe);
}  // namespace detail

}  // namespace corvane::web::auth

template <>
struct corvane::json::Record<corvane::web::auth::StoredAdmin> {
    using T = corvane::web::auth::StoredAdmin;
    static constexpr std::string_view name = "StoredAdmin";
    static constexpr auto fields = Fields{
        field("username", &T::username),
        field("password_hash", &T::password_hash),
    };
};

// Diagnostic forms never show the hash: "password_hash: <redacted>".
template <>
struct fmt::formatter<corvane::web::auth::User> : fmt::formatter<std::string_view> {
    auto format(const corvane::web::auth::User& user, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "User {{ username: {:?}, password_hash: <redacted> }}", user.username);
    }
};
template <>
struct fmt::formatter<corvane::web::auth::StoredAdmin> : fmt::formatter<std::string_view> {
    auto format(const corvane::web::auth::StoredAdmin& admin, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "StoredAdmin {{ username: {:?}, password_hash: <redacted> }}", admin.username);
    }
};
template <>
struct fmt::formatter<corvane::web::auth::Backend> : fmt::formatter<std::string_view> {
    auto format(const corvane::web::auth::Backend& backend, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Backend {{ username: {:?}, password_hash: <redacted> }}", backend.username());
    }
};
