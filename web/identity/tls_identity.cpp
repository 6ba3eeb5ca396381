/*
 * Creates or imports the TLS identity of an HTTPS server and puts it on disk as one directory that
 * appears whole or not at all. Both entry points first check address, hostname and target path,
 * then build the file contents in memory, then publish. One issues a local CA and a server
 * certificate; the other reads a customer's chain and key and tests them in an OpenSSL server
 * context. Publication fills a hidden sibling directory, flushes it, renames it into place and
 * flushes the parent. OpenSSL failures travel through its error queue, so steps clear that queue
 * first and drain it into the message.
 */
#include "web/identity/tls_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "libs/json/value.hpp"
#include "libs/sys/fd.hpp"
#include "libs/sys/os_error.hpp"
#include "libs/sys/publish.hpp"
#include "libs/text/utf8.hpp"
#include "libs/text/whitespace.hpp"

CORVANE_JSON_INSTANTIATE_CODEC(corvane::web::tls_identity::TlsManifest);

namespace corvane::web::tls_identity {
namespace {

namespace fs = std::filesystem;

// Process-wide counter behind staged_name(). Together with the process id it keeps two
// publications in one process from choosing the same pending directory.
std::atomic<std::uint64_t> next_staging_directory{0};

// The unexpected value converts to a Result of whatever value type, so functions with different
// results can all return fail(...) directly.
std::unexpected<IdentityError> fail(std::string text) { return std::unexpected(IdentityError(std::move(text))); }

// Paths are bytes; messages are UTF-8.
std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Every queued OpenSSL error, oldest first; the queue is left empty.
std::string openssl_error_text() {
    // The queue belongs to the calling thread and keeps errors from earlier calls. Callers
    // therefore run ERR_clear_error() before their own OpenSSL work, or the text would blame them
    // for old failures.
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> buffer{};
        ERR_error_string_n(code, buffer.data(), buffer.size());
        if (!out.empty()) out += "; ";
        out += buffer.data();
    }
    return out.empty() ? std::string("unknown error") : out;
}

// The free function is a template argument, so the deleter holds no state and the smart pointers
// below stay as small as raw pointers. unique_ptr does not call it for null, so a failed OpenSSL
// constructor needs no special case.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

BioPtr memory_reader(std::string_view bytes) {
    // The BIO reads straight from the caller's bytes and copies nothing, so they must outlive it.
    // The length is passed explicitly because the text need not end in a null byte; it must fit in
    // an int.
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::string bio_contents(BIO* bio) {
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, which dies with the BIO. The
    // bytes are copied here so that callers can let their BioPtr go out of scope.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> unix_seconds(const ASN1_TIME* t) {
    std::tm tm{};
    // Null is tested first because ASN1_TIME_to_tm treats a null time as a request for the current
    // time, which would pass for a real certificate date. The broken-down time is UTC, hence
    // timegm rather than mktime.
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

std::string der_of(X509* x) {
    unsigned char* out = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, and the caller then owns
    // it, so it is released with OPENSSL_free after the copy. A failed encoding gives an empty
    // string.
    const int n = i2d_X509(x, &out);
    if (n <= 0) return {};
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
}

// One PEM section as read: its label and its decoded body.
struct PemSection {
    std::string label;
    std::string data;
};

// Reads the sections of a PEM text in order. Text outside sections is
// skipped; the end is reached when no further BEGIN line is found.
class PemReader {
public:
    // The reader keeps a view of the text, not a copy, so the text must live as long as the
    // reader.
    explicit PemReader(std::string_view text) : bio_(memory_reader(text)) {}

    // A section, none at the end, or the reader's error text.
    std::expected<std::optional<PemSection>, std::string> next() {
        ERR_clear_error();
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (!bio_) return std::unexpected(openssl_error_text());
        // PEM_read_bio allocates name, header and body on success. It decodes the base64 but
        // decrypts nothing; the header, where old-style key encryption is declared, is dropped
        // below, so such a key reaches the DER parser still encrypted and fails there.
        if (PEM_read_bio(bio_.get(), &name, &header, &data, &length) != 1) {
            // The normal end of input also arrives as a failure, with the reason "no start line".
            // The error is peeked at, not taken, so that for another reason, such as a section cut
            // off before its END line, the queue is still intact for the error text.
            const unsigned long last = ERR_peek_last_error();
            if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return std::optional<PemSection>{};
            }
            return std::unexpected(openssl_error_text());
        }
        // The body is binary and may contain null bytes, so it is copied by length. The copies are
        // made before the three OpenSSL buffers are freed.
        PemSection section{name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length))};
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        return std::optional<PemSection>{std::move(section)};
    }

private:
    BioPtr bio_;
};

