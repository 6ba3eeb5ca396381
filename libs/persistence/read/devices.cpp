#include "libs/persistence/read/devices.hpp"

#include <fmt/format.h>

#include <charconv>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/text.hpp"
#include "libs/sys/expected.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// The statements are assembled from these pieces at compile time; no
// outside text ever becomes SQL.
#define CORVANE_MAC_HEX "replace(d.mac_address, ':', '')"
// First octet with both low bits clear: a globally administered unicast MAC.
#define CORVANE_GLOBAL_UNICAST "upper(substr(" CORVANE_MAC_HEX ", 2, 1)) IN ('0', '4', '8', 'C')"
// The organisation of the longest assigned prefix, as the three joins below
// give it, but looked up only for the rows whose filter or sort asks for it:
// joining the registry to every device would cost three lookups per device
// and page.
#define CORVANE_ASSIGNED(bits, digits)                                          \
    "(SELECT o.organization FROM oui_assignments o WHERE o.prefix_bits = " bits \
    " AND o.prefix_hex = upper(substr(" CORVANE_MAC_HEX ", 1, " digits ")))"
#define CORVANE_ORGANIZATION \
    "COALESCE(" CORVANE_ASSIGNED("36", "9") ", " CORVANE_ASSIGNED("28", "7") ", " CORVANE_ASSIGNED("24", "6") ", '')"
#define CORVANE_NAME_KEY "lower(COALESCE(d.display_name, d.mac_address))"
#define CORVANE_VENDOR_KEY "lower(CASE WHEN " CORVANE_GLOBAL_UNICAST " THEN " CORVANE_ORGANIZATION " ELSE '' END)"
// The same key from the joined assignments of a selected row.
#define CORVANE_JOINED_VENDOR_KEY             \
    "lower(CASE WHEN " CORVANE_GLOBAL_UNICAST \
    " THEN COALESCE(o36.organization, o28.organization, o24.organization, '') ELSE '' END)"

#define CORVANE_SUMMARY_COLUMNS                                                                                      \
    "d.id, d.mac_address, d.display_name, a.address, a.interface, s.reachable, s.snmp_available,"                    \
    " s.last_seen_ms, s.scan_status, COALESCE(o36.organization, o28.organization, o24.organization),"                \
    " COALESCE(o36.registry, o28.registry, o24.registry), COALESCE(o36.prefix_hex, o28.prefix_hex, o24.prefix_hex)," \
    " d.pinned, d.monitoring_level, d.role"

#define CORVANE_VENDOR_JOINS(alias)                          \
    " LEFT JOIN oui_assignments o36 ON o36.prefix_bits = 36" \
    " AND o36.prefix_hex = upper(substr(replace(" alias      \
    ".mac_address, ':', ''), 1, 9))"                         \
    " LEFT JOIN oui_assignments o28 ON o28.prefix_bits = 28" \
    " AND o28.prefix_hex = upper(substr(replace(" alias      \
    ".mac_address, ':', ''), 1, 7))"                         \
    " LEFT JOIN oui_assignments o24 ON o24.prefix_bits = 24" \
    " AND o24.prefix_hex = upper(substr(replace(" alias ".mac_address, ':', ''), 1, 6))"

#define CORVANE_DEVICE_FROM                                     \
    " FROM devices d JOIN device_state s ON s.device_id = d.id" \
    " LEFT JOIN addresses a ON a.id = s.current_address_id"

#define CORVANE_SUMMARY_FROM CORVANE_DEVICE_FROM CORVANE_VENDOR_JOINS("d")

#define CORVANE_LIKE(column, param) column " LIKE " param " ESCAPE '\\'"

// The address join serves only the search; without one it is left out.
#define CORVANE_SEARCH_FROM CORVANE_DEVICE_FROM
#define CORVANE_PLAIN_FROM " FROM devices d JOIN device_state s ON s.device_id = d.id"

