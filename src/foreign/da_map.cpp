#include "foreign/da_map.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <re2/re2.h>

#include "account/account.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "foreign/certs.hpp"
#include "foreign/formats.hpp"
#include "foreign/zone_stage.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {
namespace {

using base::ascii::TrimSpace;

// A quota in MB as bytes, saturated instead of overflowing.
int64_t quotaBytes(int64_t mb) {
  constexpr int64_t kMB = 1048576;
  if (mb > std::numeric_limits<int64_t>::max() / kMB) return std::numeric_limits<int64_t>::max();
  if (mb < std::numeric_limits<int64_t>::min() / kMB) return std::numeric_limits<int64_t>::min();
  return mb * kMB;
}

}  // namespace

archive::AccountMetaAccount daAccount(const daArchive& a, std::string_view username, const importOptions& opts,
                                      importMapping& m) {
  archive::AccountMetaAccount acct;
  acct.Username = username;
  acct.Type = "user";
  acct.Owner = opts.Owner;
  acct.Shell = daBool(tableValue(a.User, "ssh")) ? "/bin/bash" : "/usr/sbin/nologin";
  acct.Limits = account::DefaultLimits();
  acct.Limits.DiskMB = daQuotaMB(tableValue(a.User, "quota"));
  acct.Limits.Inodes = std::max<int64_t>(0, daUnlimitedInt(tableValue(a.User, "inode")));
  if (acct.Limits.DiskMB == 0) m.note("disk quota is unlimited in the backup; the account is imported without a disk limit");
  acct.State = "active";
  if (daBool(tableValue(a.User, "suspended"))) {
    acct.State = "suspended";
    m.note("the account is suspended in the backup and is imported suspended");
  }
  acct.PasswordHash = a.Shadow;
  if (a.Shadow.empty()) {
    m.warn(base::Sprintf("the backup carries no unix password hash; %s gets no password and cannot log in until one "
                         "is set",
                         username));
  }
  if (const std::string ns1 = tableValue(a.User, "ns1"); !ns1.empty()) {
    m.note(base::Sprintf("the account used nameservers %s / %s; imported zones are served by this node's set instead",
                         ns1, tableValue(a.User, "ns2")));
  }
  if (const std::string bw = tableValue(a.User, "bandwidth"); !bw.empty() && !base::ascii::EqualFold(bw, "unlimited")) {
    m.note(base::Sprintf("bandwidth limit %s MB in the backup — Kelvra meters bandwidth but does not cap it; set the "
                         "cap in the hosting package",
                         bw));
  }
  return acct;
}

bool daDomain2Meta(const opreg::Ctx* ctx, const daDomain& d, importMapping& m, Stage& stage, const importOptions& opts,
                   const std::vector<std::string>& oldIPs, archive::AccountMetaDomain& out) {
  // The name becomes a path element of the staging tree and a record of the
  // node: a name the node would not take is not imported at all.
  if (!validDomainName(d.Name)) {
    m.warn(base::Sprintf("%q is not a valid domain name and is not imported", d.Name));
    return false;
  }
  out = {};
  out.SSL = daBool(tableValue(d.Conf, "ssl"));
  for (const daPointer& p : d.Pointers) {
    if (p.Name.empty() || !aliasNameOf(d.Name, p.Name, m)) continue;
    state::DomainAlias alias;
    alias.Name = p.Name;
    alias.Redirect = p.Redirect;
    alias.Mail = true;
    out.Aliases.push_back(std::move(alias));
  }
  out.Name = d.Name;
  out.CreatedAt = importStampNow();

  const PHPSeries php = daPHPVersion(daDomainPHP(d.Conf));
  if (!sitePHP(d.Name, php, "backup", m, opts, out.PHP)) return false;
  if (!php.ok) {
    out.PHP = opts.PHPDefault;
    m.warn(base::Sprintf("%s: the backup names no PHP version (DirectAdmin left it on the server default); imported on "
                         "PHP %s — check it and change it with `kelvctl php set %s <version>`",
                         d.Name, opts.PHPDefault, d.Name));
  }
  if (daBool(tableValue(d.Conf, "local_domain"))) out.Mail = "local";
  if (daBool(tableValue(d.Conf, "suspended"))) m.note(base::Sprintf("%s is suspended in the backup", d.Name));

  if (!siteFilesToStage(ctx, d.Zone, d.Cert, d.Key, d.CACert, m, stage, opts, oldIPs, out) && out.SSL) {
    m.warn(base::Sprintf("%s has ssl=ON in the backup but no usable certificate material; it is imported without SSL "
                         "and `kelvctl ssl issue %s` will get a new one",
                         d.Name, d.Name));
    out.SSL = false;
  }
  if (!d.DKIMPrivate.empty() && !opts.NoMail) dkimToStage(d.Name, d.DKIMPrivate, d.Zone, m, stage);
  return true;
}

