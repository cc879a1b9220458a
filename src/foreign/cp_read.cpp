#include "foreign/cp_read.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "foreign/formats.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::foreign {
namespace {

using base::ascii::TrimSpace;

// The rest of a name after `prefix` when it is one name: not empty, no "/".
std::optional<std::string_view> oneName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return rest;
}

std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }


std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

base::Error invalid(std::string message) { return opreg::Fail("invalid_archive", "file", std::move(message)); }

const std::set<std::string_view>& knownTopNames() {
  static const std::set<std::string_view> names{
      "version",       "cp",           "meta",           "userdata",        "shadow",
      "digestshadow",  "quota",        "shell",          "suspended",       "suspendinfo",
      "homedir",       "homedir.tar",  "homedir.tar.gz", "homedir_paths",   "mysql",
      "mysql.sql",     "mysql-timestamps", "mysql-host", "psql",            "psql.tar",
      "dnszones",      "va",           "vad",            "vf",              "vfilters",
      "cron",          "ssl",          "sslkeys",        "sslcerts",        "apache_tls",
      "domainkeys",    "proftpdpasswd", "mm",            "mma",             "logs",
      "bandwidth",     "counters",     "fp",             "httpfiles",       "has_sslstorage",
      "resellerconfig", "resellerpackages", "ips",       "nobodyfiles",     "quota_enabled"};
  return names;
}

}  // namespace

std::string cpRootPrefix(std::string_view name) {
  const std::string_view top = name.substr(0, name.find('/'));
  return knownTopNames().contains(top) ? std::string() : std::string(top);
}

bool cpUserdataSidecar(std::string_view name) {
  for (std::string_view ext : {".yaml", ".yml", ".json", ".transferred", ".cache", ".lock"}) {
    if (name.ends_with(ext)) return true;
  }
  return name.find(".php-fpm.") != std::string_view::npos;
}

std::string cpArchiveVersion(std::string_view data) {
  std::vector<std::string> lines;
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const std::string_view line = TrimSpace(data.substr(0, nl));
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return textfmt::Join(lines, ", ");
}

std::string cpMailTarget(std::string_view path) {
  const size_t slash = path.find('/');
  const std::string_view head = path.substr(0, slash);
  if (head.empty()) return {};
  if (head == "cur" || head == "new" || head == "tmp" || head.starts_with('.'))
    return "@default/Maildir/" + std::string(path);
  if (head.find('.') == std::string_view::npos || slash == std::string_view::npos) return {};
  const std::string_view rest = path.substr(slash + 1);
  const size_t userEnd = rest.find('/');
  if (userEnd == std::string_view::npos || userEnd == 0 || userEnd + 1 >= rest.size()) return {};
  const std::string_view user = rest.substr(0, userEnd), further = rest.substr(userEnd + 1);
  const size_t lastSlash = further.rfind('/');
  const std::string_view last = lastSlash == std::string_view::npos ? further : further.substr(lastSlash + 1);
  if (last == "maildirsize" || last == "maildirfolder" || last == "courierimapuiddb" ||
      last == "courierimapsubscribed" || last.starts_with("dovecot.") || last.starts_with("dovecot-"))
    return {};
  return std::string(head) + "/" + std::string(user) + "/Maildir/" + std::string(further);
}

base::Error stageDump(Stage& stage, std::string_view rel, ByteReader& body) {
  const size_t slash = rel.rfind('/');
  if (slash != std::string_view::npos) {
    if (base::Error err = stage.makeDir(rel.substr(0, slash), 0700)) return err;
  }
  return stage.writeFrom(rel, body, 0600);
}

std::optional<cpAutoresponder> cpAutorespond(std::string_view destination) {
  if (destination.find("autorespond") == std::string_view::npos) return std::nullopt;
  if (destination.starts_with('|')) destination.remove_prefix(1);
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < destination.size();) {
    while (i < destination.size() && base::ascii::IsSpace(destination[i])) ++i;
    size_t j = i;
    while (j < destination.size() && !base::ascii::IsSpace(destination[j])) ++j;
    if (j > i) fields.push_back(destination.substr(i, j - i));
    i = j;
  }
  cpAutoresponder out;
  size_t at = fields.size();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].find('@') != std::string_view::npos) {
      at = i;
      break;
    }
  }
  if (at == fields.size()) return std::nullopt;
  out.address = fields[at];
  for (size_t i = at + 1; i < fields.size(); ++i) {
    if (auto n = wholeNumber(fields[i]); n && *n > 0) out.interval = *n;
  }
  return out;
}

