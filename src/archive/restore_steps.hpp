// The steps of a whole-account restore from an unpacked archive: account
// record, domains, home, mail, databases, certificates, zones and cron, in
// the order applyRestore runs them. Every file of the unpacked tree is
// opened with openStaged or openStagedDir (no link anywhere on the way).
// Copies into the live home run as the account (rsync with its uid and
// gid), so a link the account plants there leads nowhere it could not
// write itself; certificates are copied as plain files only.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_result.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"

namespace kelvra::archive {

// invalid_archive for a domain name that is not one; conflict for a domain
// another account owns on this node.
base::Error refuseForeignDomains(const AccountMeta& m);
base::Error domainOwnerConflict(const state::Domain& d, const std::string& account);

base::Result<state::Account> restoreAccountRecord(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir,
                                                  AccountRestoreResult& res, const std::string& account,
                                                  const restoreChoices& choices);
base::Error restoreDomains(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
base::Error restoreHome(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreMail(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res,
                 const state::Account& acct);
void restoreDatabases(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res,
                      const std::string& account, const restoreChoices& choices);
void restoreSSL(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreZones(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreCron(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);

// Whether a name read from an archive passes the registry's domain
// validator, and whether it is exactly one path component.
bool validDomainName(std::string_view name);
bool onePathComponent(std::string_view s);
// Whether the directory at `path` can be listed and holds an entry.
bool listedNotEmpty(const std::string& path);
// Whether /etc/passwd lists `uid` (also when it cannot be read).
bool uidTaken(int64_t uid);
// The domain record a restore writes: the existing one of the same account
// as its base, else a fresh one.
state::Domain restoredDomain(const std::optional<state::Domain>& existing, const std::string& account,
                             const std::string& php, const AccountMetaDomain& d);
// Gives /home/<account> the owner, group and mode account creation gives
// it (the web server's group, 0710), through a descriptor.
base::Error secureRestoredHome(const std::string& account, const sys::UnixIDs& ids);
// Installs the staged file `fd` as the crontab of `user`, replacing it.
base::Error installCrontab(const std::string& user, int fd);
void restoreDBUser(const std::string& user, const std::string& host, const std::string& createUser,
                   const std::vector<std::string>& grants, const std::string& account, const restoreChoices& choices,
                   AccountRestoreResult& res);

}  // namespace kelvra::archive
