/*
 * Refuses unacceptable MIB bundles and computes the digests that identify accepted ones. The
 * checks here need no parser: each file name is judged alone, then the files are walked in order
 * and the first fault found becomes the returned error. Faults travel as typed values and turn
 * into text when message() is called. Digests go through a small SHA-256 wrapper. The bundle
 * digest depends on file order, so a caller sorts by name before hashing.
 */
#include "libs/mib/bundle/bundle.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>

#include "libs/sys/expected.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/hex.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::mib {
namespace {

std::string q(std::string_view s) { return text::quoted_form(s); }

// Holds one running hash. hex() finalises the OpenSSL context, so an object serves a single digest
// and takes no update after it.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    // Feeds the length as eight bytes, most significant first, whatever the host's byte order. 300
    // becomes six zero bytes, then 01 and 2C.
    void update_length(std::uint64_t n) {
        std::array<char, 8> be{};
        for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
        update({be.data(), be.size()});
    }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
        std::string hex;
        hex.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) {
            hex.push_back(text::lower_hex_digit(out[i] >> 4));
            hex.push_back(text::lower_hex_digit(out[i]));
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

bool is_ascii_control_or_c1(std::string_view name) {
    // Bytes below 0x20 and DEL; C1 controls are the two-byte sequences C2 80..9F.
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // A two-byte sequence needs its second byte present, hence the bound. C2 85 is a control
        // character and matches; C2 A0, the no-break space, does not. In valid UTF-8 the byte C2
        // can only start a character, so this never matches the middle of one.
        if (c == 0xC2 && i + 1 < name.size()) {
            const auto d = static_cast<unsigned char>(name[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

// The visitor names each alternative of the variant, so a new kind of refusal does not compile
// until it has its text here.
std::string ValidationError::message() const {
    return std::visit(
        sys::Overloaded{
            [](const EmptyBundle&) { return std::string("a MIB bundle must contain at least one file"); },
            [](const TooManyFiles& e) {
                return fmt::format("MIB bundle contains {} files; limit is {}", e.count, e.limit);
            },
            [](const InvalidFilename& e) { return fmt::format("invalid MIB filename {}", q(e.filename)); },
            [](const FilenameNotUtf8& e) { return fmt::format("MIB filename {} is not UTF-8", q(e.filename)); },
            [](const DuplicateFilename& e) { return fmt::format("duplicate MIB filename {}", q(e.filename)); },
            [](const EmptyFile& e) { return fmt::format("MIB file {} is empty", q(e.filename)); },
            [](const NulBytes& e) { return fmt::format("MIB file {} contains binary NUL bytes", q(e.filename)); },
            [](const FileTooLarge& e) {
                return fmt::format("MIB file {} contains {} bytes; per-file limit is {}", q(e.filename), e.bytes,
                                   e.limit);
            },
            [](const BundleTooLarge& e) {
                return fmt::format("MIB bundle contains {} bytes; total limit is {}", e.bytes, e.limit);
            },
            [](const NoModule& e) {
                return fmt::format("MIB file {} does not contain a loadable module definition", q(e.filename));
            },
            [](const DuplicateModule& e) {
                return fmt::format("MIB module {} is advertised by both {} and {}", q(e.module), q(e.first_file),
                                   q(e.second_file));
            },
            [](const ReservedModule& e) {
                return fmt::format(
                    "MIB file {} supplies reserved base module {}; Corvane provides that module internally",
                    q(e.filename), q(e.module));
            },
            [](const TooManyModules& e) {
                return fmt::format("MIB bundle advertises {} modules; limit is {}", e.count, e.limit);
            },
            [](const TooManyObjects& e) {
                return fmt::format("MIB bundle resolved {} objects; limit is {}", e.count, e.limit);
            },
            [](const Loader& e) { return fmt::format("MIB parser could not load the submitted bundle: {}", e.text); },
        },
        value_);
}

std::expected<void, ValidationError> validate_filename(std::string_view name) {
    auto invalid = [&] { return std::unexpected(ValidationError::InvalidFilename{std::string(name)}); };
    // Length counts bytes, not characters, and comes before the UTF-8 test: an overlong name is
    // reported as invalid even when it is also not UTF-8.
    if (name.empty() || name.size() > max_filename_bytes) return invalid();
    if (name == "." || name == "..") return invalid();
    // Must precede the control-character scan, which relies on well-formed sequences.
    if (!text::is_valid_utf8(name)) return std::unexpected(ValidationError::FilenameNotUtf8{std::string(name)});
    if (name.find_first_of("/\\") != std::string_view::npos) return invalid();
    if (is_ascii_control_or_c1(name)) return invalid();
    // Only the part after the last dot counts. "A.MIB" lowers to "mib" and passes, "a.mib.exe"
    // fails, and "a." fails because its extension is empty. A name without a dot, such as
    // "IF-MIB", passes.
    if (auto dot = name.rfind('.'); dot != std::string_view::npos) {
        std::string ext(name.substr(dot + 1));
        std::ranges::transform(ext, ext.begin(),
                               [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        if (ext != "my" && ext != "mib" && ext != "smi" && ext != "txt") return invalid();
    }
    return {};
}

std::expected<void, ValidationError> check_files(std::span<const SourceFile> files) {
    if (files.empty()) return std::unexpected(ValidationError::EmptyBundle{});
    if (files.size() > max_files) return std::unexpected(ValidationError::TooManyFiles{files.size(), max_files});
    // The views point into the caller's files, which stay unchanged during the loop, so no name is
    // copied.
    std::set<std::string_view> seen;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        CORVANE_TRY_VOID(validate_filename(f.filename));
        if (!seen.insert(f.filename).second) return std::unexpected(ValidationError::DuplicateFilename{f.filename});
        if (f.bytes.empty()) return std::unexpected(ValidationError::EmptyFile{f.filename});
        if (f.bytes.find('\0') != std::string::npos) return std::unexpected(ValidationError::NulBytes{f.filename});
        if (f.bytes.size() > max_file_bytes)
            return std::unexpected(ValidationError::FileTooLarge{f.filename, f.bytes.size(), max_file_bytes});
        // The sum stays small because each file has already passed its own limit. Eight files of
        // 2,097,152 bytes reach exactly 16,777,216 and pass; one more byte in a ninth is refused.
        // The error carries the sum so far, not the size of the whole bundle.
        total += f.bytes.size();
        if (total > max_bundle_bytes) return std::unexpected(ValidationError::BundleTooLarge{total, max_bundle_bytes});
    }
    return {};
}

// Each length goes in before its bytes so that boundaries count. Without them, name "ab" with
// content "c" and name "a" with content "bc" would both hash "abc". Changing this framing changes
// every bundle's identity.
std::string bundle_digest(std::span<const SourceFile> files) {
    Sha256 h;
    for (const auto& f : files) {
        h.update_length(f.filename.size());
        h.update(f.filename);
        h.update_length(f.bytes.size());
        h.update(f.bytes);
    }
    return h.hex();
}

// No length is mixed in, so this equals the plain SHA-256 of the bytes and differs from
// bundle_digest of a file holding them.
std::string hex_digest(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

// Upper case sorts before lower case: "Z.mib" comes before "a.mib". Equal names keep their given
// order.
void sort_by_filename(std::vector<SourceFile>& files) { std::ranges::stable_sort(files, {}, &SourceFile::filename); }

}  // namespace corvane::mib