std::vector<std::string> cpFTPLogins(std::string_view content, std::string_view account) {
  std::vector<std::string> out;
  for (const std::string& line : parseDAList(content)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string login(TrimSpace(std::string_view(line).substr(0, colon)));
    if (login.empty() || login == "ftp" || login == "anonymous") continue;
    if (!account.empty() && login == account) continue;
    if (login == std::string(account) + "_logs") continue;
    out.push_back(login);
  }
  return out;
}

PEMBundle splitPEMBundle(std::string_view data) {
  PEMBundle out;
  std::vector<std::string> certs;
  bool haveKey = false;
  size_t pos = 0;
  for (;;) {
    const size_t begin = data.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    const size_t eol = data.find('\n', begin);
    if (eol == std::string_view::npos) break;
    std::string_view label = TrimSpace(data.substr(begin, eol - begin));
    label.remove_prefix(std::string_view("-----BEGIN ").size());
    if (label.ends_with("-----")) label.remove_suffix(5);
    const std::string closing = "-----END " + std::string(label) + "-----";
    const size_t end = data.find(closing, eol);
    if (end == std::string_view::npos) break;
    const std::string block = std::string(data.substr(begin, end + closing.size() - begin)) + "\n";
    pos = end + closing.size();
    if (label.find("PRIVATE KEY") != std::string_view::npos) {
      if (!haveKey) out.key = block;
      haveKey = true;
    } else if (label == "CERTIFICATE") {
      certs.push_back(block);
    }
  }
  if (!certs.empty()) {
    out.cert = certs.front();
    for (size_t i = 1; i < certs.size(); ++i) out.chain += certs[i];
  }
  return out;
}

cpDomain& cpArchive::domain(std::string_view name, std::string_view kind) {
  auto [it, fresh] = Domains.try_emplace(std::string(name));
  if (fresh) it->second.Name = std::string(name);
  if (it->second.Kind.empty() && !kind.empty()) it->second.Kind = std::string(kind);
  return it->second;
}

void cpArchive::unsupported(std::string line) {
  if (std::find(Unsupported.begin(), Unsupported.end(), line) == Unsupported.end())
    Unsupported.push_back(std::move(line));
}

