/*
 * Checks vendor profile definitions, finds the profile that fits a device's sysObjectID and words
 * the errors. validate_profile_set runs validate_definition on an entry before comparing it with
 * the earlier ones, and both stop at the first failure, handed back through std::expected. OIDs
 * are compared as arcs or as canonical text, both from parse_oid, rather than as typed. The
 * functions keep no state between calls, but a match borrows from the list it was given.
 */
#include "libs/mib/profile.hpp"

#include <fmt/format.h>

#include <map>
#include <set>
#include <tuple>

#include "libs/sys/expected.hpp"
#include "libs/sys/overloaded.hpp"
#include "libs/text/quote.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::mib {
namespace {

using text::contains_control;
using text::quoted_form;

std::unexpected<ProfileError> invalid(std::string message) {
    return std::unexpected(ProfileError::invalid_definition(std::move(message)));
}

// Spelled out instead of using isalpha and isdigit, which may depend on the locale and are
// undefined for negative char values.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// One lambda per alternative and no catch-all, so an alternative added to Detail does not compile
// until it is given its text here.
std::string ProfileError::message() const {
    return std::visit(
        sys::Overloaded{
            [](const InvalidDefinition& e) { return fmt::format("vendor profile validation failed: {}", e.message); },
            [](const BundleValidation& e) { return fmt::format("MIB bundle validation failed: {}", e.message); },
            [](const DigestMismatch& e) {
                return fmt::format("MIB bundle {} does not match profile digest {}", e.bundle_digest, e.profile_digest);
            },
            [](const ModuleMissing& e) {
                return fmt::format("MIB module {} is not present in the selected bundle", quoted_form(e.module));
            },
            [](const ObjectMissing& e) {
                return fmt::format("MIB object {}::{} is not present in the selected bundle", e.module, e.object);
            },
            [](const WrongKind& e) {
                return fmt::format("MIB object {}::{} is {}, not the requested {}", e.module, e.object, e.kind,
                                   e.requested);
            },
            [](const NotReadable& e) {
                return fmt::format("MIB object {}::{} is not readable ({})", e.module, e.object, e.access);
            },
            [](const InvalidOid& e) {
                return fmt::format("sysObjectID {} is not a valid numeric OID", quoted_form(e.text));
            },
            [](const AmbiguousMatch& e) {
                return fmt::format("sysObjectID {} matches profiles {} and {} equally", e.sys_object_id,
                                   quoted_form(e.first), quoted_form(e.second));
            },
        },
        detail_);
}

std::string_view selector_mode_text(SelectorMode mode) { return json::enum_text(mode); }

bool valid_identifier(std::string_view text) {
    // The empty test comes first because front() needs a character. "ifDescr" passes; "2ndTable"
    // fails here on its first byte, "if_descr" in the loop on the underscore.
    if (text.empty() || text.size() > 96 || !ascii_letter(text.front())) return false;
    for (char c : text)
        if (!ascii_letter(c) && !ascii_digit(c) && c != '-') return false;
    return true;
}

std::expected<ParsedOid, ProfileError> parse_oid(std::string_view text) {
    // Hides the file's invalid() helper inside this function: a bad OID must come back as
    // InvalidOid with the rejected text, not as InvalidDefinition.
    auto invalid = [](const auto& e) { return ProfileError::invalid_oid(e.text()); };
    CORVANE_TRY_MAP(auto parsed, text::parse_oid(text, profile_oid_rules), invalid);
    return parsed;
}

// Looks at the definition alone and ignores `enabled`, so a disabled profile must be well formed
// too. Whether the bundle really holds the named objects is not decided here.
std::expected<void, ProfileError> validate_definition(const VendorProfileDefinition& d) {
    // The limit applies to the trimmed name: 96 letters with a space on each side pass. The stored
    // name is left as it is.
    std::string_view name = text::trim(d.name);
    if (name.empty() || name.size() > max_profile_name_bytes || contains_control(name))
        return invalid("profile name is outside bounds");

    // The loop can only clear the flag, so a wrong length stays wrong. Uppercase A-F is refused,
    // which leaves one spelling per digest.
    bool digest_ok = d.bundle_sha256.size() == 64;
    for (char c : d.bundle_sha256)
        if (!ascii_digit(c) && !(c >= 'a' && c <= 'f')) digest_ok = false;
    if (!digest_ok) return invalid("bundle digest must be 64 lowercase hexadecimal characters");

    if (d.sys_object_id_prefixes.empty() || d.sys_object_id_prefixes.size() > max_profile_prefixes)
        return invalid(fmt::format("profile match-prefix count must be between 1 and {}", max_profile_prefixes));
    static constexpr std::uint32_t enterprises[] = {1, 3, 6, 1, 4, 1};
    for (const auto& prefix : d.sys_object_id_prefixes) {
        CORVANE_TRY(const auto parsed, parse_oid(prefix));
        // Seven arcs are the six of 1.3.6.1.4.1 plus at least an enterprise number: 1.3.6.1.4.1
        // itself is refused, 1.3.6.1.4.1.99 passes. The size test also keeps the loop below from
        // reading past a shorter OID.
        bool below = parsed.arcs.size() >= 7;
        for (std::size_t i = 0; below && i < 6; ++i) below = parsed.arcs[i] == enterprises[i];
        if (!below)
            return invalid(
                fmt::format("sysObjectID prefix {} must identify a private enterprise subtree", quoted_form(prefix)));
    }

    if (d.objects.empty() || d.objects.size() > max_profile_selectors)
        return invalid(fmt::format("profile selector count must be between 1 and {}", max_profile_selectors));
    // The views borrow from d.objects, which outlives the set. As the mode is part of the key, one
    // object may appear once as scalar and once as column; a different label or row_limit does not
    // make a selector distinct.
    std::set<std::tuple<std::string_view, std::string_view, SelectorMode>> seen;
    for (const auto& s : d.objects) {
        if (!valid_identifier(s.module) || !valid_identifier(s.symbol))
            return invalid(fmt::format("invalid MIB selector {}::{}", s.module, s.symbol));
        if (s.label.size() > max_selector_label_bytes || contains_control(s.label))
            return invalid(fmt::format("label for {}::{} is outside bounds", s.module, s.symbol));
        // A column must state its limit, and the unset case is tested before the value is read.
        // For a scalar, a row_limit of any value is an error, even 0.
        if (s.mode == SelectorMode::column) {
            if (!s.row_limit || *s.row_limit < 1 || *s.row_limit > max_column_row_limit)
                return invalid(fmt::format("column {}::{} row_limit must be between 1 and {}", s.module, s.symbol,
                                           max_column_row_limit));
        } else if (s.row_limit) {
            return invalid(fmt::format("scalar {}::{} cannot set row_limit", s.module, s.symbol));
        }
        if (!seen.emplace(s.module, s.symbol, s.mode).second)
            return invalid(
                fmt::format("duplicate selector {}::{} ({})", s.module, s.symbol, selector_mode_text(s.mode)));
    }
    return {};
}

std::expected<void, ProfileError> validate_profile_set(const std::vector<VendorProfileDefinition>& definitions) {
    if (definitions.size() > max_profiles)
        return invalid(fmt::format("profile count {} exceeds limit {}", definitions.size(), max_profiles));
    // Names are compared trimmed: every later use of a name (scan results,
    // the store's catalogue) is the trimmed one, so " a" and "a" would collide there.
    std::set<std::string_view> names;
    // Keyed by canonical text, so two spellings of one OID collide. Only equal prefixes do:
    // 1.3.6.1.4.1.99 and 1.3.6.1.4.1.99.1 may belong to different profiles, since matching prefers
    // the longer. A prefix repeated within one definition is refused as well.
    std::map<std::string, std::string_view> prefixes;  // canonical prefix -> first profile's name
    for (const auto& d : definitions) {
        CORVANE_TRY_VOID(validate_definition(d));
        if (!names.insert(text::trim(d.name)).second)
            return invalid(fmt::format("duplicate vendor profile name {}", quoted_form(d.name)));
        for (const auto& prefix : d.sys_object_id_prefixes) {
            CORVANE_TRY(const auto parsed, parse_oid(prefix));  // accepted by validate_definition above
            auto [it, fresh] = prefixes.emplace(parsed.canonical, d.name);
            if (!fresh)
                return invalid(fmt::format("profiles {} and {} use the same sysObjectID prefix {}",
                                           quoted_form(it->second), quoted_form(d.name), parsed.canonical));
        }
    }
    return {};
}

std::expected<std::optional<ProfileMatch>, ProfileError> match_profile_with_prefix(
    const std::vector<ResolvedVendorProfile>& profiles, std::string_view sys_object_id) {
    // Parsed before the loop, so a malformed sysObjectID is an error even when the list is empty.
    CORVANE_TRY(const auto target, parse_oid(sys_object_id));
    std::optional<ProfileMatch> best;
    std::size_t best_arcs = 0;
    for (const auto& profile : profiles) {
        if (!profile.enabled) continue;
        for (const auto& prefix : profile.sys_object_id_prefixes) {
            CORVANE_TRY(const auto parsed, parse_oid(prefix));
            const auto& arcs = parsed.arcs;
            // Needed before std::equal, which takes its length from the prefix and would read
            // beyond a shorter target.
            if (arcs.size() > target.arcs.size()) continue;
            // Comparing arcs rather than text keeps 1.3.6.1.4.1.99 from matching 1.3.6.1.4.1.999.
            if (!std::equal(arcs.begin(), arcs.end(), target.arcs.begin())) continue;
            // For target 1.3.6.1.4.1.99.1.5, a seven-arc prefix ending in 99 gives way to an
            // eight-arc one ending in 99.1, whichever is listed first.
            if (!best || arcs.size() > best_arcs) {
                best = ProfileMatch{&profile, prefix};
                // Two prefixes of equal length that both match the target are the same OID, so
                // length cannot choose between their profiles.
                best_arcs = arcs.size();
            } else if (arcs.size() == best_arcs && profile.name != best->profile->name) {
                return std::unexpected(
                    ProfileError::ambiguous_match(target.canonical, best->profile->name, profile.name));
            }
        }
    }
    // Empty when no enabled profile matches, which is not an error.
    return best;
}

}  // namespace corvane::mib

CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::VendorProfileSelector);
CORVANE_JSON_INSTANTIATE_CODEC(corvane::mib::VendorProfileDefinition);
