/*
 * Builds the account's manifest and, beside it, a map from archive entry name to content.
 * gatherAccount drives the work on one accountGather, which the zone, certificate, database, mail
 * and crontab steps fill in turn. Small content is held as bytes, while a database dump stays in a
 * spool file that the map points to by path. Those files live as long as the accountGather that
 * lists them, so a caller has to read the entries before letting it go. Failures either end the
 * gather or become a line in Warnings, depending on the step.
 */
#include "archive/gather.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "account/passwd.hpp"
#include "archive/bounds.hpp"
#include "archive/fdclose.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "dbserver/dbdump.hpp"
#include "dbserver/nodestore.hpp"
#include "dns/api.hpp"
#include "homedoor/door.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "opreg/version.hpp"
#include "state/dns.hpp"
#include "state/reserved.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/randhex.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "zone/provider.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::archive {

namespace {

// A name that keys a path: no separators, not "." or "..".
bool plainName(std::string_view s) {
  // A NUL is refused as well: c_str() would end there, and the system call would act on a shorter
  // name than the one checked.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Trims each line and drops the blank ones, so the newline that ends a client's output yields no
// empty last item. "a\n\n b \n" gives "a" and "b"; empty text gives an empty list.
std::vector<std::string> nonBlankLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The bound includes size() because pos lands there after a final newline; substr at size() is
  // valid and empty, while one past it would throw.
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = base::ascii::TrimSpace(
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// -N leaves out the column headings and -B prints one row per line without a table frame.
// nonBlankLines relies on both: a heading would otherwise be taken for a database or a user.
base::Result<std::string> mysqlQuery(const std::string& query) {
  return runCapture("mysql", {"--protocol=socket", "-N", "-B", "-e", query});
}

}  // namespace

spoolFiles& spoolFiles::operator=(spoolFiles&& o) noexcept {
  // Without this test, assigning an object to itself would delete the files it still lists.
  if (this != &o) {
    // The files held so far go first, since overwriting the list would lose the last record of
    // them and leave them on disk.
    for (const std::string& p : paths_) ::unlink(p.c_str());
    paths_ = std::move(o.paths_);
    // Emptied explicitly, as the source's destructor would otherwise unlink files that now belong
    // to this object.
    o.paths_.clear();
  }
  return *this;
}

// Results of unlink are ignored, so a file that is already gone does no harm. This also cleans up
// when a gather ends early with an error.
spoolFiles::~spoolFiles() {
  for (const std::string& p : paths_) ::unlink(p.c_str());
}

base::Result<archiveScope> scopeForRole(const std::string& role, const std::string& website) {
  archiveScope s{.Role = role, .Domain = website};
  if (role == "web") {
    // The switches name what is left out, so what a role keeps is the rest: web keeps the home,
    // certificates, crontab and domain records.
    s.NoDB = s.NoMail = s.NoDNS = true;
  } else if (role == "db") {
    // Only the databases remain. They are found by account name, not by website, so a website
    // given with this role does not reduce the dumps.
    s.NoHome = s.NoMail = s.NoDNS = s.NoSSL = s.NoCron = s.NoDomains = true;
  } else if (role == "mail") {
    // NoDomains stays off here and for dns, so both carry the domain records their mailboxes or
    // zones belong to.
    s.NoHome = s.NoDB = s.NoDNS = s.NoSSL = s.NoCron = true;
  } else if (role == "dns") {
    s.NoHome = s.NoDB = s.NoMail = s.NoSSL = s.NoCron = true;
  } else if (role == "backup") {
    return base::Fail(opreg::Fail("not_movable", "role",
                                  "the backup role has nothing to export — moving it re-points future runs"));
  } else {
    return base::Fail(opreg::Fail("invalid_role", "role",
                                  base::Sprintf("%q is not a service role; the five are web, db, mail, dns, backup",
                                                role)));
  }
  return s;
}

base::Result<std::vector<state::Domain>> domainsOf(const std::string& user) {
  auto all = state::ListDomains();
  if (!all) return base::Fail(all.error());
  std::vector<state::Domain> out;
  for (state::Domain& d : *all)
    if (d.Account == user) out.push_back(std::move(d));
  // Sorted by name so that the manifest's order does not depend on the order in which the state
  // records are listed.
  std::sort(out.begin(), out.end(), [](const state::Domain& a, const state::Domain& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> runCapture(const std::string& program, const std::vector<std::string>& args) {
  sys::Command c{.program = program, .args = args};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  // Only done.err decides failure. Standard error text from a run that succeeded is dropped, so a
  // program's warnings do not reach the caller.
  if (done.err) return base::Fail(base::Errorf("%v: %s", done.err, base::ascii::TrimSpace(done.errout)));
  return std::move(done.out);
}

base::Error runCaptureTo(int fd, const std::string& program, const std::vector<std::string>& args) {
  sys::Command c{.program = program, .args = args};
  c.out = sys::Stream::File;
  c.file = fd;
  c.err = sys::Stream::Capture;
  sys::Completed done = sys::Execute(c);
  // Nothing here rewinds or truncates fd, so after a failure it may already hold part of the
  // output.
  if (done.err) return base::Errorf("%v: %s", done.err, base::ascii::TrimSpace(done.errout));
  return {};
}

// Tries the recorded zones first, then asks the DNS server which zone holds the name. With
// shop.example.com inside the zone example.com, the result has Holding "example.com" and an empty
// Text. When both fields are empty there is simply no zone to archive, which is not an error.
base::Result<zoneExport> exportZoneFile(opreg::Ctx& ctx, const std::string& domain) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto zones = state::ListDNSZones();
  auto exported = [&](const std::string& zone) -> base::Result<zoneExport> {
    auto z = zone::dnsZoneExport(ctx, {.Domain = zone});
    if (!z) return base::Fail(z.error());
    return zoneExport{.Text = z->Body};
  };
  // A failure to list the recorded zones is not returned: the lookup below can still find the
  // zone. A recorded zone is exported before the role is checked, so this path does not need the
  // dns role.
  if (zones)
    for (const state::DNSZone& z : *zones)
      if (z.Zone == domain) return exported(domain);
  if (!node->HasRole("dns")) return zoneExport{};
  auto st = state::LoadDNS(*node);
  if (!st) return base::Fail(st.error());
  auto client = dns::pdnsAPI(*st);
  if (!client) return base::Fail(client.error());
  const std::string holding = zone::zoneHolding(&*client, domain);
  if (holding.empty()) return zoneExport{};
  if (holding == domain) return exported(domain);
  return zoneExport{.Holding = holding};
}

base::Result<int> gatherCertificates(const std::string& domain, accountGather& g) {
  // The name is joined into a path below, where ".." would lead out of the certificate store.
  if (!plainName(domain)) return base::Fail(base::Errorf("%q is no name for a certificate directory", domain));
  const std::string dir = paths::At("/etc/kelvra/ssl/" + domain);
  // The directory itself is not followed either: a restore could have put a
  // link in its place.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    // A domain without a directory has no certificates: zero files, no warning.
    if (errno == ENOENT) return 0;
    return base::Fail(base::PathError("open", dir, errno));
  }
  fdCloser closeDir{dfd};
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given and closedir closes it. Listing through a
    // duplicate keeps dfd open for the fstatat and openat calls that follow.
    const int lfd = ::dup(dfd);
    DIR* d = lfd < 0 ? nullptr : ::fdopendir(lfd);
    if (!d) {
      if (lfd >= 0) ::close(lfd);
      return base::Fail(base::PathError("opendir", dir, errno));
    }
    while (struct dirent* de = ::readdir(d))
      if (std::string_view(de->d_name) != "." && std::string_view(de->d_name) != "..")
        names.emplace_back(de->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  int read = 0;
  for (const std::string& name : names) {
    struct stat st{};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The name was listed a moment ago; a file removed since then is passed over, here and at
      // the open below.
      if (errno == ENOENT) continue;
      return base::Fail(base::PathError("lstat", dir + "/" + name, errno));
    }
    // Subdirectories are skipped without a warning, unlike links, sockets and other special files.
    if (S_ISDIR(st.st_mode)) continue;
    const std::string path = dir + "/" + name;
    auto notPlain = [&] {
      g.Warnings.push_back(base::Sprintf("certificate for %s not archived: %s is not a plain file", domain, path));
    };
    if (!S_ISREG(st.st_mode)) {
      notPlain();
      continue;
    }
    // The name may point to something else by now than when fstatat looked. O_NOFOLLOW makes a
    // link fail with ELOOP, and O_NONBLOCK keeps a FIFO put in its place from blocking the gather
    // until a writer appears.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == ELOOP || errno == ENXIO) {
        notPlain();
        continue;
      }
      return base::Fail(base::PathError("open", path, errno));
    }
    struct stat now{};
    // Checks the opened file itself, which can no longer be exchanged under its name. The guard is
    // not set up until after this test, hence the close by hand; setting it up earlier would close
    // the descriptor twice.
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
      ::close(fd);
      notPlain();
      continue;
    }
    fdCloser closeFile{fd};
    // Held in memory until written: within the bound of a certificate or a
    // key, whatever an earlier restore or upload left here.
    auto content = homedoor::ReadOpened(fd, path, kCertFileCap);
    // An oversized file costs only itself; other read errors end the gathering for this domain.
    if (!content && base::Is(content.error(), homedoor::ErrTooLarge())) {
      g.Warnings.push_back(base::Sprintf("certificate for %s not archived: %s is larger than %s", domain, path,
                                         textfmt::humanBytes(kCertFileCap)));
      continue;
    }
    if (!content) return base::Fail(content.error());
    std::string bytes = std::move(*content);
    // Taken before the move below: Bytes is initialized ahead of Size, so reading the length there
    // would measure a string already moved from.
    const int64_t size = static_cast<int64_t>(bytes.size());
    g.Generated["ssl/" + domain + "/" + name] = {.Bytes = std::move(bytes), .Size = size};
    read++;
  }
  // Zero tells gatherAccount to leave SSLDir empty and not to count the domain.
  return read;
}