#define CORVANE_SEARCH_FILTER \
    " WHERE (?1 IS NULL OR " CORVANE_LIKE("lower(COALESCE(d.display_name, ''))", "?1")                           \
    " OR " CORVANE_LIKE("lower(d.mac_address)", "?1")                                                             \
    " OR " CORVANE_LIKE("lower(COALESCE(a.address, ''))", "?1")                                                   \
    " OR " CORVANE_LIKE("lower(COALESCE(a.interface, ''))", "?1")                                                 \
    " OR (" CORVANE_GLOBAL_UNICAST " AND " CORVANE_LIKE("lower(" CORVANE_ORGANIZATION ")", "?1") ")"             \
    " OR EXISTS (SELECT 1 FROM device_tags t WHERE t.device_id = d.id AND "                                       \
    CORVANE_LIKE("lower(t.tag)", "?1") "))"
#define CORVANE_NO_SEARCH " WHERE ?1 IS NULL"

#define CORVANE_OTHER_FILTERS \
    " AND (?2 IS NULL OR EXISTS (SELECT 1 FROM device_tags t WHERE t.device_id = d.id AND t.tag = ?2))"         \
    " AND (?3 IS NULL OR (" CORVANE_GLOBAL_UNICAST " AND " CORVANE_LIKE("lower(" CORVANE_ORGANIZATION ")", "?3") "))" \
    " AND (?4 IS NULL OR s.reachable = ?4)"                                                                       \
    " AND (?5 IS NULL OR d.monitoring_level = ?5)"                                                                \
    " AND (?6 IS NULL OR d.role = ?6)"

// The selection runs over ids and sort keys only; the selected rows are
// then joined with their addresses and assignments and put back in order.
#define CORVANE_KEYS(from, search)                                                                 \
    "SELECT d.id AS k_id, s.last_seen_ms AS k_seen, s.reachable AS k_reachable, d.role AS k_role," \
    " CASE WHEN ?7 = 'name' THEN " CORVANE_NAME_KEY                                                \
    " END AS k_name,"                                                                              \
    " CASE WHEN ?7 = 'vendor' THEN " CORVANE_VENDOR_KEY " END AS k_vendor" from search CORVANE_OTHER_FILTERS

#define CORVANE_ORDER(p)                                                   \
    " ORDER BY " p "k_name, " p "k_vendor, CASE WHEN ?7 = 'state' THEN " p \
    "k_reachable END DESC,"                                                \
    " CASE WHEN ?7 = 'role' THEN " p "k_role END, " p "k_seen DESC, " p "k_id"

#define CORVANE_DECORATE(columns, keys)                                           \
    "SELECT " columns " FROM (" keys                                              \
    ") p JOIN devices d ON d.id = p.k_id"                                         \
    " JOIN device_state s ON s.device_id = d.id LEFT JOIN addresses a ON a.id = " \
    "s.current_address_id" CORVANE_VENDOR_JOINS("d") CORVANE_ORDER("p.")

#define CORVANE_AFTER_TIME "(s.last_seen_ms < ?11 OR (s.last_seen_ms = ?11 AND d.id > ?8))"

#define CORVANE_LIST(from, search) \
    CORVANE_DECORATE(CORVANE_SUMMARY_COLUMNS, CORVANE_KEYS(from, search) CORVANE_ORDER("") " LIMIT ?8")

#define CORVANE_PAGE(from, search) \
    CORVANE_DECORATE(                                                                                             \
        CORVANE_SUMMARY_COLUMNS ", " CORVANE_NAME_KEY ", " CORVANE_JOINED_VENDOR_KEY,                             \
        CORVANE_KEYS(from, search) " AND (?8 IS NULL OR CASE ?7"                                                  \
        " WHEN 'name' THEN " CORVANE_NAME_KEY " > ?9 OR (" CORVANE_NAME_KEY " = ?9 AND " CORVANE_AFTER_TIME ")"  \
        " WHEN 'vendor' THEN " CORVANE_VENDOR_KEY " > ?9 OR (" CORVANE_VENDOR_KEY " = ?9 AND " CORVANE_AFTER_TIME \
        ")"                                                                                                       \
        " WHEN 'state' THEN s.reachable < ?10 OR (s.reachable = ?10 AND " CORVANE_AFTER_TIME ")"                  \
        " WHEN 'role' THEN d.role > ?9 OR (d.role = ?9 AND " CORVANE_AFTER_TIME ")"                               \
        " ELSE " CORVANE_AFTER_TIME " END)" CORVANE_ORDER("") " LIMIT ?12")

