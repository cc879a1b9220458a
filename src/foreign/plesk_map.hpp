// Mapping a Plesk subscription onto an account archive's manifest: the
// subscription's websites as the mappers see them, the plan of their
// document roots within the webspace, and the closing report of what the
// backup holds but the import leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/meta.hpp"
#include "foreign/mapping.hpp"
#include "foreign/plesk_model.hpp"
#include "foreign/plesk_read.hpp"
#include "foreign/staging.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// One website of a subscription.
struct pleskHost {
  std::string Name;  // lower-case
  bool Main = false;  // the subscription's own domain
  const pleskPhosting* Phosting = nullptr;
  const pleskMailsystem* Mail = nullptr;
  pleskProperties Props;
  std::vector<pleskCert> Certs;
  std::string docroot;  // relative to the subscription's webspace; "" when none is known
  std::string parent;   // the website whose document root encloses this one's
  bool nested = false;
  // A hosting record made from a bare <www-root> of a site; Phosting points
  // here then.
  std::shared_ptr<pleskPhosting> own;
};

// The skipped websites, "name: reason" sorted and joined with "; ".
std::string pleskSkipReasons(const importMapping& m);
// The bare SHA-512 crypt hash ("$6$...") of a plain password; empty
// passwords and control characters are refused first.
base::Result<std::string> pleskUnixHash(std::string_view password);
// The disk quota in MiB (bytes rounded up), 0 for none; one note or warning.
int64_t pleskQuotaMB(const pleskDomain& s, importMapping& m);
// The account record of the subscription's system user: quota, shell and
// the password in the form the backup gives it.
archive::AccountMetaAccount pleskAccount(const pleskDomain& s, std::string_view account, importMapping& m,
                                         const importOptions& opts);

// The subscription's own domain, then its sites, then its subdomains. The
// hosts point into `s`, which outlives them.
std::vector<pleskHost> pleskHosts(const pleskDomain& s);
// The distinct source addresses of every host, sorted byte-wise.
std::vector<std::string> pleskOldIPs(const std::vector<pleskHost>& hosts);
// The main host's name when the host's name ends in "." and that name.
std::string pleskParentOf(const pleskHost& h, const std::vector<pleskHost>& hosts);
// Fills docroot, parent and nested of the hosts; a document root outside the
// webspace warns and stays unknown.
void pleskPlanDocroots(std::vector<pleskHost>& hosts, std::string_view subscription, const pleskArchive& a,
                       importMapping& m);

struct pleskPickedCert {
  std::string Name, Certificate, PrivateKey, CACert;
  bool found = false;
};
// The certificate a website takes along: of the records with a certificate
// and a key, the one valid for the host's name that expires last (the first
// on a tie), else the first.
pleskPickedCert pleskPickCert(const pleskHost& h);

// The record of one website; nullopt when it is not imported (the reason in
// SkippedDomains, unless only an alias was at fault).
std::optional<archive::AccountMetaDomain> pleskHost2Meta(const opreg::Ctx* ctx, const pleskHost& h,
                                                         const std::vector<pleskHost>& hosts, const pleskDomain& s,
                                                         importMapping& m, Stage& stage, const importOptions& opts);

// Moves the webspace into the staged home: each accepted website's document
// root to home/domains/<host>/public_html, deepest first, the rest of the
// webspace root into home/, the source panel's own state left behind; the
// files and bytes staged below home/.
base::Result<StagedCount> pleskStageWebspace(const opreg::Ctx* ctx, const pleskArchive& a, const pleskDomain& s,
                                             const std::vector<pleskHost>& hosts, const archive::AccountMeta& meta,
                                             importMapping& m, Stage& stage);

// ---- mail, zones and DKIM, databases (plesk_content.cpp) ----------------------

// One host's mailboxes, forwards, aliases and autoresponders into the
// manifest, its maildirs moved by rename into mail/<host>/<local>/Maildir;
// the files and bytes moved. Fails only when a maildir cannot be put in
// place.
base::Result<StagedCount> pleskMail2Meta(const opreg::Ctx* ctx, const pleskArchive& a, const pleskHost& h,
                                         archive::AccountMeta& meta, importMapping& m, Stage& stage);
// A stored mailbox password ("crypt" or "plain") as a hash the mail server
// takes; ok false for every other form.
DovecotHash pleskMailHash(std::string_view type, std::string_view value);
// A password's form for messages; never the password itself.
std::string pleskPasswordShape(std::string_view type, std::string_view value);
// A text Plesk may have stored base64-encoded, decoded when it decodes to
// clean UTF-8 text; otherwise trimmed as it came.
std::string pleskText(std::string_view text);

// The accepted hosts' zones staged as dns/<zone>.zone, a subdomain's records
// in its parent's zone where that zone is imported; ZoneFile, DNS and
// ZoneInParent of the domain records set accordingly.
void pleskZones2Stage(const std::vector<const pleskHost*>& hosts, archive::AccountMeta& meta, importMapping& m,
                      Stage& stage, const importOptions& opts, const std::vector<std::string>& oldIPs);
// One host's records as zone lines of `zone`; what is left out is warned.
std::vector<std::string> pleskRenderRecords(std::string_view host, std::string_view zone, const pleskZone& z,
                                            importMapping& m);
// A record name made absolute under origin (which ends in ".").
std::string pleskFQDN(std::string_view name, std::string_view origin);
// Text data as quoted strings of at most 255 bytes each.
std::string pleskQuoteTXT(std::string_view text);
// Stages the host's DKIM private key, inline or from its "key" archive.
void pleskDKIM2Stage(const pleskArchive& a, const pleskHost& h, const archive::AccountMeta& meta, importMapping& m,
                     Stage& stage);

// The names the database mapping changed: old -> new, for databases and
// for their users.
struct pleskRenames {
  std::map<std::string, std::string> databases, users;
};
// The subscription's MySQL/MariaDB databases under the account's prefix,
// their dumps moved to db/<name>.sql and their users with a readable
// password re-created. Fails only when a dump cannot be put in place.
base::Result<pleskRenames> pleskDatabases2Meta(const pleskArchive& a, const pleskDomain& s,
                                               archive::AccountMeta& meta, importMapping& m, Stage& stage);
// Points DB_NAME and DB_USER of each website's staged wp-config.php at the
// new names; every directory is opened below the stage without following a
// link, and the file is rewritten in place of itself.
void pleskRenameInWPConfig(const archive::AccountMeta& meta, const std::map<std::string, std::string>& databases,
                           const std::map<std::string, std::string>& users, importMapping& m, Stage& stage);
// Whether the node's engine has a login of that name at any host; no when
// the client fails.
bool pleskDBUserExists(std::string_view user);
// "localhost", then the backup's allowed hosts that can be written as they
// are, each once.
std::vector<std::string> pleskDBHosts(const std::vector<std::string>& allowed);

// Maps one subscription onto an account archive's manifest.
base::Result<importMapping> pleskToMeta(const opreg::Ctx* ctx, const pleskArchive& a, const pleskDomainEntry& e,
                                        Stage& stage, const importOptions& opts);

// The warnings and notes about what stays behind: scheduled tasks, protected
// directories, the content archives left on the source, the links refused.
void pleskReportRest(const pleskArchive& a, const pleskDomain& s, const std::vector<pleskHost>& hosts,
                     importMapping& m);
// The twelve counts of an import result, zeros included.
std::map<std::string, int64_t> pleskCounts(const archive::AccountMeta& meta, const pleskArchive& a);

}  // namespace kelvra::foreign