// PKCS#8, RSA and EC labels count as a private key. A section labelled "ENCRYPTED PRIVATE KEY"
// does not match and is passed over, so a file holding just that is reported as containing no
// private key.
bool is_private_key_label(std::string_view label) {
    return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// ------------------------------------------------------------ preconditions

// The directory path without trailing separators, its parent and its name.
struct Target {
    fs::path directory;  // as given, for messages
    fs::path path;       // without trailing separators
    fs::path parent;
    std::string name;
};

// Splits the path into parent and name and refuses a target that already exists. Trailing slashes
// go first, so "/srv/tls/" becomes parent "/srv" and name "tls"; otherwise the name would be
// empty. A bare "tls" has an empty parent and is refused, while "./tls" has the parent "." and is
// accepted.
Result<Target> check_target(const fs::path& directory) {
    std::string text = directory.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const fs::path path(text);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the target counts as existing even when
    // it points nowhere.
    if (!text.empty() && ::lstat(text.c_str(), &st) == 0) {
        return fail(fmt::format("TLS identity directory {} already exists", shown(directory)));
    }
    const fs::path parent = path.parent_path();
    if (text.empty() || text == "/" || parent.empty() || !path.has_filename()) {
        return fail("TLS identity directory requires an existing parent");
    }
    if (::lstat(parent.c_str(), &st) != 0) {
        return fail(fmt::format("could not inspect {}: {}", shown(parent), sys::last_os_error_text()));
    }
    // st comes from lstat, so a parent that is a symbolic link to a directory is refused too.
    // publish_staged opens the parent with O_NOFOLLOW and keeps to the same rule.
    if (!S_ISDIR(st.st_mode))
        return fail(fmt::format("TLS identity parent {} must be a real directory", shown(parent)));
    return Target{directory, path, parent, path.filename().native()};
}

struct Preconditions {
    Target target;
    std::optional<std::string> hostname;
};

// Runs before keys are generated or customer files are read, so a bad address, hostname or target
// costs nothing and leaves nothing behind. The hostname it returns is the normalised one, and
// later steps must use that instead of the argument.
Result<Preconditions> check_preconditions(const fs::path& directory, const IpAddress& address,
                                          const std::optional<std::string>& hostname) {
    if (!is_private_lan_address(address)) return fail("HTTPS identity requires one explicit private LAN address");
    std::optional<std::string> normalised;
    if (hostname) {
        CORVANE_TRY(normalised, validate_hostname(*hostname));
    }
    CORVANE_TRY(auto target, check_target(directory));
    return Preconditions{std::move(target), std::move(normalised)};
}

// ------------------------------------------------------------ publication

// Removes the staged directory's files, then the directory; errors ignored.
void remove_staged(int parent_fd, const std::string& name) {
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail if the name is a link, so the
    // clean-up does not empty a directory elsewhere.
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // On success the stream owns fd and closedir closes it; fd is closed by hand only when
        // fdopendir fails.
        if (DIR* dir = ::fdopendir(fd)) {
            // Names are collected before the first unlink, because removing entries during a
            // readdir scan leaves it unspecified what the scan still returns.
            std::vector<std::string> entries;
            while (const dirent* e = ::readdir(dir)) {
                const std::string_view n = e->d_name;
                if (n != "." && n != "..") entries.emplace_back(n);
            }
            for (const auto& n : entries) {
                // Linux reports EISDIR when unlinkat meets a directory without AT_REMOVEDIR. The
                // second call removes such an entry if it is empty; deeper trees are not walked,
                // and then the final removal fails as well.
                if (::unlinkat(::dirfd(dir), n.c_str(), 0) != 0 && errno == EISDIR) {
                    ::unlinkat(::dirfd(dir), n.c_str(), AT_REMOVEDIR);
                }
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Maps the stage at which publishing a file failed to a verb in the message: write and flush
// become "write", setting the mode becomes "secure", and other stages become "create".
std::string write_failure_text(const sys::PublishError& e, const fs::path& file) {
    const std::string os = sys::os_error_text(e.os_error());
    switch (e.kind()) {
        case sys::PublishError::Kind::write:
        case sys::PublishError::Kind::flush: return fmt::format("could not write {}: {}", shown(file), os);
        case sys::PublishError::Kind::set_mode: return fmt::format("could not secure {}: {}", shown(file), os);
        default: return fmt::format("could not create {}: {}", shown(file), os);
    }
}

// Writes the files into the already created staged directory and, as its last step, renames it to
// the target name. On error the staged directory is left as it is, and publish_staged removes it.
Result<void> fill_and_rename(const Target& target, int parent_fd, const std::string& staged_name,
                             std::span<const std::pair<std::string, std::string>> files, const PublishHooks& hooks) {
    // This path and the file paths built from it serve only for messages. The operations
    // themselves go through parent_fd and staged_fd.
    const fs::path staged = target.parent / staged_name;
    sys::UniqueFd staged_fd(::openat(parent_fd, staged_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staged_fd) return fail(fmt::format("could not create {}: {}", shown(staged), sys::last_os_error_text()));
    for (const auto& [name, bytes] : files) {
        const fs::path file = staged / name;
        // The hook runs before each file, in the order of the list, and an error from it ends the
        // publication as a failed write would. It can thereby stop the sequence between two files.
        if (hooks.before_write) {
            if (auto r = hooks.before_write(name); !r)
                return fail(fmt::format("could not write {}: {}", shown(file), r.error()));
        }
        const auto published =
            sys::publish_file_at(staged_fd.get(), name, bytes,
                                 sys::PublishOptions{.mode = 0600, .replace = false, .temporary_name = std::nullopt});
        if (!published) return fail(write_failure_text(published.error(), file));
        // A failed flush of the staged directory is not reported again by
        // the one below: it fails the publication here.
        if (!published->durable())
            return fail(
                fmt::format("could not sync {}: {}", shown(staged), sys::os_error_text(published->directory_error)));
    }
    // The directory must be on disk before the rename. In the reverse order a crash could leave
    // the final name pointing at a directory with entries missing.
    if (const auto flushed = sys::flush_directory(staged_fd.get()); !flushed.durable()) {
        return fail(fmt::format("could not sync {}: {}", shown(staged), sys::os_error_text(flushed.directory_error)));
    }
    staged_fd.reset();
    // Both names lie in the same parent, so the rename is a single atomic step: a reader sees no
    // identity or the full set of files, not a part of it.
    if (::renameat(parent_fd, staged_name.c_str(), parent_fd, target.name.c_str()) != 0) {
        return fail(
            fmt::format("could not publish TLS identity {}: {}", shown(target.directory), sys::last_os_error_text()));
    }
    return {};
}

// Owns the life of the staged directory: creates it, has it filled and renamed, and removes it
// when a step fails. The target must already have passed check_target.
Result<void> publish_staged(const Target& target, const std::string& staged_name,
                            std::span<const std::pair<std::string, std::string>> files, const PublishHooks& hooks) {
    const fs::path staged = target.parent / staged_name;
    // One descriptor of the parent serves creation, rename, clean-up and flush, so they act on the
    // same directory even if its path is changed meanwhile.
    sys::UniqueFd parent_fd(::open(target.parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent_fd) return fail(fmt::format("could not create {}: {}", shown(staged), sys::last_os_error_text()));
    // Mode 0700 keeps other users out from the first moment, before a key is written. If the name
    // is already taken, mkdirat fails and the function returns without clean-up, since that
    // directory is not its own.
    if (::mkdirat(parent_fd.get(), staged_name.c_str(), 0700) != 0) {
        return fail(fmt::format("could not create {}: {}", shown(staged), sys::last_os_error_text()));
    }
    if (auto r = fill_and_rename(target, parent_fd.get(), staged_name, files, hooks); !r) {
        remove_staged(parent_fd.get(), staged_name);
        return r;
    }
    if (const auto flushed = sys::flush_directory(parent_fd.get()); !flushed.durable()) {
        // The identity is in place, but its rename may not survive a crash,
        // and a later flush need not say so again. The command fails, so it
        // leaves what it found: no identity, which a retry may then make.
        // Hidden again first, so that no reader sees it half removed.
        const bool hidden = ::renameat2(parent_fd.get(), target.name.c_str(), parent_fd.get(), staged_name.c_str(),
                                        RENAME_NOREPLACE) == 0;
        // After a successful rename back, the files are again under the staged name; if that
        // rename failed they are still under the target name and are removed there. Passing the
        // wrong one of the two names would leave the identity in place after a reported failure.
        remove_staged(parent_fd.get(), hidden ? staged_name : target.name);
        (void)sys::flush_directory(parent_fd.get());
        return fail(
            fmt::format("could not sync {}: {}", shown(target.parent), sys::os_error_text(flushed.directory_error)));
    }
    return {};
}

// Gives names such as ".corvane-tls-pending-4242-0", where 4242 is the process id and 0 the
// counter. Relaxed ordering is enough, because the number only has to differ between calls and
// guards no other data.
std::string staged_name() {
    return fmt::format(".corvane-tls-pending-{}-{}", ::getpid(),
                       next_staging_directory.fetch_add(1, std::memory_order_relaxed));
}

// ------------------------------------------------------------ certificates

Result<KeyPtr> generate_key(std::string_view what) {
    ERR_clear_error();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(fmt::format("could not generate {} key: {}", what, openssl_error_text()));
    return key;
}

// Sixteen random bytes, positive and without a leading zero byte, so the
// serial always encodes in 16 bytes.
bool set_random_serial(X509* x) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return false;
    // Clearing the top bit keeps the DER integer positive without a padding byte, and setting the
    // lowest bit keeps the first byte from being zero. A random 0x80 becomes 0x01 and 0xFF becomes
    // 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x01);
    BnPtr bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr;
}

// Edits the certificate's own subject in place, because X509_get_subject_name returns an internal
// pointer that must not be freed. OpenSSL checks the value against the field's limits, so an
// unsuitable common name makes this return false.
bool set_name(X509* x, const std::string& common_name) {
    X509_NAME* name = X509_get_subject_name(x);
    const auto add = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
    };
    return add("CN", common_name) && add("O", "Corvane");
}

// Builds the part that CA and server certificate share: version, serial, subject and validity.
// Issuer, public key, extensions and signature are left to the caller. The lifetime counts from
// now while the start lies backdate_seconds earlier, so the full validity span is the sum of both.
Result<X509Ptr> certificate_parameters(const std::string& common_name, std::int64_t now, std::int64_t lifetime,
                                       std::string_view what) {
    ERR_clear_error();
    X509Ptr x(X509_new());
    const bool ok = x && X509_set_version(x.get(), X509_VERSION_3) == 1 && set_random_serial(x.get()) &&
                    set_name(x.get(), common_name) &&
                    ASN1_TIME_set(X509_getm_notBefore(x.get()), static_cast<time_t>(now - backdate_seconds)) &&
                    ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(now + lifetime));
    if (!ok) return fail(fmt::format("could not initialize {} parameters: {}", what, openssl_error_text()));
    return x;
}

// The value is in OpenSSL's configuration syntax, where commas and colons separate parts. Text
// placed in it must not contain them by accident; a hostname qualifies because validate_hostname
// admits just letters, digits, hyphens and dots. For a self-signed certificate, subject and issuer
// are the same object.
bool add_extension(X509* subject, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ExtPtr still frees its own extension. Position -1 appends.
    return ext && X509_add_ext(subject, ext.get(), -1) == 1;
}

// Name constraints take an address with a mask. A mask of all ones narrows the permitted range to
// the one address.
std::string full_mask(const IpAddress& address) {
    return address.is_v4() ? "255.255.255.255" : "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
}

std::string pem_of_certificate(X509* x) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
    return bio_contents(bio.get());
}

// Writes the key unencrypted, since no cipher or passphrase is given. An empty string means
// failure, as in pem_of_certificate, and the caller has to test for it.
std::string pem_of_key(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    return bio_contents(bio.get());
}

// ------------------------------------------------------------ import checks

Result<void> validate_subject_alternative_name(X509* leaf, const IpAddress& address,
                                               const std::optional<std::string>& hostname) {
    ERR_clear_error();
    int critical = 0;
    NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr)));
    if (!names) {
        // X509_get_ext_d2i returns null for three different cases and tells them apart through
        // this value: -1 for an absent extension, -2 for a repeated one, and otherwise an
        // extension that could not be decoded.
        if (critical == -1) return fail("customer certificate requires a Subject Alternative Name");
        const std::string why =
            critical == -2 ? std::string("the extension occurs more than once") : openssl_error_text();
        return fail(fmt::format("customer certificate has an invalid SAN extension: {}", why));
    }
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        if (hostname && name->type == GEN_DNS) {
            const std::string_view dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                       static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
            if (dns.size() == hostname->size() &&
                std::equal(dns.begin(), dns.end(), hostname->begin(), [](char a, char b) {
                    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                    return lower(a) == lower(b);
                })) {
                return {};
            }
        }
        if (!hostname && name->type == GEN_IPADD) {
            const std::string_view ip(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.iPAddress)),
                                      static_cast<std::size_t>(ASN1_STRING_length(name->d.iPAddress)));
            std::string want;
            if (address.is_v4()) {
                const auto b = address.to_v4().to_bytes();
                want.assign(b.begin(), b.end());
            } else {
                const auto b = address.to_v6().to_bytes();
                want.assign(b.begin(), b.end());
            }
            if (ip == want) return {};
        }
    }
    if (hostname) return fail(fmt::format("customer certificate SAN does not contain hostname {}", *hostname));
    return fail(fmt::format("customer certificate SAN does not contain IP address {}", address_text(address)));
}