// Each statement in two forms: [0] without a search, [1] with one.
constexpr std::string_view list_sql[2] = {CORVANE_LIST(CORVANE_PLAIN_FROM, CORVANE_NO_SEARCH),
                                          CORVANE_LIST(CORVANE_SEARCH_FROM, CORVANE_SEARCH_FILTER)};
constexpr std::string_view page_sql[2] = {CORVANE_PAGE(CORVANE_PLAIN_FROM, CORVANE_NO_SEARCH),
                                          CORVANE_PAGE(CORVANE_SEARCH_FROM, CORVANE_SEARCH_FILTER)};
constexpr std::string_view count_sql[2] = {
    "SELECT COUNT(*)" CORVANE_PLAIN_FROM CORVANE_NO_SEARCH CORVANE_OTHER_FILTERS,
    "SELECT COUNT(*)" CORVANE_SEARCH_FROM CORVANE_SEARCH_FILTER CORVANE_OTHER_FILTERS};

constexpr std::string_view detail_sql =
    "SELECT " CORVANE_SUMMARY_COLUMNS ", d.first_seen_ms, d.notes, d.management_url" CORVANE_SUMMARY_FROM
    " WHERE d.id = ?1";

constexpr std::string_view vendors_sql =
    "SELECT device.id, device.mac_address, COALESCE(o36.organization, o28.organization, o24.organization),"
    " COALESCE(o36.registry, o28.registry, o24.registry), COALESCE(o36.prefix_hex, o28.prefix_hex, o24.prefix_hex)"
    " FROM devices device" CORVANE_VENDOR_JOINS("device") " ORDER BY device.id";

#undef CORVANE_MAC_HEX
#undef CORVANE_GLOBAL_UNICAST
#undef CORVANE_ORGANIZATION
#undef CORVANE_ASSIGNED
#undef CORVANE_NAME_KEY
#undef CORVANE_VENDOR_KEY
#undef CORVANE_SUMMARY_COLUMNS
#undef CORVANE_VENDOR_JOINS
#undef CORVANE_SUMMARY_FROM
#undef CORVANE_DEVICE_FROM
#undef CORVANE_JOINED_VENDOR_KEY
#undef CORVANE_KEYS
#undef CORVANE_DECORATE
#undef CORVANE_LIKE
#undef CORVANE_SEARCH_FROM
#undef CORVANE_PLAIN_FROM
#undef CORVANE_SEARCH_FILTER
#undef CORVANE_NO_SEARCH
#undef CORVANE_OTHER_FILTERS
#undef CORVANE_LIST
#undef CORVANE_PAGE
#undef CORVANE_ORDER
#undef CORVANE_AFTER_TIME

std::optional<std::string> contains_pattern(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return records::sql_contains_pattern(*text);
}

// ?1 to ?7, shared by the list, the page and the count (which has no ?7).
StoreResult<void> bind_filter(Statement& s, const records::DeviceListFilter& filter, bool with_sort) {
    auto search = contains_pattern(filter.search);
    auto vendor = contains_pattern(filter.vendor);
    CORVANE_TRY_VOID(s.bind_optional(1, std::optional<std::string_view>(search)));
    CORVANE_TRY_VOID(s.bind_optional(2, std::optional<std::string_view>(filter.tag)));
    CORVANE_TRY_VOID(s.bind_optional(3, std::optional<std::string_view>(vendor)));
    std::optional<std::int64_t> reachable;
    if (filter.reachable) reachable = *filter.reachable ? 1 : 0;
    CORVANE_TRY_VOID(s.bind_optional(4, reachable));
    std::optional<std::string_view> level;
    if (filter.monitoring_level) level = records::text(*filter.monitoring_level);
    CORVANE_TRY_VOID(s.bind_optional(5, level));
    std::optional<std::string_view> role;
    if (filter.role) role = records::text(*filter.role);
    CORVANE_TRY_VOID(s.bind_optional(6, role));
    if (with_sort) CORVANE_TRY_VOID(s.bind(7, records::text(filter.sort)));
    return {};
}

