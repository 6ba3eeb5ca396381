/*
 * Answers the device queries on a SQLite connection: the list, its pages and counts, the inventory
 * totals and the full detail of one device. A list, page or count opens a read snapshot, brings
 * the connection's vendor index up to date, then the device index that depends on it, and lets
 * that index pick the ids. Filter texts that cannot be tested by bytes go to assembled SQL
 * instead, which has to filter, sort and key its rows as the index does. Both paths decode
 * summaries through one column layout, and tags are filled in last.
 */
#include "libs/persistence/read/devices.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "libs/persistence/read/common.hpp"
#include "libs/persistence/read/device_index.hpp"
#include "libs/persistence/read/evidence.hpp"
#include "libs/persistence/read/notifications.hpp"
#include "libs/records/enums.hpp"
#include "libs/records/text.hpp"
#include "libs/sys/expected.hpp"
#include "libs/text/utf8.hpp"

namespace corvane::persistence::sqlite::read {

namespace {

// The statements are assembled from these fixed pieces; no outside text ever
// becomes SQL.
#define CORVANE_MAC_HEX "replace(d.mac_address, ':', '')"
// The positions 0 to 14 are what device_summary_from_row reads by number, so a column added or
// moved here must be changed there too. Statements that need more append it from 15 on. The three
// COALESCE lists go from the longest prefix to the shortest in the same order, so that
// organisation, registry and prefix describe the same assignment.
#define CORVANE_SUMMARY_COLUMNS                                                                                      \
    "d.id, d.mac_address, d.display_name, a.address, a.interface, s.reachable, s.snmp_available,"                    \
    " s.last_seen_ms, s.scan_status, COALESCE(o36.organization, o28.organization, o24.organization),"                \
    " COALESCE(o36.registry, o28.registry, o24.registry), COALESCE(o36.prefix_hex, o28.prefix_hex, o24.prefix_hex)," \
    " d.pinned, d.monitoring_level, d.role"
// A hex digit holds 4 bits, so 36, 28 and 24 bits are 9, 7 and 6 digits. For "ac:de:48:12:34:56"
// the three joins look for "ACDE48123", "ACDE481" and "ACDE48". They are left joins: a device
// without an assignment stays in the result with NULLs.
#define CORVANE_VENDOR_JOINS(alias)                          \
    " LEFT JOIN oui_assignments o36 ON o36.prefix_bits = 36" \
    " AND o36.prefix_hex = upper(substr(replace(" alias      \
    ".mac_address, ':', ''), 1, 9))"                         \
    " LEFT JOIN oui_assignments o28 ON o28.prefix_bits = 28" \
    " AND o28.prefix_hex = upper(substr(replace(" alias      \
    ".mac_address, ':', ''), 1, 7))"                         \
    " LEFT JOIN oui_assignments o24 ON o24.prefix_bits = 24" \
    " AND o24.prefix_hex = upper(substr(replace(" alias ".mac_address, ':', ''), 1, 6))"
// The inner join leaves out a device that has no state row; a missing current address only gives
// NULL address columns.
#define CORVANE_SUMMARY_FROM                                    \
    " FROM devices d JOIN device_state s ON s.device_id = d.id" \
    " LEFT JOIN addresses a ON a.id = s.current_address_id" CORVANE_VENDOR_JOINS("d")

// The three columns after the summary are 15, 16 and 17 in query_device.
constexpr std::string_view detail_sql =
    "SELECT " CORVANE_SUMMARY_COLUMNS ", d.first_seen_ms, d.notes, d.management_url" CORVANE_SUMMARY_FROM
    " WHERE d.id = ?1";

// One device's summary, for the rows the in-memory index picked.
constexpr std::string_view summary_sql = "SELECT " CORVANE_SUMMARY_COLUMNS CORVANE_SUMMARY_FROM " WHERE d.id = ?1";

// Reads devices alone, without the state join, so a device that has no state row is included here
// although the list leaves it out. The columns have their own numbering, read by
// query_device_vendors.
constexpr std::string_view vendors_sql =
    "SELECT device.id, device.mac_address, COALESCE(o36.organization, o28.organization, o24.organization),"
    " COALESCE(o36.registry, o28.registry, o24.registry), COALESCE(o36.prefix_hex, o28.prefix_hex, o24.prefix_hex)"
    " FROM devices device" CORVANE_VENDOR_JOINS("device") " ORDER BY device.id";

// The list, page and count statements. The vendor key of a device (the
// lower-cased organisation of its longest assigned prefix for a globally
// administered unicast MAC, else '') comes from vendor_key_function below,
// one hash lookup per prefix length instead of three registry searches. Each
// sort gets its own statement, so a row computes only the key it is sorted
// by, and a search whose text no organisation holds leaves the vendor out.
constexpr std::string_view vendor_key_sql = "corvane_vendor_key(d.mac_address)";
// Only a NULL display name falls back to the MAC; an empty one stays an empty key. The device
// index decides the same way through `named`, so a cursor taken from one path means the same
// position in the other.
constexpr std::string_view name_key_sql = "lower(COALESCE(d.display_name, d.mac_address))";

// The values also serve as array positions 0 to 2 in the statement tables below, so form_count has
// to follow any change here.
enum class SearchForm { none, without_vendor, with_vendor };

// The result opens the WHERE clause in every form, so the caller can go on with AND. The form
// without a search still mentions ?1, which is then bound to NULL and makes the test true for each
// row.
std::string search_predicate(SearchForm form) {
    if (form == SearchForm::none) return " WHERE ?1 IS NULL";
    std::string sql =
        " WHERE (lower(COALESCE(d.display_name, '')) LIKE ?1 ESCAPE '\\'"
        " OR lower(d.mac_address) LIKE ?1 ESCAPE '\\'"
        " OR lower(COALESCE(a.address, '')) LIKE ?1 ESCAPE '\\'"
        " OR lower(COALESCE(a.interface, '')) LIKE ?1 ESCAPE '\\'";
    if (form == SearchForm::with_vendor) sql += fmt::format(" OR {} LIKE ?1 ESCAPE '\\'", vendor_key_sql);
    // The last parenthesis closes the one opened after WHERE. Without that pair the AND filters
    // that follow would bind only to the last OR branch, and a match on the name would slip past
    // them.
    sql += " OR d.id IN (SELECT t.device_id FROM device_tags t WHERE lower(t.tag) LIKE ?1 ESCAPE '\\'))";
    return sql;
}

// FROM and WHERE of every list, page and count: ?1 to ?6. The tag tests
// are one pass over the tags each (an IN list built once per statement), not
// one probe per device.
std::string filtered_from(SearchForm form) {
    std::string sql = " FROM devices d JOIN device_state s ON s.device_id = d.id";
    // The address join serves only the search.
    if (form != SearchForm::none) sql += " LEFT JOIN addresses a ON a.id = s.current_address_id";
    sql += search_predicate(form);
    // A parameter left NULL switches its filter off, so one statement text serves every
    // combination of filters.
    sql += fmt::format(
        " AND (?2 IS NULL OR d.id IN (SELECT t.device_id FROM device_tags t WHERE t.tag = ?2))"
        " AND (?3 IS NULL OR {} LIKE ?3 ESCAPE '\\')"
        " AND (?4 IS NULL OR s.reachable = ?4)"
        " AND (?5 IS NULL OR d.monitoring_level = ?5)"
        " AND (?6 IS NULL OR d.role = ?6)",
        vendor_key_sql);
    return sql;
}

// The sort's own key (none for last_seen), its direction and the cursor test
// that puts a row strictly after the cursor.
struct SortShape {
    // An SQL expression, empty when the time alone orders the rows.
    std::string_view key;
    // Carries its own leading space, as it is pasted directly behind the key; empty means
    // ascending, and keyed_sql reads the cursor's comparison sign from that.
    std::string_view direction;
    // The parameter that holds the cursor's key: ?9 for texts, ?10 for the number of the state
    // sort.
    std::string_view after;
};

SortShape sort_shape(records::DeviceSort sort) {
    switch (sort) {
        case records::DeviceSort::name: return {name_key_sql, "", "?9"};
        case records::DeviceSort::vendor: return {vendor_key_sql, "", "?9"};
        case records::DeviceSort::state: return {"s.reachable", " DESC", "?10"};
        case records::DeviceSort::role: return {"d.role", "", "?9"};
        case records::DeviceSort::last_seen: break;
    }
    return {"", "", ""};
}

// The selection runs over ids and sort keys only; the rows kept are then
// joined with their addresses and assignments and put back in order.
std::string keyed_sql(records::DeviceSort sort, SearchForm form, bool page) {
    // The inner SELECT yields the id, the time and the sort key under k_ names, already ordered
    // and limited; the outer one joins the wide columns only for those rows. In the list ?8 is the
    // limit. In the page ?8 is the cursor's id, ?9 or ?10 its key, ?11 its time and ?12 the limit.
    const SortShape shape = sort_shape(sort);
    const bool keyed = !shape.key.empty();
    // A searched page counts its matches in the same pass (the total ignores
    // the cursor, so the cursor test comes after the count): the search is
    // the costly part, and few devices match it.
    const bool counted = page && form != SearchForm::none;
    std::string keys = fmt::format("SELECT d.id AS k_id, s.last_seen_ms AS k_seen{}{}{}", keyed ? ", " : "",
                                   keyed ? fmt::format("{} AS k_key", shape.key) : std::string(),
                                   counted ? ", COUNT(*) OVER () AS k_total" : "");
    keys += filtered_from(form);
    if (page) {
        // Descending keys come after the cursor when smaller.
        const std::string_view beyond = shape.direction.empty() ? ">" : "<";
        // In the counted form the cursor test stands outside the inner SELECT, where only the k_
        // names can be seen; otherwise it joins the WHERE clause that works on the tables
        // themselves.
        const std::string seen = counted ? "k_seen" : "s.last_seen_ms";
        const std::string id = counted ? "k_id" : "d.id";
        const std::string key = counted ? std::string("k_key") : std::string(shape.key);
        // Time descends and id ascends. After a cursor at time 500 and id 7, a row seen at 400
        // passes, one seen at 500 passes with id 8, and the cursor's own row does not.
        const std::string after_time = fmt::format("({0} < ?11 OR ({0} = ?11 AND {1} > ?8))", seen, id);
        // For a name page without a search this reads: ?8 is NULL, or the key is greater than ?9,
        // or it equals ?9 and the time test holds. On the first page ?8 is NULL, which lets every
        // row through whatever the other cursor parameters hold.
        const std::string after = keyed ? fmt::format("(?8 IS NULL OR {0} {1} {2} OR ({0} = {2} AND {3}))", key, beyond,
                                                      shape.after, after_time)
                                        : fmt::format("(?8 IS NULL OR {})", after_time);
        keys = counted ? fmt::format("SELECT * FROM ({}) WHERE {}", keys, after) : keys + " AND " + after;
    }
    // Used twice, since a join does not promise to keep the order of its subquery: once inside,
    // where the limit needs it, and once outside with the prefix "p.". Ending on the id leaves no
    // ties, so rows cannot change places between two pages.
    auto order = [&](std::string_view p) {
        return keyed ? fmt::format(" ORDER BY {0}k_key{1}, {0}k_seen DESC, {0}k_id", p, shape.direction)
                     : fmt::format(" ORDER BY {0}k_seen DESC, {0}k_id", p);
    };
    keys += order("");
    keys += page ? " LIMIT ?12" : " LIMIT ?8";
    // A page row goes on with column 15, the name key, 16, the vendor key, and 17, the total or
    // NULL. The vendor key is worked out from the joined assignments here, and has to equal what
    // corvane_vendor_key gives for the same MAC, because the next cursor carries it back into that
    // comparison.
    std::string columns = CORVANE_SUMMARY_COLUMNS;
    if (page)
        columns += fmt::format(", {}, CASE WHEN upper(substr(" CORVANE_MAC_HEX
                               ", 2, 1)) IN ('0', '4', '8', 'C')"
                               " THEN lower(COALESCE(o36.organization, o28.organization, o24.organization, ''))"
                               " ELSE '' END, {}",
                               name_key_sql, counted ? "p.k_total" : "NULL");
    return fmt::format(
        "SELECT {} FROM ({}) p JOIN devices d ON d.id = p.k_id JOIN device_state s ON s.device_id = d.id"
        " LEFT JOIN addresses a ON a.id = s.current_address_id" CORVANE_VENDOR_JOINS("d") "{}",
        columns, keys, order("p."));
}

#undef CORVANE_MAC_HEX
#undef CORVANE_SUMMARY_COLUMNS
#undef CORVANE_VENDOR_JOINS
#undef CORVANE_SUMMARY_FROM

// The tables are filled by casting 0 to 4 to DeviceSort and read by casting back, so the count
// must cover every value of the enumeration. DeviceIndex sizes its kept orders with the same
// number.
constexpr std::size_t sort_count = 5;
constexpr std::size_t form_count = 3;

std::size_t sort_index(records::DeviceSort sort) { return static_cast<std::size_t>(sort); }

// The fifteen texts are put together on the first call, and C++ runs that initialisation once even
// when threads arrive together. The reference stays good for the rest of the program.
const std::string& list_sql(records::DeviceSort sort, SearchForm form) {
    static const auto statements = [] {
        std::array<std::array<std::string, form_count>, sort_count> all;
        for (std::size_t s = 0; s < sort_count; ++s)
            for (std::size_t f = 0; f < form_count; ++f)
                all[s][f] = keyed_sql(static_cast<records::DeviceSort>(s), static_cast<SearchForm>(f), false);
        return all;
    }();
    return statements[sort_index(sort)][static_cast<std::size_t>(form)];
}

// As list_sql, but with the cursor test, the key columns and the limit at ?12.
const std::string& page_sql(records::DeviceSort sort, SearchForm form) {
    static const auto statements = [] {
        std::array<std::array<std::string, form_count>, sort_count> all;
        for (std::size_t s = 0; s < sort_count; ++s)
            for (std::size_t f = 0; f < form_count; ++f)
                all[s][f] = keyed_sql(static_cast<records::DeviceSort>(s), static_cast<SearchForm>(f), true);
        return all;
    }();
    return statements[sort_index(sort)][static_cast<std::size_t>(form)];
}

// Has no sort, so one text per search form is enough. Its highest parameter is ?6, which is why
// bind_filter can leave out the seventh.
const std::string& count_sql(SearchForm form) {
    static const auto statements = [] {
        std::array<std::string, form_count> all;
        for (std::size_t f = 0; f < form_count; ++f)
            all[f] = "SELECT COUNT(*)" + filtered_from(static_cast<SearchForm>(f));
        return all;
    }();
    return statements[static_cast<std::size_t>(form)];
}

// ---- the vendor key function ------------------------------------------------

// What the three registry joins give, held in memory per connection: for each
// prefix length the lower-cased organisation by prefix_hex. Reloaded when the
// connection's view of the database has moved (PRAGMA data_version for other
// connections' commits, the change count for its own).
struct VendorIndex {
    // The change count of a connection is not negative, so the -1 below cannot match and the first
    // use loads the registry.
    std::int64_t data_version = -1;
    std::int64_t own_changes = -1;
    // [0] 36 bits, [1] 28, [2] 24: the order in which the longest prefix wins.
    std::array<std::unordered_map<std::string, std::string>, 3> organizations;
    // Every organisation is valid UTF-8 without NUL, so a byte search for a
    // search text answers as LIKE would.
    bool byte_searchable = true;
    // The device list's keys and texts for the same view, built on first use.
    std::unique_ptr<DeviceIndex> devices;
};

// The digits of 36, 28 and 24 bits, in the same order as VendorIndex::organizations; vendor_key
// walks both with one index.
constexpr std::array<std::size_t, 3> prefix_digits = {9, 7, 6};

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// upper(substr(replace(mac, ':', ''), 1, digits)): characters, not bytes,
// as SQLite counts them (a lead byte and its continuation bytes).
std::string hex_prefix(std::string_view hex, std::size_t digits) {
    // Stops only where a new character would begin, so the continuation bytes of the last counted
    // one are still copied. Two characters of "a", C3 A9, "b" give "A", C3 A9: three bytes. A text
    // shorter than asked for is returned whole.
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const auto byte = static_cast<unsigned char>(hex[i]);
        if ((byte & 0xC0) != 0x80) {
            if (chars == digits) break;
            ++chars;
        }
        out.push_back(ascii_upper(hex[i]));
    }
    return out;
}

// Must give the key that the page statement computes from the joins: empty for a MAC that fails
// the octet test or has no assignment, else the lowered organisation of the longest prefix found.
std::string vendor_key(const VendorIndex& index, std::string_view mac) {
    std::string hex;
    hex.reserve(mac.size());
    for (char c : mac)
        if (c != ':') hex.push_back(c);
    // The second character, upper-cased, must be 0, 4, 8 or C: both low bits
    // of the first octet clear.
    const std::string second = hex_prefix(hex, 2).substr(hex_prefix(hex, 1).size());
    if (second != "0" && second != "4" && second != "8" && second != "C") return {};
    for (std::size_t i = 0; i < prefix_digits.size(); ++i) {
        const auto found = index.organizations[i].find(hex_prefix(hex, prefix_digits[i]));
        if (found != index.organizations[i].end()) return found->second;
    }
    return {};
}

// Reads the index through the pointer given at registration, so it answers from whatever was
// loaded last. The queries therefore call current_vendor_index before they run a statement that
// uses the function. A NULL argument gives the empty key, not NULL.
void vendor_key_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* index = static_cast<const VendorIndex*>(sqlite3_user_data(context));
    std::string key;
    if (sqlite3_value_type(arguments[0]) != SQLITE_NULL) {
        // The text is asked for before its size: the first call may convert the value, and the
        // size must be that of the converted text.
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
        const int bytes = sqlite3_value_bytes(arguments[0]);
        if (text != nullptr) key = vendor_key(*index, std::string_view(text, static_cast<std::size_t>(bytes)));
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, needed because `key` ends with this call.
    sqlite3_result_text(context, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// The index of each connection, found by its handle; SQLite drops the
// function, and with it the entry, when the connection closes.
std::mutex indexes_mutex;
// These pointers do not own. The index belongs to the function registered with SQLite and is
// deleted in drop_index.
std::unordered_map<sqlite3*, VendorIndex*> indexes;

void drop_index(void* pointer) {
    auto* index = static_cast<VendorIndex*>(pointer);
    {
        std::lock_guard lock(indexes_mutex);
        // Taken out of the map before it is deleted, so a lookup cannot return a dead index, not
        // even for a later connection that gets the same handle value. When the registration
        // failed there is no entry yet and nothing is erased.
        std::erase_if(indexes, [&](const auto& entry) { return entry.second == index; });
    }
    delete index;
}

// Checks one character at a time from the front; an empty text passes.
bool valid_utf8_without_nul(std::string_view text) {
    while (!text.empty()) {
        if (text.front() == '\0') return false;
        const auto c = text::decode_utf8(text);
        if (!c) return false;
        text.remove_prefix(c->length);
    }
    return true;
}

// SQLite moves this number when another connection has committed a change, but not for changes
// made through `db` itself.
StoreResult<std::int64_t> pragma_data_version(Connection& db) {
    CORVANE_TRY(Statement * statement, db.prepare("PRAGMA data_version"));
    Stepping s(statement);
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    return s->column_i64(0, "data version");
}

// The connection's index, current for the read the caller has begun.
StoreResult<VendorIndex*> current_vendor_index(Connection& db) {
    // Has to run inside the caller's read snapshot: otherwise a commit between the version query
    // and the registry query, or the statement that follows, could pair old vendors with new
    // devices.
    sqlite3* handle = db.handle();
    VendorIndex* index = nullptr;
    {
        // The mutex covers the map that all connections share, not the index found, which belongs
        // to this one connection.
        std::lock_guard lock(indexes_mutex);
        if (auto found = indexes.find(handle); found != indexes.end()) index = found->second;
    }
    if (index == nullptr) {
        auto owned = std::make_unique<VendorIndex>();
        // SQLite calls drop_index when the connection closes. Marking the function deterministic
        // lets SQLite reuse a result for the same MAC, which holds because the maps are reloaded
        // only here, before the statements that use them start.
        const int rc = sqlite3_create_function_v2(handle, "corvane_vendor_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                                  owned.get(), vendor_key_function, nullptr, nullptr, drop_index);
        // On failure SQLite has already called drop_index on the pointer.
        if (rc != SQLITE_OK) {
            (void)owned.release();
            return std::unexpected(database_error(handle));
        }
        index = owned.release();
        std::lock_guard lock(indexes_mutex);
        indexes[handle] = index;
    }
    CORVANE_TRY(auto version, pragma_data_version(db));
    const std::int64_t own = sqlite3_total_changes64(handle);
    // Both numbers have to stand still. Neither tells which table changed, so a write anywhere in
    // the database costs a reload of the registry and a new device index.
    if (version == index->data_version && own == index->own_changes) return index;

    for (auto& organizations : index->organizations) organizations.clear();
    index->byte_searchable = true;
    // The device index carries vendor keys and texts of the old view, so it goes together with the
    // registry; current_device_index builds it again when it is next asked for.
    index->devices.reset();
    CORVANE_TRY(Statement * statement, db.prepare("SELECT prefix_bits, prefix_hex, organization FROM oui_assignments"));
    Stepping s(statement);
    sqlite3_stmt* raw = s->handle();
    while (true) {
        CORVANE_TRY(bool row, s->step());
        if (!row) break;
        const std::int64_t bits = sqlite3_column_int64(raw, 0);
        const std::size_t slot = bits == 36 ? 0 : bits == 28 ? 1 : bits == 24 ? 2 : 3;
        // The joins know no other prefix length either, so such a row could not give a vendor.
        if (slot == 3) continue;
        const auto* prefix = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        const std::size_t prefix_bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 1));
        const auto* organization = reinterpret_cast<const char*>(sqlite3_column_text(raw, 2));
        const std::size_t organization_bytes = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
        // Leaving out a NULL organisation lets vendor_key go on to the shorter prefix, as COALESCE
        // does over the joins.
        if (prefix == nullptr || organization == nullptr) continue;
        std::string lowered(organization, organization_bytes);
        // One such organisation is enough to give up byte searches for the whole registry;
        // vendor_can_match then keeps the vendor branch in.
        if (!valid_utf8_without_nul(lowered)) index->byte_searchable = false;
        for (char& c : lowered) c = ascii_lower(c);
        // When a prefix occurs twice for one length, emplace keeps the row read first.
        index->organizations[slot].emplace(std::string(prefix, prefix_bytes), std::move(lowered));
    }
    // Set only after the whole table has been read. An error on the way leaves the former numbers
    // in place, so the next call loads again instead of trusting half a registry.
    index->data_version = version;
    index->own_changes = own;
    return index;
}

// The start of a MAC that decides its vendor key: the bytes up to its ninth
// digit, when the whole MAC is ASCII (a stray continuation byte would join
// the prefix); else none, and the key is computed.
std::optional<std::string_view> prefix_head(std::string_view mac) {
    // For "ac:de:48:12:34:56" the ninth digit is the 3, and the head is "ac:de:48:12:3". All three
    // lookups use at most nine digits, so MACs with the same head have the same vendor key. With
    // fewer than nine digits there is no head.
    if (!std::ranges::all_of(mac, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return std::nullopt;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < mac.size(); ++i)
        if (mac[i] != ':' && ++digits == prefix_digits[0]) return mac.substr(0, i + 1);
    return std::nullopt;
}

// The device index of the connection's current view (the caller holds the
// read transaction and has made the vendor index current).
StoreResult<DeviceIndex*> current_device_index(Connection& db, VendorIndex& vendors) {
    // Built at most once per view: current_vendor_index drops it when the database has moved, so
    // that function has to be called first.
    if (vendors.devices) return vendors.devices.get();
    auto index = std::make_unique<DeviceIndex>();
    std::unordered_map<std::string, std::string> by_head;
    // The bytes as stored: the blob view of a text needs no copy.
    auto text = [](sqlite3_stmt* raw, int col) {
        // The view points into SQLite's row and ends with the next step. That is enough because
        // DeviceIndex copies each text when it is added.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(raw, col));
        return bytes == nullptr ? std::string_view()
                                : std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(raw, col)));
    };
    {
        // The same joins as the list.
        CORVANE_TRY(Statement * statement,
                    db.prepare("SELECT d.id, s.last_seen_ms, s.reachable, d.display_name IS NOT NULL, d.display_name,"
                               " d.mac_address, a.address, a.interface, d.role, d.monitoring_level"
                               " FROM devices d JOIN device_state s ON s.device_id = d.id"
                               " LEFT JOIN addresses a ON a.id = s.current_address_id"));
        Stepping s(statement);
        sqlite3_stmt* raw = s->handle();
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            IndexedDevice d;
            d.id = sqlite3_column_int64(raw, 0);
            d.last_seen_ms = sqlite3_column_int64(raw, 1);
            d.reachable = sqlite3_column_int64(raw, 2);
            d.named = sqlite3_column_int64(raw, 3) != 0;
            d.display = text(raw, 4);
            d.mac = text(raw, 5);
            d.address = text(raw, 6);
            d.interface = text(raw, 7);
            d.role = text(raw, 8);
            d.level = text(raw, 9);
            // What corvane_vendor_key(d.mac_address) gives, once per prefix.
            std::string computed;
            // Devices with the same head, often many of one vendor, cost one registry lookup
            // together. Either way d.vendor is only a view, into by_head or into `computed`, and
            // both outlive the add below.
            if (auto head = prefix_head(d.mac)) {
                auto [at, added] = by_head.try_emplace(std::string(*head));
                if (added) at->second = vendor_key(vendors, d.mac);
                d.vendor = at->second;
            } else {
                computed = vendor_key(vendors, d.mac);
                d.vendor = computed;
            }
            index->add(d);
        }
    }
    {
        // Read after the devices, because add_tag drops a tag whose device is not in the index
        // yet.
        CORVANE_TRY(Statement * statement, db.prepare("SELECT device_id, tag FROM device_tags"));
        Stepping s(statement);
        sqlite3_stmt* raw = s->handle();
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            index->add_tag(sqlite3_column_int64(raw, 0), text(raw, 1));
        }
    }
    index->finish();
    // Handed over only when finished, so an error during the build leaves no partial index and the
    // next call starts afresh.
    vendors.devices = std::move(index);
    return vendors.devices.get();
}

