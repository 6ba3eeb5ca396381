/*
 * Builds the vendor profile catalogue for listing, and checks and merges the values collected for
 * a profile. vendor_profile_catalogue joins each configured definition with its resolved form, if
 * there is one, and vendor_profile_list sorts and cuts the result. For collected values,
 * check_vendor_profile_snapshot tests a snapshot against the observations, while
 * merge_vendor_profile_snapshot combines it with what is stored. The merge does no checking of its
 * own, so a snapshot has to be checked before it gets there. The functions keep no state between
 * calls.
 */
#include "libs/records/vendor_profile.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "libs/records/text.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::records {

namespace {

// Clamps instead of wrapping: 2^32 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturated_u32(std::uint64_t n) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Returns a pointer into resolved, or null if no name matches, so the span's storage must outlive
// its use.
const mib::ResolvedVendorProfile* resolved_form(std::span<const mib::ResolvedVendorProfile> resolved,
                                                std::string_view configured_name) {
    // Resolution trims the name, so a name configured with blanks around it
    // is found under its trimmed form.
    const std::string_view name = text::trim(configured_name);
    for (const auto& r : resolved)
        if (r.name == name) return &r;
    return nullptr;
}

const mib::ResolvedVendorSelector* resolved_selector(const mib::ResolvedVendorProfile* profile,
                                                     const mib::VendorProfileSelector& selector) {
    // Accepts a null profile so that the catalogue can look up selectors without first testing
    // whether the definition was resolved.
    if (!profile) return nullptr;
    for (const auto& s : profile->selectors)
        if (s.module == selector.module && s.symbol == selector.symbol) return &s;
    return nullptr;
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A MIB module or object name: 1 to 96 bytes, an ASCII letter, then ASCII
// letters, digits and hyphens.
bool is_mib_name(std::string_view s) {
    if (s.empty() || s.size() > 96 || !ascii_letter(s.front())) return false;
    return std::ranges::all_of(s, [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-'; });
}

}  // namespace

// ---------------------------------------------------------------- catalogue

std::vector<VendorProfileRecord> vendor_profile_catalogue(std::span<const mib::VendorProfileDefinition> definitions,
                                                          std::span<const mib::ResolvedVendorProfile> resolved) {
    std::vector<VendorProfileRecord> out;
    out.reserve(definitions.size());
    for (const auto& d : definitions) {
        const mib::ResolvedVendorProfile* form = resolved_form(resolved, d.name);
        VendorProfileRecord r;
        r.name = d.name;
        r.bundle_sha256 = d.bundle_sha256;
        r.enabled = d.enabled;
        // Zero stands for a definition with no resolved form; such a definition is still listed.
        r.maximum_values = form ? saturated_u32(form->maximum_values) : 0;
        r.sys_object_id_prefixes = d.sys_object_id_prefixes;
        for (const auto& s : d.objects) {
            const mib::ResolvedVendorSelector* rs = resolved_selector(form, s);
            VendorProfileSelectorRecord sr;
            sr.module = s.module;
            sr.symbol = s.symbol;
            sr.mode = std::string(json::enum_text(s.mode));
            // The label falls back from the resolved one to the configured one and then to the
            // symbol. Trimming only decides whether the configured label is blank; the label
            // itself is stored with its blanks.
            if (rs && !rs->label.empty())
                sr.label = rs->label;
            else if (!text::trim(s.label).empty())
                sr.label = s.label;
            else
                sr.label = s.symbol;
            // A row limit configured on a selector of another mode is left out of the record.
            if (s.mode == mib::SelectorMode::column && s.row_limit) sr.row_limit = saturated_u32(*s.row_limit);
            if (rs) sr.resolved_oid = rs->oid;
            r.selectors.push_back(std::move(sr));
        }
        out.push_back(std::move(r));
    }
    return out;
}

bool vendor_profile_listed_before(const VendorProfileRecord& a, const VendorProfileRecord& b) {
    // Names are compared without ASCII case first. The unsigned casts put bytes from 0x80 up after
    // ASCII even where char is signed.
    const auto folded = std::lexicographical_compare_three_way(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), [](char x, char y) {
            return static_cast<unsigned char>(ascii_lower(x)) <=> static_cast<unsigned char>(ascii_lower(y));
        });
    if (folded != 0) return folded < 0;
    // Breaks ties between names that differ only in case, so their order does not depend on the
    // input: "ACME" comes before "acme".
    return a.name.compare(b.name) < 0;
}

std::vector<VendorProfileRecord> vendor_profile_list(std::vector<VendorProfileRecord> catalogue, std::uint32_t limit) {
    // Sorting has to come before the cut, so that a limit of 10 keeps the first ten in listing
    // order and not the first ten configured. A limit of 0 gives an empty list.
    std::ranges::stable_sort(catalogue, vendor_profile_listed_before);
    const std::size_t n = std::min<std::size_t>(limit, max_vendor_profile_list);
    if (catalogue.size() > n) catalogue.resize(n);
    return catalogue;
}

// ---------------------------------------------------------------- current values

bool vendor_profile_value_listed_before(const VendorProfileCurrentValue& a, const VendorProfileCurrentValue& b) {
    // std::string compares through char_traits, which orders bytes unsigned.
    if (int c = a.label.compare(b.label)) return c < 0;
    if (int c = a.module.compare(b.module)) return c < 0;
    if (int c = a.symbol.compare(b.symbol)) return c < 0;
    // The OID settles the remaining ties. Merged values have distinct OIDs, so the unstable sort
    // in the merge still gives one fixed order.
    return a.oid.compare(b.oid) < 0;
}

VendorProfileCurrent merge_vendor_profile_snapshot(const std::optional<VendorProfileCurrent>& stored,
                                                   const VendorProfileCurrent& snapshot, UnixMs finished_at_ms) {
    std::map<std::string, VendorProfileCurrentValue> by_oid;
    // Old values survive only an incomplete snapshot of the same profile and bundle. A complete
    // one replaces everything, so values missing from it disappear.
    const bool keep_stored = stored && !snapshot.complete && stored->profile_name == snapshot.profile_name &&
                             stored->bundle_sha256 == snapshot.bundle_sha256;
    if (keep_stored)
        for (const auto& v : stored->values) by_oid.insert_or_assign(v.oid, v);
    // Runs after the stored values so that fresh ones overwrite them. With A and B stored at time
    // 100 and an incomplete snapshot of A finishing at 200, A is stamped 200 and B keeps 100.
    for (const auto& v : snapshot.values) {
        VendorProfileCurrentValue fresh = v;
        fresh.observed_at_ms = finished_at_ms;
        by_oid.insert_or_assign(fresh.oid, std::move(fresh));
    }

    VendorProfileCurrent out;
    out.profile_name = snapshot.profile_name;
    out.bundle_sha256 = snapshot.bundle_sha256;
    out.sys_object_id = snapshot.sys_object_id;
    out.matched_prefix = snapshot.matched_prefix;
    out.complete = snapshot.complete;
    out.observed_at_ms = finished_at_ms;
    for (auto& [oid, v] : by_oid) out.values.push_back(std::move(v));
    std::ranges::sort(out.values, vendor_profile_value_listed_before);
    return out;
}

bool is_numeric_oid(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view arc =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Empty arcs rule out leading, trailing and doubled dots. Ten digits are enough for
        // 4294967295, and the bound keeps the sum below well inside 64 bits.
        if (arc.empty() || arc.size() > 10 || !std::ranges::all_of(arc, ascii_digit)) return false;
        std::uint64_t value = 0;
        for (char c : arc) value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::expected<void, Error> check_vendor_profile_snapshot(const VendorProfileCurrent& snapshot,
                                                         const std::map<std::string, std::string>& observation_values) {
    const std::string& name = snapshot.profile_name;
    if (text::trim(name).empty() || name.size() > 96 || has_control_character(name, false))
        return std::unexpected(Error::invalid_record("vendor profile name is outside bounds"));

    const std::string& digest = snapshot.bundle_sha256;
    const bool digest_ok = digest.size() == 64 &&
                           std::ranges::all_of(digest, [](char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f'); });
    if (!digest_ok) return std::unexpected(Error::invalid_record("vendor profile bundle digest is invalid"));

    const std::string& oid = snapshot.sys_object_id;
    const std::string& prefix = snapshot.matched_prefix;
    // The character after the prefix must be a dot, so that whole arcs are compared:
    // 1.3.6.1.4.1.99 starts with the text 1.3.6.1.4.1.9 but is not under it.
    const bool under_prefix =
        oid == prefix || (oid.size() > prefix.size() && oid.starts_with(prefix) && oid[prefix.size()] == '.');
    if (!is_numeric_oid(oid) || !is_numeric_oid(prefix) || !under_prefix)
        return std::unexpected(Error::invalid_record("vendor profile sysObjectID or matched prefix is invalid"));

    if (snapshot.values.size() > max_vendor_profile_values)
        return std::unexpected(Error::invalid_record("vendor profile value count exceeds its limit"));

    // Holds views into the snapshot's own strings, which outlive the set.
    std::set<std::string_view> seen;
    for (const auto& v : snapshot.values) {
        const bool label_ok =
            !text::trim(v.label).empty() && v.label.size() <= 128 && !has_control_character(v.label, false);
        const auto observed = observation_values.find(v.oid);
        // Each value must also appear among the observations, under the same OID and with
        // identical text.
        const bool consistent = observed != observation_values.end() && observed->second == v.value;
        if (!is_mib_name(v.module) || !is_mib_name(v.symbol) || !label_ok || !is_numeric_oid(v.oid) ||
            !seen.insert(v.oid).second || v.value.size() > max_vendor_profile_value_bytes || !consistent)
            return std::unexpected(Error::invalid_record("vendor profile value metadata is invalid or inconsistent"));
    }
    return {};
}

}  // namespace corvane::records