std::int64_t now_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ------------------------------------------------------------ small rules

bool is_private_lan_address(const IpAddress& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
    }
    // Masking off the lowest bit tests for fc00::/7: both 0xFC and 0xFD give 0xFC, while the
    // link-local 0xFE stays 0xFE and is refused. An IPv4-mapped address starts with a zero byte
    // and is refused as well.
    return (address.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

std::string address_text(const IpAddress& address) {
    if (address.is_v4()) return address.to_v4().to_string();
    // Without a scope: the console's addresses are global or unique-local.
    return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
}

// Returns the canonical form used in certificates, manifest and URL: trimmed, without trailing
// dots, in lower case. " Box.LAN. " becomes "box.lan". Input that is empty after trimming, or that
// is just dots, is refused.
Result<std::string> validate_hostname(std::string_view text) {
    const auto refuse = [] { return fail("HTTPS hostname must be a bounded ASCII DNS name"); };
    std::string_view t = text::trim(text);
    while (!t.empty() && t.back() == '.') t.remove_suffix(1);
    if (t.empty()) return refuse();
    std::string name(t);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The limits are those of DNS: 253 characters for the whole name and, below, 63 for a label.
    // The total is measured after trailing dots are gone, so they do not count.
    if (name.size() > 253) return refuse();
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // The empty-label test catches a leading dot and doubled dots: "a..b" splits into "a", ""
        // and "b" and is refused at the second label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return refuse();
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return refuse();
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return name;
}

std::string https_url(const IpAddress& address, const std::optional<std::string>& hostname) {
    std::string host = hostname ? *hostname : address_text(address);
    // An IPv6 address needs brackets in a URL, or its colons would run into the port separator:
    // fd00::5 becomes [fd00::5].
    if (!hostname && address.is_v6()) host = "[" + host + "]";
    return fmt::format("https://{}:{}/", host, url_port);
}

std::string sha256_fingerprint(std::string_view der) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr);
    std::string out;
    // SHA-256 has 32 bytes, giving 64 hex digits and 31 colons, 95 characters in all.
    out.reserve(95);
    for (unsigned int i = 0; i < length; ++i) {
        if (i != 0) out.push_back(':');
        out += fmt::format("{:02X}", digest[i]);
    }
    return out;
}

