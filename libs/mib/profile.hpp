/*
 * Carries a profile from JSON to a match: the Record tables at the end map JSON fields to
 * VendorProfileDefinition, the validate functions check it, and match_profile_with_prefix works on
 * the resolved form. The structs are plain holders that enforce nothing, so validation has to come
 * before a definition is relied on. Failures of the functions here travel as ProfileError, which
 * keeps their parts separate until message() is called.
 */
#pragma once
// Vendor profiles: the operator's definitions (configuration file and control
// protocol), the resolved form the SNMP collector reads, their validation and
// the matching of a device's sysObjectID.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/text/oid.hpp"

namespace corvane::mib {

// The mode decides whether a row_limit is required (column) or forbidden (scalar);
// validate_definition enforces it.
enum class SelectorMode : std::uint8_t { scalar, column };

struct VendorProfileSelector {
    // Module and symbol must each pass valid_identifier.
    std::string module;
    std::string symbol;
    SelectorMode mode = SelectorMode::scalar;
    // May be empty; otherwise at most max_selector_label_bytes and free of control characters.
    std::string label;
    // Optional so that "not set" differs from 0: a scalar must leave it unset, a column must set 1
    // to max_column_row_limit.
    std::optional<std::uint64_t> row_limit;
    friend bool operator==(const VendorProfileSelector&, const VendorProfileSelector&) = default;
};

struct VendorProfileDefinition {
    // Kept as typed. Validation trims only a view of it, so code that compares or shows names has
    // to trim for itself.
    std::string name;
    // Exactly 64 lowercase hexadecimal digits, the text form of a 32-byte SHA-256.
    std::string bundle_sha256;
    // One to max_profile_prefixes entries, each reaching below 1.3.6.1.4.1. No two definitions of
    // a validated set share one.
    std::vector<std::string> sys_object_id_prefixes;
    // Off unless set. A disabled definition is still validated and still takes up its name and
    // prefixes within the set.
    bool enabled = false;
    std::vector<VendorProfileSelector> objects;
    friend bool operator==(const VendorProfileDefinition&, const VendorProfileDefinition&) = default;
};

// In memory only: built by the MIB library's resolution from a definition.
struct ResolvedVendorSelector {
    std::string module;
    std::string symbol;
    SelectorMode mode = SelectorMode::scalar;
    std::string label;
    std::optional<std::uint64_t> row_limit;
    std::string oid;  // numeric; scalars end in ".0"
    friend bool operator==(const ResolvedVendorSelector&, const ResolvedVendorSelector&) = default;
};

// Matching reads only the name, the prefixes and `enabled`. It parses the prefixes again, so one
// that is not a valid OID in an enabled profile can make the whole match fail.
struct ResolvedVendorProfile {
    std::string name;  // trimmed
    std::string bundle_sha256;
    std::vector<std::string> sys_object_id_prefixes;  // canonical
    std::vector<ResolvedVendorSelector> selectors;
    std::uint64_t maximum_values = 0;
    bool enabled = false;
    friend bool operator==(const ResolvedVendorProfile&, const ResolvedVendorProfile&) = default;
};

// This limit and the label's count bytes, not characters, so a UTF-8 name with multi-byte letters
// reaches it sooner.
inline constexpr std::size_t max_profile_name_bytes = 96;
inline constexpr std::size_t max_profile_prefixes = 16;
inline constexpr std::size_t max_profile_selectors = 64;
inline constexpr std::size_t max_selector_label_bytes = 128;
inline constexpr std::uint64_t max_column_row_limit = 128;
inline constexpr std::size_t max_profiles = 32;
inline constexpr std::uint64_t max_profile_values = 512;
// SMI allows an OID at most 128 sub-identifiers.
inline constexpr std::size_t max_oid_arcs = 128;

// Holds one alternative of Detail with the values that belong to it. Callers can branch with
// kind() or is<V>() and read the parts through detail() instead of searching the message text.
class ProfileError {
public:
    // The message is the bare reason; ProfileError::message() puts "vendor profile validation
    // failed: " in front.
    struct InvalidDefinition {
        std::string message;
        friend bool operator==(const InvalidDefinition&, const InvalidDefinition&) = default;
    };
    struct BundleValidation {
        std::string message;
        friend bool operator==(const BundleValidation&, const BundleValidation&) = default;
    };
    struct DigestMismatch {
        std::string profile_digest;
        std::string bundle_digest;
        friend bool operator==(const DigestMismatch&, const DigestMismatch&) = default;
    };
    struct ModuleMissing {
        std::string module;
        friend bool operator==(const ModuleMissing&, const ModuleMissing&) = default;
    };
    struct ObjectMissing {
        std::string module;
        std::string object;
        friend bool operator==(const ObjectMissing&, const ObjectMissing&) = default;
    };
    struct WrongKind {
        std::string module;
        std::string object;
        std::string kind;       // as the MIB parser names it
        std::string requested;  // "scalar" or "column"
        friend bool operator==(const WrongKind&, const WrongKind&) = default;
    };
    struct NotReadable {
        std::string module;
        std::string object;
        std::string access;
        friend bool operator==(const NotReadable&, const NotReadable&) = default;
    };
    struct InvalidOid {
        std::string text;
        friend bool operator==(const InvalidOid&, const InvalidOid&) = default;
    };
    // `first` is the profile met earlier in the list, `second` the one that tied with it.
    struct AmbiguousMatch {
        std::string sys_object_id;  // canonical
        std::string first;
        std::string second;
        friend bool operator==(const AmbiguousMatch&, const AmbiguousMatch&) = default;
    };
    using Detail = std::variant<InvalidDefinition, BundleValidation, DigestMismatch, ModuleMissing, ObjectMissing,
                                WrongKind, NotReadable, InvalidOid, AmbiguousMatch>;
    // In the order of Detail's alternatives.
    enum class Kind {
        invalid_definition,
        bundle_validation,
        digest_mismatch,
        module_missing,
        object_missing,
        wrong_kind,
        not_readable,
        invalid_oid,
        ambiguous_match
    };

