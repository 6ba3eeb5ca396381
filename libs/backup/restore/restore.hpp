#pragma once
// The offline restore: puts a verified backup set back into service with the
// daemon stopped, journaled so that an interrupted restore finishes when the
// same request is run again.

#include "libs/backup/primitives.hpp"

namespace corvane::backup::restore {

Result<RestoreSummary> restore_backup_set(const RestoreRequest& request);

}  // namespace corvane::backup::restore
