/*
 * Opens a read-write connection or runs SQL through the sqlite3 shell, in both cases with foreign
 * keys enforced for the tests.
 */
#include "libs/persistence/schema/tests/support.hpp"

#include <stdexcept>

namespace corvane::persistence::schema::test_support {

sqlite::Connection open_store(const std::filesystem::path& file) {
    auto db = sqlite::Connection::open(file, sqlite::OpenMode::read_write);
    if (!db) throw std::runtime_error(db.error().message());
    if (auto on = db->exec("PRAGMA foreign_keys = ON;"); !on) throw std::runtime_error(on.error().message());
    return std::move(*db);
}

// The path arrives as $0, so the shell does not parse it; stderr joins stdout, which keeps error
// text in the output.
persistence::test_support::Output cli_attempt(const std::filesystem::path& file, const std::string& sql) {
    return persistence::test_support::run_program({"sh", "-c", "exec sqlite3 -batch -bail \"$0\" 2>&1", file.string()},
                                                  "PRAGMA foreign_keys = ON;\n" + sql + "\n");
}

}  // namespace corvane::persistence::schema::test_support
