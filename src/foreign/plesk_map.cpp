/*
 * Turns one subscription of a Plesk backup into Kelvra account metadata and a staged home
 * directory. pleskToMeta drives the work: it lists the websites as hosts, plans their document
 * roots, builds a metadata entry for each one it can import, then moves files within the stage and
 * adds mail, DNS and databases. A shared importMapping collects notes, warnings and the reasons
 * for skipped domains, and later steps consult those reasons. The order matters, because file
 * staging relies on the planned document roots and on the list of accepted domains.
 */
#include "foreign/plesk_map.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "account/account.hpp"
#include "foreign/certs.hpp"
#include "foreign/formats.hpp"
#include "archive/safepath.hpp"
#include "ca/token.hpp"
#include "base/files.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "mailbox/maildb.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {

namespace {

// Host names are compared as plain strings below, so case and surrounding spaces are removed
// first.
std::string lowered(std::string_view s) { return base::ascii::ToLower(base::ascii::TrimSpace(s)); }

// Gives null when the subscription has no hosting or the hosting has no system user. The pointer
// leads into s and is valid only as long as s is.
const pleskSysuser* sysuserOf(const pleskDomain& s) {
  return s.Phosting && s.Phosting->Sysuser ? &*s.Phosting->Sysuser : nullptr;
}

}  // namespace

