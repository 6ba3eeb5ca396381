/*
 * Wraps a variant with one small struct for each way an operation can fail. Code returns one of
 * the structs, which converts to the class by itself; a receiver asks with is() or get() which
 * kind it has, or prints message(). The helpers at the end build ready-made failed results for
 * functions returning std::expected.
 */
#pragma once
// The one error of the MIB library's manifest and file operations; message()
// is what clients and logs show.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane::mib::library {

class ManifestError {
public:
    struct NotInstallable {
        friend bool operator==(const NotInstallable&, const NotInstallable&) = default;
    };
    struct TruncatedFindings {
        friend bool operator==(const TruncatedFindings&, const TruncatedFindings&) = default;
    };
    struct UnknownSource {
        std::string module;
        std::string source;
        friend bool operator==(const UnknownSource&, const UnknownSource&) = default;
    };
    struct CountRange {
        friend bool operator==(const CountRange&, const CountRange&) = default;
    };
    // Carries no size; message() prints the limit from max_manifest_bytes.
    struct ManifestTooLarge {
        friend bool operator==(const ManifestTooLarge&, const ManifestTooLarge&) = default;
    };
    struct Serialization {
        std::string text;
        friend bool operator==(const Serialization&, const Serialization&) = default;
    };
    struct InvalidSourceSet {
        std::string text;
        friend bool operator==(const InvalidSourceSet&, const InvalidSourceSet&) = default;
    };
    // Keeps text only, so a caller that must branch on an errno value needs it before it is turned
    // into this.
    struct Io {
        std::string text;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct DigestConflict {
        std::string digest;
        friend bool operator==(const DigestConflict&, const DigestConflict&) = default;
    };
    using Variant = std::variant<NotInstallable, TruncatedFindings, UnknownSource, CountRange, ManifestTooLarge,
                                 Serialization, InvalidSourceSet, Io, DigestConflict>;

    // The constraint keeps this template to types the variant can be built from, so that copying a
    // ManifestError still goes to the copy constructor.
    template <class V>
    requires std::is_constructible_v<Variant, V&&> ManifestError(V&& v)
        : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant

    const Variant& value() const { return value_; }
    template <class V>
    const V* get() const {
        // Null when another kind is held; otherwise it points into this object and is good only
        // while the object lives unchanged.
        return std::get_if<V>(&value_);
    }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value_);
    }

    std::string message() const;

    // Equal means the same kind with the same texts.
    friend bool operator==(const ManifestError&, const ManifestError&) = default;

private:
    Variant value_;
};

// `Io` with "description (os error N)".
ManifestError io_error(int os_error);

// The refusals the library's steps return.
inline std::unexpected<ManifestError> os_failure(int error) { return std::unexpected(io_error(error)); }
// The text is only the detail, since message() puts "MIB source set differs from the validated
// manifest: " before it.
inline std::unexpected<ManifestError> invalid(std::string text) {
    return std::unexpected<ManifestError>(ManifestError::InvalidSourceSet{std::move(text)});
}

}  // namespace corvane::mib::library
