/*
 * Turns a parsed cPanel archive into the account description and staged files a restore works
 * from. cpToMeta runs the parts in order: the account, a plan sorting the domains into websites,
 * aliases and serving subdomains, each website with its mail, then the default address, the
 * databases and the crontab. Losses are told as notes or warnings on the importMapping; a returned
 * error ends the import. The parts share the Stage, so a path in the metadata must match the file
 * moved or written there. cpLinkDocRoots runs apart from this, on a restored home.
 */
#include "foreign/cp_map.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "account/account.hpp"
#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "db/client.hpp"
#include "dbserver/logins.hpp"
#include "dbserver/sqlquote.hpp"
#include "foreign/certs.hpp"
#include "foreign/formats.hpp"
#include "foreign/zone_stage.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {
namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;

// The entries of the directory `name` in dirfd, opened without following a
// link there: -1 when it is no directory or does not list, else 0 or 1.
int entriesAt(int dirfd, const char* name) {
  // O_NOFOLLOW applies to the last path element: a symbolic link there fails to open and gives -1,
  // the same as a missing directory.
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -1;
  }
  int n = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view s = e->d_name;
    if (s != "." && s != "..") {
      n = 1;
      break;
    }
  }
  // A listing that broke off is unreadable, not empty; cpLinkDocRoots removes a directory on 0.
  if (n == 0 && errno != 0) n = -1;
  ::closedir(d);
  return n;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text split at every `sep`, empty pieces kept.
std::vector<std::string> splitAt(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string sourceName(const cpArchive& a) { return std::string(TrimSpace(a.Name)); }

}  // namespace

std::string firstN(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

// Not the opposite of dirHasFiles: for a path that is missing, a link or unreadable both are
// false, since entriesAt gives -1.
bool dirIsEmpty(const std::string& path) { return entriesAt(AT_FDCWD, path.c_str()) == 0; }

bool dirHasFiles(const std::string& path) { return entriesAt(AT_FDCWD, path.c_str()) > 0; }

// ---- account ---------------------------------------------------------------------

int64_t cpQuotaMB(const cpArchive& a, importMapping& m) {
  // The archive's own quota text wins; the keys of the account's table are asked in turn only when
  // it is blank. In the result 0 stands for no limit, both for an unlimited account and, with a
  // warning, for text that is no number.
  std::string text(TrimSpace(a.Quota));
  if (text.empty()) {
    for (const char* key : {"DISKQUOTA", "MAXDISK", "DISK"}) {
      text = tableValue(a.User, key);
      if (!text.empty()) break;
    }
  }
  std::string lower = ToLower(text);
  if (lower.empty() || lower == "unlimited" || lower == "0") {
    m.note(base::Sprintf("disk quota is unlimited in the archive (%q); the account is imported without a disk limit",
                         text));
    return 0;
  }
  // 500M becomes 500. The number must fill the rest of the text, so 1.5G or -1 falls through to
  // the warning, and a lone M leaves nothing to parse.
  if (lower.ends_with('m')) lower.pop_back();
  int64_t mb = -1;
  const auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), mb);
  if (ec == std::errc() && end == lower.data() + lower.size() && !lower.empty() && mb >= 0) {
    m.note(base::Sprintf("disk quota %d MB, read from the archive's quota file (cPanel counts megabytes)", mb));
    return mb;
  }
  m.warn(base::Sprintf("the disk quota in the archive is %q, which is not a number of megabytes; the account is "
                       "imported without a disk limit — set one with `kelvctl account set`",
                       text));
  return 0;
}

archive::AccountMetaAccount cpAccount(const cpArchive& a, std::string_view username, importMapping& m,
                                      const importOptions& opts) {
  archive::AccountMetaAccount acct;
  acct.Username = username;
  acct.Type = "user";
  acct.Owner = opts.Owner;
  acct.Limits = account::DefaultLimits();
  acct.Limits.DiskMB = cpQuotaMB(a, m);
  acct.Limits.Inodes = 0;
  acct.State = "active";
  if (a.Suspended) {
    acct.State = "suspended";
    std::string reason(TrimSpace(a.SuspendMsg));
    if (reason.empty()) reason = "no reason recorded in the archive";
    m.note(base::Sprintf("the account is suspended on the source (%s) and is imported suspended", firstN(reason, 80)));
  }
  acct.Shell = "/usr/sbin/nologin";
  if (const std::string_view shell = TrimSpace(a.Shell); !shell.empty()) {
    // Only the last path element counts: /usr/local/cpanel/bin/jailshell gives jailshell and keeps
    // nologin. Without a slash rfind returns npos, and npos + 1 wraps to 0, which takes the whole
    // text.
    const std::string_view last = shell.substr(shell.rfind('/') + 1);
    if (last != "false" && last != "nologin" && last != "noshell" && last != "jailshell") {
      acct.Shell = "/bin/bash";
      m.note(base::Sprintf("the account had shell access on the source (%s); it is imported with /bin/bash, which the "
                           "isolation layer narrows",
                           last));
    }
  }
  // Copied as it stands. cpDefaultAddress2Meta reads it again from the metadata to give the
  // default mailbox the same password.
  acct.PasswordHash = a.Shadow;
  if (a.Shadow.empty()) {
    m.warn(base::Sprintf("the archive carries no unix password hash; %s gets no password and cannot log in until one "
                         "is set",
                         username));
  }
  if (const std::string contact = tableValue(a.User, "CONTACTEMAIL"); !contact.empty()) {
    m.note(base::Sprintf("the contact address on the source was %s; Kelvra keeps the contact on the panel login, not "
                         "on the account",
                         contact));
  }
  if (const std::string owner = tableValue(a.User, "OWNER"); !owner.empty() && owner != "root") {
    m.note(base::Sprintf("the account was created by the reseller %s on the source; it is imported under %s here", owner,
                         opts.Owner));
  }
  if (const std::string bw = tableValue(a.User, "BWLIMIT");
      !bw.empty() && bw != "0" && !base::ascii::EqualFold(bw, "unlimited")) {
    m.note(base::Sprintf("bandwidth limit %s in the archive — Kelvra meters bandwidth but does not cap it; set the cap "
                         "in the hosting package",
                         bw));
  }
  return acct;
}