// Opens first and checks afterwards on the open descriptor: regular file, size, and for a private
// file its mode. The read then has its own bound, because the size from fstat may be out of date.
// An empty file is refused like one that is too large.
Result<std::string> read_bounded_regular_file(const fs::path& path, std::size_t limit, bool private_file,
                                              std::string_view label) {
    const std::string where = shown(path);
    // One descriptor for the checks and the read, so what was checked is
    // what is read. O_NONBLOCK: a FIFO planted there cannot stall the open.
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        // errno is saved because the lstat below may overwrite it. That lstat serves only to word
        // the message: a symbolic link makes the O_NOFOLLOW open fail, and "must be a regular
        // file" says more than the system's error.
        const int error = errno;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return fail(fmt::format("{} {} must be a regular file", label, where));
        }
        return fail(fmt::format("could not inspect {} {}: {}", label, where, sys::os_error_text(error)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail(fmt::format("could not inspect {} {}: {}", label, where, sys::last_os_error_text()));
    }
    if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} {} must be a regular file", label, where));
    const auto size_refusal = [&] {
        return fail(fmt::format("{} {} must contain between 1 and {} bytes", label, where, limit));
    };
    if (st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > limit) return size_refusal();
    // The mask covers the read, write and execute bits of group and others, so 0600 and 0400 pass
    // while 0640 is refused. The owner is not looked at.
    if (private_file && (st.st_mode & 0077) != 0) {
        return fail(fmt::format("private key {} must not be accessible by group or other users", where));
    }
    // One byte more than allowed, so that growth shows: with a limit of 10 the loop can collect 11
    // bytes, and 11 is refused. A buffer of exactly the limit would silently cut the file short.
    std::string bytes(limit + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        // read may return less than asked for, so the loop goes on until end of file or a full
        // buffer. An interrupted call is simply repeated.
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fmt::format("could not read {} {}: {}", label, where, sys::last_os_error_text()));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // It may have changed size since fstat.
    if (got < 1 || got > limit) return size_refusal();
    bytes.resize(got);
    return bytes;
}

