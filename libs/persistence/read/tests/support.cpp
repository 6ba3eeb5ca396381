/*
 * Writes test rows through a store's read-write connection and opens the pooled reader on the same
 * file when it is first asked for. The add_ helpers build SQL text, pass their strings through
 * quoted() and hand the result to exec(), which turns a database error into an exception. The
 * constructor opens the store first, so the file exists before a read-only open needs it.
 */
#include "libs/persistence/read/tests/support.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace corvane::persistence::sqlite::read::test_support {

ReadDb::ReadDb() : path_(dir_ / "corvane.db") {
    auto store = sqlite::SqliteStore::open_internal(path_);
    if (!store) throw std::runtime_error(store.error().message());
    store_.emplace(std::move(*store));
}

void ReadDb::exec(const std::string& sql) {
    auto done = store_->connection().exec(sql);
    if (!done) throw std::runtime_error(done.error().message() + " in " + sql);
}

// O'Neil becomes 'O''Neil', the way SQL writes a quote inside a literal.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

void ReadDb::add_device(const SeedDevice& d) {
    exec(
        fmt::format("INSERT INTO devices (id, mac_address, display_name, first_seen_ms, last_seen_ms, role,"
                    " monitoring_level) VALUES ({}, {}, {}, 1, {}, {}, {});"
                    "INSERT INTO device_state (device_id, reachable, snmp_available, last_seen_ms, scan_status)"
                    " VALUES ({}, {}, 0, {}, 'success');",
                    d.id, quoted(d.mac), d.name ? quoted(*d.name) : "NULL", d.last_seen_ms, quoted(d.role),
                    quoted(d.level), d.id, d.reachable ? 1 : 0, d.last_seen_ms));
    if (d.address) {
        // last_insert_rowid() returns the latest insert on this connection, so the UPDATE must
        // directly follow the address INSERT.
        exec(
            fmt::format("INSERT INTO addresses (device_id, address, address_family, interface, first_seen_ms,"
                        " last_seen_ms) VALUES ({}, {}, 4, 'eth0', 1, {});"
                        "UPDATE device_state SET current_address_id = last_insert_rowid() WHERE device_id = {};",
                        d.id, quoted(*d.address), d.last_seen_ms, d.id));
    }
}

void ReadDb::add_tag(std::int64_t device_id, const std::string& tag) {
    exec(fmt::format("INSERT INTO device_tags (device_id, tag, created_at_ms) VALUES ({}, {}, 1)", device_id,
                     quoted(tag)));
}

void ReadDb::add_assignment(const std::string& registry, const std::string& prefix_hex,
                            const std::string& organization) {
    // Each hex digit stands for 4 bits: a 6-digit prefix is stored with 24 bits, a 7-digit one
    // with 28.
    exec(
        fmt::format("INSERT INTO oui_assignments (prefix_bits, prefix_hex, registry, organization,"
                    " organization_address) VALUES ({}, {}, {}, {}, '')",
                    prefix_hex.size() * 4, quoted(prefix_hex), quoted(registry), quoted(organization)));
}

// Opened once and then reused, so the pool size follows the CPU mask at the first call. No lock
// guards this step; the pool tests make that call before they start their threads.
sqlite::SqliteReader& ReadDb::reader() {
    if (!reader_) {
        auto reader = sqlite::SqliteReader::open(path_);
        if (!reader) throw std::runtime_error(reader.error().message());
        reader_.emplace(std::move(*reader));
    }
    return *reader_;
}

}  // namespace corvane::persistence::sqlite::read::test_support
