#include "backup/node_backup.hpp"

namespace kelvra::backup {

base::Result<BackupRunResult> runNodeBackup(opreg::Ctx&, const state::NodeState&, bool, const state::BackupConfig&) {
  return base::Fail(base::New("the node backup is not built yet"));
}

}  // namespace kelvra::backup