std::vector<AccountMetaDBUser> databaseUsers(const std::string& database) {
  std::vector<AccountMetaDBUser> users;
  // The view has a row for each privilege, so without DISTINCT a user with several privileges
  // would be listed several times.
  auto grantees = mysqlQuery(base::Sprintf(
      "SELECT DISTINCT grantee FROM information_schema.schema_privileges WHERE table_schema=%s;",
      mailbox::sqlStr(database)));
  if (!grantees) return users;
  for (std::string line : nonBlankLines(*grantees)) {
    // Grantees arrive quoted, as in 'ann_wp'@'localhost'. With the quotes removed, the split at
    // the first @ gives user ann_wp and host localhost; sqlStr quotes both again for the
    // statements below.
    line.erase(std::remove(line.begin(), line.end(), '\''), line.end());
    const size_t at = line.find('@');
    if (at == std::string::npos) continue;
    AccountMetaDBUser u{.User = line.substr(0, at), .Host = line.substr(at + 1)};
    const std::string who = mailbox::sqlStr(u.User) + "@" + mailbox::sqlStr(u.Host);
    // A statement that fails leaves its field empty, and the user is still recorded.
    if (auto create = mysqlQuery("SHOW CREATE USER " + who + ";"))
      u.CreateUser = std::string(base::ascii::TrimSpace(*create));
    if (auto grants = mysqlQuery("SHOW GRANTS FOR " + who + ";")) u.Grants = nonBlankLines(*grants);
    users.push_back(std::move(u));
  }
  return users;
}