base::Error cpArchive::readMeta(const opreg::Ctx* ctx, std::string_view name, ByteReader& body, Stage& stage) {
  const auto content = [&]() { return readSettingsMember(stage, name, body); };
  // Whole-name members.
  static const std::set<std::string_view> whole{"version",     "shadow",    "quota",        "shell",
                                                "suspended",   "suspendinfo", "mysql.sql",  "proftpdpasswd"};
  if (whole.contains(name)) {
    auto c = content();
    if (!c) return c.error();
    if (name == "version") {
      Version = cpArchiveVersion(*c);
    } else if (name == "shadow") {
      Shadow = parseDAShadow(*c);
    } else if (name == "quota") {
      Quota = TrimSpace(*c);
    } else if (name == "shell") {
      Shell = TrimSpace(*c);
    } else if (name == "suspended" || name == "suspendinfo") {
      Suspended = true;
      const std::string_view t = TrimSpace(*c);
      if (!t.empty() && SuspendMsg.empty()) SuspendMsg = firstLine(t);
    } else if (name == "mysql.sql") {
      DBGrants = std::move(*c);
    } else {
      FTP = cpFTPLogins(*c, Name);
    }
    return nullptr;
  }
  if (auto user = oneName(name, "cp/")) {
    auto c = content();
    if (!c) return c.error();
    Name = *user;
    User = parseCPConf(*c);
    return nullptr;
  }
  if (name == "userdata/main") {
    auto c = content();
    if (!c) return c.error();
    cpUserdataMain m;
    if (auto r = yaml::Unmarshal(*c, m); !r)
      return invalid(base::Sprintf("userdata/main is not readable as YAML: %v", r.error()));
    Main = std::move(m);
    return nullptr;
  }
  if (name.starts_with("userdata/")) {
    const std::string_view rec = name.substr(9);
    if (rec.empty() || rec.find('/') != std::string_view::npos || rec.starts_with("cache") || cpUserdataSidecar(rec))
      return nullptr;
    auto c = content();
    if (!c) return c.error();
    const bool ssl = rec.ends_with("_SSL");
    const std::string_view dom = ssl ? rec.substr(0, rec.size() - 4) : rec;
    cpVhost v;
    if (auto r = yaml::Unmarshal(*c, v); !r) {
      opreg::Warnf(ctx, "warning: userdata/%s is not readable as YAML (%s); that website is imported on this node's "
                        "default PHP",
                   rec, firstLine(r.error().Message()));
      return nullptr;
    }
    cpDomain& d = domain(dom);
    if (!d.Vhost || !ssl) {
      d.Vhost = std::move(v);
      d.VhostName = dom;
    }
    return nullptr;
  }
  if (name.starts_with("dnszones/")) {
    std::string_view zone = name.substr(9);
    if (zone.ends_with(".db")) zone.remove_suffix(3);
    if (zone.empty() || zone.find('/') != std::string_view::npos) return nullptr;
    auto c = content();
    if (!c) return c.error();
    domain(zone).Zone = std::move(*c);
    return nullptr;
  }
  if (auto dom = oneName(name, "va/")) {
    auto c = content();
    if (!c) return c.error();
    readValiases(domain(*dom), *c);
    return nullptr;
  }
  if (name.starts_with("vad/")) {
    auto c = content();
    if (!c) return c.error();
    const std::string_view t = TrimSpace(*c);
    if (auto dom = oneName(name, "vad/"); dom && !t.empty()) domain(*dom).DomainFwd = firstLine(t);
    return nullptr;
  }
  if (name.starts_with("vf/") || name.starts_with("vfilters/")) {
    auto c = content();
    if (!c) return c.error();
    auto dom = oneName(name, name.starts_with("vf/") ? "vf/" : "vfilters/");
    if (dom) domain(*dom).Filters = static_cast<int64_t>(parseDAList(*c).size());
    return nullptr;
  }
  if (name.starts_with("cron/")) {
    auto c = content();
    if (!c) return c.error();
    if (!TrimSpace(*c).empty()) Cron = std::move(*c);
    return nullptr;
  }
  if (auto dom = oneName(name, "apache_tls/")) {
    auto c = content();
    if (!c) return c.error();
    PEMBundle b = splitPEMBundle(*c);
    cpDomain& d = domain(*dom);
    d.Key = std::move(b.key);
    d.Cert = std::move(b.cert);
    d.CACert = std::move(b.chain);
    return nullptr;
  }
  if (name.starts_with("ssl/")) return readLegacySSL(name.substr(4), body, stage);
  if (auto dom = oneName(name, "domainkeys/private/")) {
    auto c = content();
    if (!c) return c.error();
    domain(*dom).DKIMPrivate = std::move(*c);
    return nullptr;
  }
  if (name.starts_with("psql/") || name == "psql.tar") {
    unsupported("the account has PostgreSQL data (psql/ in the archive); Kelvra has no PostgreSQL role, so it was not "
                "imported");
  } else if (name.starts_with("mm/") || name.starts_with("mma/")) {
    unsupported("the account has Mailman mailing lists (mm/ in the archive); Kelvra has no mailing-list manager, so "
                "they were not imported");
  } else if (name.starts_with("fp/")) {
    unsupported("the account has FrontPage extensions, which nothing supports any more; they were not imported");
  } else if (name.starts_with("httpfiles/")) {
    unsupported("the archive carries raw Apache configuration (httpfiles/); Kelvra renders its own webserver "
                "configuration, so it was not imported");
  } else if (name == "resellerconfig" || name == "resellerpackages" || name.starts_with("resellerpackages/")) {
    unsupported("the account is a reseller on the source; its packages and reseller settings were not imported "
                "(create the reseller and its packages here first, then re-import to keep the hierarchy)");
  }
  return nullptr;
}