// Each call takes a new number from the counter, so the path returned is not one that a later
// publish_identity call will use.
fs::path staging_directory(const fs::path& parent) { return parent / staged_name(); }

// Publishes a given list of files with the same steps as the two commands. It checks the target
// itself, which the commands have already done through check_preconditions.
Result<void> publish_identity(const fs::path& directory, std::span<const std::pair<std::string, std::string>> files,
                              const PublishHooks& hooks) {
    CORVANE_TRY(const auto target, check_target(directory));
    return publish_staged(target, staged_name(), files, hooks);
}

std::string manifest_text(const TlsManifest& manifest) { return json::to_pretty(manifest); }

std::expected<TlsManifest, std::string> parse_manifest(std::string_view text) {
    const auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message());
    if (!value->is_object()) return std::unexpected("expected a JSON object");
    // A repeated key is refused, also one the reader would otherwise skip.
    const auto& members = value->as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Compares each key with those before it, so the second occurrence is the one reported.
        // This has to happen on the raw object, ahead of the conversion to TlsManifest.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[i].key == members[j].key) {
                return std::unexpected(fmt::format("duplicate field `{}`", members[i].key));
            }
        }
    }
    auto manifest = json::from_value<TlsManifest>(*value);
    if (!manifest) return std::unexpected(manifest.error().message());
    return std::move(*manifest);
}

