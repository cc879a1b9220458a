// The cPanel mapping: an account archive that readCPTar has unpacked into
// the staging tree becomes the manifest of an account archive, with zones,
// certificates, DKIM keys and the crontab staged beside it, database users
// recreated by statements this mapping writes itself, and everything not
// carried over reported as a warning, a note or a skipped domain. After the
// restore, cpLinkDocRoots points each website at the directory cPanel
// served it from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_result.hpp"
#include "base/error.hpp"
#include "foreign/cp_read.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// Which cPanel domains become websites and which aliases.
struct cpPlan {
  std::string main;                                       // may be empty
  std::vector<std::string> order;                         // websites, the main domain first
  std::map<std::string, std::vector<std::string>> aliases;  // website -> parked names, sorted
  std::map<std::string, std::string> addonOf;             // serving subdomain -> addon domain
};

// One database user of the grants file.
struct cpDBUser {
  std::string user, host;
  std::string hash;  // the first password hash seen; empty when none
  std::set<std::string> on;  // the databases it is granted on
};

// The whole mapping. Fails on an account name that is not one
// ("invalid_account" on "account"), on a dump that cannot be moved to its
// new name and on a crontab that cannot be staged.
base::Result<importMapping> cpToMeta(const opreg::Ctx* ctx, cpArchive& a, Stage& stage, const importOptions& opts);

// ---- account and domains ----------------------------------------------------

archive::AccountMetaAccount cpAccount(const cpArchive& a, std::string_view username, importMapping& m,
                                      const importOptions& opts);
// The disk limit in MB, 0 for none; one note or warning.
int64_t cpQuotaMB(const cpArchive& a, importMapping& m);
// The source addresses of the user file and every vhost, distinct, sorted.
std::vector<std::string> cpOldIPs(const cpArchive& a);
// The plan; gives the archive's domains their kinds on the way.
cpPlan cpDomainPlan(cpArchive& a, importMapping& m);
// The vhost and, when it names the addon, the certificate of the subdomain
// that serves an addon domain.
void cpAddonInherits(cpDomain& addon, const cpDomain& sub, importMapping& m);
// Fills out and says whether the domain is imported.
bool cpDomain2Meta(const opreg::Ctx* ctx, const cpArchive& a, const cpDomain& d, const cpPlan& plan,
                   importMapping& m, Stage& stage, const importOptions& opts, const std::vector<std::string>& oldIPs,
                   archive::AccountMetaDomain& out);
PHPSeries cpPHPVersion(const cpDomain& d);
// The document root relative to the account's home, if the vhost names one.
std::optional<std::string> cpDocRoot(const cpDomain& d);

// After the restore: /home/<account>/domains/<domain>/public_html becomes a
// link to each website's DocRoot. Every directory and link is made below the
// restored home without following a link out of it; problems are warnings
// of the result.
void cpLinkDocRoots(const opreg::Ctx* ctx, const archive::AccountMeta& meta, archive::AccountRestoreResult& r);

// The text when it has at most n bytes, else its first n bytes and "…".
std::string firstN(std::string_view s, size_t n);
// A real directory (not a link) that lists with no entries.
bool dirIsEmpty(const std::string& path);
// A directory (not a link) that lists with at least one entry.
bool dirHasFiles(const std::string& path);

// ---- mail ---------------------------------------------------------------------

void cpMail2Meta(const cpArchive& a, const cpDomain& d, archive::AccountMeta& meta, importMapping& m);
void cpAlias2Meta(const cpDomain& d, std::string_view source, std::string_view destination,
                  archive::AccountMeta& meta, importMapping& m);
void cpAutoresponders2Meta(const cpArchive& a, const cpDomain& d, archive::AccountMeta& meta, importMapping& m);
// The subject and the message of an autoresponder file.
std::pair<std::string, std::string> cpReplyMessage(std::string_view data);
// The default address's mail (staged at mail/@default) as a mailbox of the
// main domain, or dropped from the stage.
void cpDefaultAddress2Meta(const cpArchive& a, const cpPlan& plan, archive::AccountMeta& meta, importMapping& m,
                           Stage& stage);

// ---- databases, cron and the report -------------------------------------------

// Fails only when a dump cannot be moved to its new name.
base::Error cpDatabases2Meta(const cpArchive& a, archive::AccountMeta& meta, importMapping& m, Stage& stage);
// The database's name under the importing account's prefix, not in `taken`.
std::string cpTargetDBName(std::string_view name, std::string_view source, std::string_view account,
                           const std::set<std::string>& taken);
std::vector<cpDBUser> cpParseGrants(std::string_view grants);

struct cpGrantee {
  std::string user, host;
  bool ok = false;
};
cpGrantee cpGrantAccount(std::string_view line);
// A stored password hash of the statement; never a plain-text password.
std::optional<std::string> cpGrantHash(std::string_view line);
std::optional<std::string> cpGrantSchema(std::string_view line);

struct cpWord {
  std::string word, rest;
  bool ok = false;
};
// One SQL word: quoted (", ' or `) or bare up to "@", a blank, a tab, "," or ";".
cpWord cpQuoted(std::string_view text);
// CREATE USER with the native hash, in the clause of the node's engine;
// nullopt for any other hash.
std::optional<std::string> cpCreateUserStatement(std::string_view user, std::string_view host, std::string_view hash);

base::Error cpCron2Stage(const cpArchive& a, archive::AccountMeta& meta, Stage& stage, importMapping& m);
void cpReportUnsupported(const cpArchive& a, const cpPlan& plan, importMapping& m);

}  // namespace kelvra::foreign