    // Left implicit on purpose of use: the factories below return a braced alternative, which
    // would not compile with an explicit constructor.
    ProfileError(Detail detail) : detail_(std::move(detail)) {}

    static ProfileError invalid_definition(std::string message) { return {InvalidDefinition{std::move(message)}}; }
    static ProfileError bundle_validation(std::string message) { return {BundleValidation{std::move(message)}}; }
    // Both arguments are strings, so a swap would compile unnoticed: the profile's digest goes
    // first here, although message() prints the bundle's first.
    static ProfileError digest_mismatch(std::string profile_digest, std::string bundle_digest) {
        return {DigestMismatch{std::move(profile_digest), std::move(bundle_digest)}};
    }
    static ProfileError module_missing(std::string module) { return {ModuleMissing{std::move(module)}}; }
    static ProfileError object_missing(std::string module, std::string object) {
        return {ObjectMissing{std::move(module), std::move(object)}};
    }
    static ProfileError wrong_kind(std::string module, std::string object, std::string kind, std::string requested) {
        return {WrongKind{std::move(module), std::move(object), std::move(kind), std::move(requested)}};
    }
    static ProfileError not_readable(std::string module, std::string object, std::string access) {
        return {NotReadable{std::move(module), std::move(object), std::move(access)}};
    }
    static ProfileError invalid_oid(std::string text) { return {InvalidOid{std::move(text)}}; }
    static ProfileError ambiguous_match(std::string sys_object_id, std::string first, std::string second) {
        return {AmbiguousMatch{std::move(sys_object_id), std::move(first), std::move(second)}};
    }

