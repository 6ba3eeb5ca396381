#pragma once
// Retention profiles: the preset policy of each profile.

#include "libs/records/storage.hpp"

namespace corvane::persistence::sqlite {

// The preset policy of `profile`; a new database and a store that has not
// read its stored row yet hold the default profile's.
records::RetentionPolicy retention_policy_for(records::RetentionProfile profile);

}  // namespace corvane::persistence::sqlite
