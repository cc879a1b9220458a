// What customer backups keep for a hosting account: its destinations under
// /etc/kelvra/accounts/<account>/backup-dests and its worker state in
// /var/lib/kelvra/userbackup/<account>.yaml.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelvra::userbackup {

// Deletes the account's backup destinations (never following a link) and
// its then empty account directory (that failure ignored), then its state
// file and its unrecorded runs; its run-lock file stays. Called by her
// removal, which holds that lock. A missing item is no error; the first
// other failure is returned.
base::Error RemoveUserBackupData(std::string_view account);

}  // namespace kelvra::userbackup