base::Error dumpAccountDatabases(opreg::Ctx& ctx, const std::string& user, const std::string& spoolDir,
                                 accountGather& g) {
  // `<name>_%` of a name the node keeps holds the node's own schemas and
  // logins: an account of such a name left from before carries none.
  if (!state::ReservedAccountName(user).empty()) {
    ctx.Warnf("warning: no database of %s archived: the node keeps that name for its own databases and logins",
              user);
    return nullptr;
  }
  // User names are lower-case letters and digits, so the name goes in as it is.
  auto list = mysqlQuery(base::Sprintf(
      "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE '%s\\_%%' ORDER BY schema_name;",
      user));
  if (!list) return list.error();
  for (const std::string& name : nonBlankLines(*list)) {
    // The name becomes part of both the spool path and the entry name, so a separator in it ends
    // the gather.
    if (!plainName(name)) return base::Errorf("dumping %s: not a name an archive entry can carry", name);
    // Streamed into a root-only file, not held: a database can be larger
    // than the memory of the node.
    const std::string path = spoolDir + "/." + name + ".sql." + sys::randHex(6);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("dumping %s: %w", name, base::PathError("open", path, errno));
    fdCloser closer{fd};
    // Registered only once O_EXCL has proved the file to be newly created, so a file that was
    // there before is never unlinked; and before the dump, so a failed one is removed too.
    g.Spooled.Add(path);
    // Her objects written from the server's text, the dump bounded: one
    // that cannot be taken is named and costs her other databases nothing.
    const dbserver::dumpedDatabase dumped = dbserver::dumpDatabase(name, path);
    for (const std::string& remade : dumped.remade) ctx.Logf("%s of %s is dumped in utf8mb4", remade, name);
    const std::string who = name + " (account " + user + ")";
    // A failed dump is skipped entirely, with no entry and no manifest record. One that is merely
    // not whole, below, gets its warning and then continues to be recorded.
    if (dumped.err) {
      g.Partial.push_back(who);
      g.Warnings.push_back(base::Sprintf("the database %s was not archived: %s", who, dumped.Why()));
      ctx.Warnf("warning: %s", g.Warnings.back());
      continue;
    }
    if (!dumped.whole()) {
      g.Partial.push_back(who);
      g.Warnings.push_back(base::Sprintf("the database dump of %s is not whole: %s", who, dumped.Why()));
      ctx.Warnf("warning: %s", g.Warnings.back());
    }
    struct stat st{};
    // The size comes from the descriptor opened before the dump, so it depends on dumpDatabase
    // writing into this file and not replacing it.
    if (::fstat(fd, &st) != 0) return base::Errorf("dumping %s: %w", name, base::PathError("stat", path, errno));
    const std::string entry = "db/" + name + ".sql";
    g.Generated[entry] = {.File = path, .Size = st.st_size};
    g.Meta.Databases.push_back({.Name = name, .Dump = entry, .Users = databaseUsers(name)});
    g.Meta.Contents.Databases++;
    g.Meta.Contents.DatabaseBytes += st.st_size;
    ctx.Logf("dumped database %s (%s)", name, textfmt::humanBytes(st.st_size));
  }
  return {};
}

