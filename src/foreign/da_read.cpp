/*
 * Sorts the members of a DirectAdmin backup into a daArchive and a staged file tree. readDATar
 * routes by name: members below backup/ go to daArchive::readMeta, which passes those of a domain
 * to daDomain::readMember, and the others are written below home/ or mail/ and counted. The nested
 * home archive is only set aside during the pass and expanded after user.conf has proved to hold
 * settings. The functions after readDATar work on the filled daArchive or on the staged files, so
 * they need a finished read.
 */
#include "foreign/da_read.hpp"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "textfmt/text.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"

namespace kelvra::foreign {
namespace {

// A quota value: a decimal number, saturated beyond the 64-bit range; 0
// for anything else.
int64_t quotaValue(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (auto v = base::ParseInt(text)) return *v;
  std::string_view digits = text;
  // Reached when ParseInt gave no value, so a sign and digits alone are taken as a number out of
  // range: "99999999999999999999" becomes the int64 maximum.
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // all_of is true for an empty range, so without the empty check a lone "-" would saturate
  // instead of giving 0.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Only the value "redirect", in either case, sets the flag: "redir.example = REDIRECT" gives true,
// while "alias.example=POINTER" and a line without "=" give false.
daPointer pointerOf(std::string_view line) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {std::string(base::ascii::TrimSpace(line)), false};
  return {std::string(base::ascii::TrimSpace(line.substr(0, eq))),
          base::ascii::EqualFold(base::ascii::TrimSpace(line.substr(eq + 1)), "redirect")};
}

// The staging path of a member: cleaned as an absolute path so ".." cannot
// climb above the directory it is routed to.
std::string stagedName(std::string_view name) {
  // With the slash in front, "../escape.txt" is cleaned as "/../escape.txt" and becomes
  // "/escape.txt"; dropping the slash again makes it relative, ready for a "home/" or "mail/"
  // prefix.
  std::string rel = base::CleanPath("/" + std::string(name));
  return rel.substr(1);
}

}  // namespace

// Names are compared exactly, and one that fits no branch is dropped without an error. Name must
// be set before the call, because the zone file is recognised by it: "b.example.db" for b.example.
void daDomain::readMember(std::string_view file, std::string_view content) {
  if (file == "domain.conf") {
    Conf = parseDAConf(content);
  } else if (file == "subdomain.list") {
    Subdomains = parseDAList(content);
  } else if (file == "domain.pointers") {
    for (const std::string& line : parseDAList(content)) Pointers.push_back(pointerOf(line));
  } else if (file == Name + ".db") {
    Zone = content;
  } else if (file == "domain.key") {
    Key = content;
  } else if (file == "domain.cert") {
    Cert = content;
  } else if (file == "domain.cacert") {
    CACert = content;
  } else if (file == "ftp.passwd") {
    FTP = parseDAEncodedLines(content);
  } else if (file == "email/passwd") {
    MailPasswd = parseDAColonList(content);
  } else if (file == "email/quota") {
    // Assigned box by box, so a second quota member overrides the boxes it repeats and leaves the
    // others standing.
    for (const auto& [box, value] : parseDAColonList(content)) MailQuota[box] = quotaValue(value);
  } else if (file == "email/aliases") {
    Aliases = parseDAColonList(content);
  } else if (file == "email/email.conf") {
    EmailConf = parseDAConf(content);
  } else if (file == "email/autoresponder.conf") {
    Autoresponders = parseDAEncodedLines(content);
  } else if (file == "email/vacation.conf") {
    Vacations = parseDAEncodedLines(content);
  } else if (file == "email/dkim.private.key") {
    DKIMPrivate = content;
  } else if (file == "email/dkim.public.key") {
    DKIMPublic = content;
  } else if (file.starts_with("email/reply/")) {
    // The last path component without ".msg" is the key: "email/reply/info.msg" is stored under
    // "info". The prefix just matched ends in "/", so rfind finds one.
    std::string_view key = file.substr(file.rfind('/') + 1);
    if (key.ends_with(".msg")) key.remove_suffix(4);
    Replies[std::string(key)] = content;
  }
}

std::pair<std::string, bool> daDumpName(std::string_view name) {
  // Without a slash in the name, the dump's staged path stays directly below db/.
  if (name.find('/') != std::string_view::npos) return {"", false};
  for (std::string_view ext : {".sql.gz", ".sql"}) {
    if (name.ends_with(ext)) return {std::string(name.substr(0, name.size() - ext.size())), true};
  }
  return {"", false};
}

// A dump is streamed into the stage, a settings member is read into a string and parsed, and any
// other member returns null so that the pass goes on.
base::Error daArchive::readMeta(const opreg::Ctx* ctx, std::string_view name, const TarHeader& h, ByteReader& body,
                                Stage& stage) {
  // The caller must have checked the prefix, since remove_prefix is undefined on a shorter view.
  name.remove_prefix(std::string_view("backup/").size());
  if (h.kind == TarHeader::Kind::Directory) return nullptr;
  if (auto [db, dump] = daDumpName(name); dump) {
    if (base::Error err = stage.makeDir("db", 0700)) return err;
    std::unique_ptr<ByteReader> gz;
    // src is either the raw body or the gzip reader; gz owns the latter and must live until
    // writeFrom returns. Both forms end as plain SQL, so "bob_wp.sql.gz" and "bob_wp.sql" share
    // db/bob_wp.sql.
    ByteReader* src = &body;
    if (name.ends_with(".gz")) {
      auto r = gzipReader(body);
      if (!r) return base::Errorf("database dump %s: %w", name, r.error());
      gz = std::move(*r);
      src = gz.get();
    }
    if (base::Error err = stage.writeFrom("db/" + db + ".sql", *src, 0600)) return err;
    // Recorded only after the write succeeded, so a listed name has its file in db/.
    DBNames.push_back(db);
    opreg::Logf(ctx, "found database dump %s", db);
    return nullptr;
  }
  static const std::set<std::string_view> ignored{"user.db",        "user.usage",      "user.history",
                                                  "user_limit",     "bandwidth.tally", "ticket.conf",
                                                  "apache_owned_files.list"};
  if (ignored.contains(name) || name.starts_with("history/") || name.starts_with("login_keys/")) return nullptr;
  static const std::set<std::string_view> settings{"user.conf", ".shadow", "crontab.conf", "backup_options.list"};
  const size_t slash = name.find('/');
  // A dot in the first path component marks a domain's directory: "b.example/domain.conf" counts,
  // "nodot/x.sql" does not, and "user.conf" has no directory at all.
  const bool domainMember = slash != std::string_view::npos && name.substr(0, slash).find('.') != std::string_view::npos;
  if (!settings.contains(name) && !domainMember) return nullptr;

  auto content = readSettingsMember(stage, name, body);
  if (!content) return content.error();
  if (name == "user.conf") {
    User = parseDAConf(*content);
  } else if (name == ".shadow") {
    Shadow = parseDAShadow(*content);
  } else if (name == "crontab.conf") {
    Cron = std::move(*content);
  } else if (name == "backup_options.list") {
    Options = parseDAList(*content);
  } else {
    const std::string domain(name.substr(0, slash));
    auto [it, fresh] = Domains.try_emplace(domain);
    // Must come before readMember, which compares the zone file's name with Name.
    if (fresh) it->second.Name = domain;
    it->second.readMember(name.substr(slash + 1), *content);
  }
  return nullptr;
}

base::Result<daArchive> readDATar(const opreg::Ctx* ctx, ByteReader& stream, std::string_view displayName,
                                  Stage& stage) {
  daArchive a;
  std::unique_ptr<NestedArchive> nested;  // removed on every way out
  base::Error err = eachBackupMember(stream, displayName, [&](std::string& name, const TarHeader& h,
                                                               ByteReader& body) -> base::Error {
    if (name == "backup/home.tar.zst" || name == "backup/home.tar.gz") {
      // Released before the next copy is made, so the stage does not hold two at once.
      nested.reset();  // a later one replaces the earlier
      auto copied = NestedArchive::copy(stage, body);
      if (!copied) return copied.error();
      nested = std::move(*copied);
      return nullptr;
    }
    if (name.starts_with("backup/")) return a.readMeta(ctx, name, h, body, stage);
    bool mail = false;
    std::string rel;
    if (name == "imap" || name.starts_with("imap/")) {
      if (name == "imap") return nullptr;
      mail = true;
      // Cuts the five characters of "imap/", so "imap/b.example/info" is staged as
      // "mail/b.example/info".
      rel = "mail/" + stagedName(name.substr(5));
    } else {
      rel = "home/" + stagedName(name);
    }
    auto count = writeStagedMember(stage, rel, h, body);
    if (!count) return count.error();
    (mail ? a.MailFiles : a.HomeFiles) += count->files;
    (mail ? a.MailBytes : a.HomeBytes) += count->bytes;
    return nullptr;
  });
  // Comes before the user.conf check, so a stream that could not be read reports its own error.
  if (err) return base::Fail(err);
  // Can only be judged after the pass, as user.conf may stand anywhere in it. A user.conf without
  // settings fails here too, before the nested home is unpacked.
  if (a.User.empty()) {
    return base::Fail(opreg::Fail(
        "invalid_archive", "file",
        base::Sprintf("%s has no backup/user.conf — this is not a DirectAdmin user backup", displayName)));
  }
  if (nested) {
    auto count = expandNestedHome(ctx, std::move(nested));
    if (!count) return base::Fail(count.error());
    // Adds to the direct members' counters, so a file present in both places counts twice.
    a.HomeFiles += count->files;
    a.HomeBytes += count->bytes;
  }
  return a;
}

std::vector<std::string> daOldIPs(const daArchive& a) {
  // The set both sorts the addresses as text and merges repeats.
  std::set<std::string> ips;
  const auto take = [&](const StringTable& t, std::string_view key) {
    auto it = t.find(std::string(key));
    if (it == t.end()) return;
    std::string_view s = it->second;
    while (!s.empty()) {
      const size_t end = s.find_first_of(", \n");
      const std::string_view field = base::ascii::TrimSpace(s.substr(0, end));
      if (!field.empty()) ips.emplace(field);
      // Needed before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
      // would not end.
      if (end == std::string_view::npos) break;
      s.remove_prefix(end + 1);
    }
  };
  for (std::string_view key : {"ip", "serverip", "serveripv6"}) take(a.User, key);
  for (const auto& [_, d] : a.Domains) take(d.Conf, "ip");
  return {ips.begin(), ips.end()};
}

std::vector<std::string> daDomainNames(const daArchive& a) {
  std::vector<std::string> out;
  std::string main;
  // The domain in user.conf counts only if the backup holds settings for it; otherwise main stays
  // empty and the map's order stands alone.
  if (auto it = a.User.find("domain"); it != a.User.end() && a.Domains.contains(it->second)) {
    main = it->second;
    out.push_back(main);
  }
  for (const auto& [name, _] : a.Domains) {
    if (name != main) out.push_back(name);
  }
  return out;
}

std::vector<std::string> daHotlinkDomains(Stage& stage, const std::vector<std::string>& domains) {
  // Ignores case and also matches the bare word "hotlink", even in an .htaccess comment.
  static const re2::RE2 rule(R"((?i)hotlink|RewriteCond\s+%\{HTTP_REFERER\})");
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    // A failed read, such as a missing .htaccess, counts as no match and does not stop the search.
    auto text = stage.readFile("home/domains/" + d + "/public_html/.htaccess", stage.guard().limits().settingsMember);
    if (text && re2::RE2::PartialMatch(*text, rule)) out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds one warning naming the found domains together, or nothing when there are none.
void daWarnHotlink(Stage& stage, const std::vector<std::string>& domains, importMapping& m) {
  const std::vector<std::string> found = daHotlinkDomains(stage, domains);
  if (found.empty()) return;
  m.warn(base::Sprintf(
      "hotlink configuration is NOT carried over for %s. Kelvra does not implement referer-based hotlink "
      "protection: since strict-origin-when-cross-origin became the browser default, legitimate requests arrive "
      "without a referer and such rules block the site's own images. The .htaccess itself is copied with the "
      "files, so remove the block by hand if it is still there; see docs/domains.md for what to use instead "
      "(signed URLs, CDN token auth, rate limiting).",
      textfmt::Join(found, ", ")));
}

}  // namespace kelvra::foreign
