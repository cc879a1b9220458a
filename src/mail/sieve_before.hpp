// The scripts the mail server runs on delivery before a user's own filter:
// files in the `sieve-before` directory of a mailbox home. That directory
// lies inside a home the account owns and may change at any moment, so
// everything here goes through account/homefs: no symbolic link is followed
// out of the account's home, ownership is given through open descriptors.
//
// Runs under the node write lock; keeps no state between calls.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "sys/account.hpp"

namespace kelvra::mail {

class SieveBefore {
 public:
  // Writes <home>/sieve-before/<name> (0600) unless it holds the text
  // already, creating the directory (0700) where missing, then gives the
  // directory and everything directly in it to the account's user and group,
  // whether or not the file changed. The home must lie below the account's.
  base::Error write(const std::string& account, const std::string& home, std::string_view name, std::string_view text);

  // write for the reconcile: a mailbox whose script cannot be written (its
  // account swapped a directory for a link, say) is a warning on ctx, and
  // the pass goes on with the other mailboxes.
  void writeOrWarn(const opreg::Ctx& ctx, const std::string& mailbox, const std::string& account,
                   const std::string& home, std::string_view name, std::string_view text);

  // Removes <home>/sieve-before/<name> and its compiled form (<name>c) of
  // every mailbox, active or not, whose home is not in keptHomes. Best
  // effort: failures, and a database that cannot be read, are ignored.
  static void removeStale(std::string_view name, const std::set<std::string>& keptHomes);

 private:
  std::map<std::string, sys::UnixIDs> users_;  // one look-up per account
};

}  // namespace kelvra::mail