// Whether the vendor branch of a search can match at all: only when some
// organisation holds the search text. LIKE compares UTF-8 characters, so a
// byte search answers the same for valid UTF-8 on both sides; a text with
// U+FFFD to U+FFFF, which SQLite reads alike, keeps the branch.
bool vendor_can_match(const VendorIndex& index, std::string_view search) {
    // True is the cautious answer: it keeps a branch that may find nothing, while a wrong false
    // would lose matches. Hence every case that bytes cannot decide returns true.
    if (!index.byte_searchable || !valid_utf8_without_nul(search)) return true;
    if (search.find("\xEF\xBF") != std::string_view::npos) return true;
    std::string needle(search);
    for (char& c : needle) c = ascii_lower(c);
    // Walks the whole registry once per search, which is small beside testing the vendor of each
    // device inside the statement.
    for (const auto& organizations : index.organizations)
        for (const auto& [prefix, organization] : organizations)
            if (organization.find(needle) != std::string::npos) return true;
    return false;
}

SearchForm search_form(const VendorIndex& index, const records::DeviceListFilter& filter) {
    if (!filter.search) return SearchForm::none;
    return vendor_can_match(index, *filter.search) ? SearchForm::with_vendor : SearchForm::without_vendor;
}

// No text gives no pattern, which is bound as NULL and so switches the filter off.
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
    // Bound as 1 or 0, since the statements compare it with the stored number.
    if (filter.reachable) reachable = *filter.reachable ? 1 : 0;
    CORVANE_TRY_VOID(s.bind_optional(4, reachable));
    std::optional<std::string_view> level;
    if (filter.monitoring_level) level = records::text(*filter.monitoring_level);
    CORVANE_TRY_VOID(s.bind_optional(5, level));
    std::optional<std::string_view> role;
    if (filter.role) role = records::text(*filter.role);
    CORVANE_TRY_VOID(s.bind_optional(6, role));
    // SQLite refuses a parameter number above the highest one in the statement. The count ends at
    // ?6, so binding the seventh there would fail; the list and the page go beyond it.
    if (with_sort) CORVANE_TRY_VOID(s.bind(7, records::text(filter.sort)));
    return {};
}

