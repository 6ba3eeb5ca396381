/*
 * Checks what callers send to the store and returns either a value fit for use or the first
 * refusal as an invalid-record error. The device list filter and the identity edit produce a
 * cleaned result through the shared normalizers, while the page cursor, the event filter and the
 * retention policy are only examined and returned as they came. Checks stop at the first failure,
 * so their order decides which message a caller sees. The object being checked is left unchanged.
 */
#include "libs/records/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "libs/records/device.hpp"
#include "libs/records/event.hpp"
#include "libs/records/storage.hpp"
#include "libs/records/text.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/whitespace.hpp"

namespace corvane::records {

namespace {

constexpr std::size_t max_search_bytes = 128;
constexpr std::size_t max_display_name_bytes = 128;
constexpr std::size_t max_notes_bytes = 4096;

// Yields the bare error side, which converts to the expected type of whichever method returns it.
std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error::invalid_record(std::move(text))); }

bool is_normalized_tag_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}

}  // namespace

std::expected<DeviceListFilter, Error> DeviceListFilter::validated() const {
    // Copied whole so that the fields without a text rule, such as reachable and sort, carry over;
    // the three texts are then replaced.
    DeviceListFilter out = *this;
    CORVANE_TRY(out.search, normalize_filter_text(search, "device search", max_search_bytes, false));
    CORVANE_TRY(out.vendor, normalize_filter_text(vendor, "vendor filter", max_search_bytes, false));
    CORVANE_TRY(out.tag, normalize_filter_text(tag, "tag filter", max_tag_bytes, true));
    return out;
}

std::expected<DeviceIdentityUpdate, Error> DeviceIdentityUpdate::validated() const {
    // Built from empty, not copied: a field added to the record is lost unless it is also assigned
    // here.
    DeviceIdentityUpdate out;
    CORVANE_TRY(out.display_name, normalize_optional_text(display_name, "display name", max_display_name_bytes, false));
    CORVANE_TRY(out.notes, normalize_optional_text(notes, "notes", max_notes_bytes, true));
    CORVANE_TRY(out.management_url, normalize_management_url(management_url));

    // Counted before duplicates merge.
    if (tags.size() > max_device_tags) return refuse(fmt::format("a device may have at most {} tags", max_device_tags));
    // The set both merges and sorts: " Lab", "lab" and "DB" leave as "db", "lab".
    std::set<std::string> merged;
    for (const auto& raw : tags) {
        std::string tag(text::trim(raw));
        // Folding must come before the character test, which refuses upper case.
        for (char& c : tag)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Length is measured after trimming. The empty test is needed because all_of is true for
        // an empty text.
        if (tag.empty() || tag.size() > max_tag_bytes || !std::ranges::all_of(tag, is_normalized_tag_character))
            return refuse(fmt::format("tags must be 1-{} ASCII letters, numbers, hyphens, underscores, or colons",
                                      max_tag_bytes));
        merged.insert(std::move(tag));
    }
    out.tags.assign(merged.begin(), merged.end());
    out.pinned = pinned;
    out.role = role;
    return out;
}

std::expected<DevicePageCursor, Error> DevicePageCursor::validated(DeviceSort filter_sort) const {
    // The primary value only has a meaning under the sort that produced it.
    if (sort != filter_sort) return refuse("device cursor does not match the selected sort");
    if (id < 1) return refuse("device cursor must contain a positive ID");
    switch (sort) {
        case DeviceSort::last_seen:
            if (primary_value) return refuse("last-seen device cursor must not contain a primary value");
            break;
        case DeviceSort::name:
        case DeviceSort::vendor:
            if (!primary_value) return refuse("device cursor is missing its primary value");
            // Not trimmed: the limit applies to the value as sent.
            if (primary_value->size() > max_cursor_primary_bytes || has_control_character(*primary_value, false))
                return refuse("device cursor primary value is invalid");
            break;
        case DeviceSort::state:
            // An absent value equals neither text, so a missing one is refused here too.
            if (primary_value != "0" && primary_value != "1")
                return refuse("state device cursor has an invalid primary value");
            break;
        case DeviceSort::role:
            if (!primary_value) return refuse("role device cursor is missing its primary value");
            if (!json::enum_from_text<DeviceRole>(*primary_value))
                return refuse("role device cursor has an invalid primary value");
            break;
    }
    return *this;
}

std::expected<EventFilter, Error> EventFilter::validated() const {
    if (device_id && *device_id < 1) return refuse("event device filter must be a positive ID");
    if (before_id && *before_id < 1) return refuse("event cursor must be a positive ID");
    if (kind && std::ranges::find(event_kinds, std::string_view{*kind}) == event_kinds.end())
        return refuse("unsupported event kind filter");
    if (severity && std::ranges::find(event_severities, std::string_view{*severity}) == event_severities.end())
        return refuse("unsupported event severity filter");
    return *this;
}

std::expected<RetentionPolicy, Error> RetentionPolicy::validate() const {
    // Zero needs its own test because 0 % 4096 is 0. 8192 passes as two pages; 6144 leaves 2048
    // and is refused.
    if (maximum_database_bytes == 0 || maximum_database_bytes % database_page_bytes != 0)
        return refuse("retention database ceiling must be a positive whole number of pages");
    // Listed by hand: a limit added to the policy accepts zero until it is also named here.
    const std::uint64_t others[] = {
        observation_retention_ms,
        scan_run_retention_ms,
        device_retention_ms,
        event_retention_ms,
        topology_evidence_retention_ms,
        max_observations,
        max_scan_runs,
        max_devices,
        max_events,
        max_gateway_evidence,
        max_lldp_evidence,
        max_bridge_evidence,
        max_vlan_evidence,
        max_ip_neighbor_evidence,
        max_ip_route_evidence,
        max_addresses_per_device,
        max_snmp_values,
        max_snmp_oids_per_device,
        prune_batch_size,
    };
    if (std::ranges::any_of(others, [](std::uint64_t v) { return v == 0; }))
        return refuse("retention policy values must be greater than zero");
    return *this;
}

}  // namespace corvane::records