base::Error cpArchive::readDBMember(const opreg::Ctx* ctx, std::string_view name, ByteReader& body, Stage& stage) {
  if (name.ends_with(".create")) {
    auto c = readSettingsMember(stage, name, body);
    if (!c) return c.error();
    DBCreate[std::string(name.substr(0, name.size() - 7))] = std::move(*c);
    return nullptr;
  }
  if (!name.ends_with(".sql")) return nullptr;
  const std::string_view db = name.substr(0, name.size() - 4);
  if (db.empty() || db.find('/') != std::string_view::npos) return nullptr;
  if (base::Error err = stageDump(stage, "db/" + std::string(db) + ".sql", body)) return err;
  DBNames.emplace_back(db);
  opreg::Logf(ctx, "found database dump %s", db);
  return nullptr;
}

base::Error cpArchive::readHomeMember(std::string_view path, const TarHeader& h, ByteReader& body, Stage& stage) {
  if (path == "mail" || path.starts_with("mail/")) {
    if (path == "mail") return nullptr;
    const std::string target = cpMailTarget(path.substr(5));
    if (target.empty()) {
      ++SkippedFiles;
      return nullptr;
    }
    auto count = writeStagedMember(stage, "mail/" + target, h, body);
    if (!count) return count.error();
    MailFiles += count->files;
    MailBytes += count->bytes;
    if (target.starts_with("@default/")) DefaultMail = true;
    return nullptr;
  }
  if (path.starts_with("etc/")) return readMailConfig(path.substr(4), body, stage);
  if (path == "tmp" || path == "logs" || path.starts_with("tmp/") || path.starts_with("logs/")) {
    ++LeftBehindFiles;
    if (h.kind == TarHeader::Kind::Regular && !h.hardlink) LeftBehindBytes += h.size;
    return nullptr;
  }
  if (path.starts_with(".autorespond/")) {
    if (auto name = oneName(path, ".autorespond/")) {
      auto c = readSettingsMember(stage, path, body);
      if (!c) return c.error();
      replies[std::string(*name)] = std::move(*c);
    }
    return nullptr;
  }
  // ".." cannot climb above home/ once the path is cleaned as an absolute one.
  const std::string rel = base::CleanPath("/" + std::string(path)).substr(1);
  if (rel.empty()) return nullptr;
  auto count = writeStagedMember(stage, "home/" + rel, h, body);
  if (!count) return count.error();
  HomeFiles += count->files;
  HomeBytes += count->bytes;
  return nullptr;
}

base::Error cpArchive::expandNestedHome(const opreg::Ctx* ctx, NestedArchive& nested, Stage& stage) {
  const int64_t before = HomeFiles;
  base::Error err = eachNestedMember(nested, "homedir.tar", [&](const std::string& member, const TarHeader& h,
                                                                ByteReader& body) -> base::Error {
    if (h.kind == TarHeader::Kind::Directory) return nullptr;
    std::string_view path = member;
    if (path.starts_with("homedir/")) path.remove_prefix(8);
    if (path.empty() || path == "homedir") return nullptr;
    return readHomeMember(path, h, body, stage);
  });
  if (err) return err;
  opreg::Logf(ctx, "expanded the nested home archive: %d file(s)", HomeFiles - before);
  return nullptr;
}

base::Error cpArchive::readMailConfig(std::string_view path, ByteReader& body, Stage& stage) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return nullptr;
  const std::string_view dom = path.substr(0, slash), file = path.substr(slash + 1);
  if (dom.find('.') == std::string_view::npos) return nullptr;
  cpDomain& d = domain(dom);
  if (file != "quota" && file != "passwd" && file != "shadow") return nullptr;
  auto c = readSettingsMember(stage, path, body);
  if (!c) return c.error();
  for (const std::string& line : parseDAList(*c)) {
    const size_t colon = line.find(':');
    const std::string_view first = std::string_view(line).substr(0, colon);
    if (file == "quota") {
      if (colon == std::string::npos) continue;
      if (auto n = wholeNumber(TrimSpace(std::string_view(line).substr(colon + 1))))
        d.MailQuota[std::string(TrimSpace(first))] = *n;
    } else if (file == "passwd") {
      if (!first.empty()) d.MailUsers.emplace_back(first);
    } else {
      if (colon == std::string::npos || first.empty()) continue;
      const std::string_view rest = std::string_view(line).substr(colon + 1);
      d.MailPasswd[std::string(first)] = std::string(rest.substr(0, rest.find(':')));
    }
  }
  return nullptr;
}