// Returns the DER bodies in file order, which matters because the importer takes the first as the
// leaf. Sections with another label are skipped, and the certificates are not decoded here. No
// certificates gives an empty list, not an error; a malformed section fails the whole text.
std::expected<std::vector<std::string>, std::string> pem_certificates(std::string_view pem) {
    PemReader reader(pem);
    std::vector<std::string> out;
    while (true) {
        auto section = reader.next();
        if (!section) return std::unexpected(section.error());
        if (!*section) break;
        if ((*section)->label == "CERTIFICATE") out.push_back(std::move((*section)->data));
    }
    return out;
}

std::expected<Validity, LeafError> leaf_validity(std::string_view der) {
    ERR_clear_error();
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return std::unexpected(LeafError{LeafProblem::unparsable, openssl_error_text()});
    // d2i_X509 moves p past the bytes it used and accepts input that goes on after the
    // certificate. Comparing p with the end finds such a remainder, which has its own problem code
    // so that callers can word it separately.
    if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        return std::unexpected(LeafError{LeafProblem::trailing_data, "trailing DER data"});
    }
    const auto not_before = unix_seconds(X509_get0_notBefore(x.get()));
    const auto not_after = unix_seconds(X509_get0_notAfter(x.get()));
    if (!not_before || !not_after) {
        return std::unexpected(LeafError{LeafProblem::unparsable, "certificate validity cannot be read"});
    }
    return Validity{*not_before, *not_after};
}

// ------------------------------------------------------------ init-tls