// Joins the skip reasons into one line for the failure raised when no website can be imported, for
// example "a.com: reason; b.com: reason". Sorting the finished lines keeps the text stable
// whatever order the domains were recorded in.
std::string pleskSkipReasons(const importMapping& m) {
  std::vector<std::string> lines;
  for (const auto& [name, why] : m.SkippedDomains) lines.push_back(name + ": " + why);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

// Hashes a readable password for the system account. Trimming serves only the emptiness test: a
// password with spaces at its ends is hashed with them, since they are part of it.
base::Result<std::string> pleskUnixHash(std::string_view password) {
  if (base::ascii::TrimSpace(password).empty()) return base::Fail(base::New("empty password"));
  if (ca::hasControl(password)) {
    return base::Fail(base::New("the password holds a control character, which nothing here can be given"));
  }
  auto hashed = mailbox::hashPassword(password);
  if (!hashed) return base::Fail(hashed.error());
  // The mail hasher may put a scheme tag in front, which a Unix password hash does not have.
  // "{SHA512-CRYPT}$6$ab$cd" becomes "$6$ab$cd"; a result without this tag is returned unchanged.
  constexpr std::string_view prefix = "{SHA512-CRYPT}";
  return hashed->starts_with(prefix) ? hashed->substr(prefix.size()) : *hashed;
}

// Finds the disk limit in MB, where 0 means no limit. The subscription's own limit wins, and the
// system user's quota is consulted only when the first is unlimited. An unreadable value also
// gives 0, but with a warning instead of a note, so the operator can tell the two apart.
int64_t pleskQuotaMB(const pleskDomain& s, importMapping& m) {
  // A missing value, "0" and "-1" all count as no limit, for the subscription and the system user
  // alike.
  const auto unlimited = [](std::string_view v) { return v.empty() || v == "0" || v == "-1"; };
  std::string value = s.limit("disk_space");
  std::string source = "the subscription's disk_space limit";
  if (unlimited(value)) {
    const pleskSysuser* u = sysuserOf(s);
    const std::string quota = u ? std::string(base::ascii::TrimSpace(u->Quota)) : "";
    if (!unlimited(quota)) {
      value = quota;
      source = "the system user's quota";
    }
  }
  if (unlimited(value)) {
    m.note("disk quota is unlimited in the backup; the account is imported without a disk limit");
    return 0;
  }
  auto bytes = base::ParseInt(value);
  // A negative number other than -1, such as -5, parses well but is no size, so it is handled like
  // text that is not a number.
  if (!bytes || *bytes < 0) {
    m.warn(base::Sprintf("the disk quota in the backup is %q, which is not a number of bytes; the account is imported "
                         "without a disk limit — set one with `kelvctl account set`",
                         value));
    return 0;
  }
  // Rounded up without overflowing near the largest value.
  const int64_t mib = *bytes / 1048576 + (*bytes % 1048576 != 0 ? 1 : 0);
  m.note(base::Sprintf("disk quota %d MB, from %s (Plesk counts bytes)", mib, source));
  return mib;
}

// Builds the account record from the subscription and its system user. A password that cannot be
// carried over is not an error: PasswordHash is left unset, a warning says so, and the import goes
// on.
archive::AccountMetaAccount pleskAccount(const pleskDomain& s, std::string_view account, importMapping& m,
                                         const importOptions& opts) {
  archive::AccountMetaAccount acct;
  acct.Username = std::string(account);
  acct.Type = "user";
  acct.Owner = opts.Owner;
  acct.State = "active";
  acct.Limits = account::DefaultLimits();
  // Replaces the default disk limit even when the backup has none, because pleskQuotaMB then
  // returns 0.
  acct.Limits.DiskMB = pleskQuotaMB(s, m);
  acct.Limits.Inodes = 0;
  acct.Shell = "/usr/sbin/nologin";
  const pleskSysuser* u = sysuserOf(s);
  const std::string shell = u ? std::string(base::ascii::TrimSpace(u->Shell)) : "";
  // Shell access is carried over as a yes or no, not as a path. An empty shell or one of the three
  // no-login shells keeps nologin; any other, /bin/sh for instance, becomes /bin/bash.
  if (!shell.empty() && shell != "/bin/false" && shell != "/sbin/nologin" && shell != "/usr/sbin/nologin") {
    acct.Shell = "/bin/bash";
    m.note(base::Sprintf("the system user had shell access on the source (%s); the account gets a shell here too",
                         shell));
  }
  const std::string form = u ? base::ascii::ToLower(base::ascii::TrimSpace(u->Password.Type)) : "";
  const std::string value = u ? u->Password.Value : "";
  // These forms hold ciphertext rather than a hash, so there is nothing here that could be stored
  // as a password hash.
  if (form == "aes" || form == "sym" || form == "encrypted") {
    m.warn(base::Sprintf("the system user's password is encrypted with the source server's own key in the backup and "
                         "cannot be carried over; %s gets no password until one is set (export the backup without "
                         "PLESK_BACKUP_PASSWORD to carry it)",
                         account));
  } else if (form == "crypt") {
    // Accepts the modular form, $id$ followed by the rest, as in "$6$salt$digest". A hash with a
    // brace tag, or one holding a colon, space or newline, does not match. Being static, the
    // pattern is compiled once.
    static const RE2 modular(R"(^\$[0-9a-zA-Z]+\$[A-Za-z0-9./$=,+-]+$)");
    const std::string hash(base::ascii::TrimSpace(value));
    // Both tests must pass: dovecotHash has to recognise the hash and the pattern has to confirm
    // its shape. The warning otherwise describes the hash through hashShape instead of printing
    // it.
    if (dovecotHash(hash).ok && RE2::FullMatch(hash, modular)) {
      acct.PasswordHash = hash;
    } else {
      m.warn(base::Sprintf("the system user's password hash is of a form this node cannot use (%s); %s gets no "
                           "password until one is set",
                           hashShape(hash), account));
    }
  } else if (form == "plain") {
    auto hashed = pleskUnixHash(value);
    // pleskUnixHash fails on an empty password or one with control characters. That costs the
    // account its password, not the import.
    if (hashed) {
      acct.PasswordHash = *hashed;
      m.note(base::Sprintf("the system user's password was readable in the backup and is hashed here; %s keeps it",
                           account));
    } else {
      m.warn(base::Sprintf("the system user's password could not be hashed (%v); %s gets no password until one is set",
                           hashed.error(), account));
    }
  } else {
    m.warn(base::Sprintf("the backup carries no usable password for the system user; %s gets no password until one "
                         "is set",
                         account));
  }
  return acct;
}

// Flattens the subscription into a list with the main domain first, followed by sites and then
// subdomains. Later code relies on the main domain's place at the front. Phosting and Mail point
// into s, so s has to outlive the list.
std::vector<pleskHost> pleskHosts(const pleskDomain& s) {
  std::vector<pleskHost> out;
  pleskHost main;
  main.Name = lowered(s.Name);
  main.Main = true;
  main.Phosting = s.Phosting ? &*s.Phosting : nullptr;
  main.Mail = s.Mailsystem ? &*s.Mailsystem : nullptr;
  main.Props = s.Properties;
  main.Certs = s.Certificates;
  out.push_back(std::move(main));
  // Sites and subdomains are stored under the hosting settings, so without those the main domain
  // is the whole list.
  if (!s.Phosting) return out;
  for (const auto* list : {&s.Phosting->Sites, &s.Phosting->Subdomains}) {
    for (const pleskSite& site : *list) {
      std::string name = lowered(site.Name);
      if (name.empty()) continue;
      // A name without a dot is taken as relative to the main domain: "blog" under example.com
      // becomes "blog.example.com".
      if (name.find('.') == std::string::npos) name += "." + out.front().Name;
      pleskHost h;
      h.Name = std::move(name);
      if (site.Phosting) {
        h.Phosting = &*site.Phosting;
      } else if (!base::ascii::TrimSpace(site.WWWRootEl).empty()) {
        // The site has a document root but no hosting block, so a small one is made to hold it.
        // The host owns it through a shared pointer, which keeps the raw Phosting pointer valid
        // when the host is copied or moved.
        h.own = std::make_shared<pleskPhosting>();
        h.own->WWWRootEl = site.WWWRootEl;
        h.Phosting = h.own.get();
      }
      h.Mail = site.Mailsystem ? &*site.Mailsystem : nullptr;
      h.Props = site.Properties;
      h.Certs = site.Certificates;
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<std::string> pleskOldIPs(const std::vector<pleskHost>& hosts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const pleskHost& h : hosts) {
    for (std::string& ip : h.Props.oldIPs()) {
      if (seen.insert(ip).second) out.push_back(std::move(ip));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string pleskParentOf(const pleskHost& h, const std::vector<pleskHost>& hosts) {
  for (const pleskHost& m : hosts) {
    // Only the main domain can be a parent here. The dot in the comparison keeps "notexample.com"
    // from passing as a child of "example.com", and the length test requires at least one
    // character before that dot.
    if (m.Main && h.Name.size() > m.Name.size() + 1 && h.Name.ends_with("." + m.Name)) return m.Name;
  }
  return "";
}

// Fills in docroot for each host, relative to the subscription's webspace, and marks hosts whose
// document root lies inside another's. It must run before pleskHost2Meta and pleskStageWebspace,
// which read docroot, parent and nested. A host without a usable root keeps docroot empty.
void pleskPlanDocroots(std::vector<pleskHost>& hosts, std::string_view subscription, const pleskArchive& a,
                       importMapping& m) {
  std::string base(base::ascii::TrimSpace(a.Dump.Info.Directories.Vhosts));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) base = "/var/www/vhosts";
  // The closing slash makes the match stop at a directory boundary, so the webspace of example.com
  // does not also match that of example.com.au.
  const std::string prefix = base + "/" + std::string(subscription) + "/";
  for (pleskHost& h : hosts) {
    std::string root = wwwRoot(h.Phosting);
    if (root.empty()) continue;
    // With the prefix /var/www/vhosts/example.com/, the root /var/www/vhosts/example.com/httpdocs
    // becomes "httpdocs". A root without a leading slash is taken as already relative to the
    // webspace.
    if (root.starts_with(prefix)) {
      root.erase(0, prefix.size());
    } else if (root.starts_with('/')) {
      m.warn(base::Sprintf("%s: the document root %s is outside the subscription's webspace (%s); the website is "
                           "imported with an empty document root",
                           h.Name, root, prefix));
      continue;
    }
    std::string clean = base::CleanPath("/" + root);
    while (clean.starts_with('/')) clean.erase(0, 1);
    while (clean.ends_with('/')) clean.pop_back();
    // A root that reduces to the webspace itself is not kept. Moving it would carry off the whole
    // webspace as one website.
    if (!clean.empty() && clean != ".") h.docroot = std::move(clean);
  }
  // A second pass is needed because a host can lie inside one that comes later in the list, so
  // every docroot must be final first.
  for (pleskHost& h : hosts) {
    if (h.docroot.empty()) continue;
    for (const pleskHost& o : hosts) {
      if (&o == &h || o.docroot.empty()) continue;
      // The added slash keeps "httpdocs2" from counting as inside "httpdocs", and two equal roots
      // do not nest in each other.
      if (h.docroot.starts_with(o.docroot + "/")) {
        // This is the host whose files surround this one, which need not be its parent by domain
        // name. pleskParentOf answers that other question.
        h.parent = o.Name;
        h.nested = true;
        break;
      }
    }
  }
}

// Chooses one certificate for a host. A sole candidate is taken without checking its names; among
// several, the one that covers the host name and expires last wins. If none of them covers it, the
// first candidate is used.
pleskPickedCert pleskPickCert(const pleskHost& h) {
  std::vector<const pleskCert*> candidates;
  for (const pleskCert& c : h.Certs) {
    // A certificate without its private key cannot be served, so both parts must be present.
    if (!base::ascii::TrimSpace(c.Certificate).empty() && !base::ascii::TrimSpace(c.PrivateKey).empty()) {
      candidates.push_back(&c);
    }
  }
  if (candidates.empty()) return {};
  const pleskCert* choice = nullptr;
  int64_t latest = 0;
  if (candidates.size() > 1) {
    for (const pleskCert* c : candidates) {
      auto cert = parsePEMCert(c->Certificate);
      if (!cert || !cert->VerifyHostname(h.Name)) continue;
      // Of two matching certificates expiring at times 100 and 200, the second is chosen; on equal
      // times the earlier one in the list stays.
      if (!choice || cert->NotAfter() > latest) {
        choice = c;
        latest = cert->NotAfter();
      }
    }
  }
  if (!choice) choice = candidates.front();
  return {choice->Name, choice->Certificate, choice->PrivateKey, choice->CACert, true};
}

// Builds the metadata entry for one host and stages its certificate. An empty result means the
// host is skipped, and its reason is then in m.SkippedDomains, where the checks for dependent
// hosts look it up.
std::optional<archive::AccountMetaDomain> pleskHost2Meta(const opreg::Ctx* ctx, const pleskHost& h,
                                                         const std::vector<pleskHost>& hosts, const pleskDomain& s,
                                                         importMapping& m, Stage& stage, const importOptions& opts) {
  const auto skip = [&](std::string reason) -> std::optional<archive::AccountMetaDomain> {
    m.SkippedDomains[h.Name] = std::move(reason);
    return std::nullopt;
  };
  // Checked before anything else because the name later becomes a directory name under
  // home/domains.
  if (!validDomainName(h.Name)) {
    m.warn(base::Sprintf("%q is not a valid domain name and is not imported", h.Name));
    return skip("not a valid domain name");
  }
  archive::AccountMetaDomain d;
  d.Name = h.Name;
  d.CreatedAt = importStamp(importNow());
  if (h.Main) {
    std::vector<std::string> valid;
    // The aliases belong to the subscription, so they go to the main domain alone, and only those
    // that aliasNameOf accepts.
    for (const std::string& alias : s.domainAliases()) {
      const std::string name = base::ascii::ToLower(alias);
      if (aliasNameOf(h.Name, name, m)) valid.push_back(name);
    }
    d.Aliases = state::AliasList(valid);
  } else if (const std::string parent = pleskParentOf(h, hosts); !parent.empty()) {
    // The main domain is first in the list, so whether it was skipped is already known when its
    // subdomains get here.
    if (m.SkippedDomains.contains(parent)) return skip("its parent domain was not imported");
    d.Parent = d.ZoneInParent = parent;
  }
  // The files of such a website arrive with the surrounding one. If that one is left out, its
  // public_html is never created and the path set below would lead nowhere.
  if (h.nested && m.SkippedDomains.contains(h.parent)) {
    return skip("the website whose document root holds its files (" + h.parent + ") was not imported");
  }
  const std::string& def = opts.PHPDefault;
  // The checks below run from least to most information: no hosting settings, PHP switched off, no
  // known version, version installed, version missing. Only the last can reject the website, and
  // only when fallback was not asked for; the others settle on a version.
  const PHPSeries v = phpVersion(h.Phosting);
  if (!h.Phosting) {
    d.PHP = def;
    m.warn(base::Sprintf("%s: the backup names no hosting settings for this website; imported on PHP %s", h.Name, def));
  } else if (!hasPHP(h.Phosting)) {
    d.PHP = def;
    m.note(base::Sprintf("%s: PHP was switched off for this website on the source; it is served on PHP %s here, which "
                         "changes nothing for static files",
                         h.Name, def));
  } else if (!v.ok) {
    std::string handler = h.Phosting->Scripting.HandlerID;
    if (handler.empty()) handler = h.Phosting->PHPHandler;
    if (handler.empty()) handler = "none";
    d.PHP = def;
    m.warn(base::Sprintf("%s: the backup names no PHP version for this website (handler %q, an OS-vendor PHP); "
                         "imported on PHP %s — check it and change it with `kelvctl php set %s <version>`",
                         h.Name, handler, def, h.Name));
  } else if (phpInstalled(opts, v.series)) {
    d.PHP = v.series;
  } else if (!opts.PHPFallback) {
    const std::string reason =
        base::Sprintf("the backup asks for PHP %s, which is not installed on this node", v.series);
    m.warn(base::Sprintf("%s is NOT imported: %s. Install it with `kelvctl php add %s` and run the import again, or "
                         "re-run with --php-fallback to serve it on PHP %s instead",
                         h.Name, reason, v.series, def));
    return skip(reason);
  } else {
    d.PHP = def;
    m.warnMsg(phpFallbackWarning(h.Name, v.series, def));
  }
  // A domain with no mail users gets no local mail, even if the backup has a mail section for it.
  if (h.Mail && !h.Mail->Users.empty() && !opts.NoMail) d.Mail = "local";
  if (h.nested) {
    // The part below the surrounding root is kept. With roots "httpdocs" and "httpdocs/shop", rest
    // is "shop" and the result is domains/example.com/public_html/shop, matching where
    // pleskStageWebspace moves the parent's directory.
    std::string rest = h.docroot;
    for (const pleskHost& o : hosts) {
      if (o.Name == h.parent && rest.starts_with(o.docroot + "/")) {
        rest.erase(0, o.docroot.size() + 1);
        break;
      }
    }
    d.DocRoot = "domains/" + h.parent + "/public_html/" + rest;
    m.note(base::Sprintf("%s keeps its document root inside %s's (%s); Kelvra's own path is a symlink to it, so the "
                         "parent's pages that link into that directory keep working",
                         h.Name, h.parent, h.docroot));
  } else if (h.docroot.empty()) {
    m.warn(base::Sprintf("%s: the backup names no document root for this website; it is served from an empty "
                         "directory until you put files there",
                         h.Name));
  }
  if (const pleskPickedCert c = pleskPickCert(h); c.found) {
    const StagedCert staged = sslToStage(ctx, h.Name, c.Certificate, c.PrivateKey, c.CACert, m, stage, importNow());
    // SSL is switched on only when the certificate was really staged, so the metadata does not
    // point to a directory that was not written.
    if (staged.staged) {
      d.SSLDir = staged.dir;
      d.SSL = true;
    }
    if (certIsWildcard(c.Certificate)) d.Wildcard = true;
  }
  if (h.Phosting && base::ascii::ToLower(base::ascii::TrimSpace(h.Phosting->Scripting.CGI)) == "true") {
    m.warn(base::Sprintf("%s had CGI switched on in Plesk; Kelvra has no CGI handler, so scripts in its cgi-bin are "
                         "served as files, not run",
                         h.Name));
  }
  if (h.Phosting && !h.Phosting->Wapp.empty() && h.Phosting->Wapp != "unknown") {
    m.note(base::Sprintf("%s: Plesk knew this website as a %s installation", h.Name, h.Phosting->Wapp));
  }
  return d;
}

namespace {

// The source panel's and its extensions' own state in a webspace root.
bool leftBehind(std::string_view name) {
  // Names are compared whole and the caller passes only top-level entries, so "logs" stays behind
  // while "logs-old", or a logs directory inside a website, is imported.
  for (std::string_view n : {".cagefs", ".plesk", ".cl.selector", "lscache", ".revisium_antivirus_cache", "logs",
                             ".imunify_patch_id", "statistics", ".myimunify_id", "conf", ".wp-toolkit", ".ssh",
                             ".wp-cli"}) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

// Moves the unpacked webspace into the staged home in two steps: first each accepted website's
// document root to its public_html, then whatever remains in the webspace root. A missing archive
// gives a zero count and a warning, whereas a failed move stops the import.
base::Result<StagedCount> pleskStageWebspace(const opreg::Ctx* ctx, const pleskArchive& a, const pleskDomain& s,
                                             const std::vector<pleskHost>& hosts, const archive::AccountMeta& meta,
                                             importMapping& m, Stage& stage) {
  const pleskCid* cid = s.Phosting ? contentOfType(s.Phosting->Content, "user-data") : nullptr;
  if (!cid) {
    m.warn(base::Sprintf("the backup carries no webspace archive for %s (no user-data content); the websites are "
                         "imported without files",
                         s.Name));
    return StagedCount{};
  }
  const std::string src = a.spooledFor(*cid);
  if (src.empty()) {
    m.warn(base::Sprintf("the manifest names the webspace archive %s, which the export does not carry; the websites "
                         "are imported without files",
                         cid->key()));
    return StagedCount{};
  }
  // Everything below is moved within the stage, by paths relative to it.
  const std::string root = stage.path() + "/";
  // The moves below use paths made by cutting off this prefix, which would be meaningless for a
  // source outside the stage.
  if (!src.starts_with(root)) return base::Fail(base::Errorf("the webspace %s is not inside the staging directory", src));
  const std::string srcRel = src.substr(root.size());
  if (base::Error err = stage.makeDir("home", 0700)) return base::Fail(err);
  std::set<std::string> accepted;
  for (const auto& d : meta.Domains) accepted.insert(d.Name);
  std::vector<const pleskHost*> order;
  for (const pleskHost& h : hosts) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const pleskHost* x, const pleskHost* y) {
    return std::count(x->docroot.begin(), x->docroot.end(), '/') > std::count(y->docroot.begin(), y->docroot.end(), '/');
  });
  for (const pleskHost* h : order) {
    // Nested websites travel inside the surrounding directory, so moving them separately would
    // break the paths recorded for them. The files of a skipped website are not lost: they stay in
    // the webspace and reach the home under their old path.
    if (h->docroot.empty() || h->nested || !accepted.contains(h->Name)) continue;
    auto from = archive::safeJoin(src, h->docroot);
    if (!from) return base::Fail(from.error());
    if (refuseSymlinkInPath(stage, *from)) {
      m.warn(base::Sprintf("%s: the document root %s is reached through a symlink in the export and is not moved; the "
                           "website is served from an empty directory",
                           h->Name, h->docroot));
      continue;
    }
    struct stat st{};
    // lstat does not follow a link in the last component, so a symlink to a directory is not taken
    // for a directory.
    if (::lstat(from->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      m.warn(base::Sprintf("%s: the webspace archive has no directory %s for this website; it is served from an empty "
                           "directory until you put files there",
                           h->Name, h->docroot));
      continue;
    }
    const std::string site = "home/domains/" + h->Name;
    if (base::Error err = stage.makeDir("home/domains", 0755)) return base::Fail(err);
    if (base::Error err = stage.makeDir(site, 0755)) return base::Fail(err);
    const std::string to = site + "/public_html";
    (void)stage.remove(to);
    if (base::Error err = stage.rename(from->substr(root.size()), to)) {
      return base::Fail(base::Errorf("%s: moving %s into place: %w", h->Name, h->docroot, err));
    }
    const StagedCount moved = stagedFileCount(root + to);
    opreg::Logf(ctx, "%s: document root %s → domains/%s/public_html (%d file(s))", h->Name, h->docroot, h->Name,
                moved.files);
    m.note(base::Sprintf("%s: the document root %s becomes domains/%s/public_html", h->Name, h->docroot, h->Name));
  }
  // Read only after the document roots have moved, so those at the top level no longer appear
  // here.
  auto entries = base::ReadDir(src);
  if (!entries) return base::Fail(entries.error());
  std::set<std::string> taken;  // names the remaining entries will take in the home
  for (const auto& e : *entries) {
    // Filled before the first move, so that a renamed entry cannot take the name of one still
    // waiting its turn.
    if (!leftBehind(e.name)) taken.insert(e.name);
  }
  StagedCount behind;
  std::vector<std::string> behindNames;
  for (const auto& e : *entries) {
    if (leftBehind(e.name)) {
      const StagedCount c = stagedFileCount(src + "/" + e.name);
      behind.files += c.files;
      behind.bytes += c.bytes;
      behindNames.push_back(e.name);
      continue;
    }
    std::string target = e.name;
    // home/domains already holds the websites moved above, and the removal before each rename
    // would delete them if this entry kept its name. If "plesk-domains" exists too, the entry
    // becomes "plesk-domains-2".
    if (e.name == "domains" || e.name == "imap") {
      // Never onto another entry of the webspace, nor onto what is there.
      target = "plesk-" + e.name;
      for (int n = 2; taken.contains(target) || stage.exists("home/" + target); ++n) {
        target = "plesk-" + e.name + "-" + std::to_string(n);
      }
      taken.insert(target);
      m.warn(base::Sprintf("the webspace held a directory named %s, which Kelvra uses itself; it is imported as ~/%s",
                           e.name, target));
    }
    (void)stage.remove("home/" + target);
    if (base::Error err = stage.rename(srcRel + "/" + e.name, "home/" + target)) {
      return base::Fail(base::Errorf("moving %s into the home: %w", e.name, err));
    }
  }
  if (behind.files > 0) {
    m.note(base::Sprintf("%d file(s) (%s) in the webspace root were left on the source: %s — the source panel's and "
                         "its extensions' own state, which this node writes for itself",
                         behind.files, textfmt::humanBytes(behind.bytes), textfmt::Join(behindNames, ", ")));
  }
  // Counted after all moves, so the website files are included and the entries left behind are
  // not.
  return stagedFileCount(root + "home");
}

// Runs the whole conversion for one subscription; e.Domain must not be null. Bad names, having no
// importable website and failed staging steps end it with an error, while smaller losses become
// warnings in the returned mapping.
base::Result<importMapping> pleskToMeta(const opreg::Ctx* ctx, const pleskArchive& a, const pleskDomainEntry& e,
                                        Stage& stage, const importOptions& opts) {
  const pleskDomain& s = *e.Domain;
  importMapping m;
  std::string account = opts.Account;
  // An account name given in the options wins; the system user's name is only the default. Either
  // must pass the same check.
  if (account.empty() && s.Phosting && s.Phosting->Sysuser) {
    account = std::string(base::ascii::TrimSpace(s.Phosting->Sysuser->Name));
  }
  if (!validAccountName(account)) {
    return base::Fail(opreg::Fail("invalid_account", "account",
                                  base::Sprintf("the backup's system user %q is not a valid Kelvra account name (3-16 "
                                                "chars, a-z0-9, must start with a letter); import it under another "
                                                "name with --account",
                                                account)));
  }
  const std::string subscription = base::ascii::ToLower(base::ascii::TrimSpace(s.Name));
  if (!validDomainName(subscription)) {
    return base::Fail(opreg::Fail("invalid_archive", "file",
                                  base::Sprintf("the subscription's domain name %q is not a valid domain name", s.Name)));
  }
  archive::AccountMeta meta;
  meta.Format = archive::kMetaFormat;
  meta.SchemaVersion = archive::kMetaSchemaVersion;
  meta.CreatedAt = importStamp(importNow());
  meta.Producer = "kelvctl import plesk";
  if (!a.Dump.DumpVersion.empty()) m.note(base::Sprintf("the backup was written by Plesk %s", a.Dump.DumpVersion));
  if (!e.Client.empty() && e.Client != account) {
    m.note(base::Sprintf("the subscription belongs to the Plesk customer %q (system user %s)", e.Client, account));
  }
  std::vector<pleskHost> hosts = pleskHosts(s);
  const std::vector<std::string> oldIPs = pleskOldIPs(hosts);
  if (!oldIPs.empty()) {
    m.note(base::Sprintf("the subscription was served from %s on the source", textfmt::Join(oldIPs, ", ")));
    for (const std::string& ip : oldIPs) {
      // A colon marks an IPv6 address. Each field keeps the first address of its family, and the
      // note above still lists them all.
      std::string& slot = ip.find(':') != std::string::npos ? meta.SourceIPv6 : meta.SourceIPv4;
      if (slot.empty()) slot = ip;
    }
  }
  meta.Account = pleskAccount(s, account, m, opts);
  pleskPlanDocroots(hosts, subscription, a, m);
  // Holds pointers into hosts, so hosts must not grow or be reordered from here on.
  std::vector<const pleskHost*> imported;
  for (const pleskHost& h : hosts) {
    if (auto d = pleskHost2Meta(ctx, h, hosts, s, m, stage, opts)) {
      meta.Domains.push_back(std::move(*d));
      imported.push_back(&h);
    }
  }
  if (imported.empty()) {
    return base::Fail(opreg::Fail("invalid_archive", "file",
                                  base::Sprintf("no website of the subscription %s can be imported: %s", subscription,
                                                pleskSkipReasons(m))));
  }
  // Needs meta.Domains complete, since only websites listed there get their files moved into
  // place.
  auto home = pleskStageWebspace(ctx, a, s, hosts, meta, m, stage);
  if (!home) return base::Fail(home.error());
  meta.Contents.HomeFiles = home->files;
  meta.Contents.HomeBytes = home->bytes;
  if (!opts.NoMail) {
    for (const pleskHost* h : imported) {
      auto mail = pleskMail2Meta(ctx, a, *h, meta, m, stage);
      if (!mail) return base::Fail(mail.error());
      meta.Contents.MailFiles += mail->files;
      meta.Contents.MailBytes += mail->bytes;
    }
  }
  if (!opts.NoDNS) pleskZones2Stage(imported, meta, m, stage, opts, oldIPs);
  if (!opts.NoMail) {
    for (const pleskHost* h : imported) pleskDKIM2Stage(a, *h, meta, m, stage);
  }
  if (!opts.NoDatabases) {
    auto renames = pleskDatabases2Meta(a, s, meta, m, stage);
    if (!renames) return base::Fail(renames.error());
    // Runs once the website files are in their final place and the database import has reported
    // which databases and users were renamed.
    pleskRenameInWPConfig(meta, renames->databases, renames->users, m, stage);
  }
  // Comes last among the messages, and the metadata is handed over after it because nothing reads
  // meta once it has been moved.
  pleskReportRest(a, s, hosts, m);
  m.Meta = std::move(meta);
  return m;
}

// Tells the operator what was not carried over. Things they must recreate by hand are warnings;
// things that need no action are notes.
void pleskReportRest(const pleskArchive& a, const pleskDomain& s, const std::vector<pleskHost>& hosts,
                     importMapping& m) {
  if (s.Phosting && s.Phosting->Sysuser && !s.Phosting->Sysuser->Tasks.empty()) {
    m.warn(base::Sprintf("NOT IMPORTED — %d scheduled task(s) of the system user; Plesk's task format is not read "
                         "yet. Re-create them with `kelvctl cron` after the cutover",
                         static_cast<int64_t>(s.Phosting->Sysuser->Tasks.size())));
  }
  for (const pleskHost& h : hosts) {
    if (!h.Phosting) continue;
    for (const pleskPdir& d : h.Phosting->Pdirs) {
      if (d.Name == "plesk-stat") continue;
      m.warn(base::Sprintf("NOT IMPORTED — %s: the protected directory %q (%d user(s)); the backup carries no "
                           "reusable password file for it. Protect it again with an .htaccess/.htpasswd pair",
                           h.Name, d.Name, static_cast<int64_t>(d.Users.size())));
    }
  }
  if (a.LeftBehindArchives > 0) {
    m.note(base::Sprintf("%d archive(s) (%s) of the source panel's own logs, statistics and web-server "
                         "configuration were left on the source; this node writes its own",
                         a.LeftBehindArchives, textfmt::humanBytes(a.LeftBehindBytes)));
  }
  if (a.SkippedLinks >= 1) {
    m.note(base::Sprintf("%d symlink(s) in the backup pointed outside the tree they arrived in (a CloudLinux CageFS "
                         "tree does this) and were not recreated",
                         a.SkippedLinks));
  }
}

// Summarises the result as named counters. Forwarders are stored among the aliases, so they are
// subtracted: five entries of which two forward give 2 forwarders and 3 aliases. Here
// "not_imported" counts the archives left on the source, not skipped domains.
std::map<std::string, int64_t> pleskCounts(const archive::AccountMeta& meta, const pleskArchive& a) {
  int64_t forwarders = 0, parked = 0, zones = 0, certificates = 0;
  for (const auto& al : meta.Aliases) {
    if (al.Kind == "forward") ++forwarders;
  }
  for (const auto& d : meta.Domains) {
    parked += static_cast<int64_t>(d.Aliases.size());
    if (!d.ZoneFile.empty()) ++zones;
    // Counts domains whose certificate was staged, because SSLDir is set only then.
    if (!d.SSLDir.empty()) ++certificates;
  }
  return {
      {"domains", static_cast<int64_t>(meta.Domains.size())},
      {"parked", parked},
      {"mailboxes", static_cast<int64_t>(meta.Mailboxes.size())},
      {"forwarders", forwarders},
      {"aliases", static_cast<int64_t>(meta.Aliases.size()) - forwarders},
      {"autoresponders", static_cast<int64_t>(meta.Autoresponders.size())},
      {"databases", static_cast<int64_t>(meta.Databases.size())},
      {"zones", zones},
      {"certificates", certificates},
      {"home_files", meta.Contents.HomeFiles},
      {"mail_files", meta.Contents.MailFiles},
      {"not_imported", a.LeftBehindArchives},
  };
}

}  // namespace kelvra::foreign