std::optional<archive::AccountMetaDomain> daSubdomain2Meta(std::string_view sub,
                                                           const archive::AccountMetaDomain& parent,
                                                           importMapping& m) {
  const std::string full = std::string(sub) + "." + parent.Name;
  if (!validDomainName(full)) {
    m.warn(base::Sprintf("subdomain %q of %s is not a valid domain name and is not imported", sub, parent.Name));
    return std::nullopt;
  }
  m.note(base::Sprintf("subdomain %s keeps its DirectAdmin document root (domains/%s/public_html/%s) and becomes a "
                       "website of its own under %s",
                       full, parent.Name, sub, parent.Name));
  archive::AccountMetaDomain d;
  d.Name = full;
  d.PHP = parent.PHP;
  d.Parent = parent.Name;
  d.ZoneInParent = parent.Name;
  d.DocrootStyle = "da";
  d.Mail = "remote";
  d.SSL = false;
  d.CreatedAt = importStampNow();
  return d;
}

void daMail2Meta(const daDomain& d, archive::AccountMeta& meta, importMapping& m) {
  for (const auto& [local, stored] : d.MailPasswd) {
    const auto q = d.MailQuota.find(local);
    // A crypt hash holds no ":"; what follows one is another field.
    const std::string_view hash = std::string_view(stored).substr(0, stored.find(':'));
    if (auto box = importMailbox(d.Name, local, hash, q != d.MailQuota.end() ? quotaBytes(q->second) : 0, m))
      meta.Mailboxes.push_back(std::move(*box));
  }
  const std::string at = "@" + d.Name;
  for (const auto& [name, destinations] : d.Aliases) {
    // DirectAdmin keeps the catch-all apart (below): every alias has a name.
    const std::string source = name.find('@') == std::string::npos ? name + at : name;
    if (!aliasOfDomain(d.Name, name, source, false, m)) continue;
    std::string_view rest = destinations;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string dest(TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (!dest.empty()) {
        if (dest.find('@') == std::string::npos) {
          m.note(base::Sprintf("%s: alias %q -> %q is DirectAdmin's own system entry and is not imported", d.Name, name,
                               dest));
        } else {
          archive::AccountMetaAlias alias;
          alias.Source = source;
          alias.Destination = dest;
          alias.Domain = d.Name;
          alias.Kind = dest.ends_with(at) ? "alias" : "forward";
          alias.Active = true;
          meta.Aliases.push_back(std::move(alias));
        }
      }
      if (comma == std::string_view::npos) break;
    }
  }
  if (const std::string catchall = tableValue(d.EmailConf, "catchall");
      !catchall.empty() && catchall != ":fail:" && catchall != ":blackhole:") {
    m.note(base::Sprintf("%s has a catch-all (%s) in the backup; set it with `kelvctl alias add @%s <destination>`",
                         d.Name, catchall, d.Name));
  }
  daAutoresponders2Meta(d, meta, m);
}

void daAutoresponders2Meta(const daDomain& d, archive::AccountMeta& meta, importMapping& m) {
  const auto map = [&](const std::string& name, const StringTable& entry, bool vacation) {
    const std::string address = name.find('@') != std::string::npos ? name : name + "@" + d.Name;
    if (!autoresponderOfDomain(d.Name, address, m)) return;
    std::string message = tableValue(entry, "text");
    if (message.empty()) {
      if (auto r = d.Replies.find(name); r != d.Replies.end()) message = std::string(TrimSpace(r->second));
    }
    if (message.empty()) {
      m.warn(base::Sprintf("autoresponder for %s has no message text in the backup and is not imported", address));
      return;
    }
    archive::AccountMetaAutoresponder ar;
    ar.Address = address;
    ar.Domain = d.Name;
    ar.Subject = tableValue(entry, "subject");
    if (ar.Subject.empty()) ar.Subject = "Out of office";
    ar.Message = std::move(message);
    ar.Interval = 1;
    ar.Active = true;
    if (vacation) {
      ar.Starts = daVacationDate(entry, "start");
      ar.Ends = daVacationDate(entry, "end");
    }
    meta.Autoresponders.push_back(std::move(ar));
  };
  for (const auto& [name, entry] : d.Autoresponders) map(name, entry, false);
  for (const auto& [name, entry] : d.Vacations) map(name, entry, true);
}

std::string daVacationDate(const StringTable& entry, std::string_view prefix) {
  const std::string p(prefix);
  const std::string year = tableValue(entry, p + "year"), month = tableValue(entry, p + "month"),
                    day = tableValue(entry, p + "day");
  const auto digits = [](const std::string& s, size_t lo, size_t hi) {
    return s.size() >= lo && s.size() <= hi &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(year, 4, 4) || !digits(month, 1, 2) || !digits(day, 1, 2)) return {};
  const std::string text = year + "-" + (month.size() == 1 ? "0" : "") + month + "-" + (day.size() == 1 ? "0" : "") + day;
  if (!base::ParseDay(text)) return {};
  return text;
}