StoreResult<records::DeviceListFilter> validated_filter(const records::DeviceListFilter& filter) {
    auto validated = filter.validated();
    if (!validated) return std::unexpected(from_records(validated.error()));
    return std::move(*validated);
}

StoreResult<records::DevicePageCursor> validated_cursor(const records::DevicePageCursor& cursor,
                                                        records::DeviceSort sort) {
    auto validated = cursor.validated(sort);
    if (!validated) return std::unexpected(from_records(validated.error()));
    return std::move(*validated);
}

StoreResult<void> fill_tags(Connection& db, std::vector<records::DeviceSummary>& devices) {
    for (auto& device : devices) {
        CORVANE_TRY(device.tags, query_device_tags(db, device.id));
    }
    return {};
}

std::optional<std::int64_t> decimal(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || text->empty()) return std::nullopt;
    return value;
}

}  // namespace

StoreResult<records::DeviceVendor> device_vendor(std::string_view mac_address,
                                                 const std::optional<std::string>& organization,
                                                 const std::optional<std::string>& registry,
                                                 const std::optional<std::string>& prefix) {
    auto lookup = [&](std::string_view wanted_registry, std::string_view wanted_prefix) -> std::optional<std::string> {
        if (organization && registry == wanted_registry && prefix == wanted_prefix) return organization;
        return std::nullopt;
    };
    auto vendor = records::derive_vendor(mac_address, lookup);
    if (!vendor) return std::unexpected(from_records(vendor.error()));
    return std::move(*vendor);
}

StoreResult<records::DeviceSummary> device_summary_from_row(const Statement& row) {
    records::DeviceSummary d;
    CORVANE_TRY(d.mac_address, row.column_text(1, "mac_address"));
    CORVANE_TRY(auto organization, row.column_optional_text(9, "vendor organization"));
    CORVANE_TRY(auto registry, row.column_optional_text(10, "vendor registry"));
    CORVANE_TRY(auto prefix, row.column_optional_text(11, "vendor prefix"));
    CORVANE_TRY(d.vendor, device_vendor(d.mac_address, organization, registry, prefix));
    CORVANE_TRY(d.id, row.column_i64(0, "id"));
    CORVANE_TRY(d.display_name, row.column_optional_text(2, "display_name"));
    CORVANE_TRY(d.current_address, row.column_optional_text(3, "address"));
    CORVANE_TRY(d.interface, row.column_optional_text(4, "interface"));
    CORVANE_TRY(d.reachable, row.column_bool(5, "reachable"));
    CORVANE_TRY(d.snmp_available, row.column_bool(6, "snmp_available"));
    CORVANE_TRY(d.last_seen_ms, row.column_u64(7, "last_seen_ms"));
    CORVANE_TRY(d.scan_status, row.column_text(8, "scan_status"));
    CORVANE_TRY(d.pinned, row.column_bool(12, "pinned"));
    CORVANE_TRY(auto level, row.column_text(13, "monitoring_level"));
    CORVANE_TRY_MAP(d.monitoring_level, records::monitoring_level_from_database(level), from_records);
    CORVANE_TRY(auto role, row.column_text(14, "role"));
    CORVANE_TRY_MAP(d.role, records::device_role_from_database(role), from_records);
    return d;
}

StoreResult<std::vector<records::DeviceSummary>> query_devices(Connection& db, const records::DeviceListFilter& filter,
                                                               std::uint32_t limit) {
    CORVANE_TRY(auto valid, validated_filter(filter));
    CORVANE_TRY(Statement * statement, db.prepare(list_sql[valid.search ? 1 : 0]));
    Stepping s(statement);
    CORVANE_TRY_VOID(bind_filter(*s, valid, true));
    CORVANE_TRY_VOID(s->bind(8, static_cast<std::int64_t>(clamp_limit(limit, 1000))));
    std::vector<records::DeviceSummary> devices;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto device, device_summary_from_row(*s));
        devices.push_back(std::move(device));
    }
    CORVANE_TRY_VOID(fill_tags(db, devices));
    return devices;
}

