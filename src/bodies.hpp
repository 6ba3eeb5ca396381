#pragma once
// The command bodies the entry point dispatches to.

#include "libs/config/modes.hpp"
#include "libs/sys/app_error.hpp"

namespace corvane {

// The daemon runtime is built separately; until it is linked in, the
// `daemon` command answers that it is not part of this build.
AppResult run_daemon(const cli::DaemonMode& mode);

AppResult run_generate(const cli::GenerateMode& mode);
AppResult run_mib_validation(const cli::MibValidateMode& mode);
AppResult run_backup_verification(const cli::BackupVerifyMode& mode);
AppResult run_backup_restore(const cli::BackupRestoreMode& mode);
AppResult run_local(const cli::LocalMode& mode);

namespace doctor {
AppResult run(const cli::DoctorMode& mode);
}
namespace commissioning {
AppResult run(const cli::SetupMode& mode);
}

}  // namespace corvane
