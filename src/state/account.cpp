/*
 * Stores each account as one YAML file named after its username, and works out the SSH access an
 * account really has. Save and LoadAccount share one directory helper, and ListAccounts reads
 * through LoadAccount.
 */
#include "state/account.hpp"

#include "base/paths.hpp"
#include "state/errors.hpp"
#include "state/list.hpp"
#include "state/store.hpp"

namespace kelvra::state {
namespace {

std::string AccountsDir() { return paths::Etc() + "/accounts"; }

}  // namespace

std::string Account::SuspendReason() const { return Suspend ? Suspend->Reason : ""; }

std::string Account::SSHAccess() const {
  // An unknown value, say "yes", is ignored and the recorded shell decides.
  if (SSH == "off" || SSH == "sftp" || SSH == "shell") return SSH;
  return Shell.empty() ? "off" : "shell";
}

base::Result<void> Account::Save() const {
  // The name becomes part of the path, so it is checked before anything is written.
  if (auto r = CheckName("account", Username); !r) return r;
  return saveYAML(AccountsDir() + "/" + Username + ".yaml", *this);
}

base::Result<Account> LoadAccount(std::string_view name) {
  return LoadNamed<Account>(AccountsDir(), name, "account %q does not exist");
}

base::Result<std::vector<Account>> ListAccounts() {
  return ListNamed<Account>(AccountsDir(), &LoadAccount,
                            [](const Account& a) -> const std::string& { return a.Username; });
}

}  // namespace kelvra::state
