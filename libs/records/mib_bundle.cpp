/*
 * Turns stored state texts into enum values, compares a catalogued bundle with a registration, and
 * checks the form of a digest. The functions share no state and can be called in any order.
 */
#include "libs/records/mib_bundle.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::records {

std::expected<MibBundleState, Error> mib_bundle_state_from_database(std::string_view stored) {
    if (auto s = json::enum_from_text<MibBundleState>(stored)) return *s;
    return std::unexpected(Error::stored_value("MIB bundle state", stored));
}

// The two sides are different types, so no defaulted comparison applies: a field added to both
// must also be added here, or a difference in it goes unnoticed.
bool catalogue_matches(const MibBundleRecord& record, const MibBundleRegistration& registration) {
    // In the order of the catalogue check; the state and the installation
    // time are no property of the bundle's files.
    return record.bundle_sha256 == registration.bundle_sha256 && record.total_bytes == registration.total_bytes &&
           record.file_count == registration.file_count && record.validator == registration.validator &&
           record.validator_version == registration.validator_version &&
           record.validation_protocol_version == registration.validation_protocol_version &&
           record.diagnostic_count == registration.diagnostic_count &&
           record.warning_count == registration.warning_count && record.provenance == registration.provenance &&
           record.modules == registration.modules;
}

std::string catalogue_mismatch_message(std::string_view bundle_sha256) {
    return fmt::format("MIB bundle {} catalogue metadata does not match its immutable manifest", bundle_sha256);
}

// The length test is needed as well, since all_of is true for an empty text. Uppercase A to F is
// refused.
bool is_bundle_digest(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace corvane::records
