// What keeps a restore from an archive the account controls (its own
// backups, a move out of its home) inside the account: the manifest check,
// the grant and CREATE USER rules, and loading dumps.
//
// Every dump from an archive is fed to the database client with --sandbox
// (or MySQL's --commands=OFF) and --local-infile=0, so a dump's client
// commands (\!, system, source, tee) and LOAD DATA LOCAL run or read nothing;
// a client with neither is not used. Every dump is an account's text,
// whoever wrote the archive: the restricted load runs it as a temporary
// login that reaches one database only, dropped again on every way out, and
// root's client loads none. Dumps are streamed from their staged file, line
// by line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "db/definers.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::archive {

// Refuses (forbidden) a manifest naming a domain, database, database user or
// mail record that is not the account's.
base::Error guardSelfServiceArchive(const std::string& account, const AccountMeta& m);

// A name of an archive (a website, an alias, a mail address) that a restore
// leaves out, and why.
struct DroppedName {
  std::string Kind;  // "domain", "alias", "mailbox", "address" or "autoresponder"
  std::string Name;
  std::string Site;  // the website of an alias
  std::string Reason;
  // "the alias www.b.test of a.test was not restored: <reason>" and the like.
  std::string Warning() const;
  // "<name>: <reason>", the form of a website an import skipped.
  std::string Skipped() const;
};

// Takes out of `m` every name that `account` may not take, as `domain add`
// and `domain alias add` decide it: a website, alias or zone of another
// account, a name inside one or publishing one (www. and the like), a
// website on this node taken as an alias, an alias of another website of
// the account that the archive does not bring back, or a name the archive
// claims twice. A self-service restore brings back only the websites and
// aliases the account holds now. The mail rows of a dropped name, and
// those of a domain another account holds, go with it. A website that is
// exactly another account's is left in, for the refusal of the whole
// restore that follows (refuseForeignDomains, guardSelfServiceArchive).
base::Result<std::vector<DroppedName>> dropForeignNames(AccountMeta& m, const std::string& account, bool selfService);

// Whether one GRANT statement reaches only the account's own databases and
// logins: one statement, one grantee beginning "<account>_", the object a
// database of the account (or *.* for USAGE alone), no WITH GRANT OPTION and
// no IDENTIFIED clause. Comments make a grant not owned.
bool grantIsOwnedBy(std::string_view grant, std::string_view account);

// Whether `text` is one CREATE USER statement for exactly user@host.
bool singleCreateUser(std::string_view text, std::string_view user, std::string_view host);

// A dump as the restricted load sends it, line by line: a line that begins
// a CREATE DATABASE or USE statement is dropped, and the definer clauses of
// the statements go (db::definerRules: never in row data or a literal,
// which pass byte for byte). One sanitiser reads one dump, in order.
class dumpSanitiser {
 public:
  dumpSanitiser();
  ~dumpSanitiser();
  // Empty optional for a line that is dropped, else the line to send.
  std::optional<std::string> Line(std::string_view line);

 private:
  struct state;
  std::unique_ptr<state> s_;
};
// One line on its own through a fresh sanitiser.
std::optional<std::string> sanitiseDumpLine(std::string_view line);
// The whole dump through one sanitiser, each kept line followed by "\n".
std::string sanitiseDump(std::string_view dump);

// The client options of every load from an archive: --sandbox (or
// --commands=OFF) and --local-infile=0; an error for a client with neither.
base::Result<std::vector<std::string>> dumpClientGuard(const std::string& client);

// The staged dump `fd` (closed here), sanitised, into `database` through a
// temporary login limited to it; the database is made first unless `create`
// is false (the caller made it, and one removed meanwhile stays removed).
// The temporary login holds rights on that database alone, never more.
// What the dump defined (triggers, views, routines, events) is handed to
// the account's own login that owns the database by root (db::handObjectsOver,
// its `owners` the logins the restore brings back) before the temporary
// login goes, whatever is defined there by another login is taken out, and
// both are told to `definers`; a dump that fails part way is handed over
// as far as it came.
struct loadedDefiners {
  std::vector<db::dbLogin> owners;
  std::string database;
  db::definerHandover handed;
  // The hand-over's line to the log, and its warnings to `warnings`.
  void tell(const opreg::Ctx& ctx, std::vector<std::string>& warnings) const;
};
base::Error loadDumpRestricted(const std::string& database, int fd, bool create = true,
                               loadedDefiners* definers = nullptr);
// loadDumpRestricted, only into a database of the account.
base::Error loadDumpAsOwner(const std::string& database, const std::string& account, int fd, bool create = true,
                            loadedDefiners* definers = nullptr);
// Makes the restricted load the node's loader of every database that is not
// its own (dbserver::limitedLoad: the node restore, the engine switch), what
// it defines handed to the login of the account's that holds it.
void registerLimitedLoad();
// The logins of an archived database, as the owners of what its dump defines.
std::vector<db::dbLogin> archivedLogins(const AccountMetaDatabase& d);

}  // namespace kelvra::archive