void daDatabases2Meta(daArchive& a, archive::AccountMeta& meta, importMapping& m) {
  static const re2::RE2 kName("^[A-Za-z0-9_]{1,64}$");
  std::sort(a.DBNames.begin(), a.DBNames.end());
  const std::string prefix = meta.Account.Username + "_";
  std::set<std::string> mapped;
  for (const std::string& name : a.DBNames) {
    // The name becomes an identifier on the database server and a file name.
    if (!re2::RE2::FullMatch(name, kName)) {
      m.warn(base::Sprintf("NOT IMPORTED — the database %q has a name this node cannot use (letters, digits and "
                           "underscores only, at most 64)",
                           name));
      continue;
    }
    // A second dump of the same name (".sql.gz" and ".sql") overwrote the
    // first one's file: one database.
    if (!mapped.insert(name).second) continue;
    if (!name.starts_with(prefix)) {
      m.note(base::Sprintf("database %s does not carry the %s_ prefix; it is imported under the name the backup used",
                           name, meta.Account.Username));
    }
    archive::AccountMetaDatabase db;
    db.Name = name;
    db.Dump = "db/" + name + ".sql";
    // Dumps from another server load only through the restricted loader.
    db.Restricted = true;
    meta.Databases.push_back(std::move(db));
  }
  if (a.DBNames.empty() && std::find(a.Options.begin(), a.Options.end(), "database") != a.Options.end())
    m.note("the backup was taken with databases included but holds no dump — the account had none");
}

base::Error daCron2Stage(const daArchive& a, archive::AccountMeta& meta, importMapping& m, Stage& stage) {
  const std::string_view text = TrimSpace(a.Cron);
  if (text.empty()) return nullptr;
  int64_t jobs = 0;
  for (const std::string& line : parseDAList(text)) {
    const bool setting = line.find('=') != std::string::npos && !line.starts_with('@');
    if (!setting) {
      ++jobs;
      continue;
    }
    if (line.starts_with("PATH=") && line.find("/usr/local/php") != std::string::npos) {
      m.warn(base::Sprintf("the crontab's PATH names the source server's PHP (%s); jobs that call `php` unqualified "
                           "will use this node's default — check them with `crontab -l -u %s`",
                           cutWithEllipsis(line, 70), meta.Account.Username));
    }
  }
  if (jobs > 0) m.note(base::Sprintf("%d cron job(s) imported", jobs));
  if (base::Error err = stage.makeDir("cron", 0700)) return err;
  if (base::Error err = stage.writeFile("cron/crontab", std::string(text) + "\n", 0600)) return err;
  meta.Cron = "cron/crontab";
  return nullptr;
}

std::vector<std::string> daFTPAccounts(const daArchive& a) {
  std::vector<std::string> out;
  for (const auto& [_, d] : a.Domains) {
    for (const auto& [login, fields] : d.FTP) {
      if (auto t = fields.find("type"); t != fields.end() && t->second == "system") continue;
      out.push_back(login);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<importMapping> daToMeta(const opreg::Ctx* ctx, daArchive& a, Stage& stage, const importOptions& opts) {
  importMapping m;
  std::string name = opts.Account;
  if (name.empty()) name = tableValue(a.User, "username");
  if (name.empty()) name = tableValue(a.User, "name");
  if (!validAccountName(name)) return base::Fail(invalidImportAccount("backup", name));
  archive::AccountMeta meta = importMeta("kelvctl import directadmin", tableValue(a.User, "serverip"), a.HomeFiles,
                                         a.HomeBytes, a.MailFiles, a.MailBytes);
  meta.Account = daAccount(a, name, opts, m);

  const std::vector<std::string> oldIPs = daOldIPs(a);
  if (!oldIPs.empty()) m.note(base::Sprintf("the backup was taken on %s", textfmt::Join(oldIPs, ", ")));

  const std::vector<std::string> names = daDomainNames(a);
  for (const std::string& dn : names) {
    const daDomain& d = a.Domains.at(dn);
    archive::AccountMetaDomain dom;
    if (!daDomain2Meta(ctx, d, m, stage, opts, oldIPs, dom)) continue;
    meta.Domains.push_back(dom);
    if (!opts.NoMail) daMail2Meta(d, meta, m);
    for (const std::string& sub : d.Subdomains) {
      if (auto s = daSubdomain2Meta(sub, dom, m)) meta.Domains.push_back(std::move(*s));
    }
  }
  daWarnHotlink(stage, names, m);
  if (!opts.NoDatabases) daDatabases2Meta(a, meta, m);
  if (base::Error err = daCron2Stage(a, meta, m, stage)) return base::Fail(err);
  m.Meta = std::move(meta);
  return m;
}

}  // namespace kelvra::foreign