// The callers go on with the returned filter, not with the one they were given, so that index and
// statements work from the same checked values.
StoreResult<records::DeviceListFilter> validated_filter(const records::DeviceListFilter& filter) {
    auto validated = filter.validated();
    if (!validated) return std::unexpected(from_records(validated.error()));
    return std::move(*validated);
}

// Checked against the sort of the request, because the key inside a cursor has a meaning only for
// the sort it was made with.
StoreResult<records::DevicePageCursor> validated_cursor(const records::DevicePageCursor& cursor,
                                                        records::DeviceSort sort) {
    auto validated = cursor.validated(sort);
    if (!validated) return std::unexpected(from_records(validated.error()));
    return std::move(*validated);
}

// device_summary_from_row leaves the tags empty, and this adds them with one query per device. It
// is called once the rows are final, so no tags are read for rows that are dropped.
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
    // The whole text must be the number: "1" gives 1, while "1x", "+1", the empty text and a
    // number beyond 64 bits give none.
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || text->empty()) return std::nullopt;
    return value;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The index's form of a validated filter and cursor; none when a text cannot
// be tested by bytes, and the statements answer instead.
std::optional<DeviceIndex::Query> index_query(const DeviceIndex& index, const records::DeviceListFilter& filter,
                                              const std::optional<records::DevicePageCursor>& after,
                                              std::int64_t cursor_time) {
    // The limit stays at 0 here. The list and the page set their own, and the count leaves it, as
    // it wants the total and no rows.
    DeviceIndex::Query q;
    q.sort = filter.sort;
    // Only these three filters compare free text. An index that holds an untestable text still
    // answers requests without them, such as a role filter or a plain sort.
    for (const auto* text : {&filter.search, &filter.vendor, &filter.tag})
        if (*text && (!index.searchable() || !byte_testable(**text))) return std::nullopt;
    if (filter.search) q.search = ascii_lowered(*filter.search);
    if (filter.vendor) q.vendor = ascii_lowered(*filter.vendor);
    // Tags compare NOCASE: ASCII letters alike.
    if (filter.tag) q.tag = ascii_lowered(*filter.tag);
    if (filter.reachable) q.reachable = *filter.reachable ? 1 : 0;
    if (filter.monitoring_level) q.level = records::text(*filter.monitoring_level);
    if (filter.role) q.role = records::text(*filter.role);
    if (after) {
        DeviceIndex::Query::After a;
        a.id = after->id;
        a.last_seen_ms = cursor_time;
        if (filter.sort == records::DeviceSort::state) {
            auto number = decimal(after->primary_value);
            // The state sort compares numbers, so a cursor without a readable one cannot be placed
            // in the index's order and is left to the statement.
            if (!number) return std::nullopt;
            a.number = *number;
        } else if (after->primary_value) {
            a.key = *after->primary_value;
        }
        q.after = std::move(a);
    }
    return q;
}

