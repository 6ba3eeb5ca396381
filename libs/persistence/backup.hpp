#pragma once
// Online copy of a live database into a new file.

#include <filesystem>

#include "libs/persistence/connection.hpp"

namespace corvane::persistence::sqlite {

// Copies the database of `source` into `destination`, a new 0600 file (an
// existing destination is refused and left untouched). The copy runs inside
// one read transaction on `source`, so it is one consistent snapshot however
// busy the writers are, and it never restarts. `source` must not be inside a
// transaction; the caller serialises its use. A failed copy removes the
// destination it created.
StoreResult<void> backup_connection(Connection& source, const std::filesystem::path& destination);

}  // namespace corvane::persistence::sqlite
