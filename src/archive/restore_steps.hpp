// The steps of a whole-account restore from an unpacked archive: account
// record, domains, home, mail, databases, certificates, zones and cron.
// The home, mail and database steps come in parts as well, for a restore
// that writes her files and own databases beside the node write lock and
// the rest under it (applyRestore runs the parts in one go, in the order
// restoreFromArchive does). Every file of the unpacked tree is
// opened with openStaged or openStagedDir (no link anywhere on the way).
// Copies into the live home run as the account (rsync with its uid and
// gid), so a link the account plants there leads nowhere it could not
// write itself; certificates are copied as plain files only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "account/passwd.hpp"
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

// The home step in two, for a restore that lets go of the node between
// them: readyHome makes /home/<account> as restoreHome does and holds the
// staged home open (nothing when the archive has no home files); placeHome
// copies it in as the account, which writes only into her own home.
struct readiedHome {
  std::shared_ptr<const int> staged;  // the staged home's descriptor, closed with the last copy
  bool existed = false;
  sys::UnixIDs ids;
};
base::Result<std::optional<readiedHome>> readyHome(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir,
                                                   const AccountRestoreResult& res);
base::Error placeHome(opreg::Ctx& ctx, const AccountMeta& m, const readiedHome& home, AccountRestoreResult& res);
// Called as placeHome begins its copy (tests hold the copy there).
void setHomePlacementHookForTesting(std::function<void()> hook);

// The mail step in two: the maildirs copied into ~/imap as the account,
// then the mail database's rows and each mailbox's directory.
void restoreMailFiles(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreMailRows(const AccountMeta& m, AccountRestoreResult& res, const state::Account& acct);

// The database step in parts: loadDatabase loads one dump, false (with its
// warning) when it did not load; finishDatabase then makes its users and
// adds its item. Every dump goes in through a login limited to its
// database, which `made` says the caller has made already: an archive's
// dump is an account's text, whoever wrote the archive.
bool databaseExists(const std::string& name);
bool loadDatabase(opreg::Ctx& ctx, const AccountMetaDatabase& d, const std::string& dir, AccountRestoreResult& res,
                  const std::string& account, const restoreChoices& choices, bool made);
void finishDatabase(const AccountMetaDatabase& d, bool existed, AccountRestoreResult& res, const std::string& account,
                    const restoreChoices& choices);
void restoreSSL(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreZones(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);
void restoreCron(opreg::Ctx& ctx, const AccountMeta& m, const std::string& dir, AccountRestoreResult& res);

// Whether a name read from an archive passes the registry's domain
// validator, and whether it is exactly one path component.
bool validDomainName(std::string_view name);
bool onePathComponent(std::string_view s);
// Whether the directory at `path` can be listed and holds an entry.
bool listedNotEmpty(const std::string& path);
// The limits an archive claimed that differ from those an account keeps,
// "disk_mb 0 (no limit) (kept 10240), ..." (`as` the word before each kept
// figure); empty when they are the same.
std::string limitsNotApplied(const state::Limits& kept, const state::Limits& claimed, std::string_view as = "kept");
// What a new account takes of an archive's word on the account itself.
// An archive of the node's own keeps all it says. From any other the uid is
// left out (0: a fresh one, uids.hpp), and, unless the node's own reader
// wrote the account (choices.AccountMapped), the type, limits, shell,
// owner (none), state (active), nameservers (the node's) and creation time
// (now) are those account add gives; each claim left out is one line of
// `dropped`.
AccountMetaAccount judgedNewAccount(const AccountMetaAccount& archived, const restoreChoices& choices,
                                    std::vector<std::string>& dropped);
// The warning for an archived uid an archive not of the node's own asked for.
std::string uidNotFromArchive(int64_t uid, const std::string& account);
// Keeps `d`'s parent only when it is a website of `account` (on the node
// or in the archive) that `d` lies inside, as domain add sets it, and its
// document root style only when it is one domain add knows ("da" with a
// parent); each claim left out is one warning.
std::vector<std::string> keepOwnParent(AccountMetaDomain& d, const std::string& account,
                                       const std::vector<AccountMetaDomain>& archived);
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
