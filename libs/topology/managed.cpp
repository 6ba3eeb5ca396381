/*
 * Turns the raw OID-to-text values of one device into its identity and interface table.
 * parse_managed_profile first looks up five scalar OIDs and normalises them, then has gather_rows
 * collect the column values by interface index into builders. A builder becomes a snapshot row
 * when its type and both statuses were read and validated() accepts it. Problems on the way are
 * appended to one issue list and cost a field, a row or the identity, but not the whole parse. The
 * OID arrays serve both the tables handed out for reading and the parser's own matching.
 */
#include "libs/topology/managed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "libs/sys/expected.hpp"
#include "libs/topology/detail.hpp"
#include "libs/topology/json.hpp"
#include "libs/topology/normalization.hpp"
#include "libs/topology/text.hpp"

namespace corvane::topology {

std::string_view to_text(InterfaceStatus v) { return json::enum_text(v); }

std::optional<InterfaceStatus> parse_interface_status(std::string_view text) {
    return json::enum_from_text<InterfaceStatus>(text);
}

namespace {

// In bytes, counted after trimming. ManagedIdentitySnapshot::validated() and the parser share it,
// so an identity the parser keeps also fits the validator.
constexpr std::size_t identity_limit = 512;

using text::view;

// One identity field with its label; `descriptive` fields may fail alone.
struct IdentityField {
    // A pointer to member lets one table drive lookup, validation and storage; a further identity
    // field needs an entry here, its OID in identity_oids and a term in any_present().
    std::optional<std::string> ManagedIdentitySnapshot::*member;
    std::string_view label;
    std::string_view oid;
    bool descriptive;
};

constexpr std::string_view sys_object_id_oid = "1.3.6.1.2.1.1.2.0";
constexpr std::string_view sys_contact_oid = "1.3.6.1.2.1.1.4.0";
constexpr std::string_view sys_name_oid = "1.3.6.1.2.1.1.5.0";
constexpr std::string_view sys_location_oid = "1.3.6.1.2.1.1.6.0";

// In the order the collector reads them, sysDescr first.
constexpr std::array<std::string_view, 5> identity_oids = {
    managed::sys_descr_oid, sys_object_id_oid, sys_contact_oid, sys_name_oid, sys_location_oid,
};

// In the order they are validated.
constexpr std::array<IdentityField, 5> identity_fields = {{
    {&ManagedIdentitySnapshot::sys_name, "sysName", sys_name_oid, false},
    {&ManagedIdentitySnapshot::sys_description, "sysDescr", managed::sys_descr_oid, true},
    {&ManagedIdentitySnapshot::sys_object_id, "sysObjectID", sys_object_id_oid, false},
    {&ManagedIdentitySnapshot::sys_location, "sysLocation", sys_location_oid, true},
    {&ManagedIdentitySnapshot::sys_contact, "sysContact", sys_contact_oid, true},
}};

// Tests presence only, so a present but blank text counts. Callers rely on optional_value() or
// normalize_text() having turned blanks into none first.
bool any_present(const ManagedIdentitySnapshot& s) {
    return s.sys_name || s.sys_description || s.sys_object_id || s.sys_location || s.sys_contact;
}

// In the order of `column_prefixes`.
enum class Column { description, type, physical_address, admin_status, operational_status, name };

// The position in this array is the column number that the fill callback casts to Column, so an
// entry inserted or moved here must be matched in the enum or values land in the wrong field.
constexpr std::array<std::string_view, 6> column_prefixes = {
    "1.3.6.1.2.1.2.2.1.2",     // ifDescr
    "1.3.6.1.2.1.2.2.1.3",     // ifType
    "1.3.6.1.2.1.2.2.1.6",     // ifPhysAddress
    "1.3.6.1.2.1.2.2.1.7",     // ifAdminStatus
    "1.3.6.1.2.1.2.2.1.8",     // ifOperStatus
    "1.3.6.1.2.1.31.1.1.1.1",  // ifName
};

// One interface while its columns arrive separately. Everything is optional so that a column never
// read can be told from a real value, which the plain type and status fields of
// ManagedInterfaceSnapshot cannot express.
struct InterfaceBuilder {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> physical_address;
    std::optional<std::uint32_t> interface_type;
    std::optional<InterfaceStatus> admin_status;
    std::optional<InterfaceStatus> operational_status;
};

// "1" to "3" for ifAdminStatus, "1" to "7" for ifOperStatus: one character.
std::optional<InterfaceStatus> status_of(std::string_view text, char highest) {
    // The enum starts at 0 and the MIB at 1, hence the subtraction: "1" gives up and "7" gives
    // lower_layer_down. With highest '3', "4" is refused, and "10" or "01" fails on length, so the
    // cast stays within the enum.
    std::string_view t = text::trim(text);
    if (t.size() != 1 || t[0] < '1' || t[0] > highest) return std::nullopt;
    return static_cast<InterfaceStatus>(t[0] - '1');
}

// The GET entry needs neither a row limit nor a cut subject, since only walks can be cut. The walk
// uses the configured interface limit as it stands; the parser applies its own ceiling of 128.
constexpr std::array<ProfileTable, 2> tables = {{
    {ReadKind::get, identity_oids, nullptr, "managed identity", {}, true},
    {ReadKind::walk, column_prefixes, [](const ProfileLimits& l) { return l.managed_interfaces; }, "managed interface",
     "managed interface column", true},
}};

}  // namespace

// Stricter than the parser: a descriptive field that is too long fails the whole identity here,
// while parse_managed_profile merely drops it. The order of identity_fields decides which error is
// returned when several fields are bad.
std::expected<ManagedIdentitySnapshot, TopologyError> ManagedIdentitySnapshot::validated() const {
    ManagedIdentitySnapshot out;
    for (const auto& f : identity_fields) {
        CORVANE_TRY(out.*(f.member), normalization::normalize_text(view(this->*(f.member)), f.label, identity_limit));
    }
    // Blank texts normalise to none without an error, so a snapshot holding nothing but blanks is
    // caught here.
    if (!any_present(out))
        return std::unexpected(
            TopologyError::invalid_identity("managed identity snapshot contains no identity values"));
    return out;
}

std::expected<ManagedInterfaceSnapshot, TopologyError> ManagedInterfaceSnapshot::validated() const {
    // Zero is also the field's default, so this catches a row whose index was never set.
    if (interface_index == 0)
        return std::unexpected(TopologyError::invalid_interface("managed interface index must be positive"));
    // The copy carries over index, type and statuses; the three texts are then replaced by their
    // normalised forms, and a blank one becomes none.
    ManagedInterfaceSnapshot out = *this;
    CORVANE_TRY(out.name, normalization::normalize_text(view(name), "interface name", 255));
    CORVANE_TRY(out.description, normalization::normalize_text(view(description), "interface description", 1024));
    CORVANE_TRY(out.physical_address,
                normalization::normalize_text(view(physical_address), "interface physical address", 255));
    return out;
}

namespace managed {

std::span<const ProfileTable> profile_tables() { return tables; }

std::optional<std::string> optional_value(std::string_view value) {
    // Trimming comes first so that a padded exception word is still recognised. The match is
    // case-sensitive, and other text passes through with only its outer blanks removed.
    std::string_view t = text::trim(value);
    if (t.empty() || t == "no-such-object" || t == "no-such-instance" || t == "end-of-mib-view") return std::nullopt;
    return std::string(t);
}

ManagedProfileParse parse_managed_profile(const TextValueMap& values, std::size_t row_limit) {
    ManagedProfileParse result;
    auto& issues = result.issues;

    // Identity. A descriptive field that fails validation is left out alone:
    // many switches have a multi-line sysDescr (shown in hex, often beyond 512
    // bytes) and their name and object identifier must still be kept. sysName
    // and sysObjectID failing discards the identity.
    ManagedIdentitySnapshot raw;
    for (const auto& f : identity_fields) {
        auto it = values.find(std::string(f.oid));
        // An OID that was not read and one answered with an exception word both end up as none.
        if (it != values.end()) raw.*(f.member) = optional_value(it->second);
    }
    // A device that gave no identity value at all yields no identity and no issue.
    if (any_present(raw)) {
        ManagedIdentitySnapshot identity;
        bool discarded = false;
        for (const auto& f : identity_fields) {
            auto r = normalization::normalize_text(view(raw.*(f.member)), f.label, identity_limit);
            if (r) {
                identity.*(f.member) = std::move(*r);
                continue;
            }
            issues.push_back(r.error().message());
            // sysName is checked first, so its failure stops before the other fields are looked
            // at. A bad sysObjectID comes after sysDescr, whose own issue may then already be in
            // the list.
            if (!f.descriptive) {
                discarded = true;
                break;
            }
        }
        // Tested again because dropped fields can leave nothing: if sysDescr was the sole value
        // and it failed, no identity is stored.
        if (!discarded && any_present(identity)) result.snapshot.identity = std::move(identity);
    }

    // The interface table has no completeness flag of its own.
    bool unused_complete = true;
    // A limit of 0 becomes 1 and 500 becomes 128, which keeps the snapshot within the size its
    // type promises.
    const GatherRules rules{column_prefixes, std::clamp<std::size_t>(row_limit, 1, 128), "managed interface row limit",
                            false};
    auto builders = gather_rows<std::uint32_t, InterfaceBuilder>(
        values, rules, issues, unused_complete,
        [](std::string_view index, std::string_view oid,
           const std::string&) -> std::expected<std::uint32_t, std::string> {
            // The key is the part of the OID after the column prefix. It has to be a single
            // number, and zero is refused here with the OID in the message, before validated()
            // could refuse it without one.
            auto n = text::parse_u32(index);
            if (!n) return std::unexpected(fmt::format("managed interface OID has invalid index: {}", oid));
            if (*n == 0) return std::unexpected(fmt::format("managed interface OID has zero index: {}", oid));
            return *n;
        },
        [&](std::uint32_t index, InterfaceBuilder& b, std::size_t column, const std::string& value) {
            // The cast is sound only while Column and column_prefixes keep the same order.
            switch (static_cast<Column>(column)) {
                case Column::description: b.description = optional_value(value); break;
                case Column::physical_address: b.physical_address = optional_value(value); break;
                case Column::name: b.name = optional_value(value); break;
                case Column::type:
                    // A bad number leaves the field empty, so the interface is dropped later as
                    // well. For example, ifAdminStatus "4" on interface 7 gives an invalid-status
                    // issue here and then the missing-value issue for interface 7.
                    if (auto t = text::parse_u32(text::trim(value)))
                        b.interface_type = *t;
                    else
                        issues.push_back(fmt::format("ifType is invalid for interface {}", index));
                    break;
                case Column::admin_status:
                    if (auto s = status_of(value, '3'))
                        b.admin_status = *s;
                    else
                        issues.push_back(fmt::format("ifAdminStatus is invalid for interface {}", index));
                    break;
                case Column::operational_status:
                    if (auto s = status_of(value, '7'))
                        b.operational_status = *s;
                    else
                        issues.push_back(fmt::format("ifOperStatus is invalid for interface {}", index));
                    break;
            }
        });

    for (auto& [index, b] : builders) {
        // Name, description and physical address may be absent; these three may not, because the
        // row type has no way to say that they are unknown.
        if (!b.interface_type || !b.admin_status || !b.operational_status) {
            issues.push_back(fmt::format("interface {} is missing type, admin status, or operational status", index));
            continue;
        }
        // Positional initialisation: the values must follow the field order of
        // ManagedInterfaceSnapshot. The texts are moved out, so the builder must not be read
        // afterwards.
        ManagedInterfaceSnapshot row{index,
                                     std::move(b.name),
                                     std::move(b.description),
                                     *b.interface_type,
                                     std::move(b.physical_address),
                                     *b.admin_status,
                                     *b.operational_status};
        // An overlong or unprintable text costs the whole interface here, unlike a descriptive
        // identity field, which is dropped alone.
        auto valid = row.validated();
        if (!valid) {
            issues.push_back(valid.error().message());
            continue;
        }
        result.snapshot.interfaces.push_back(std::move(*valid));
    }
    return result;
}

}  // namespace managed
}  // namespace corvane::topology