std::vector<std::string> cpOldIPs(const cpArchive& a) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view ip) {
    const std::string s(TrimSpace(ip));
    // The same address can come from the account's table and from several vhosts; it is kept once,
    // and the sort makes the list independent of where it was found first.
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  add(tableValue(a.User, "IP"));
  add(tableValue(a.User, "IPV6"));
  for (const auto& [_, d] : a.Domains) {
    if (!d.Vhost) continue;
    add(d.Vhost->IP);
    add(d.Vhost->IPv6);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- domains ---------------------------------------------------------------------

void cpAddonInherits(cpDomain& addon, const cpDomain& sub, importMapping& m) {
  // cPanel serves an addon domain through a subdomain, so the vhost, and with it document root and
  // PHP version, may be recorded only there. VhostName keeps where it came from. An addon with a
  // vhost of its own is left alone.
  if (!addon.Vhost && sub.Vhost) {
    addon.Vhost = sub.Vhost;
    addon.VhostName = sub.Name;
  }
  // Nothing to inherit when the addon has a certificate, and no use in one without its key.
  if (!addon.Cert.empty() || sub.Cert.empty() || sub.Key.empty()) return;
  auto cert = parsePEMCert(sub.Cert);
  if (!cert) return;
  // Certificate, key and CA certificate move together, and only if the certificate covers the
  // addon's name: one for shop.main.example alone would not fit shop.example.
  if (cert->VerifyHostname(addon.Name)) {
    addon.Cert = sub.Cert;
    addon.Key = sub.Key;
    addon.CACert = sub.CACert;
    return;
  }
  m.note(base::Sprintf("%s: the certificate cPanel installed for %s does not name %s, so it is not carried over; issue "
                       "one with `kelvctl ssl issue %s` after the cutover",
                       addon.Name, sub.Name, addon.Name, addon.Name));
}

// Brings a.Domains up to date with the userdata, then divides it. addonOf maps the serving
// subdomain to its addon, aliases maps a website to the names parked on it, and order lists the
// websites to import. The archive is changed on the way, so this runs before the domains are read.
cpPlan cpDomainPlan(cpArchive& a, importMapping& m) {
  cpPlan plan;
  if (a.Main) plan.main = std::string(TrimSpace(a.Main->MainDomain));
  if (plan.main.empty()) plan.main = tableValue(a.User, "DNS");
  if (a.Main) {
    if (!plan.main.empty()) a.domain(plan.main, "main").Kind = "main";
    // Addons come before subdomains because this loop fills addonOf, which the next one uses to
    // leave out subdomains that only serve an addon. With shop.example served by
    // shop.main.example, addonOf holds shop.main.example as key and shop.example as value.
    for (const auto& [rawAddon, rawSub] : a.Main->AddonDomains) {
      const std::string addon(TrimSpace(rawAddon)), sub(TrimSpace(rawSub));
      if (addon.empty()) continue;
      cpDomain& d = a.domain(addon, "addon");
      d.Kind = "addon";
      d.On = sub;
      if (sub.empty()) continue;
      plan.addonOf[sub] = addon;
      if (auto it = a.Domains.find(sub); it != a.Domains.end()) cpAddonInherits(d, it->second, m);
    }
    for (const std::string& raw : a.Main->SubDomains) {
      const std::string sub(TrimSpace(raw));
      if (!sub.empty() && !plan.addonOf.contains(sub)) a.domain(sub, "sub");
    }
    for (const std::string& raw : a.Main->ParkedDomains) {
      const std::string parked(TrimSpace(raw));
      if (parked.empty()) continue;
      cpDomain& d = a.domain(parked, "parked");
      d.Kind = "parked";
      // The list of parked domains names no target for them, so they go to the main domain.
      d.On = plan.main;
    }
  } else {
    m.warn("the archive has no userdata/main, so the domain list was reconstructed from the zones, the vhosts and the "
           "mail configuration; check it against the source before the cutover");
    for (auto& [name, d] : a.Domains) {
      if (d.Kind.empty()) d.Kind = name == plan.main ? "main" : "sub";
    }
  }
  // Each name takes one branch: a parked one becomes an alias, a serving subdomain is only noted,
  // and the others are queued as websites. The main domain is held back here and put in front
  // below.
  for (const auto& [name, d] : a.Domains) {
    if (d.Kind == "parked") {
      const std::string& on = d.On.empty() ? plan.main : d.On;
      plan.aliases[on].push_back(name);
      m.note(base::Sprintf("%s is parked on %s in cPanel; it is imported as an alias of that website rather than as a "
                           "website of its own",
                           name, on));
    } else if (auto it = plan.addonOf.find(name); it != plan.addonOf.end()) {
      m.note(base::Sprintf("%s is only how cPanel serves the addon domain %s; it is not imported as a website of its "
                           "own. Add it with `kelvctl domain add` if the customer really uses that hostname",
                           name, it->second));
    } else if (name != plan.main) {
      plan.order.push_back(name);
    }
  }
  // The main domain goes first, and only if it has an entry in a.Domains: cpToMeta looks the names
  // up with at(), which throws on a missing one.
  if (!plan.main.empty() && a.Domains.contains(plan.main)) plan.order.insert(plan.order.begin(), plan.main);
  return plan;
}

PHPSeries cpPHPVersion(const cpDomain& d) {
  if (!d.Vhost) return {};
  const std::string v = ToLower(TrimSpace(d.Vhost->PHPVersion));
  // inherit and an empty field both mean no version of its own; cpDomain2Meta then uses
  // opts.PHPDefault and says so.
  if (v.empty() || v == "inherit") return {};
  for (std::string_view prefix : {"ea-php", "alt-php", "php"}) {
    if (!v.starts_with(prefix)) continue;
    // ea-php82 gives 82. With a known prefix the rest must be two digits, so php8 or php8.2 yields
    // no version instead of going on to daPHPVersion.
    const std::string_view rest = std::string_view(v).substr(prefix.size());
    if (rest.size() == 2 && isDigit(rest[0]) && isDigit(rest[1]))
      return {.series = std::string(rest), .ok = true};
    return {};
  }
  return daPHPVersion(v);
}

std::optional<std::string> cpDocRoot(const cpDomain& d) {
  if (!d.Vhost) return std::nullopt;
  const std::string_view root = TrimSpace(d.Vhost->DocumentRoot);
  if (root.empty()) return std::nullopt;
  std::string_view home = TrimSpace(d.Vhost->HomeDir);
  if (home.ends_with('/')) home.remove_suffix(1);
  std::string out;
  // With home /home/bob the root /home/bob/shop gives shop. The slash is tested because
  // /home/bobby also starts with /home/bob, and the length test asks for at least one character
  // behind it.
  if (!home.empty() && root.size() > home.size() + 1 && root.starts_with(home) && root[home.size()] == '/') {
    out = root.substr(home.size() + 1);
  } else {
    std::string_view bare = root;
    while (bare.starts_with('/')) bare.remove_prefix(1);
    while (bare.ends_with('/')) bare.remove_suffix(1);
    const std::vector<std::string> parts = splitAt(bare, '/');
    // For a vhost without a usable home directory the usual layout is assumed:
    // /home/bob/public_html splits into three parts, and dropping the first two leaves
    // public_html. /home/bob alone has two parts and does not match.
    if (parts.size() > 2 && parts[0] == "home") {
      out = textfmt::Join(std::vector<std::string>(parts.begin() + 2, parts.end()), "/");
    } else {
      out = root.starts_with('/') ? root.substr(1) : root;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool cpDomain2Meta(const opreg::Ctx* ctx, const cpArchive& a, const cpDomain& d, const cpPlan& plan,
                   importMapping& m, Stage& stage, const importOptions& opts, const std::vector<std::string>& oldIPs,
                   archive::AccountMetaDomain& out) {
  (void)a;
  // false means the website is not imported at all; cpToMeta then skips its mail too.
  if (!validDomainName(d.Name)) {
    m.warn(base::Sprintf("%q is not a valid domain name and is not imported", d.Name));
    return false;
  }
  out = {};
  out.Name = d.Name;
  // Parked names become domain records of the node: only names it takes.
  std::vector<std::string> aliases;
  if (auto it = plan.aliases.find(d.Name); it != plan.aliases.end()) {
    for (const std::string& alias : it->second)
      if (aliasNameOf(d.Name, alias, m)) aliases.push_back(alias);
  }
  out.Aliases = state::AliasList(aliases);
  out.CreatedAt = importStampNow();

  const PHPSeries php = cpPHPVersion(d);
  // Settled before siteFilesToStage and dkimToStage run, so a refused website leaves no files in
  // the stage.
  if (!sitePHP(d.Name, php, "archive", m, opts, out.PHP)) return false;
  if (!php.ok) {
    out.PHP = opts.PHPDefault;
    m.warn(base::Sprintf("%s: the archive names no PHP version for this website (cPanel left it on the account "
                         "default, or userdata/%s is missing); imported on PHP %s — check it and change it with "
                         "`kelvctl php set %s <version>`",
                         d.Name, d.Name, opts.PHPDefault, d.Name));
  }
  // A password, an alias or a listed mailbox user is enough to make this node handle the domain's
  // mail.
  if (!d.MailPasswd.empty() || !d.Aliases.empty() || !d.MailUsers.empty()) out.Mail = "local";

  siteFilesToStage(ctx, d.Zone, d.Cert, d.Key, d.CACert, m, stage, opts, oldIPs, out);
  if (!opts.NoMail && !d.DKIMPrivate.empty()) dkimToStage(d.Name, d.DKIMPrivate, d.Zone, m, stage);

  // Only recorded here; cpLinkDocRoots cleans the path and decides whether it lies below the home.
  if (auto root = cpDocRoot(d)) {
    out.DocRoot = *root;
    m.note(base::Sprintf("%s keeps the document root cPanel gave it (%s); Kelvra's own path is a symlink to it, so "
                         "nothing that names a directory by its full path breaks",
                         d.Name, *root));
  } else {
    m.warn(base::Sprintf("%s: the archive names no document root for this website; it is served from an empty "
                         "directory until you point it somewhere with the file manager",
                         d.Name));
  }
  return true;
}

// ---- document-root links -----------------------------------------------------------

void cpLinkDocRoots(const opreg::Ctx* ctx, const archive::AccountMeta& meta, archive::AccountRestoreResult& r) {
  const std::string& user = meta.Account.Username;
  // The name becomes part of the home's path, so it is checked before any path is built. An
  // invalid one ends the whole step with a single warning.
  if (!validAccountName(user)) {
    r.Warnings.push_back(base::Sprintf("%q is not a valid account name; no document root was linked", user));
    return;
  }
  const std::string home = account::homeOf(user);
  // Looked up for the first website that needs a link and then reused; a failed lookup is tried
  // again for the next one.
  std::optional<sys::UnixIDs> ids;
  for (const archive::AccountMetaDomain& d : meta.Domains) {
    if (d.DocRoot.empty()) continue;
    // The domain is a path element below the home.
    if (!validDomainName(d.Name)) {
      r.Warnings.push_back(base::Sprintf("%q is not a valid domain name; its document root was not linked", d.Name));
      continue;
    }
    // Cleaning resolves inner dots first, so a/../../b becomes ../b and the test below sees that
    // it leaves the home.
    std::string rel = base::CleanPath(d.DocRoot);
    while (rel.starts_with('/')) rel.erase(0, 1);
    const std::string target = base::CleanPath(home + "/" + rel);
    const std::string linkDir = "domains/" + d.Name;
    const std::string linkPath = home + "/" + linkDir + "/public_html";
    // Only a directory below the home is linked.
    const bool inside = !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
    // A document root that already is the website's own public_html needs no link; a link there
    // would point at itself.
    if (inside && target == linkPath) continue;
    if (inside) {
      // The old public_html is examined and removed relative to this open directory, so both steps
      // act on the same one even if the path changes in between.
      if (auto fd = account::openDirStrict(home, linkDir, false, 0)) {
        struct stat st{};
        bool passOver = false;
        if (::fstatat(*fd, "public_html", &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // Only a real, empty directory is replaced. Content gives 1, and a link, a plain file or
          // an unreadable directory gives -1; those stay, so a second run leaves the link made by
          // the first.
          if (entriesAt(*fd, "public_html") != 0) {
            passOver = true;  // kept as the restore left it
          } else if (::unlinkat(*fd, "public_html", AT_REMOVEDIR) != 0) {
            r.Warnings.push_back(base::Sprintf("%s: the document root %s could not be replaced by a link to %s: %v",
                                               d.Name, linkPath, target, base::Errno(errno)));
            passOver = true;
          }
        }
        ::close(*fd);
        if (passOver) continue;
      }
    }
    // The target is looked at without following a link: one that leaves the
    // home is no document root of this account.
    bool hasFiles = false;
    if (inside) {
      if (auto fd = account::openDirStrict(home, rel, false, 0)) {
        hasFiles = entriesAt(*fd, ".") > 0;
        ::close(*fd);
      }
    }
    // A root outside the home also ends here, since hasFiles stays false for it, and gets the same
    // warning as a missing or empty one.
    if (!hasFiles) {
      r.Warnings.push_back(base::Sprintf(
          "%s has no document root in the archive (looked for %s); it is served from an empty directory", d.Name,
          target));
      continue;
    }
    if (!ids) {
      auto got = sys::userIDs(user);
      if (!got) {
        r.Warnings.push_back(base::Sprintf("%s: %v", d.Name, got.error()));
        continue;
      }
      ids = *got;
    }
    if (base::Error err = account::ensureDirBeneath(home, linkDir, ids->uid, ids->gid, 0755, account::ownNewOnly)) {
      r.Warnings.push_back(base::Sprintf("%s: %v", d.Name, err));
      continue;
    }
    auto fd = account::openDirStrict(home, linkDir, false, 0);
    if (!fd) {
      r.Warnings.push_back(base::Sprintf("%s: %v", d.Name, fd.error()));
      continue;
    }
    // symlinkat does not replace an existing name: that is why the empty directory had to go
    // first.
    if (::symlinkat(target.c_str(), *fd, "public_html") != 0) {
      // Saved first, since building the message may overwrite errno.
      const int e = errno;
      r.Warnings.push_back(base::Sprintf("%s: %v", d.Name,
                                         base::Errorf("symlink %s %s: %w", target, linkPath, base::Errno(e))));
      ::close(*fd);
      continue;
    }
    (void)::fchownat(*fd, "public_html", ids->uid, ids->gid, AT_SYMLINK_NOFOLLOW);
    ::close(*fd);
    opreg::Logf(ctx, "%s serves from the cPanel document root %s", d.Name, target);
    r.Items.push_back({.Kind = "docroot", .Name = d.Name, .Action = "created", .Detail = "linked to " + d.DocRoot});
  }
}

// ---- mail ------------------------------------------------------------------------

void cpMail2Meta(const cpArchive& a, const cpDomain& d, archive::AccountMeta& meta, importMapping& m) {
  for (const auto& [local, stored] : d.MailPasswd) {
    // The local part becomes mail/<domain>/<local> and the mailbox's home.
    const auto q = d.MailQuota.find(local);
    if (auto box = importMailbox(d.Name, local, stored, q != d.MailQuota.end() ? q->second : 0, m))
      meta.Mailboxes.push_back(std::move(*box));
  }
  for (const std::string& local : d.MailUsers) {
    if (d.MailPasswd.contains(local)) continue;
    m.warn(base::Sprintf("%s@%s is listed as a mailbox in the archive but has no password hash in etc/%s/shadow; it "
                         "was not imported",
                         local, d.Name, d.Name));
  }
  for (const auto& [source, destination] : d.Aliases) cpAlias2Meta(d, source, destination, meta, m);
  if (!d.DomainFwd.empty()) {
    m.note(base::Sprintf("%s forwards its whole domain to %s in cPanel; Kelvra has no domain-level forward — set a "
                         "catch-all with `kelvctl alias add @%s %s` if that is what you want",
                         d.Name, d.DomainFwd, d.Name, d.DomainFwd));
  }
  if (d.Filters > 0) {
    m.warn(base::Sprintf("%s has %d mail filter rule(s) in the archive; Kelvra has no server-side filter engine yet, "
                         "so they were NOT imported — the mail still arrives, it is just no longer sorted",
                         d.Name, d.Filters));
  }
  cpAutoresponders2Meta(a, d, meta, m);
}

void cpAlias2Meta(const cpDomain& d, std::string_view source, std::string_view destination,
                  archive::AccountMeta& meta, importMapping& m) {
  const std::string at = "@" + d.Name;
  std::string src(source);
  // The catch-all. :fail: needs no entry or note because rejecting unknown addresses is what this
  // node does anyway; other destinations are stored under the bare @ and domain.
  if (source == "*") {
    if (destination.starts_with(":fail:")) return;
    if (destination.starts_with(":blackhole:")) {
      m.note(base::Sprintf("%s discards mail to unknown addresses on the source; Kelvra rejects it instead, which tells "
                           "the sender rather than losing it silently",
                           d.Name));
      return;
    }
    src = at;
  } else if (src.find('@') == std::string::npos) {
    // A bare local part such as info gets the domain appended; a source that already has one is
    // kept and left to aliasOfDomain to judge.
    src += at;
  }
  if (!aliasOfDomain(d.Name, source, src, true, m)) return;
  std::string_view rest = destination;
  // One alias row per destination: two addresses parted by a comma give two rows with the same
  // source, and empty pieces between commas are skipped.
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string part(TrimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (part.empty()) {
    } else if (part.starts_with(':')) {
      m.note(base::Sprintf("%s: the alias %q uses cPanel's %q instruction, which Kelvra has no equivalent for; it was "
                           "not imported",
                           d.Name, source, part));
    } else if (part.find('@') == std::string::npos) {
      m.note(base::Sprintf("%s: alias %q -> %q names a local account rather than an address and is not imported",
                           d.Name, source, part));
    } else {
      archive::AccountMetaAlias alias;
      alias.Source = src;
      alias.Destination = part;
      alias.Domain = d.Name;
      // at begins with the @ sign, so a destination in notexample.com is not taken for one in
      // example.com. Within the domain it is an alias, outside a forward.
      alias.Kind = part.ends_with(at) ? "alias" : "forward";
      alias.Active = true;
      meta.Aliases.push_back(std::move(alias));
    }
    if (comma == std::string_view::npos) break;
  }
}

// Splits a stored reply into subject and text. Header lines run to the first blank line; "Subject:
// Away", a blank line and "Back Monday" give Away and Back Monday. An empty message is returned
// when the headers are all there is, and the caller then leaves the autoresponder out.
std::pair<std::string, std::string> cpReplyMessage(std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  const std::vector<std::string> lines = splitAt(text, '\n');
  std::string subject;
  size_t start = lines.size();  // every line a header line: no message
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string_view line = TrimSpace(lines[i]);
    if (line.empty()) {
      start = i + 1;
      break;
    }
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) {
      // A line without a colon is no header, so the whole text is taken as the message from its
      // first line.
      start = 0;
      break;
    }
    if (base::ascii::EqualFold(TrimSpace(std::string_view(lines[i]).substr(0, colon)), "subject"))
      subject = std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
  }
  std::vector<std::string> body;
  for (size_t i = start; i < lines.size(); i++) {
    const std::string_view t = TrimSpace(lines[i]);
    // Lines consisting of nothing but a placeholder are left out, and a subject that holds
    // %subject% becomes Out of office.
    if (t == "%subject%" || t == "%from%" || t == "%email%") continue;
    body.push_back(lines[i]);
  }
  std::string message(TrimSpace(textfmt::Join(body, "\n")));
  if (subject.empty() || subject.find("%subject%") != std::string::npos) subject = "Out of office";
  return {subject, message};
}

void cpAutoresponders2Meta(const cpArchive& a, const cpDomain& d, archive::AccountMeta& meta, importMapping& m) {
  for (const auto& [address, hours] : d.Autoresponders) {
    if (!autoresponderOfDomain(d.Name, address, m)) continue;
    auto file = a.replies.find(address);
    if (file == a.replies.end()) {
      m.warn(base::Sprintf("the autoresponder for %s has no message file in the archive (expected .autorespond/%s) "
                           "and was not imported",
                           address, address));
      continue;
    }
    auto [subject, message] = cpReplyMessage(file->second);
    if (message.empty()) {
      m.warn(base::Sprintf("the autoresponder for %s has no message text in the archive and was not imported", address));
      continue;
    }
    int64_t days = 1;
    // Hours are rounded up to whole days: 36 gives 1 + 1 = 2, 48 gives 2. Anything up to 24,
    // including 0, repeats daily without a note.
    if (hours > 24) {
      days = hours / 24 + (hours % 24 != 0 ? 1 : 0);
      m.note(base::Sprintf("the autoresponder for %s repeated every %d hour(s) on the source; Kelvra counts days, so "
                           "it repeats every %d",
                           address, hours, days));
    }
    archive::AccountMetaAutoresponder ar;
    ar.Address = address;
    ar.Domain = d.Name;
    ar.Subject = std::move(subject);
    ar.Message = std::move(message);
    ar.Interval = days;
    ar.Active = true;
    meta.Autoresponders.push_back(std::move(ar));
  }
}

// The mail of the account's own address waits in mail/@default. It either becomes the mailbox of
// that name on the main domain or is removed from the stage at the end, with a warning if it held
// files. A failure while moving it returns early and leaves the directory where it was.
void cpDefaultAddress2Meta(const cpArchive& a, const cpPlan& plan, archive::AccountMeta& meta, importMapping& m,
                           Stage& stage) {
  const std::string staged = "mail/@default";
  const std::string local = sourceName(a);
  const std::string& main = plan.main;
  if (a.DefaultMail && dirHasFiles(stage.path() + "/" + staged)) {
    if (main.empty() || !validDomainName(main)) {
      m.warn("the account's default address has mail in the archive, but the archive does not say which domain is "
             "the main one; that mail was not imported (it is in the archive under mail/)");
    } else if (mailLocalPartRefused(local)) {
      m.warn(base::Sprintf("%s: a mailbox with the name %q cannot be created here and is not imported", main, local));
    } else if (auto d = a.Domains.find(main); d != a.Domains.end() && d->second.MailPasswd.contains(local)) {
      m.warn(base::Sprintf("the default address' mail could not be imported: %s@%s already exists as a mailbox of its "
                           "own in the archive, and merging two maildirs duplicates every message. Copy it by hand "
                           "from the archive's mail/ directory if it is still wanted",
                           local, main));
    } else {
      const std::string to = "mail/" + main + "/" + local;
      base::Error err = stage.makeDir("mail/" + main, 0700);
      // An occupied target is reported as an error here instead of being left to the rename.
      if (!err && stage.exists(to)) err = base::PathError("rename", stage.path() + "/" + to, EEXIST);
      if (!err) err = stage.rename(staged, to);
      if (err) {
        m.warn(base::Sprintf("the default address' mail could not be staged: %v", err));
        return;
      }
      archive::AccountMetaMailbox box;
      box.Address = local + "@" + main;
      box.Domain = main;
      box.LocalPart = local;
      if (const DovecotHash h = dovecotHash(meta.Account.PasswordHash); h.ok) {
        box.PasswordHash = h.hash;
        m.note(base::Sprintf("cPanel's default address kept its mail and its password: it is imported as the mailbox "
                             "%s@%s, which is the address and the credential it already had",
                             local, main));
      } else {
        // No password matches a bare star as a crypt hash, so the mailbox receives mail but
        // refuses logins until a password is set.
        box.PasswordHash = "{CRYPT}*";
        m.warn(base::Sprintf("the default address %s@%s was created for its mail, but the account's password form "
                             "cannot be carried over; set a password with `kelvctl mailbox passwd %s@%s`",
                             local, main, local, main));
      }
      box.QuotaBytes = 0;
      box.Active = true;
      box.Maildir = to;
      meta.Mailboxes.push_back(std::move(box));
      return;
    }
  }
  (void)stage.remove(staged);
}

// ---- databases -------------------------------------------------------------------

std::string cpTargetDBName(std::string_view name, std::string_view source, std::string_view account,
                           const std::set<std::string>& taken) {
  // The name must carry the account's prefix. From source bob to account robert, bob_wp becomes
  // robert_wp, and a bare wp does too. A name that starts with the account but lacks the
  // underscore is not prefixed twice: robertwp also gives robert_wp.
  std::string out(name);
  const std::string sourcePrefix = std::string(source) + "_", prefix = std::string(account) + "_";
  if (!source.empty() && source != account && out.starts_with(sourcePrefix))
    out = prefix + out.substr(sourcePrefix.size());
  if (!out.starts_with(prefix)) {
    if (out.starts_with(account)) out.erase(0, account.size());
    out = prefix + out;
  }
  if (!taken.contains(out)) return out;
  // Past 99 the count goes on: two databases never share a name, and so
  // never one staged dump. A name grown past 64 characters is refused.
  for (int64_t n = 2;; n++) {
    // The count starts at 2 and goes behind the name: robert_wp, then robert_wp2.
    std::string numbered = out + std::to_string(n);
    if (!taken.contains(numbered)) return numbered;
  }
}

// Reads one SQL word and returns what follows it. 'it''s'@'%' gives it's, with @'%' left over: a
// doubled quote stands for one, and a backslash takes the next character as it is. A quote that
// never closes, or empty text, gives ok = false.
cpWord cpQuoted(std::string_view text) {
  if (text.empty()) return {};
  const char q = text.front();
  if (q == '"' || q == '\'' || q == '`') {
    std::string word;
    for (size_t i = 1; i < text.size(); i++) {
      const char c = text[i];
      if (c == '\\') {
        if (i + 1 >= text.size()) return {};
        word += text[++i];
      } else if (c == q) {
        if (i + 1 < text.size() && text[i + 1] == q) {
          word += q;
          i++;
        } else {
          return {.word = std::move(word), .rest = std::string(text.substr(i + 1)), .ok = true};
        }
      } else {
        word += c;
      }
    }
    return {};
  }
  // Without quotes the word ends at a blank, tab, comma, semicolon or @, so bob@localhost splits
  // before the @. A dot does not end it, which cpGrantSchema has to allow for.
  const size_t end = text.find_first_of("@ \t,;");
  if (end == std::string_view::npos) return {.word = std::string(text), .rest = {}, .ok = true};
  return {.word = std::string(text.substr(0, end)), .rest = std::string(text.substr(end)), .ok = true};
}

// Finds where the account stands by the kind of statement, then reads name and host. The offsets
// are the lengths of the keywords, as 12 for "create user ", and fit the original line because
// lower-casing keeps its length. Other statements give ok = false.
cpGrantee cpGrantAccount(std::string_view line) {
  const std::string lower = ToLower(line);
  size_t start = std::string::npos;
  if (lower.starts_with("create user ")) {
    start = 12;
  } else if (lower.starts_with("grant ")) {
    const size_t to = lower.find(" to ");
    if (to != std::string::npos && to > 0) start = to + 4;
  } else if (lower.starts_with("set password for ")) {
    start = 17;
  } else if (lower.starts_with("alter user ")) {
    start = 11;
  }
  if (start == std::string::npos || start >= line.size()) return {};
  std::string_view rest = TrimSpace(line.substr(start));
  if (rest.starts_with("IF NOT EXISTS ")) rest.remove_prefix(14);
  if (rest.starts_with("if not exists ")) rest.remove_prefix(14);
  const cpWord user = cpQuoted(rest);
  if (!user.ok) return {};
  // localhost stands when the statement names no host or an empty one.
  cpGrantee g{.user = user.word, .host = "localhost", .ok = true};
  const std::string_view after = TrimSpace(user.rest);
  if (after.starts_with('@')) {
    const cpWord host = cpQuoted(TrimSpace(after.substr(1)));
    if (host.ok && !host.word.empty()) g.host = host.word;
  }
  return g;
}

// Tries the marker spellings in order and takes the first that is followed by a readable,
// non-empty word. The last one lacks the trailing blank, for a quote that follows PASSWORD
// directly.
std::optional<std::string> cpGrantHash(std::string_view line) {
  const std::string lower = ToLower(line);
  for (std::string_view marker : {"identified by password ", "identified with mysql_native_password as ",
                                  "identified via mysql_native_password using ", "identified by password"}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    const cpWord w = cpQuoted(TrimSpace(line.substr(at + marker.size())));
    if (w.ok && !w.word.empty()) return w.word;
  }
  // This form of SET PASSWORD holds the hash itself behind the equals sign, while a PASSWORD()
  // call holds the clear text to be hashed. The call is ruled out, and the word must begin with a
  // star.
  if (lower.find("password(") == std::string::npos && lower.starts_with("set password")) {
    const size_t eq = lower.rfind('=');
    if (eq != std::string::npos && eq > 0) {
      const cpWord w = cpQuoted(TrimSpace(line.substr(eq + 1)));
      if (w.ok && w.word.starts_with('*')) return w.word;
    }
  }
  return std::nullopt;
}

std::optional<std::string> cpGrantSchema(std::string_view line) {
  const size_t on = ToLower(line).find(" on ");
  if (on == std::string::npos) return std::nullopt;
  const cpWord w = cpQuoted(TrimSpace(line.substr(on + 4)));
  if (!w.ok) return std::nullopt;
  std::string db = w.word;
  // An unquoted bob_wp.* comes back as one word with its .* attached; in a quoted name the word
  // ended at the closing quote.
  if (db.ends_with(".*")) db.resize(db.size() - 2);
  std::string out;
  for (size_t i = 0; i < db.size(); i++) {
    // Grants escape _ and % because both are wildcards there: bob\_wp means bob_wp. cpQuoted has
    // already dropped the backslash inside quotes, so this serves unquoted names.
    if (db[i] == '\\' && i + 1 < db.size() && (db[i + 1] == '_' || db[i + 1] == '%')) continue;
    out += db[i];
  }
  // A pattern such as *.* or bob_% names no single database, so it links the user to none.
  if (out.empty() || out.find_first_of("*%") != std::string::npos) return std::nullopt;
  return out;
}

// Gathers the statements into one entry per user and host, since the hash and the schemas can
// stand on different lines. The first hash found is kept; the schemas add up in a set.
std::vector<cpDBUser> cpParseGrants(std::string_view grants) {
  std::vector<cpDBUser> users;
  for (const std::string& line : parseDAList(grants)) {
    const cpGrantee g = cpGrantAccount(line);
    if (!g.ok) continue;
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const cpDBUser& u) { return u.user == g.user && u.host == g.host; });
    if (it == users.end()) {
      users.push_back({.user = g.user, .host = g.host});
      it = users.end() - 1;
    }
    if (it->hash.empty()) {
      if (auto h = cpGrantHash(line)) it->hash = *h;
    }
    if (ToLower(line).starts_with("grant ")) {
      if (auto db = cpGrantSchema(line)) it->on.insert(*db);
    }
  }
  return users;
}

std::optional<std::string> cpCreateUserStatement(std::string_view user, std::string_view host, std::string_view hash) {
  const std::string_view h = TrimSpace(hash);
  // A mysql_native_password hash is a star and 40 hex digits, 41 characters in all. Any other form
  // is refused, because the login is created with that plugin. The size is tested first, so
  // front() is not called on empty text.
  if (h.size() != 41 || h.front() != '*' ||
      !std::all_of(h.begin() + 1, h.end(), [](char c) { return isHex(c); }))
    return std::nullopt;
  const dbserver::dbUser login{.User = std::string(user), .Host = std::string(host),
                               .Plugin = "mysql_native_password", .Auth = std::string(h)};
  std::string stmt = login.createStatements(db::currentDBEngine(), {}).front();
  if (stmt.ends_with(';')) stmt.pop_back();
  return stmt;
}

// Gives each dump its name on this node, moves the file to match and rebuilds the logins that may
// be kept. A name or login that cannot be used costs a warning; a failed move ends the import,
// since metadata and stage would no longer agree.
base::Error cpDatabases2Meta(const cpArchive& a, archive::AccountMeta& meta, importMapping& m, Stage& stage) {
  static const re2::RE2 kName("^[A-Za-z0-9_]{1,64}$");
  const std::vector<cpDBUser> users = cpParseGrants(a.DBGrants);
  const std::string& account = meta.Account.Username;
  const std::string source = sourceName(a);
  std::set<std::string> given, seen;
  for (size_t i = 0; i < a.DBNames.size(); i++) {
    const std::string& old = a.DBNames[i];
    // A second member of the same name wrote over the first one's dump.
    if (!seen.insert(old).second) continue;
    // Taken: the names given so far and the old names still to come, whose
    // dumps a move must not replace.
    std::set<std::string> taken = given;
    // With account bob and dumps wp and bob_wp, the first would become bob_wp and replace the
    // second one's file. The later name is therefore taken, so wp becomes bob_wp2 and bob_wp keeps
    // its name.
    taken.insert(a.DBNames.begin() + static_cast<std::ptrdiff_t>(i) + 1, a.DBNames.end());
    if (!given.contains(old)) taken.erase(old);  // a repeat of this very name
    const std::string name = cpTargetDBName(old, source, account, taken);
    if (!re2::RE2::FullMatch(name, kName)) {
      m.warn(base::Sprintf("NOT IMPORTED — the database %q has a name this node cannot use (letters, digits and "
                           "underscores only, at most 64)",
                           old));
      continue;
    }
    given.insert(name);
    archive::AccountMetaDatabase db;
    db.Name = name;
    db.Dump = "db/" + name + ".sql";
    db.Restricted = true;
    if (name != old) {
      m.warn(base::Sprintf("the database %s is imported as %s: Kelvra reads a database's owner from its `<account>_` "
                           "prefix, so the old name would be attributed to another account. **The website's own "
                           "configuration file still names %s** — change it (a WordPress site: DB_NAME in "
                           "wp-config.php) or the site will not connect",
                           old, name, old));
      if (stage.exists(db.Dump)) return base::PathError("rename", stage.path() + "/" + db.Dump, EEXIST);
      if (base::Error err = stage.rename("db/" + old + ".sql", db.Dump)) return err;
    }
    for (const cpDBUser& u : users) {
      // Grants speak of the source's names, so the old name is looked up, not the new one.
      if (!u.on.contains(old)) continue;
      // The restore drops and recreates the login at that host: only one
      // under this account's prefix, never another account's or the
      // server's own.
      if (!u.user.starts_with(account + "_") || u.user.size() == account.size() + 1) {
        // Logins are not renamed: for account robert a user bob_wp is left out here even when its
        // database became robert_wp. A bare robert_ with nothing behind it is refused as well.
        m.warn(base::Sprintf("the database user %s@%s is not imported: its name is outside the %s_ prefix of this "
                             "account, and a login of that name may belong to another account or to the server "
                             "itself. Make one with `kelvctl db user add`",
                             u.user, u.host, account));
        continue;
      }
      auto create = cpCreateUserStatement(u.user, u.host, u.hash);
      if (!create) {
        m.warn(base::Sprintf("the database user %s@%s could not be carried over: the archive stores its password as "
                             "%s, which this node's engine cannot be given directly. The database is imported; give "
                             "the user a password with `kelvctl db passwd %s %s`",
                             u.user, u.host, hashShape(u.hash), account, name));
        continue;
      }
      archive::AccountMetaDBUser dbu;
      dbu.User = u.user;
      dbu.Host = u.host;
      dbu.CreateUser = *create;
      // The name escaped as a grant pattern: its "_" reaches no other database.
      dbu.Grants = {base::Sprintf("GRANT ALL PRIVILEGES ON %s.* TO %s@%s", dbserver::sqlGrantDB(name),
                                  mailbox::sqlStr(u.user), mailbox::sqlStr(u.host))};
      db.Users.push_back(std::move(dbu));
    }
    if (db.Users.empty()) {
      m.warn(base::Sprintf("no database user in the archive reaches %s; the data is imported but nothing can connect "
                           "to it until you make one with `kelvctl db user add`",
                           name));
    }
    meta.Databases.push_back(std::move(db));
  }
  if (a.DBNames.empty() && !TrimSpace(a.DBGrants).empty()) {
    m.note("the archive carries database grants but no dumps — the account had no databases, or pkgacct was asked to "
           "leave them out");
  }
  return nullptr;
}

// ---- cron and the report -----------------------------------------------------------

base::Error cpCron2Stage(const cpArchive& a, archive::AccountMeta& meta, Stage& stage, importMapping& m) {
  const std::string_view text = TrimSpace(a.Cron);
  if (text.empty()) return nullptr;
  const std::string& account = meta.Account.Username;
  const std::string source = sourceName(a);
  int64_t jobs = 0, panel = 0, oldHome = 0;
  for (const std::string& line : parseDAList(text)) {
    // A line such as MAILTO=ops is a setting, not a job. A job can hold an = in its command, so
    // lines beginning with a star, an @ or a digit count as jobs. front() is reached only after an
    // = was found, so the line is not empty.
    const bool assignment = line.find('=') != std::string::npos && !line.starts_with('@') &&
                            !line.starts_with('*') && !isDigit(line.front());
    if (assignment) continue;
    ++jobs;
    if (line.find("/usr/local/cpanel") != std::string::npos) ++panel;
    // Old home paths matter only when the account was renamed; the slash behind the name keeps
    // /home/bobby from counting for bob.
    if (!source.empty() && source != account && line.find("/home/" + source + "/") != std::string::npos) ++oldHome;
  }
  if (jobs > 0) m.note(base::Sprintf("%d cron job(s) imported", jobs));
  if (panel > 0) {
    m.warn(base::Sprintf("%d cron job(s) call a program under /usr/local/cpanel, which does not exist on this node; "
                         "they will fail until they are rewritten — see them with `crontab -l -u %s`",
                         panel, account));
  }
  if (oldHome > 0) {
    m.warn(base::Sprintf("%d cron job(s) name the old home directory /home/%s; the account is %s here, so those paths "
                         "are wrong — see them with `crontab -l -u %s`",
                         oldHome, source, account, account));
  }
  if (base::Error err = stage.makeDir("cron", 0700)) return err;
  // The trimmed text is staged whole; the counts above serve the messages alone. meta.Cron is set
  // after the write, so it does not name a file that failed.
  if (base::Error err = stage.writeFile("cron/crontab", std::string(text) + "\n", 0600)) return err;
  meta.Cron = "cron/crontab";
  return nullptr;
}

// Messages only: nothing here changes the metadata or the stage.
void cpReportUnsupported(const cpArchive& a, const cpPlan& plan, importMapping& m) {
  for (const std::string& line : a.Unsupported) m.warn("NOT IMPORTED — " + line);
  if (!a.FTP.empty()) {
    m.warn(base::Sprintf("NOT IMPORTED — %d extra FTP login(s) (%s). Kelvra has no FTPS role yet; the account's own "
                         "SFTP login works, and their passwords stayed in the archive",
                         a.FTP.size(), textfmt::Join(a.FTP, ", ")));
  }
  if (a.LeftBehindFiles > 0) {
    m.note(base::Sprintf("%d file(s) (%s) in the home's tmp/ and logs/ were left on the source: cPanel's scratch space "
                         "and its log archive, which this node writes for itself",
                         a.LeftBehindFiles, textfmt::humanBytes(a.LeftBehindBytes)));
  }
  if (a.SkippedFiles > 0) {
    m.note(base::Sprintf("%d file(s) inside the maildirs were left behind: index and quota state written by the "
                         "source's IMAP server, which mean nothing here",
                         a.SkippedFiles));
  }
  if (plan.main.empty()) {
    m.warn("the archive does not name a main domain; check the imported websites against the source before the "
           "cutover");
  }
}

// ---- the whole mapping ---------------------------------------------------------------

base::Result<importMapping> cpToMeta(const opreg::Ctx* ctx, cpArchive& a, Stage& stage, const importOptions& opts) {
  importMapping m;
  // An account name given in the options wins over the archive's. It is checked first because
  // paths, database prefixes and logins are built from it.
  const std::string name = opts.Account.empty() ? sourceName(a) : opts.Account;
  if (!validAccountName(name)) return base::Fail(invalidImportAccount("archive", name));
  archive::AccountMeta meta =
      importMeta("kelvctl import cpanel", tableValue(a.User, "IP"), a.HomeFiles, a.HomeBytes, a.MailFiles, a.MailBytes);
  // Comes before the other parts, which read the user name and the password hash from
  // meta.Account.
  meta.Account = cpAccount(a, name, m, opts);
  if (!a.Version.empty()) m.note(base::Sprintf("the archive's format: %s", a.Version));
  const std::vector<std::string> oldIPs = cpOldIPs(a);
  if (!oldIPs.empty())
    m.note(base::Sprintf("the account was served from %s on the source", textfmt::Join(oldIPs, ", ")));

  const cpPlan plan = cpDomainPlan(a, m);
  for (const std::string& dn : plan.order) {
    const cpDomain& d = a.Domains.at(dn);
    archive::AccountMetaDomain dom;
    if (!cpDomain2Meta(ctx, a, d, plan, m, stage, opts, oldIPs, dom)) continue;
    meta.Domains.push_back(std::move(dom));
    if (!opts.NoMail) cpMail2Meta(a, d, meta, m);
  }
  if (!opts.NoMail) cpDefaultAddress2Meta(a, plan, meta, m, stage);
  if (!opts.NoDatabases) {
    if (base::Error err = cpDatabases2Meta(a, meta, m, stage)) return base::Fail(err);
  }
  if (base::Error err = cpCron2Stage(a, meta, stage, m)) return base::Fail(err);
  cpReportUnsupported(a, plan, m);
  m.Meta = std::move(meta);
  return m;
}

}  // namespace kelvra::foreign