// The summaries of the picked devices, in the index's order.
StoreResult<void> summaries_by_id(Connection& db, const std::vector<DeviceIndex::Selected>& rows,
                                  std::vector<records::DeviceSummary>& out) {
    CORVANE_TRY(Statement * statement, db.prepare(summary_sql));
    for (const auto& row : rows) {
        // One guard per row: its reset at the end of each turn frees the statement, which SQLite
        // requires before a new id can be bound.
        Stepping s(statement);
        CORVANE_TRY_VOID(s->bind(1, row.id));
        CORVANE_TRY(bool found, s->step());
        // The index was built from the same view of the database, so a picked device must have its
        // row; a missing one is an error, not a gap to skip.
        if (!found) return std::unexpected(database_error("Query returned no rows"));
        CORVANE_TRY(auto device, device_summary_from_row(*s));
        out.push_back(std::move(device));
    }
    return {};
}

}  // namespace

// Lets the record library derive the vendor without a registry lookup of its own: the row already
// carries the assignment that the joins found.
StoreResult<records::DeviceVendor> device_vendor(std::string_view mac_address,
                                                 const std::optional<std::string>& organization,
                                                 const std::optional<std::string>& registry,
                                                 const std::optional<std::string>& prefix) {
    auto lookup = [&](std::string_view wanted_registry, std::string_view wanted_prefix) -> std::optional<std::string> {
        // Answers only when both registry and prefix are the ones asked for. An assignment of 28
        // bits does not answer a question for 24, and a row without an assignment answers none.
        if (organization && registry == wanted_registry && prefix == wanted_prefix) return organization;
        return std::nullopt;
    };
    auto vendor = records::derive_vendor(mac_address, lookup);
    if (!vendor) return std::unexpected(from_records(vendor.error()));
    return std::move(*vendor);
}

