// What the foreign readers and mappers share with the account imports that
// call them: the options of one import and the result of a mapping.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "opreg/message.hpp"

namespace kelvra::foreign {

// The options of one import, filled by the imports from their parameters
// and the node record.
struct importOptions {
  std::string Account;  // blank: the backup's own name
  std::string Owner;    // the reseller; "admin" when not given
  std::string PHPDefault;
  bool PHPFallback = false;  // serve a missing PHP series on the default
  bool KeepAddresses = false;
  bool NoMail = false;
  bool NoDatabases = false;
  bool NoDNS = false;
  std::string NodeIPv4;
  std::string NodeIPv6;
  std::set<std::string> PHPSeries;  // installed for the node's PHP handler, "82"
};

// True when the compact series (such as "82") is installed for the node's
// PHP handler.
bool phpInstalled(const importOptions& opts, std::string_view series);

// The clock of the mappers and stagers, in Unix seconds: the system's, or
// the one a test sets (nullptr gives the system's back). Set it before any
// mapping runs; it is read without a lock.
using importClock = int64_t (*)();
int64_t importNow();
void setImportClock(importClock clock);
// A time as the manifests write it: RFC 3339 in UTC, whole seconds.
std::string importStamp(int64_t unixSeconds);
// importStamp of importNow: the moment a mapping records.
inline std::string importStampNow() { return importStamp(importNow()); }

// The node's account-name and domain-name rules (the "username" and
// "domain" validators); false while the validators are not registered.
bool validAccountName(std::string_view name);
bool validDomainName(std::string_view name);

// The manifest a mapping starts with: format, schema, the time now, the
// producer, the source's address and the home and mail counts.
archive::AccountMeta importMeta(std::string_view producer, std::string_view sourceNode, int64_t homeFiles,
                                int64_t homeBytes, int64_t mailFiles, int64_t mailBytes);
// "invalid_account" on "account" for a name the node does not take;
// `source` names the backup in the text ("archive", "backup").
base::Error invalidImportAccount(std::string_view source, std::string_view name);

struct importMapping;

// Mail rows (aliases, autoresponders) are keyed by their address, so a row
// of another domain would take over mail that is not this domain's. True
// when `address` is one of `domain`: exactly one "@", followed by the
// domain, and a local part before it unless `catchAll`.
bool addressOfDomain(std::string_view address, std::string_view domain, bool catchAll);
// The same for an alias row whose source, as the backup wrote it, is
// `source` and keys `address` (the catch-all "@domain" when `catchAll`); a
// refused one is noted as not imported.
bool aliasOfDomain(std::string_view domain, std::string_view source, std::string_view address, bool catchAll,
                   importMapping& m);
// The same for an autoresponder of `address`; a refused one is a warning.
bool autoresponderOfDomain(std::string_view domain, std::string_view address, importMapping& m);
// Whether the website `site`'s alias (a parked domain, pointer or domain
// alias) is a name the node takes; one that is not is a warning. Whose name
// it is on this node the restore decides (archive::dropForeignNames).
bool aliasNameOf(std::string_view site, std::string_view alias, importMapping& m);
// The mailbox <local>@<domain> of a backup's mail, active, with its quota
// and the crypt hash `hash` as its password: a form Kelvra cannot carry
// over leaves it locked, with a warning to reset it. Nothing, with a
// warning, for a local part that cannot be created here.
std::optional<archive::AccountMetaMailbox> importMailbox(std::string_view domain, std::string_view local,
                                                         std::string_view hash, int64_t quotaBytes, importMapping& m);

// A mapper's result: the manifest and the lines it gives besides.
struct importMapping {
  archive::AccountMeta Meta;  // set once the whole mapping succeeded
  std::vector<std::string> Warnings;  // the administrator must act
  std::vector<std::string> Notes;     // information only
  std::map<std::string, std::string> SkippedDomains;  // domain -> reason
  // Translatable forms of warnings, under their English text; absent until
  // the first one.
  std::optional<std::map<std::string, opreg::Message>> warnMsgs;

  void warn(std::string line) { Warnings.push_back(std::move(line)); }
  void note(std::string line) { Notes.push_back(std::move(line)); }
  void warnMsg(const opreg::Message& msg);
};

}  // namespace kelvra::foreign
