#pragma once
// The MIB catalogue: one record per installed bundle with its state, size,
// validation summary, provenance and modules, the registration the store
// catalogues a new bundle from, and the match of a catalogued record against
// a registration built afresh from the bundle's installed manifest.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/json/record.hpp"
#include "libs/records/error.hpp"

namespace corvane::records {

enum class MibBundleState : std::uint8_t { disabled, enabled, degraded, removing };

// "invalid MIB bundle state in SQLite: {}" for anything but an exact text.
std::expected<MibBundleState, Error> mib_bundle_state_from_database(std::string_view stored);

// Equal when kind and display_source are equal and each optional field is
// absent on both sides or present on both with equal values.
struct MibProvenance {
    std::string kind;
    std::string display_source;
    std::optional<std::string> publisher;
    std::optional<std::string> source_uri;
    std::optional<std::string> license_id;
    std::optional<std::uint64_t> acquired_at_ms;
    friend bool operator==(const MibProvenance&, const MibProvenance&) = default;
};

// Revisions in descending byte order, unique. Equal field by field, the
// revision lists position by position.
struct MibModuleRegistration {
    std::string name;
    std::uint32_t source_ordinal = 0;
    std::string language;
    std::optional<std::string> identity_oid;
    std::vector<std::string> revisions;
    friend bool operator==(const MibModuleRegistration&, const MibModuleRegistration&) = default;
};

struct MibBundleRecord {
    std::string bundle_sha256;
    MibBundleState state = MibBundleState::disabled;
    std::uint64_t installed_at_ms = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t file_count = 0;
    std::string validator;
    std::string validator_version;
    std::uint32_t validation_protocol_version = 0;
    std::uint32_t diagnostic_count = 0;
    std::uint32_t warning_count = 0;
    MibProvenance provenance;
    std::vector<MibModuleRegistration> modules;  // by name ascending
    friend bool operator==(const MibBundleRecord&, const MibBundleRecord&) = default;
};

// What the store catalogues a bundle from; never written as JSON.
struct MibBundleRegistration {
    std::string bundle_sha256;
    std::uint64_t installed_at_ms = 0;
    std::uint64_t total_bytes = 0;
    std::uint32_t file_count = 0;
    std::string validator;
    std::string validator_version;
    std::uint32_t validation_protocol_version = 0;
    std::uint32_t diagnostic_count = 0;
    std::uint32_t warning_count = 0;
    MibProvenance provenance;
    std::vector<MibModuleRegistration> modules;
    friend bool operator==(const MibBundleRegistration&, const MibBundleRegistration&) = default;
};

// Whether a catalogued record agrees with a registration built from the
// bundle's installed manifest: every field but state and installed_at_ms,
// texts byte for byte, modules position by position (both sides in the
// catalogue's order).
bool catalogue_matches(const MibBundleRecord& record, const MibBundleRegistration& registration);

// The refusal of the enable path when the match fails.
std::string catalogue_mismatch_message(std::string_view bundle_sha256);

// 64 characters of 0-9 and a-f.
bool is_bundle_digest(std::string_view text);

}  // namespace corvane::records

template <>
struct corvane::json::Enum<corvane::records::MibBundleState> {
    using E = corvane::records::MibBundleState;
    static constexpr std::array names = {
        std::pair{E::disabled, std::string_view{"disabled"}},
        std::pair{E::enabled, std::string_view{"enabled"}},
        std::pair{E::degraded, std::string_view{"degraded"}},
        std::pair{E::removing, std::string_view{"removing"}},
    };
};

template <>
struct corvane::json::Record<corvane::records::MibProvenance> {
    using R = corvane::records::MibProvenance;
    static constexpr std::string_view name = "MibProvenance";
    static constexpr auto fields = Fields{
        field("kind", &R::kind),
        field("display_source", &R::display_source),
        field("publisher", &R::publisher),
        field("source_uri", &R::source_uri),
        field("license_id", &R::license_id),
        field("acquired_at_ms", &R::acquired_at_ms),
    };
};

template <>
struct corvane::json::Record<corvane::records::MibModuleRegistration> {
    using R = corvane::records::MibModuleRegistration;
    static constexpr std::string_view name = "MibModuleRegistration";
    static constexpr auto fields = Fields{
        field("name", &R::name),           field("source_ordinal", &R::source_ordinal),
        field("language", &R::language),   field("identity_oid", &R::identity_oid),
        field("revisions", &R::revisions),
    };
};

template <>
struct corvane::json::Record<corvane::records::MibBundleRecord> {
    using R = corvane::records::MibBundleRecord;
    static constexpr std::string_view name = "MibBundleRecord";
    static constexpr auto fields = Fields{
        field("bundle_sha256", &R::bundle_sha256),
        field("state", &R::state),
        field("installed_at_ms", &R::installed_at_ms),
        field("total_bytes", &R::total_bytes),
        field("file_count", &R::file_count),
        field("validator", &R::validator),
        field("validator_version", &R::validator_version),
        field("validation_protocol_version", &R::validation_protocol_version),
        field("diagnostic_count", &R::diagnostic_count),
        field("warning_count", &R::warning_count),
        field("provenance", &R::provenance),
        field("modules", &R::modules),
    };
};

// Compiled once, in codec_catalogue.cpp.
CORVANE_JSON_EXTERN_CODEC(corvane::records::MibProvenance);
CORVANE_JSON_EXTERN_CODEC(corvane::records::MibModuleRegistration);
CORVANE_JSON_EXTERN_CODEC(corvane::records::MibBundleRecord);