StoreResult<std::uint64_t> query_device_count(Connection& db, const records::DeviceListFilter& filter) {
    CORVANE_TRY(Statement * statement, db.prepare(count_sql[filter.search ? 1 : 0]));
    Stepping s(statement);
    CORVANE_TRY_VOID(bind_filter(*s, filter, false));
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    return s->column_u64(0, "device result count");
}

StoreResult<records::DevicePage> query_device_page(Connection& db, const records::DeviceListFilter& filter,
                                                   const std::optional<records::DevicePageCursor>& cursor,
                                                   std::uint32_t page_size) {
    CORVANE_TRY(auto valid, validated_filter(filter));
    std::optional<records::DevicePageCursor> after;
    if (cursor) {
        CORVANE_TRY(after, validated_cursor(*cursor, valid.sort));
    }
    CORVANE_TRY_VOID(check_page_size(page_size));
    std::int64_t cursor_time = 0;
    if (after) {
        CORVANE_TRY(cursor_time, to_i64(after->last_seen_ms));
    }

    // The page and its total come from one view of the database.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    records::DevicePage page;
    struct Keys {
        std::string name;
        std::string vendor;
    };
    std::vector<Keys> keys;
    {
        CORVANE_TRY(Statement * statement, db.prepare(page_sql[valid.search ? 1 : 0]));
        Stepping s(statement);
        CORVANE_TRY_VOID(bind_filter(*s, valid, true));
        CORVANE_TRY_VOID(s->bind_optional(8, after ? std::optional<std::int64_t>(after->id) : std::nullopt));
        CORVANE_TRY_VOID(s->bind_optional(
            9, after && after->primary_value ? std::optional<std::string_view>(*after->primary_value) : std::nullopt));
        CORVANE_TRY_VOID(s->bind_optional(10, after ? decimal(after->primary_value) : std::nullopt));
        CORVANE_TRY_VOID(s->bind(11, cursor_time));
        CORVANE_TRY_VOID(s->bind(12, static_cast<std::int64_t>(page_size) + 1));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            CORVANE_TRY(auto device, device_summary_from_row(*s));
            CORVANE_TRY(auto name_key, s->column_text(15, "device name key"));
            CORVANE_TRY(auto vendor_key, s->column_text(16, "device vendor key"));
            page.devices.push_back(std::move(device));
            keys.push_back({std::move(name_key), std::move(vendor_key)});
        }
    }
    if (page.devices.size() > page_size) {
        page.devices.resize(page_size);
        const auto& last = page.devices.back();
        const auto& key = keys[page_size - 1];
        records::DevicePageCursor next;
        next.sort = valid.sort;
        switch (valid.sort) {
            case records::DeviceSort::last_seen: break;
            case records::DeviceSort::name: next.primary_value = key.name; break;
            case records::DeviceSort::vendor: next.primary_value = key.vendor; break;
            case records::DeviceSort::state: next.primary_value = last.reachable ? "1" : "0"; break;
            case records::DeviceSort::role: next.primary_value = std::string(records::text(last.role)); break;
        }
        next.last_seen_ms = last.last_seen_ms;
        next.id = last.id;
        page.next_cursor = std::move(next);
    }
    CORVANE_TRY_VOID(fill_tags(db, page.devices));
    CORVANE_TRY(page.total_matching, query_device_count(db, valid));
    return page;
}

StoreResult<records::InventorySummary> query_inventory_summary(Connection& db) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT COUNT(*), COALESCE(SUM(s.reachable), 0),"
                           " COALESCE(SUM(CASE WHEN d.monitoring_level = 'critical' THEN 1 ELSE 0 END), 0),"
                           " COALESCE(SUM(CASE WHEN d.role = 'unassigned' THEN 1 ELSE 0 END), 0),"
                           " COALESCE(SUM(CASE WHEN d.role IN ('router', 'switch', 'access_point', 'firewall',"
                           " 'server') THEN 1 ELSE 0 END), 0)"
                           " FROM devices d JOIN device_state s ON s.device_id = d.id"));
    Stepping s(statement);
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    records::InventorySummary summary;
    CORVANE_TRY(summary.total, s->column_u64(0, "inventory total"));
    CORVANE_TRY(summary.online, s->column_u64(1, "online inventory count"));
    CORVANE_TRY(summary.critical, s->column_u64(2, "critical inventory count"));
    CORVANE_TRY(summary.unassigned, s->column_u64(3, "unassigned inventory count"));
    CORVANE_TRY(summary.infrastructure, s->column_u64(4, "infrastructure inventory count"));
    summary.offline = summary.total > summary.online ? summary.total - summary.online : 0;
    return summary;
}

