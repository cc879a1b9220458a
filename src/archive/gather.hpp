// Gathering an account for its archive: the manifest (AccountMeta) and the
// entries the node makes itself (database dumps, zone files, certificate
// files, the crontab), from the state records, the system's user files, the
// database server, the mail database, the DNS provider and the certificate
// store. The node's own archive writer (writer.hpp) and the customer backup
// worker both start from it.
//
// Runs as root in the caller's thread and reads only: the node's archive
// writer gathers under the node write lock, a customer backup beside it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::archive {

// What an archive leaves out. A whole-account archive has every switch off
// except, when asked, NoMail and NoDB; scopeForRole gives a role's.
struct archiveScope {
  std::string Role;    // a role-scoped archive's service role; empty: the whole account
  std::string Domain;  // the one website it is narrowed to; empty: all
  bool NoHome = false;
  bool NoDB = false;    // no dumps, no database records
  bool NoMail = false;  // no mail tree, no maildir paths
  bool NoDNS = false;
  bool NoSSL = false;
  bool NoCron = false;
  bool NoDomains = false;  // no domain records, and so no zones or certificates
};

// The scope of one service role (web, db, mail, dns), narrowed to `website`
// when it is not empty: not_movable for "backup", invalid_role otherwise.
base::Result<archiveScope> scopeForRole(const std::string& role, const std::string& website);

// One generated entry: bytes held in memory, or (database dumps, which can
// be of any size) a root-only file that the gather wrote and removes.
struct generatedEntry {
  std::string Bytes;
  std::string File;  // when set, the content is this file's
  int64_t Size = 0;
};

// The files a gather spooled; removed when it goes away.
class spoolFiles {
 public:
  spoolFiles() = default;
  spoolFiles(spoolFiles&& o) noexcept : paths_(std::move(o.paths_)) { o.paths_.clear(); }
  spoolFiles& operator=(spoolFiles&& o) noexcept;
  spoolFiles(const spoolFiles&) = delete;
  spoolFiles& operator=(const spoolFiles&) = delete;
  ~spoolFiles();
  void Add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

struct accountGather {
  AccountMeta Meta;  // complete but for the home and mail figures of Contents
  // Entry name ("cron/crontab", "db/<name>.sql", "dns/<domain>.zone",
  // "ssl/<domain>/<file>") to its content.
  std::map<std::string, generatedEntry> Generated;
  std::vector<std::string> Warnings;
  // "<database> (account <name>)" for each database not taken whole.
  std::vector<std::string> Partial;
  spoolFiles Spooled;
};

// Gathers the account into a manifest and its generated entries, in the
// order: domains, header, account, domain records with zones and
// certificates, databases, mail records, crontab, scope. Database dumps are
// streamed into root-only files (0600, O_EXCL) in `spoolDir`, which must be
// a root-only directory. Parts that cannot be gathered become warnings; a
// failure to list the domains or to dump a database ends the gather.
base::Result<accountGather> gatherAccount(opreg::Ctx& ctx, const state::NodeState& node,
                                          const state::Account& account, const archiveScope& scope,
                                          const std::string& spoolDir);

// The domain records whose account is exactly `user`, by name in byte order.
base::Result<std::vector<state::Domain>> domainsOf(const std::string& user);

// A domain's zone as master-file text (`Text`), or the zone that holds the
// name when it is no zone of its own (`Holding`), or neither.
struct zoneExport {
  std::string Text;
  std::string Holding;
};
base::Result<zoneExport> exportZoneFile(opreg::Ctx& ctx, const std::string& domain);

// The plain files of /etc/kelvra/ssl/<domain> as "ssl/<domain>/<name>"
// entries; the number read. Nothing is read through a link: a link or
// another entry that is not a plain file is skipped with a warning.
base::Result<int> gatherCertificates(const std::string& domain, accountGather& g);

// The account's databases (named "<user>_..."), each dumped into a spooled
// file (dbserver::dumpDatabase) and recorded with its users; logs each dump.
// One whose dump failed or was ended past its bound is left out, one not
// whole kept; either is named in the warnings and in Partial.
base::Error dumpAccountDatabases(opreg::Ctx& ctx, const std::string& user, const std::string& spoolDir,
                                 accountGather& g);
// The users holding privileges on the database, with their creation
// statements and grants; none when they cannot be read.
std::vector<AccountMetaDBUser> databaseUsers(const std::string& database);

// The account's mailboxes, aliases and autoresponders; the first failing
// query ends it, and what was read before stays in `m`.
base::Error collectMailMetadata(const std::string& user, bool noMail, AccountMeta& m);
// Undoes the client's batch escapes \n, \t and \\ in one pass.
std::string unescapeSQLText(std::string_view s);

// A program's standard output, or "<run error>: <standard error, trimmed>".
base::Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args);
// The same with standard output written into `fd`.
base::Error runCaptureTo(int fd, const std::string& program, const std::vector<std::string>& args);

}  // namespace kelvra::archive
