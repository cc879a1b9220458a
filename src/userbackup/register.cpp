#include "userbackup/register.hpp"

#include "account/removal.hpp"
#include "userbackup/data.hpp"

namespace kelvra::userbackup {

void registerAccountHooks() { account::removalSteps().UserBackups = &RemoveUserBackupData; }

}  // namespace kelvra::userbackup