StoreResult<std::vector<std::string>> query_device_tags(Connection& db, std::int64_t device_id) {
    CORVANE_TRY(Statement * statement, db.prepare("SELECT tag FROM device_tags WHERE device_id = ?1 ORDER BY tag"));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, device_id));
    std::vector<std::string> tags;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto tag, s->column_text(0, "tag"));
        tags.push_back(std::move(tag));
    }
    return tags;
}

StoreResult<DeviceVendors> query_device_vendors(Connection& db) {
    CORVANE_TRY(Statement * statement, db.prepare(vendors_sql));
    Stepping s(statement);
    DeviceVendors vendors;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        CORVANE_TRY(auto id, s->column_i64(0, "id"));
        CORVANE_TRY(auto mac, s->column_text(1, "mac_address"));
        CORVANE_TRY(auto organization, s->column_optional_text(2, "vendor organization"));
        CORVANE_TRY(auto registry, s->column_optional_text(3, "vendor registry"));
        CORVANE_TRY(auto prefix, s->column_optional_text(4, "vendor prefix"));
        CORVANE_TRY(auto vendor, device_vendor(mac, organization, registry, prefix));
        vendors.emplace(id, std::pair{std::move(mac), std::move(vendor)});
    }
    return vendors;
}

StoreResult<std::optional<records::ManagedIdentity>> query_managed_identity(Connection& db, std::int64_t device_id) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT sys_name, sys_description, sys_object_id, sys_location, sys_contact, observed_at_ms"
                           " FROM managed_identity_current WHERE device_id = ?1"));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, device_id));
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::optional<records::ManagedIdentity>{};
    records::ManagedIdentity identity;
    CORVANE_TRY(identity.sys_name, s->column_optional_text(0, "sys_name"));
    CORVANE_TRY(identity.sys_description, s->column_optional_text(1, "sys_description"));
    CORVANE_TRY(identity.sys_object_id, s->column_optional_text(2, "sys_object_id"));
    CORVANE_TRY(identity.sys_location, s->column_optional_text(3, "sys_location"));
    CORVANE_TRY(identity.sys_contact, s->column_optional_text(4, "sys_contact"));
    CORVANE_TRY(identity.observed_at_ms, s->column_u64(5, "managed identity observation"));
    return std::optional<records::ManagedIdentity>(std::move(identity));
}

StoreResult<std::vector<records::ManagedInterface>> query_managed_interfaces(Connection& db, std::int64_t device_id) {
    CORVANE_TRY(Statement * statement,
                db.prepare("SELECT interface_index, name, description, interface_type, physical_address, admin_status,"
                           " operational_status, observed_at_ms FROM managed_interface_current"
                           " WHERE device_id = ?1 ORDER BY interface_index"));
    Stepping s(statement);
    CORVANE_TRY_VOID(s->bind(1, device_id));
    std::vector<records::ManagedInterface> interfaces;
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        records::ManagedInterface i;
        CORVANE_TRY(auto index, s->column_i64(0, "interface_index"));
        CORVANE_TRY(i.interface_index, fit<std::uint32_t>(index, "invalid managed interface index in SQLite"));
        CORVANE_TRY(i.name, s->column_optional_text(1, "name"));
        CORVANE_TRY(i.description, s->column_optional_text(2, "description"));
        CORVANE_TRY(auto type, s->column_i64(3, "interface_type"));
        CORVANE_TRY(i.interface_type, fit<std::uint32_t>(type, "invalid managed interface type in SQLite"));
        CORVANE_TRY(i.physical_address, s->column_optional_text(4, "physical_address"));
        CORVANE_TRY(auto admin, s->column_text(5, "admin_status"));
        auto admin_status = topology::parse_interface_status(admin);
        if (!admin_status)
            return std::unexpected(
                store_error(fmt::format("invalid managed interface admin status in SQLite: {}", admin)));
        i.admin_status = *admin_status;
        CORVANE_TRY(auto oper, s->column_text(6, "operational_status"));
        auto oper_status = topology::parse_interface_status(oper);
        if (!oper_status)
            return std::unexpected(
                store_error(fmt::format("invalid managed interface operational status in SQLite: {}", oper)));
        i.operational_status = *oper_status;
        CORVANE_TRY(i.observed_at_ms, s->column_u64(7, "managed interface observation"));
        interfaces.push_back(std::move(i));
    }
    return interfaces;
}