Result<TlsInitializationSummary> initialize_local_authority(const fs::path& directory, const IpAddress& address,
                                                            const std::optional<std::string>& hostname,
                                                            const PublishHooks& hooks) {
    CORVANE_TRY(const auto pre, check_preconditions(directory, address, hostname));
    const std::string ip = address_text(address);
    // Read once, so both certificates start at the same moment and the manifest's creation time
    // agrees with them.
    const std::int64_t now = now_unix_seconds();

    CORVANE_TRY(auto ca, certificate_parameters("Corvane Local Appliance CA", now, ca_lifetime_seconds, "CA"));
    CORVANE_TRY(auto ca_key, generate_key("CA"));
    {
        ERR_clear_error();
        X509_NAME* subject = X509_get_subject_name(ca.get());
        // The authority may sign only for the served names: its key lies
        // beside the server's, and browsers trust it. Its one DNS name is
        // the leaf's common name, the address text when there is no host
        // name: OpenSSL checks that common name as a DNS name, so excluding
        // every DNS name would refuse the console's own leaf. Names below
        // it are excluded.
        const std::string dns_name = pre.hostname ? *pre.hostname : ip;
        const std::string constraints = fmt::format("critical,permitted;IP:{}/{},permitted;DNS:{},excluded;DNS:.{}", ip,
                                                    full_mask(address), dns_name, dns_name);
        // The order matters. The public key must be set before the "hash" key identifier, which is
        // computed from it, and signing comes last because it covers everything before it. The
        // path length of 0 forbids further CAs below this one.
        const bool ok =
            X509_set_issuer_name(ca.get(), subject) == 1 && X509_set_pubkey(ca.get(), ca_key.get()) == 1 &&
            add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
            add_extension(ca.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
            add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            add_extension(ca.get(), ca.get(), NID_name_constraints, constraints) &&
            X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
        if (!ok) return fail(fmt::format("could not sign CA certificate: {}", openssl_error_text()));
    }
    const std::string ca_key_pem = pem_of_key(ca_key.get());

    const std::string common_name = pre.hostname ? *pre.hostname : ip;
    CORVANE_TRY(auto server, certificate_parameters(common_name, now, server_lifetime_seconds, "server"));
    {
        ERR_clear_error();
        std::string san = fmt::format("IP:{}", ip);
        if (pre.hostname) san += fmt::format(",DNS:{}", *pre.hostname);
        if (!add_extension(server.get(), ca.get(), NID_subject_alt_name, san)) {
            return fail(fmt::format("invalid HTTPS hostname: {}", openssl_error_text()));
        }
    }
    CORVANE_TRY(auto server_key, generate_key("server"));
    {
        ERR_clear_error();
        // The authority key identifier is copied from the CA's subject key identifier, and
        // "keyid:always" fails if the CA has none. The CA must therefore be complete before this
        // point. The signature is made with the CA key, not the server's.
        const bool ok = X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1 &&
                        X509_set_pubkey(server.get(), server_key.get()) == 1 &&
                        add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
                        add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
                        add_extension(server.get(), ca.get(), NID_subject_key_identifier, "hash") &&
                        add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
                        X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
        if (!ok) return fail(fmt::format("could not sign server certificate: {}", openssl_error_text()));
    }

    const std::string ca_fingerprint = sha256_fingerprint(der_of(ca.get()));
    const std::string server_fingerprint = sha256_fingerprint(der_of(server.get()));
    // The expiry dates are read back from the finished certificates instead of being computed
    // again, so the manifest states what the certificates contain.
    const auto ca_not_after = unix_seconds(X509_get0_notAfter(ca.get()));
    const auto server_not_after = unix_seconds(X509_get0_notAfter(server.get()));
    const std::string ca_pem = pem_of_certificate(ca.get());
    const std::string server_pem = pem_of_certificate(server.get());
    const std::string server_key_pem = pem_of_key(server_key.get());
    // The PEM writers signal failure with an empty string, and unix_seconds with an empty
    // optional. This test collects those results, including the CA key text made earlier, before
    // any of them can be published.
    if (ca_pem.empty() || server_pem.empty() || ca_key_pem.empty() || server_key_pem.empty() || !ca_not_after ||
        !server_not_after) {
        return fail(fmt::format("could not sign server certificate: {}", openssl_error_text()));
    }

    const TlsManifest manifest{.version = 1,
                               .mode = std::string(mode_local_ca),
                               .ip_address = ip,
                               .hostname = pre.hostname,
                               .created_at = now,
                               .ca_not_after = *ca_not_after,
                               .server_not_after = *server_not_after,
                               .ca_sha256_fingerprint = ca_fingerprint,
                               .server_sha256_fingerprint = server_fingerprint};
    const std::array<std::pair<std::string, std::string>, 5> files = {{
        {"local-ca.crt", ca_pem},
        {"local-ca.key", ca_key_pem},
        {"server.crt", server_pem + ca_pem},
        {"server.key", server_key_pem},
        {"manifest.json", manifest_text(manifest)},
    }};
    CORVANE_TRY_VOID(publish_staged(pre.target, staged_name(), files, hooks));
    return TlsInitializationSummary{.url = https_url(address, pre.hostname),
                                    .ca_certificate = directory / "local-ca.crt",
                                    .ca_fingerprint = ca_fingerprint,
                                    .server_fingerprint = server_fingerprint,
                                    .server_not_after = *server_not_after};
}

// ------------------------------------------------------------ import-tls

Result<TlsImportSummary> import_customer_identity(const fs::path& directory, const fs::path& certificate,
                                                  const fs::path& private_key, const IpAddress& address,
                                                  const std::optional<std::string>& hostname) {
    CORVANE_TRY(const auto pre, check_preconditions(directory, address, hostname));
    CORVANE_TRY(const std::string chain_bytes,
                read_bounded_regular_file(certificate, chain_limit, false, "certificate chain"));
    CORVANE_TRY(const std::string key_bytes, read_bounded_regular_file(private_key, key_limit, true, "private key"));

    const auto chain = pem_certificates(chain_bytes);
    if (!chain) return fail(fmt::format("could not parse certificate chain: {}", chain.error()));
    if (chain->empty()) return fail("customer certificate chain contains no certificates");

    KeyPtr key;
    {
        PemReader reader(key_bytes);
        // Other sections before the key, such as EC parameters, are skipped. The loop ends with a
        // key or returns an error.
        while (!key) {
            auto section = reader.next();
            if (!section) return fail(fmt::format("could not parse private key: {}", section.error()));
            if (!*section) return fail("customer private-key file contains no private key");
            if (!is_private_key_label((*section)->label)) continue;
            ERR_clear_error();
            const auto* p = reinterpret_cast<const unsigned char*>((*section)->data.data());
            key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>((*section)->data.size())));
            if (!key) return fail(fmt::format("could not parse private key: {}", openssl_error_text()));
        }
        // Reads on to the end of the file, so that a second key is refused instead of silently
        // ignored and damage after the first key is reported.
        while (true) {
            auto section = reader.next();
            if (!section) return fail(fmt::format("could not finish parsing private key: {}", section.error()));
            if (!*section) break;
            if (is_private_key_label((*section)->label)) {
                return fail("customer private-key file must contain exactly one private key");
            }
        }
    }

    {
        ERR_clear_error();
        // A throwaway server context serves as the test: OpenSSL itself decides whether
        // certificate, chain and key can be loaded. It is freed at the end of the block, and
        // nothing of it is published.
        CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
        if (!ctx)
            return fail(fmt::format("customer certificate and private key are not usable: {}", openssl_error_text()));
        if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
            return fail(fmt::format("could not select safe TLS protocol versions: {}", openssl_error_text()));
        }
        bool ok = true;
        for (std::size_t i = 0; ok && i < chain->size(); ++i) {
            const auto* p = reinterpret_cast<const unsigned char*>((*chain)[i].data());
            X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>((*chain)[i].size())));
            if (!x) {
                ok = false;
            } else if (i == 0) {
                // The first certificate is taken as the leaf and the rest as its chain. Both calls
                // take their own reference, so X509Ptr can release its own at the end of each
                // round.
                ok = SSL_CTX_use_certificate(ctx.get(), x.get()) == 1;
            } else {
                ok = SSL_CTX_add1_chain_cert(ctx.get(), x.get()) == 1;
            }
        }
        // The key is loaded after the certificate, so OpenSSL can compare the two; a key that
        // belongs to another certificate is refused here.
        ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
        if (!ok) {
            return fail(fmt::format("customer certificate and private key are not usable: {}", openssl_error_text()));
        }
    }

    const std::string& leaf_der = chain->front();
    const auto validity = leaf_validity(leaf_der);
    if (!validity) {
        if (validity.error().problem == LeafProblem::trailing_data) {
            return fail("customer leaf certificate has trailing DER data");
        }
        return fail(fmt::format("could not inspect customer leaf certificate: {}", validity.error().text));
    }
    const std::int64_t now = now_unix_seconds();
    // Both ends are inclusive: a certificate is accepted in the very second of its start or
    // expiry.
    if (now < validity->not_before || now > validity->not_after) {
        return fail("customer leaf certificate is not currently valid");
    }
    {
        const auto* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
        // These bytes were already decoded by leaf_validity, and the chain is known to be
        // non-empty.
        X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
        CORVANE_TRY_VOID(validate_subject_alternative_name(leaf.get(), address, pre.hostname));
    }

    const std::string fingerprint = sha256_fingerprint(leaf_der);
    // The customer's CA is not managed here, so its expiry and fingerprint stay unset. The mode
    // tells this manifest apart from one made with a local CA.
    const TlsManifest manifest{.version = 1,
                               .mode = std::string(mode_customer_pki),
                               .ip_address = address_text(address),
                               .hostname = pre.hostname,
                               .created_at = now_unix_seconds(),
                               .ca_not_after = std::nullopt,
                               .server_not_after = validity->not_after,
                               .ca_sha256_fingerprint = std::nullopt,
                               .server_sha256_fingerprint = fingerprint};
    const std::array<std::pair<std::string, std::string>, 3> files = {{
        {"server.crt", chain_bytes},
        {"server.key", key_bytes},
        {"manifest.json", manifest_text(manifest)},
    }};
    CORVANE_TRY_VOID(publish_staged(pre.target, staged_name(), files, {}));
    return TlsImportSummary{.url = https_url(address, pre.hostname),
                            .server_fingerprint = fingerprint,
                            .server_not_after = validity->not_after};
}

}  // namespace corvane::web::tls_identity