// Reads positions 0 to 14 of the shared summary columns and leaves everything behind them to the
// caller. The first value that cannot be decoded ends the function with its error, and the queries
// here then fail as a whole rather than skip the row.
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
    // Checked before the snapshot is opened, so a refused filter costs no transaction.
    CORVANE_TRY(auto valid, validated_filter(filter));
    // The registry index and the list come from one view of the database.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    // The order matters: this call drops a device index that has gone stale, and the next one then
    // builds it from the same snapshot.
    CORVANE_TRY(VendorIndex * index, current_vendor_index(db));
    CORVANE_TRY(DeviceIndex * listed, current_device_index(db, *index));
    std::vector<records::DeviceSummary> devices;
    if (auto query = index_query(*listed, valid, std::nullopt, 0)) {
        // At least 1 and at most 1000 rows: a limit of 0 asks for 1, a limit of 5000 for 1000. The
        // statement path below applies the same clamp.
        query->limit = clamp_limit(limit, 1000);
        CORVANE_TRY_VOID(summaries_by_id(db, listed->select(*query).rows, devices));
    } else {
        CORVANE_TRY(Statement * statement, db.prepare(list_sql(valid.sort, search_form(*index, valid))));
        Stepping s(statement);
        CORVANE_TRY_VOID(bind_filter(*s, valid, true));
        CORVANE_TRY_VOID(s->bind(8, static_cast<std::int64_t>(clamp_limit(limit, 1000))));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            CORVANE_TRY(auto device, device_summary_from_row(*s));
            devices.push_back(std::move(device));
        }
    }
    // Still inside the snapshot, so the tags belong to the same state of the database as the rows.
    CORVANE_TRY_VOID(fill_tags(db, devices));
    return devices;
}

