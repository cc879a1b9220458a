#include "foreign/plesk_map.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "account/account.hpp"
#include "foreign/formats.hpp"
#include "mailbox/maildb.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {

namespace {

std::string lowered(std::string_view s) { return base::ascii::ToLower(base::ascii::TrimSpace(s)); }

const pleskSysuser* sysuserOf(const pleskDomain& s) {
  return s.Phosting && s.Phosting->Sysuser ? &*s.Phosting->Sysuser : nullptr;
}

}  // namespace

std::string pleskSkipReasons(const importMapping& m) {
  std::vector<std::string> lines;
  for (const auto& [name, why] : m.SkippedDomains) lines.push_back(name + ": " + why);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

base::Result<std::string> pleskUnixHash(std::string_view password) {
  if (base::ascii::TrimSpace(password).empty()) return base::Fail(base::New("empty password"));
  for (const char c : password) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) {
      return base::Fail(base::New("the password holds a control character, which nothing here can be given"));
    }
  }
  auto hashed = mailbox::hashPassword(password);
  if (!hashed) return base::Fail(hashed.error());
  constexpr std::string_view prefix = "{SHA512-CRYPT}";
  return hashed->starts_with(prefix) ? hashed->substr(prefix.size()) : *hashed;
}

int64_t pleskQuotaMB(const pleskDomain& s, importMapping& m) {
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

archive::AccountMetaAccount pleskAccount(const pleskDomain& s, std::string_view account, importMapping& m,
                                         const importOptions& opts) {
  archive::AccountMetaAccount acct;
  acct.Username = std::string(account);
  acct.Type = "user";
  acct.Owner = opts.Owner;
  acct.State = "active";
  acct.Limits = account::DefaultLimits();
  acct.Limits.DiskMB = pleskQuotaMB(s, m);
  acct.Limits.Inodes = 0;
  acct.Shell = "/usr/sbin/nologin";
  const pleskSysuser* u = sysuserOf(s);
  const std::string shell = u ? std::string(base::ascii::TrimSpace(u->Shell)) : "";
  if (!shell.empty() && shell != "/bin/false" && shell != "/sbin/nologin" && shell != "/usr/sbin/nologin") {
    acct.Shell = "/bin/bash";
    m.note(base::Sprintf("the system user had shell access on the source (%s); the account gets a shell here too",
                         shell));
  }
  const std::string form = u ? base::ascii::ToLower(base::ascii::TrimSpace(u->Password.Type)) : "";
  const std::string value = u ? u->Password.Value : "";
  if (form == "aes" || form == "sym" || form == "encrypted") {
    m.warn(base::Sprintf("the system user's password is encrypted with the source server's own key in the backup and "
                         "cannot be carried over; %s gets no password until one is set (export the backup without "
                         "PLESK_BACKUP_PASSWORD to carry it)",
                         account));
  } else if (form == "crypt") {
    static const RE2 modular(R"(^\$[0-9a-zA-Z]+\$[A-Za-z0-9./$=,+-]+$)");
    const std::string hash(base::ascii::TrimSpace(value));
    if (dovecotHash(hash).ok && RE2::FullMatch(hash, modular)) {
      acct.PasswordHash = hash;
    } else {
      m.warn(base::Sprintf("the system user's password hash is of a form this node cannot use (%s); %s gets no "
                           "password until one is set",
                           hashShape(hash), account));
    }
  } else if (form == "plain") {
    auto hashed = pleskUnixHash(value);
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
  if (!s.Phosting) return out;
  for (const auto* list : {&s.Phosting->Sites, &s.Phosting->Subdomains}) {
    for (const pleskSite& site : *list) {
      std::string name = lowered(site.Name);
      if (name.empty()) continue;
      if (name.find('.') == std::string::npos) name += "." + out.front().Name;
      pleskHost h;
      h.Name = std::move(name);
      if (site.Phosting) {
        h.Phosting = &*site.Phosting;
      } else if (!base::ascii::TrimSpace(site.WWWRootEl).empty()) {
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
    if (m.Main && h.Name.size() > m.Name.size() + 1 && h.Name.ends_with("." + m.Name)) return m.Name;
  }
  return "";
}

void pleskPlanDocroots(std::vector<pleskHost>& hosts, std::string_view subscription, const pleskArchive& a,
                       importMapping& m) {
  std::string base(base::ascii::TrimSpace(a.Dump.Info.Directories.Vhosts));
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) base = "/var/www/vhosts";
  const std::string prefix = base + "/" + std::string(subscription) + "/";
  for (pleskHost& h : hosts) {
    std::string root = wwwRoot(h.Phosting);
    if (root.empty()) continue;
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
    if (!clean.empty() && clean != ".") h.docroot = std::move(clean);
  }
  for (pleskHost& h : hosts) {
    if (h.docroot.empty()) continue;
    for (const pleskHost& o : hosts) {
      if (&o == &h || o.docroot.empty()) continue;
      if (h.docroot.starts_with(o.docroot + "/")) {
        h.parent = o.Name;
        h.nested = true;
        break;
      }
    }
  }
}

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

std::map<std::string, int64_t> pleskCounts(const archive::AccountMeta& meta, const pleskArchive& a) {
  int64_t forwarders = 0, parked = 0, zones = 0, certificates = 0;
  for (const auto& al : meta.Aliases) {
    if (al.Kind == "forward") ++forwarders;
  }
  for (const auto& d : meta.Domains) {
    parked += static_cast<int64_t>(d.Aliases.size());
    if (!d.ZoneFile.empty()) ++zones;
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
