#include "userbackup/data.hpp"

#include <unistd.h>

#include <cerrno>

#include "account/tree.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/store.hpp"

namespace kelvra::userbackup {

base::Error RemoveUserBackupData(std::string_view account) {
  if (auto ok = state::CheckName("account", account); !ok) return ok.error();
  const std::string dir = paths::Etc() + "/accounts/" + std::string(account);
  if (base::Error err = account::removeTree(dir + "/backup-dests")) return err;
  (void)::rmdir(dir.c_str());
  const std::string statePath = paths::VarLib() + "/userbackup/" + std::string(account) + ".yaml";
  if (::unlink(statePath.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", statePath, errno);
  return nullptr;
}

}  // namespace kelvra::userbackup