namespace {

StoreResult<std::uint64_t> count_devices(Connection& db, const records::DeviceListFilter& filter, SearchForm form) {
    CORVANE_TRY(Statement * statement, db.prepare(count_sql(form)));
    Stepping s(statement);
    // Leaves out the sort, for which the count statement has no parameter.
    CORVANE_TRY_VOID(bind_filter(*s, filter, false));
    CORVANE_TRY(bool row, s->step());
    if (!row) return std::unexpected(database_error("Query returned no rows"));
    return s->column_u64(0, "device result count");
}

}  // namespace

StoreResult<std::uint64_t> query_device_count(Connection& db, const records::DeviceListFilter& filter) {
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    CORVANE_TRY(VendorIndex * index, current_vendor_index(db));
    CORVANE_TRY(DeviceIndex * listed, current_device_index(db, *index));
    // With the limit at 0 select() collects no rows; without a filter the total is simply the
    // number of entries.
    if (auto query = index_query(*listed, filter, std::nullopt, 0)) return listed->select(*query).total;
    return count_devices(db, filter, search_form(*index, filter));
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
        // SQLite stores signed integers. The cursor's time has to fit one, and a time that does
        // not is refused before any reading starts.
        CORVANE_TRY(cursor_time, to_i64(after->last_seen_ms));
    }

    // The page and its total come from one view of the database.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    CORVANE_TRY(VendorIndex * index, current_vendor_index(db));
    CORVANE_TRY(DeviceIndex * listed, current_device_index(db, *index));
    const SearchForm form = search_form(*index, valid);
    records::DevicePage page;
    struct Keys {
        std::string name;
        std::string vendor;
    };
    std::vector<Keys> keys;
    // Counted with the page when the statement does so.
    std::optional<std::uint64_t> total;
    if (auto query = index_query(*listed, valid, after, cursor_time)) {
        // One row more than the page shows whether another page follows. For 25 rows 26 are asked
        // for: if 26 come, the last is dropped and a cursor is made; with 25 or fewer this was the
        // last page.
        query->limit = static_cast<std::size_t>(page_size) + 1;
        auto picked = listed->select(*query);
        // keys and page.devices run in parallel, row for row, because the summaries keep the order
        // of the picked rows; the cursor below relies on that.
        CORVANE_TRY_VOID(summaries_by_id(db, picked.rows, page.devices));
        for (auto& row : picked.rows) keys.push_back({std::move(row.name_key), std::move(row.vendor_key)});
        total = picked.total;
    } else {
        CORVANE_TRY(Statement * statement, db.prepare(page_sql(valid.sort, form)));
        Stepping s(statement);
        CORVANE_TRY_VOID(bind_filter(*s, valid, true));
        CORVANE_TRY_VOID(s->bind_optional(8, after ? std::optional<std::int64_t>(after->id) : std::nullopt));
        CORVANE_TRY_VOID(s->bind_optional(
            9, after && after->primary_value ? std::optional<std::string_view>(*after->primary_value) : std::nullopt));
        // For the other sorts the text is usually no number and NULL is bound, which does no harm:
        // their statements compare with ?9 or with the time alone.
        CORVANE_TRY_VOID(s->bind_optional(10, after ? decimal(after->primary_value) : std::nullopt));
        CORVANE_TRY_VOID(s->bind(11, cursor_time));
        CORVANE_TRY_VOID(s->bind(12, static_cast<std::int64_t>(page_size) + 1));
        while (true) {
            CORVANE_TRY(bool row, s->step());
            if (!row) break;
            CORVANE_TRY(auto device, device_summary_from_row(*s));
            CORVANE_TRY(auto name_key, s->column_text(15, "device name key"));
            CORVANE_TRY(auto vendor_key, s->column_text(16, "device vendor key"));
            // NULL when the statement did not count, which is the case for a page without a
            // search.
            if (!s->column_is_null(17)) {
                CORVANE_TRY(total, s->column_u64(17, "device result count"));
            }
            page.devices.push_back(std::move(device));
            keys.push_back({std::move(name_key), std::move(vendor_key)});
        }
    }
    if (page.devices.size() > page_size) {
        page.devices.resize(page_size);
        const auto& last = page.devices.back();
        // The cursor is made from the last row shown, not from the extra one, so the next page
        // begins with the row dropped here. It needs the lowered sort keys, which the summary does
        // not hold.
        const auto& key = keys[page_size - 1];
        records::DevicePageCursor next;
        next.sort = valid.sort;
        switch (valid.sort) {
            case records::DeviceSort::last_seen: break;
            case records::DeviceSort::name: next.primary_value = key.name; break;
            case records::DeviceSort::vendor: next.primary_value = key.vendor; break;
            // A number in text form, which decimal() turns back into one for the next request.
            case records::DeviceSort::state: next.primary_value = last.reachable ? "1" : "0"; break;
            case records::DeviceSort::role: next.primary_value = std::string(records::text(last.role)); break;
        }
        next.last_seen_ms = last.last_seen_ms;
        next.id = last.id;
        page.next_cursor = std::move(next);
    }
    // After the cut, so the extra row costs no tag query.
    CORVANE_TRY_VOID(fill_tags(db, page.devices));
    // Unset when the statement did not count, and also when a searched page came back empty: the
    // total travels in the rows, so without a row there is none. Then a separate count runs, still
    // in the same snapshot.
    if (total) {
        page.total_matching = *total;
    } else {
        CORVANE_TRY(page.total_matching, count_devices(db, valid, form));
    }
    return page;
}

