#pragma once
// Moved to write/; this name stays until the includers outside the store
// follow.
#include "libs/persistence/write/oui.hpp"  // IWYU pragma: export
