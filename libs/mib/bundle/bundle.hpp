#pragma once
// A MIB bundle in memory: its files, the limits every bundle obeys, the
// file-name rule, the digests that identify it, and the refusal of a bundle.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::mib {

// One source file: its name without any directory part, and its bytes (not
// necessarily UTF-8).
struct SourceFile {
    std::string filename;
    std::string bytes;
    friend bool operator==(const SourceFile&, const SourceFile&) = default;
};

inline constexpr std::size_t max_files = 64;
inline constexpr std::uint64_t max_file_bytes = 2'097'152;
inline constexpr std::uint64_t max_bundle_bytes = 16'777'216;
inline constexpr std::size_t max_modules = 128;
inline constexpr std::uint64_t max_objects = 50'000;
inline constexpr std::size_t max_filename_bytes = 128;
inline constexpr std::size_t max_report_diagnostics = 512;
inline constexpr std::size_t max_report_unresolved = 512;

// Why a bundle (or one file name) is refused; message() is what the
// administrator reads.
class ValidationError {
public:
    struct EmptyBundle {};
    struct TooManyFiles {
        std::uint64_t count;
        std::uint64_t limit;
    };
    struct InvalidFilename {
        std::string filename;
    };
    // A report names each file, and a report is JSON text.
    struct FilenameNotUtf8 {
        std::string filename;
    };
    struct DuplicateFilename {
        std::string filename;
    };
    struct EmptyFile {
        std::string filename;
    };
    struct NulBytes {
        std::string filename;
    };
    struct FileTooLarge {
        std::string filename;
        std::uint64_t bytes;
        std::uint64_t limit;
    };
    struct BundleTooLarge {
        std::uint64_t bytes;
        std::uint64_t limit;
    };
    struct NoModule {
        std::string filename;
    };
    struct DuplicateModule {
        std::string module;
        std::string first_file;
        std::string second_file;
    };
    struct ReservedModule {
        std::string filename;
        std::string module;
    };
    struct TooManyModules {
        std::uint64_t count;
        std::uint64_t limit;
    };
    struct TooManyObjects {
        std::uint64_t count;
        std::uint64_t limit;
    };
    struct Loader {
        std::string text;
    };

    using Variant = std::variant<EmptyBundle, TooManyFiles, InvalidFilename, FilenameNotUtf8, DuplicateFilename,
                                 EmptyFile, NulBytes, FileTooLarge, BundleTooLarge, NoModule, DuplicateModule,
                                 ReservedModule, TooManyModules, TooManyObjects, Loader>;

    template <class V>
    requires std::is_constructible_v<Variant, V&&> ValidationError(V&& v)
        : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

    const Variant& value() const { return value_; }
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value_);
    }

    std::string message() const;

private:
    Variant value_;
};

// The file-name rule: 1 to 128 bytes, not "." or "..", no slash or backslash,
// no control character, and after a last dot one of my, mib, smi, txt (any
// ASCII case).
std::expected<void, ValidationError> validate_filename(std::string_view name);

// Steps that need no parser, in the caller's order: the file count, then per
// file its name, uniqueness, emptiness, NUL bytes, size and the running sum.
std::expected<void, ValidationError> check_files(std::span<const SourceFile> files);

// SHA-256 over each file's framed name and content, in the order given; only
// a list sorted by name gives the bundle's identity.
std::string bundle_digest(std::span<const SourceFile> files);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string hex_digest(std::string_view bytes);

// Sorts by file name in byte order (stable).
void sort_by_filename(std::vector<SourceFile>& files);

}  // namespace corvane::mib