StoreResult<records::InventorySummary> query_inventory_summary(Connection& db) {
    // Counted over the device index of this view, which holds every device
    // that has a state row.
    CORVANE_TRY(auto snapshot, ReadSnapshot::begin(db));
    CORVANE_TRY(VendorIndex * index, current_vendor_index(db));
    CORVANE_TRY(DeviceIndex * listed, current_device_index(db, *index));
    const auto& totals = listed->totals();
    records::InventorySummary summary;
    summary.total = totals.total;
    summary.online = totals.online;
    summary.critical = totals.critical;
    summary.unassigned = totals.unassigned;
    summary.infrastructure = totals.infrastructure;
    // The numbers are unsigned, so the comparison keeps a larger online count from wrapping to a
    // huge value. 10 devices with 7 online give 3 offline.
    summary.offline = summary.total > summary.online ? summary.total - summary.online : 0;
    return summary;
}

// Sorted by tag, as the detail and the list show them. An unknown device gives an empty list, not
// an error.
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

// One statement covers all devices, so the result is of one view without a snapshot of its own. It
// maps each device id to its MAC and the vendor derived from it.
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
        // The MAC is moved only now, as device_vendor above still reads it through a view.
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
    // A device without an identity row is a normal case and gives an empty optional; an error is
    // kept for failures to read.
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
        // Accepts 0 to 4294967295. A stored -1 or 4294967296 ends the query with this message
        // instead of being cut to 32 bits.
        CORVANE_TRY(i.interface_index, fit<std::uint32_t>(index, "invalid managed interface index in SQLite"));
        CORVANE_TRY(i.name, s->column_optional_text(1, "name"));
        CORVANE_TRY(i.description, s->column_optional_text(2, "description"));
        CORVANE_TRY(auto type, s->column_i64(3, "interface_type"));
        CORVANE_TRY(i.interface_type, fit<std::uint32_t>(type, "invalid managed interface type in SQLite"));
        CORVANE_TRY(i.physical_address, s->column_optional_text(4, "physical_address"));
        CORVANE_TRY(auto admin, s->column_text(5, "admin_status"));
        // An unknown status text fails the whole query and is quoted in the message, so bad data
        // shows instead of turning into a default status. The operational status below is treated
        // alike.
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
        // An unknown device, or one without a state row, is answered with an empty optional before
        // the other parts are read; the snapshot ends with the scope.
        if (!row) return std::optional<records::DeviceDetail>{};
        CORVANE_TRY(detail.device, device_summary_from_row(*s));
        // Columns 15 to 17 follow the summary columns in detail_sql.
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
            // Accepts 0 to 255; a stored value outside that range fails the query.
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
    // The parts from here on are separate queries on the same connection, so they read within the
    // snapshot opened above. An error in one of them fails the whole detail, and no partly filled
    // one is returned.
    CORVANE_TRY(detail.device.tags, query_device_tags(db, device_id));
    CORVANE_TRY(detail.managed_identity, query_managed_identity(db, device_id));
    CORVANE_TRY(detail.managed_interfaces, query_managed_interfaces(db, device_id));
    CORVANE_TRY(detail.expected_attachment, query_attachment_expectation(db, device_id));
    CORVANE_TRY(detail.expected_lldp_adjacencies, query_lldp_adjacency_expectations(db, device_id));
    CORVANE_TRY(detail.vendor_profile, query_vendor_profile_current(db, device_id));
    return std::optional<records::DeviceDetail>(std::move(detail));
}

}  // namespace corvane::persistence::sqlite::read