std::string unescapeSQLText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end, or before any other character, is kept as it stands.
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[i + 1];
      if (c == 'n' || c == 't' || c == '\\') {
        out += c == 'n' ? '\n' : c == 't' ? '\t' : '\\';
        // Skips the second character of the pair, so it cannot start another escape. The four
        // characters \\n (two backslashes and n between other text) thus become a backslash and n;
        // replacing \n in a separate pass would make a line break of them.
        i++;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

base::Error collectMailMetadata(const std::string& user, bool noMail, AccountMeta& m) {
  const std::string who = mailbox::mailStr(user);
  // A row with fewer columns than expected yields empty strings instead of a read past its end.
  auto cell = [](const std::vector<std::string>& row, size_t i) { return i < row.size() ? row[i] : std::string(); };
  auto boxes = mailbox::mailRows(base::Sprintf(
      "SELECT email, local_part, domain, password, quota_bytes, active FROM mailboxes WHERE account=%s ORDER BY email;",
      who));
  if (!boxes) return boxes.error();
  for (const auto& row : *boxes) {
    // The indexes follow the SELECT, where local_part comes before domain, and not the order of
    // the fields here. A quota that does not parse becomes 0.
    AccountMetaMailbox b{.Address = cell(row, 0), .Domain = cell(row, 2), .LocalPart = cell(row, 1),
                         .PasswordHash = cell(row, 3), .QuotaBytes = base::ParseInt(cell(row, 4)).value_or(0),
                         .Active = cell(row, 5) == "1"};
    if (!noMail) b.Maildir = "mail/" + b.Domain + "/" + b.LocalPart;
    m.Mailboxes.push_back(std::move(b));
  }
  auto aliases = mailbox::mailRows(base::Sprintf(
      "SELECT source, destination, domain, kind, active FROM aliases WHERE account=%s ORDER BY source;", who));
  if (!aliases) return aliases.error();
  for (const auto& row : *aliases)
    m.Aliases.push_back({.Source = cell(row, 0), .Destination = cell(row, 1), .Domain = cell(row, 2),
                         .Kind = cell(row, 3), .Active = cell(row, 4) == "1"});
  // IFNULL does not exist in PostgreSQL, so that backend gets the bare columns. In the other
  // branch it turns a missing date into an empty string.
  const bool pg = dbserver::storeBackend() == "postgres";
  auto replies = mailbox::mailRows(base::Sprintf(
      "SELECT email, domain, subject, message, %s, %s, interval_days, active FROM autoresponders WHERE account=%s "
      "ORDER BY email;",
      pg ? "starts" : "IFNULL(starts,'')", pg ? "ends" : "IFNULL(ends,'')", who));
  if (!replies) return replies.error();
  for (const auto& row : *replies)
    m.Autoresponders.push_back({.Address = cell(row, 0), .Domain = cell(row, 1), .Subject = cell(row, 2),
                                .Message = unescapeSQLText(cell(row, 3)), .Starts = cell(row, 4),
                                .Ends = cell(row, 5), .Interval = base::ParseInt(cell(row, 6)).value_or(0),
                                .Active = cell(row, 7) == "1"});
  return {};
}

base::Result<accountGather> gatherAccount(opreg::Ctx& ctx, const state::NodeState& node,
                                          const state::Account& account, const archiveScope& scope,
                                          const std::string& spoolDir) {
  accountGather g;
  const std::string& user = account.Username;
  auto domains = domainsOf(user);
  if (!domains) return base::Fail(domains.error());
  if (!scope.Domain.empty()) {
    // Compared without regard to case. A website the account does not serve fails here, before
    // anything has been dumped.
    std::erase_if(*domains, [&](const state::Domain& d) { return !base::ascii::EqualFold(d.Name, scope.Domain); });
    if (domains->empty())
      return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("%s does not serve %s", user, scope.Domain)));
  }

  // A reference into g, so what the helpers write to g.Meta and what is set through m end up in
  // the same manifest.
  AccountMeta& m = g.Meta;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = kMetaSchemaVersion;
  m.CreatedAt = base::Time::Unix(::time(nullptr)).RFC3339();
  m.Producer = "kelvctl " + std::string(opreg::Version());
  m.SourceNode = node.Hostname;
  m.SourceIPv4 = node.IPv4;
  m.SourceIPv6 = node.IPv6;

  m.Account = {.Username = user, .Type = account.Type, .Owner = account.Owner, .State = account.State,
               .Limits = account.Limits, .Nameservers = account.Nameservers, .CreatedAt = account.CreatedAt,
               .Shell = account::userShell(user), .PasswordHash = account::shadowHash(user)};
  // If the system does not know the user, UID and GID keep their defaults and the gather goes on.
  if (auto ids = sys::userIDs(user)) {
    m.Account.UID = ids->uid;
    m.Account.GID = ids->gid;
  }

  if (!scope.NoDomains)
    for (const state::Domain& d : *domains) {
      AccountMetaDomain md{.Name = d.Name, .PHP = d.PHP, .Aliases = d.Aliases, .Parent = d.Parent,
                           .DocrootStyle = d.DocrootStyle, .SSL = d.SSL, .Wildcard = d.Wildcard, .Mail = d.Mail,
                           .DNS = d.DNS, .Nameservers = d.Nameservers, .DocRoot = d.Docroot(),
                           .CreatedAt = d.CreatedAt};
      if (!scope.NoDNS) {
        auto zone = exportZoneFile(ctx, d.Name);
        if (!zone) {
          g.Warnings.push_back(
              base::Sprintf("zone %s not exported: %s", d.Name, textfmt::firstLine(zone.error().Message())));
        } else {
          // Set when the name lives inside another zone; Text is then empty, so no zone file is
          // recorded for this domain.
          md.ZoneInParent = zone->Holding;
          if (!zone->Text.empty()) {
            md.ZoneFile = "dns/" + d.Name + ".zone";
            const int64_t size = static_cast<int64_t>(zone->Text.size());
            g.Generated[md.ZoneFile] = {.Bytes = std::move(zone->Text), .Size = size};
            m.Contents.Zones++;
          }
        }
      }
      if (!scope.NoSSL) {
        auto certs = gatherCertificates(d.Name, g);
        if (!certs) {
          g.Warnings.push_back(base::Sprintf("certificate for %s not archived: %s", d.Name,
                                             textfmt::firstLine(certs.error().Message())));
        } else if (*certs > 0) {
          md.SSLDir = "ssl/" + d.Name;
          // Counts domains with certificates, not certificate files.
          m.Contents.Certs++;
        }
      }
      m.Domains.push_back(std::move(md));
    }

  if (!scope.NoDB && node.HasRole("db"))
    if (base::Error err = dumpAccountDatabases(ctx, user, spoolDir, g)) return base::Fail(err);

  // NoMail is not tested here: the records are collected either way, and the switch affects only
  // the maildir paths.
  if (node.HasRole("mail")) {
    if (base::Error err = collectMailMetadata(user, scope.NoMail, m))
      g.Warnings.push_back("mail metadata incomplete: " + textfmt::firstLine(err.Message()));
    // Runs after a failed collection too, since the rows read before the failure remain in m and
    // may belong to other websites.
    if (!scope.Domain.empty()) {
      auto other = [&](const std::string& domain) { return !base::ascii::EqualFold(domain, scope.Domain); };
      std::erase_if(m.Mailboxes, [&](const AccountMetaMailbox& b) { return other(b.Domain); });
      std::erase_if(m.Aliases, [&](const AccountMetaAlias& a) { return other(a.Domain); });
      std::erase_if(m.Autoresponders, [&](const AccountMetaAutoresponder& a) { return other(a.Domain); });
    }
  }

  if (!scope.NoCron) {
    sys::Captured cron = sys::Output("crontab", {"-u", user, "-l"});
    // crontab -l also fails when the user has no crontab, so an error is passed over without a
    // warning.
    if (!cron.err && !cron.text.empty()) {
      // cron requires the last line to end with a newline, so one is added whatever the captured
      // text ends with.
      std::string text = cron.text + "\n";
      const int64_t size = static_cast<int64_t>(text.size());
      g.Generated["cron/crontab"] = {.Bytes = std::move(text), .Size = size};
      m.Cron = "cron/crontab";
    }
  }

  // Depends on the role alone: without one, Scope stays unset even if the gather was narrowed to a
  // website.
  if (!scope.Role.empty()) m.Scope = AccountMetaScope{.Role = scope.Role, .Domain = scope.Domain};
  return g;
}

}  // namespace kelvra::archive
