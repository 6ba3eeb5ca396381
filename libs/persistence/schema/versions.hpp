#pragma once
// The SQL text of each schema version: what the ladder executes for it.

#include <cstdint>
#include <string>

namespace corvane::persistence::schema {

// The statements of `version` (1 to latest_schema_version), executed as one
// batch without parameters. Version 22's bound statements and version 17's
// projection rebuild are steps of the ladder itself. Versions that only
// record themselves (25, 26) have no text.
std::string version_sql(std::int64_t version);

}  // namespace corvane::persistence::schema
