#pragma once
// Moved to write/; this name stays until the includers outside the store
// follow.
#include "libs/persistence/write/retention.hpp"  // IWYU pragma: export