void cpArchive::readValiases(cpDomain& d, std::string_view content) {
  for (const std::string& line : parseDAList(content)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string alias(TrimSpace(std::string_view(line).substr(0, colon)));
    const std::string dest(TrimSpace(std::string_view(line).substr(colon + 1)));
    if (alias.empty() || dest.empty()) continue;
    if (!dest.starts_with('|')) {
      d.Aliases[alias] = dest;
    } else if (auto ar = cpAutorespond(dest)) {
      d.Autoresponders[ar->address] = ar->interval;
    } else {
      unsupported(base::Sprintf("%s: the alias %q pipes mail to a program on the source (%s); Kelvra does not run "
                                "programs from mail delivery, so it was not imported",
                                d.Name, alias, cutWithEllipsis(dest, 50)));
    }
  }
}

base::Error cpArchive::readLegacySSL(std::string_view path, ByteReader& body, Stage& stage) {
  const std::string_view last = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::string cpDomain::*field = nullptr;
  std::string_view dom;
  for (auto [suffix, f] : {std::pair{std::string_view(".crt"), &cpDomain::Cert},
                           std::pair{std::string_view(".key"), &cpDomain::Key},
                           std::pair{std::string_view(".cabundle"), &cpDomain::CACert}}) {
    if (last.ends_with(suffix)) {
      field = f;
      dom = last.substr(0, last.size() - suffix.size());
      break;
    }
  }
  if (!field || dom.empty() || dom.find('.') == std::string_view::npos) return nullptr;
  auto c = readSettingsMember(stage, path, body);
  if (!c) return c.error();
  cpDomain& d = domain(dom);
  if (!c->empty()) d.*field = std::move(*c);
  return nullptr;
}

base::Result<cpArchive> readCPTar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view label, Stage& stage) {
  cpArchive a;
  std::unique_ptr<NestedArchive> nested;  // removed on every way out
  bool rootFixed = false;
  base::Error walked = eachBackupMember(stream, label, [&](std::string& name, const TarHeader& h,
                                                          ByteReader& body) -> base::Error {
    if (!rootFixed) {
      a.Root = cpRootPrefix(name);
      rootFixed = true;
    }
    if (!a.Root.empty()) {
      if (name == a.Root) return nullptr;
      if (!name.starts_with(a.Root + "/"))
        return invalid(base::Sprintf("%s holds %q outside the account directory %q", label, name, a.Root));
      name.erase(0, a.Root.size() + 1);
    }
    if (h.kind == TarHeader::Kind::Directory || name.empty()) return nullptr;
    if (name == "homedir.tar" || name == "homedir.tar.gz") {
      nested.reset();  // a later one replaces the earlier
      auto copied = NestedArchive::copy(stage, body);
      if (!copied) return copied.error();
      nested = std::move(*copied);
      return nullptr;
    }
    if (name == "homedir" || name.starts_with("homedir/")) {
      const std::string_view path = std::string_view(name).substr(std::min<size_t>(name.size(), 8));
      return path.empty() ? nullptr : a.readHomeMember(path, h, body, stage);
    }
    if (name.starts_with("mysql/") && name.size() > 6)
      return a.readDBMember(ctx, std::string_view(name).substr(6), body, stage);
    return a.readMeta(ctx, name, body, stage);
  });
  if (walked) return base::Fail(walked);
  if (a.User.empty() || a.Name.empty()) {
    return base::Fail(invalid(base::Sprintf(
        "%s has no cp/<user> member — this is not a cPanel account archive (pkgacct writes one)", label)));
  }
  if (nested) {
    if (base::Error err = a.expandNestedHome(ctx, *nested, stage)) return base::Fail(err);
  }
  std::sort(a.DBNames.begin(), a.DBNames.end());
  std::sort(a.FTP.begin(), a.FTP.end());
  std::sort(a.Unsupported.begin(), a.Unsupported.end());
  return a;
}

}  // namespace kelvra::foreign
