/*
 * Puts scripts into mailbox homes and takes them out again, working from a base directory and a
 * path relative to it, which homeBelowAccount returns for an account and home. A pass writes the
 * wanted scripts through write or writeOrWarn, which share a cache of user ids. removeStale then
 * needs the set of homes to spare, and takes its candidates from the mailbox database, not from
 * the disk.
 */
#include "mail/sieve_before.hpp"

#include "account/homefs.hpp"
#include "mail/mail_filter.hpp"
#include "mailbox/maildb.hpp"

namespace kelvra::mail {

base::Error SieveBefore::write(const std::string& account, const std::string& home, std::string_view name,
                               std::string_view text) {
  auto where = homeBelowAccount(account, home);
  if (!where) return where.error();
  // A failed look-up is not cached, so the next mailbox of that account tries again.
  auto ids = users_.find(account);
  if (ids == users_.end()) {
    auto found = sys::userIDs(account);
    if (!found) return found.error();
    ids = users_.emplace(account, *found).first;
  }
  const auto& [base, rel] = *where;
  const int uid = ids->second.uid, gid = ids->second.gid;
  const std::string dir = rel + "/sieve-before";
  if (base::Error err = account::ensureDirBeneath(base, dir, uid, gid, 0700, account::ownNewOnly)) return err;
  auto w = account::writeFileBeneath(base, dir + "/" + std::string(name), text, 0600, uid, gid);
  if (!w) return w.error();
  return account::handOverEntriesBeneath(base, dir, uid, gid);
}

void SieveBefore::writeOrWarn(const opreg::Ctx& ctx, const std::string& mailbox, const std::string& account,
                              const std::string& home, std::string_view name, std::string_view text) {
  if (base::Error err = write(account, home, name, text))
    ctx.Warnf("[kelvra] warning: %s of %s (account %s) was not written: %v\n         Other mailboxes are not "
              "affected.\n",
              std::string(name), mailbox, account, err);
}

void SieveBefore::removeStale(std::string_view name, const std::set<std::string>& keptHomes) {
  auto rows = mailbox::mailRows("SELECT home, account FROM mailboxes;");
  if (!rows) return;
  for (const auto& row : *rows) {
    // Homes are compared as exact text, so keptHomes must spell them as the database does: "/a/b/"
    // does not spare "/a/b".
    if (row.size() < 2 || keptHomes.count(row[0])) continue;
    auto where = homeBelowAccount(row[1], row[0]);
    if (!where) continue;
    const std::string script = where->second + "/sieve-before/" + std::string(name);
    (void)account::removeFileBeneath(where->first, script);
    (void)account::removeFileBeneath(where->first, script + "c");
  }
}

}  // namespace kelvra::mail