    // Casts the variant's index: DigestMismatch is alternative 2 and digest_mismatch is enumerator
    // 2. An alternative added to one list must go to the same place in the other, or later kinds
    // are misreported without a compile error.
    Kind kind() const { return static_cast<Kind>(detail_.index()); }
    const Detail& detail() const { return detail_; }
    template <class V>
    bool is() const {
        // V must be one of Detail's alternatives; other types do not compile.
        return std::holds_alternative<V>(detail_);
    }
    // The user-visible text.
    std::string message() const;

    // Equal means the same alternative with equal fields.
    friend bool operator==(const ProfileError&, const ProfileError&) = default;

private:
    Detail detail_;
};

using text::ParsedOid;

// sysObjectIDs and their prefixes: 32-bit arcs, at most max_oid_arcs of them.
inline constexpr text::OidRules profile_oid_rules{.max_arc = 0xFFFFFFFF, .max_arcs = max_oid_arcs};

// One matched profile of the list handed to match_profile_with_prefix, and
// that profile's prefix text that matched.
struct ProfileMatch {
    // Borrowed, like the prefix: both point into the caller's list and dangle once that list is
    // destroyed or its elements move. Never null in a match that match_profile_with_prefix
    // returns.
    const ResolvedVendorProfile* profile = nullptr;
    std::string_view prefix;
};

std::string_view selector_mode_text(SelectorMode mode);

// MIB module and object names: 1 to 96 bytes, an ASCII letter first, then
// ASCII letters, digits and hyphens.
bool valid_identifier(std::string_view text);

// Applies profile_oid_rules. On success the result holds the numeric arcs and the canonical text;
// on failure the error is InvalidOid.
std::expected<ParsedOid, ProfileError> parse_oid(std::string_view text);

// Checks one definition by itself; clashes of names or prefixes between definitions are found only
// by validate_profile_set.
std::expected<void, ProfileError> validate_definition(const VendorProfileDefinition& definition);

// The whole list, disabled definitions included.
std::expected<void, ProfileError> validate_profile_set(const std::vector<VendorProfileDefinition>& definitions);

// The enabled profile with the longest prefix of the sysObjectID, if any.
std::expected<std::optional<ProfileMatch>, ProfileError> match_profile_with_prefix(
    const std::vector<ResolvedVendorProfile>& profiles, std::string_view sys_object_id);

}  // namespace corvane::mib

template <>
struct corvane::json::Enum<corvane::mib::SelectorMode> {
    // A new mode needs its pair here as well as its enumerator. The texts are spelled apart from
    // the enumerators, so renaming an enumerator need not change them.
    static constexpr std::array names = {
        std::pair{corvane::mib::SelectorMode::scalar, std::string_view{"scalar"}},
        std::pair{corvane::mib::SelectorMode::column, std::string_view{"column"}},
    };
};

template <>
struct corvane::json::Record<corvane::mib::VendorProfileSelector> {
    using S = corvane::mib::VendorProfileSelector;
    static constexpr std::string_view name = "VendorProfileSelector";
    // Keys are string literals, so renaming a member does not change the JSON. Only label and
    // row_limit carry a default; a default on mode would hide a forgotten one.
    static constexpr auto fields = Fields{
        field("module", &S::module),
        field("symbol", &S::symbol),
        field("mode", &S::mode),
        field("label", &S::label).with_default(),
        field("row_limit", &S::row_limit).default_none(),
    };
};

template <>
struct corvane::json::Record<corvane::mib::VendorProfileDefinition> {
    using D = corvane::mib::VendorProfileDefinition;
    static constexpr std::string_view name = "VendorProfileDefinition";
    // `objects` is a list of VendorProfileSelector and so depends on the Record above. `enabled`
    // has a default, its member initialiser being false.
    static constexpr auto fields = Fields{
        field("name", &D::name),
        field("bundle_sha256", &D::bundle_sha256),
        field("sys_object_id_prefixes", &D::sys_object_id_prefixes),
        field("enabled", &D::enabled).with_default(),
        field("objects", &D::objects),
    };
};

// Compiled once, in profile.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::mib::VendorProfileSelector);
CORVANE_JSON_EXTERN_CODEC(corvane::mib::VendorProfileDefinition);