StoreResult<std::optional<records::DeviceDetail>> query_device(Connection& db, std::int64_t device_id) {
    // Every part of the detail comes from one view of the database.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    records::DeviceDetail detail;
    {
        CORVANE_TRY(Statement * statement, db.prepare(detail_sql));
        Stepping s(statement);
        CORVANE_TRY_VOID(s->bind(1, device_id));
        CORVANE_TRY(bool row, s->step());
        if (!row) return std::optional<records::DeviceDetail>{};
        CORVANE_TRY(detail.device, device_summary_from_row(*s));
        CORVANE_TRY(detail.first_seen_ms, s->column_u64(15, "first_seen_ms"));
        CORVANE_TRY(detail.notes, s->column_optional_text(16, "notes"));
        CORVANE_TRY(detail.management_url, s->column_optional_text(17, "management_url"));
        detail.pinned = detail.device.pinned;
    }
    {
        // A device without a current address has none marked current.
        CORVANE_TRY(Statement * statement,
                    db.prepare("SELECT a.address, a.address_family, a.interface, a.first_seen_ms, a.last_seen_ms,"
                               " COALESCE(a.id = s.current_address_id, 0)"
                               " FROM addresses a JOIN device_state s ON s.device_id = a.device_id"
                               " WHERE a.device_id = ?1 ORDER BY a.last_seen_ms DESC, a.id DESC"));
        Stepping s(statement);
        CORVANE_TRY_VOID(s->bind(1, device_id));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            records::DeviceAddress address;
            CORVANE_TRY(address.address, s->column_text(0, "address"));
            CORVANE_TRY(auto family, s->column_i64(1, "address_family"));
            CORVANE_TRY(address.address_family, fit<std::uint8_t>(family, "invalid address family in SQLite"));
            CORVANE_TRY(address.interface, s->column_text(2, "interface"));
            CORVANE_TRY(address.first_seen_ms, s->column_u64(3, "address first_seen_ms"));
            CORVANE_TRY(address.last_seen_ms, s->column_u64(4, "address last_seen_ms"));
            CORVANE_TRY(address.current, s->column_bool(5, "current address"));
            detail.addresses.push_back(std::move(address));
        }
    }
    {
        CORVANE_TRY(
            Statement * statement,
            db.prepare("SELECT oid, value, observed_at_ms FROM snmp_current WHERE device_id = ?1 ORDER BY oid"));
        Stepping s(statement);
        CORVANE_TRY_VOID(s->bind(1, device_id));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            records::SnmpValue value;
            CORVANE_TRY(value.oid, s->column_text(0, "oid"));
            CORVANE_TRY(value.value, s->column_text(1, "value"));
            CORVANE_TRY(value.observed_at_ms, s->column_u64(2, "observed_at_ms"));
            detail.current_oids.push_back(std::move(value));
        }
    }
    CORVANE_TRY(detail.device.tags, query_device_tags(db, device_id));
    CORVANE_TRY(detail.managed_identity, query_managed_identity(db, device_id));
    CORVANE_TRY(detail.managed_interfaces, query_managed_interfaces(db, device_id));
    CORVANE_TRY(detail.expected_attachment, query_attachment_expectation(db, device_id));
    CORVANE_TRY(detail.expected_lldp_adjacencies, query_lldp_adjacency_expectations(db, device_id));
    CORVANE_TRY(detail.vendor_profile, query_vendor_profile_current(db, device_id));
    return std::optional<records::DeviceDetail>(std::move(detail));
}

}  // namespace corvane::persistence::sqlite::read
