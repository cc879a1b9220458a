// The content of a Plesk subscription beyond its websites: mail, DNS zones
// and DKIM keys, databases and the WordPress configuration that names them.
// Everything below the stage is reached through the stage's own
// descriptor-relative helpers, so no link the backup planted is followed.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "archive/safepath.hpp"
#include "ca/token.hpp"
#include "db/client.hpp"
#include "dbserver/sqlquote.hpp"
#include "foreign/cp_map.hpp"
#include "foreign/formats.hpp"
#include "foreign/plesk_map.hpp"
#include "foreign/zone_stage.hpp"
#include "mailbox/maildb.hpp"
#include "textfmt/text.hpp"

namespace kelvra::foreign {

namespace {

using base::ascii::ToLower;
using base::ascii::TrimSpace;

// A full path below the stage as a path relative to it; nullopt for one
// outside.
std::optional<std::string> stageRel(Stage& stage, std::string_view full) {
  // The trailing slash matters: with a stage at "/x/stage", a path below "/x/stage2" would
  // otherwise pass as inside. The stage itself is refused too, since it would give an empty
  // relative path.
  const std::string root = stage.path() + "/";
  if (!full.starts_with(root) || full.size() == root.size()) return std::nullopt;
  return std::string(full.substr(root.size()));
}

// safeJoin (dir, name) relative to the stage, or nullopt.
std::optional<std::string> joinedRel(Stage& stage, const std::string& dir, std::string_view name) {
  // `dir` is a full path. The joined result has to pass stageRel as well, so a `dir` outside the
  // stage gives nullopt even when the join itself succeeds.
  auto joined = archive::safeJoin(dir, name);
  if (!joined) return std::nullopt;
  return stageRel(stage, *joined);
}

// A path that cannot be read counts as no directory, so callers treat missing and unreadable
// content alike.
bool isDirAt(Stage& stage, std::string_view rel) {
  struct ::stat st{};
  return stage.stat(rel, st) && S_ISDIR(st.st_mode);
}

// Makes every directory of rel, one component after another, with `mode`.
base::Error makeDirs(Stage& stage, std::string_view rel, uint32_t mode) {
  // For "mail/example.com/bob" this makes "mail", then "mail/example.com", then the whole path,
  // where `at` is npos and substr takes everything. The second mailbox of a domain repeats the
  // first two, so makeDir has to accept a directory that already exists.
  for (size_t at = rel.find('/'); ; at = rel.find('/', at + 1)) {
    if (base::Error err = stage.makeDir(rel.substr(0, at), mode)) return err;
    if (at == std::string_view::npos) return nullptr;
  }
}

bool isInteger(std::string_view s) { return static_cast<bool>(base::ParseInt(s)); }

}  // namespace

// ---- mail ---------------------------------------------------------------------

std::string pleskText(std::string_view text) {
  // Text may come plain or in base64, and nothing marks which. It counts as base64 only when it
  // decodes to valid UTF-8 without stray control characters: "SGVsbG8=" gives "Hello", while
  // "Away" decodes to the bytes 03 06 B2, which are not UTF-8, and so stays "Away".
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return "";
  auto decoded = base::Base64Decode(t);
  if (!decoded || !base::utf8::Valid(*decoded)) return std::string(t);
  for (const char c : *decoded) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as control characters
    // without this cast, so accented text would not be decoded.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 && c != '\t' && c != '\n' && c != '\r') return std::string(t);
  }
  return *decoded;
}

// Words for the warnings about a password that was not carried over. A plain or unknown type is
// named but its value is never put in the text; only the crypt type hands the value on, to
// hashShape.
std::string pleskPasswordShape(std::string_view type, std::string_view value) {
  const std::string t = base::ascii::TrimmedLower(type);
  if (t.empty()) return "no password in the backup";
  if (t == "aes" || t == "sym" || t == "encrypted") return "encrypted with the source server's key";
  if (t == "crypt") return "crypt " + hashShape(TrimSpace(value));
  return base::Sprintf("type %q", t);
}

// Turns a backup password into a hash for the mailbox. A crypt value is passed on to dovecotHash,
// a plain one is hashed here, and other types come back with `ok` false, which makes
// pleskMail2Meta lock the mailbox.
DovecotHash pleskMailHash(std::string_view type, std::string_view value) {
  const std::string_view v = TrimSpace(value);
  const std::string t = base::ascii::TrimmedLower(type);
  if (t == "crypt") return dovecotHash(v);
  // An empty value is refused and not hashed, because its hash would give the mailbox a blank
  // password.
  if (t != "plain" || v.empty() || ca::hasControl(v)) return {};
  auto hashed = mailbox::hashPassword(v);
  if (!hashed) return {};
  return {.hash = *hashed, .ok = true};
}

// Records a website's mailboxes, aliases and autoresponders in `meta` and moves each maildir found
// to its final place in the stage. Content that cannot be used becomes a warning or a note, while
// a failed directory or move ends the mapping with an error. The result counts the files and bytes
// moved.
base::Result<StagedCount> pleskMail2Meta(const opreg::Ctx* ctx, const pleskArchive& a, const pleskHost& h,
                                         archive::AccountMeta& meta, importMapping& m, Stage& stage) {
  StagedCount total;
  if (!h.Mail || h.Mail->Users.empty()) return total;
  std::string domainMail;
  // A backup may hold the mail of the whole domain in one archive, with a <local>/Maildir for each
  // mailbox. It stays blank when there is none and serves below as the second place to look.
  if (const pleskCid* cid = contentOfType(h.Mail->Content, "domainmail")) domainMail = a.spooledFor(*cid);
  std::vector<const pleskMailuser*> users;
  // Sorting pointers leaves the backup's own list untouched and fixes the order of records and
  // messages by name; users with equal names stay in backup order.
  for (const pleskMailuser& u : h.Mail->Users) users.push_back(&u);
  std::stable_sort(users.begin(), users.end(),
                   [](const pleskMailuser* x, const pleskMailuser* y) { return x->Name < y->Name; });
  bool spamNoted = false;
  for (const pleskMailuser* u : users) {
    const std::string local = base::ascii::TrimmedLower(u->Name);
    // The check runs on the trimmed, lower-case name, the same form that goes into the address and
    // the path. A refused user is skipped whole, with its forwards, aliases and autoresponders.
    if (mailLocalPartRefused(local)) {
      m.warn(base::Sprintf("%s: a mailbox with the name %q cannot be created here and is not imported", h.Name,
                           u->Name));
      continue;
    }
    const std::string address = local + "@" + h.Name;
    archive::AccountMetaMailbox box;
    box.Address = address;
    box.Domain = h.Name;
    box.LocalPart = local;
    const pleskPassword& pw = u->password();
    if (const DovecotHash hash = pleskMailHash(pw.Type, pw.Value); hash.ok) {
      box.PasswordHash = hash.hash;
    } else {
      // No crypt hash is a bare "*", so no password matches it. The mailbox still exists and
      // receives mail, but nobody can log in until the password is reset.
      box.PasswordHash = "{CRYPT}*";
      m.warn(base::Sprintf("mailbox %s uses a password form Kelvra cannot carry over (%s); it is created so mail "
                           "keeps being delivered, but the password must be reset with `kelvctl mailbox passwd %s`",
                           address, pleskPasswordShape(pw.Type, pw.Value), address));
    }
    // A quota that is missing, not a number or below 1, such as "-1", leaves QuotaBytes at its
    // default.
    if (auto q = base::ParseInt(TrimSpace(u->Quota)); q && *q >= 1) box.QuotaBytes = *q;
    // Only an explicit "false" switches the mailbox off; a missing value leaves it active.
    box.Active = base::ascii::TrimmedLower(u->Prefs.Mailbox.Enabled) != "false";
    box.Maildir = "mail/" + h.Name + "/" + local;
    // The record is added before the messages are looked for, so a mailbox without content in the
    // backup is still created. `box` is copied because its Maildir is needed further down.
    meta.Mailboxes.push_back(box);

    std::vector<std::string> candidates;  // relative to the stage
    // The mailbox's own archive comes first and the domain's second. Offset is a path inside the
    // spooled directory that comes from the backup, hence joinedRel, which drops one that leads
    // outside the stage.
    if (const pleskCid* cid = contentOfType(u->Prefs.Mailbox.Content, "mailbox")) {
      if (const std::string dir = a.spooledFor(*cid); !dir.empty()) {
        if (auto rel = joinedRel(stage, dir, cid->Offset)) candidates.push_back(*rel);
      }
    }
    if (!domainMail.empty()) {
      if (auto rel = joinedRel(stage, domainMail, local + "/Maildir")) candidates.push_back(*rel);
    }
    if (!candidates.empty()) {
      std::string chosen = candidates.front();
      // A "cur" directory marks a real maildir, and the first candidate that has one wins. When
      // none has it, the first candidate remains and is still moved if it is a directory.
      for (const std::string& c : candidates) {
        if (isDirAt(stage, c + "/cur")) {
          chosen = c;
          break;
        }
      }
      if (isDirAt(stage, chosen)) {
        const std::string target = box.Maildir + "/Maildir";
        // The parent has to exist before the rename below, which does not create it. For "bob" the
        // messages end up in mail/example.com/bob/Maildir.
        if (base::Error err = makeDirs(stage, box.Maildir, 0700)) return base::Fail(err);
        (void)stage.remove(target);
        if (base::Error err = stage.rename(chosen, target)) {
          return base::Fail(base::Errorf("%s: moving the maildir into place: %w", address, err));
        }
        // Counted after the move, at the new place, so the totals cover just what was put into the
        // account.
        const StagedCount moved = stagedFileCount(stage.path() + "/" + target);
        total.files += moved.files;
        total.bytes += moved.bytes;
        opreg::Logf(ctx, "mailbox %s: %d file(s)", address, moved.files);
      } else {
        m.note(base::Sprintf("mailbox %s has no messages in the backup", address));
      }
    }

    for (const std::string& entry : u->Prefs.Redirects) {
      const std::string to(TrimSpace(entry));
      if (to.empty()) continue;
      if (to.find('@') == std::string::npos) {
        m.note(base::Sprintf("%s: the forward to %q names no address and is not imported", address, to));
        continue;
      }
      meta.Aliases.push_back({.Source = address,
                              .Destination = to,
                              .Domain = h.Name,
                              .Kind = ToLower(to).ends_with("@" + h.Name) ? "alias" : "forward",
                              .Active = true});
    }
    for (const std::string& entry : u->Prefs.Aliases) {
      const std::string alias = base::ascii::TrimmedLower(entry);
      // An alias must be a bare local part, because the domain is added below. One with "@", a
      // slash or a blank inside is dropped without a message.
      if (alias.empty() || alias.find_first_of("/@ ") != std::string::npos) continue;
      meta.Aliases.push_back(
          {.Source = alias + "@" + h.Name, .Destination = address, .Domain = h.Name, .Kind = "alias", .Active = true});
    }
    for (const pleskAutoresponder& r : u->autoresponders()) {
      const std::string status = base::ascii::TrimmedLower(r.Status);
      if (status != "on" && status != "true" && status != "1") continue;
      // Trimmed again after decoding, since base64 can hide a text of nothing but blanks, which
      // has to count as missing.
      const std::string message(TrimSpace(pleskText(r.Text.Value)));
      if (message.empty()) {
        m.warn(base::Sprintf("the autoresponder for %s is switched on but has no message text in the backup; it was "
                             "not imported",
                             address));
        continue;
      }
      archive::AccountMetaAutoresponder reply;
      reply.Address = address;
      reply.Domain = h.Name;
      reply.Subject = std::string(TrimSpace(pleskText(r.Subject)));
      reply.Message = message;
      for (const pleskNameValue& l : r.Limits) {
        // The other limits are ignored. With several end dates the last filled one stands.
        if (l.Name == "end-date" && !TrimSpace(l.Value).empty()) reply.Ends = std::string(TrimSpace(l.Value));
      }
      reply.Interval = 1;
      reply.Active = true;
      meta.Autoresponders.push_back(std::move(reply));
    }
    // One note for the website is enough, however many mailboxes had their own settings.
    if (u->Prefs.Spamassassin && ToLower(u->Prefs.Spamassassin->Status) == "on" && !spamNoted) {
      spamNoted = true;
      m.note(base::Sprintf("%s: mailboxes had their own spam filter settings on the source; filtering is node-wide "
                           "here (rspamd), so the per-mailbox settings are not carried",
                           h.Name));
    }
  }
  const std::string catchAll(TrimSpace(h.Mail->Prefs.CatchAll));
  if (!catchAll.empty() && catchAll != "reject") {
    std::string to = catchAll;
    if (to.starts_with("bounce:")) to.erase(0, 7);
    m.note(base::Sprintf("%s has a catch-all (%s) on the source; Kelvra does not apply one silently — set it with "
                         "`kelvctl alias add @%s %s` if that is what you want",
                         h.Name, catchAll, h.Name, to));
  }
  return total;
}

// ---- DNS zones and DKIM ----------------------------------------------------------

std::string pleskFQDN(std::string_view name, std::string_view origin) {
  const std::string_view n = TrimSpace(name);
  if (n.empty() || n == "@") return std::string(origin);
  const std::string lower = ToLower(n);
  if (lower.ends_with('.')) return lower;
  if (lower.find('.') == std::string::npos) return lower + "." + std::string(origin);
  return lower + ".";
}

std::string pleskQuoteTXT(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  // The loop below writes nothing for empty text, yet a TXT record needs at least one string.
  if (escaped.empty()) return "\"\"";
  std::string out;
  std::string_view rest = escaped;
  while (!rest.empty()) {
    // A DNS character string holds at most 255 bytes. The length is measured after escaping, so a
    // piece can come out shorter than it had to be but not longer. 300 plain characters give one
    // piece of 255 and one of 45.
    size_t n = std::min<size_t>(255, rest.size());
    while (n < rest.size() && n > 1 && rest[n - 1] == '\\') --n;
    if (!out.empty()) out += ' ';
    out += '"';
    out += rest.substr(0, n);
    out += '"';
    rest.remove_prefix(n);
  }
  return out;
}

namespace {

// An owner name that goes into a zone line as it is: letters, digits and
// the few marks DNS names carry here. Anything else (a blank, a "$" that
// would start a directive, a quote) could change what the line means.
bool plainOwner(std::string_view owner) {
  return std::all_of(owner.begin(), owner.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '*' || c == '/';
  });
}

}  // namespace

std::vector<std::string> pleskRenderRecords(std::string_view host, std::string_view zone, const pleskZone& z,
                                            importMapping& m) {
  int64_t ttl = 3600;
  for (const pleskNameValue& p : z.Params) {
    if (p.Name != "ttl") continue;
    if (auto v = base::ParseInt(TrimSpace(p.Value)); v && *v > 0) ttl = *v;
  }
  // The zone's own TTL counts only while the value is still 3600, so another positive "ttl"
  // parameter goes before it. Zero, negative and unreadable values are passed over.
  if (ttl == 3600) {
    if (auto v = base::ParseInt(TrimSpace(z.TTL)); v && *v > 0) ttl = *v;
  }
  const std::string origin = std::string(host) + ".";
  // The suffix starts with a dot so that "badexample.com." does not pass as a name below
  // "example.com.".
  const std::string apex = std::string(zone) + ".", suffix = "." + apex;
  std::vector<std::string> lines, tlsa, outside, unrendered;
  for (const pleskRecord& r : z.Records) {
    const std::string type = base::ascii::ToUpper(TrimSpace(r.Type));
    const std::string_view src = TrimSpace(r.Src), dst = TrimSpace(r.Dst), opt = TrimSpace(r.Opt);
    // The apex is written as "@", so a blank owner is an incomplete record and is not taken for
    // the apex.
    if (type.empty() || src.empty()) continue;
    const std::string owner = pleskFQDN(src, origin);
    if (owner != apex && !owner.ends_with(suffix)) {
      outside.push_back(owner + " " + type);
      continue;
    }
    // A line break or a directive smuggled into a field would add lines of
    // its own to the zone.
    if (!plainOwner(owner) || ca::hasControl(dst) || ca::hasControl(opt) || ca::hasControl(type)) {
      unrendered.push_back(owner + " " + type);
      continue;
    }
    // `rtype` is what the line says and `type` what the backup said. They differ for SPF, which is
    // written as TXT, while messages keep the backup's type.
    std::string rtype = type, data;
    bool refused = false;
    if (type == "A" || type == "AAAA") {
      data = dst;
    } else if (type == "CNAME" || type == "NS" || type == "PTR") {
      data = pleskFQDN(dst, origin);
    } else if (type == "MX") {
      // The preference comes from the option and is 10 when blank: target "mail" for host
      // example.com gives "10 mail.example.com.". It goes into the line as text, so it has to be a
      // number.
      const std::string pref = opt.empty() ? "10" : std::string(opt);
      refused = !isInteger(pref);
      data = pref + " " + pleskFQDN(dst, origin);
    } else if (type == "SRV") {
      // The option has to hold priority, weight and port, as in "0 5 5060"; with fewer or more
      // fields the target would be read in the wrong position.
      refused = textfmt::fields(opt).size() != 3;
      data = std::string(opt) + " " + pleskFQDN(dst, origin);
    } else if (type == "TXT" || type == "SPF") {
      rtype = "TXT";
      data = pleskQuoteTXT(dst);
    } else if (type == "CAA") {
      // The option holds flags and tag, the target the value: "0 issue" with letsencrypt.org gives
      // `0 issue "letsencrypt.org"`.
      const std::vector<std::string> f = textfmt::fields(opt);
      refused = f.size() != 2 || !isInteger(f[0]);
      if (!refused) data = f[0] + " " + f[1] + " " + pleskQuoteTXT(dst);
    } else if (type == "SOA") {
      // Left out without a warning, so the lines returned hold no SOA record.
      continue;
    } else if (type == "TLSA") {
      tlsa.push_back(owner.substr(0, owner.size() - 1));
      continue;
    } else {
      refused = true;
    }
    if (refused) {
      unrendered.push_back(owner + " " + type);
      continue;
    }
    // pleskFQDN turns a blank target into the origin, so an empty CNAME or MX would point at the
    // host itself. Only TXT may be empty, as it is then written as "".
    if (dst.empty() && rtype != "TXT") continue;
    lines.push_back(base::Sprintf("%s %d IN %s %s", owner, ttl, rtype, data));
  }
  const auto listed = [](const std::vector<std::string>& items) {
    return textfmt::Join(listHead(items, 4), ", ");
  };
  if (!tlsa.empty()) {
    m.warn(base::Sprintf("%s: %d DANE (TLSA) record(s) were NOT imported (%s): they pin a certificate this server "
                         "will renew, and Kelvra does not manage TLSA records — add them by hand after the cutover if "
                         "you keep DANE",
                         host, static_cast<int64_t>(tlsa.size()), listed(tlsa)));
  }
  if (!outside.empty()) {
    m.warn(base::Sprintf("%s: %d record(s) outside the zone were not imported (%s)", host,
                         static_cast<int64_t>(outside.size()), listed(outside)));
  }
  if (!unrendered.empty()) {
    m.warn(base::Sprintf("%s: %d record(s) of a type this import does not render were not imported (%s); add them "
                         "by hand",
                         host, static_cast<int64_t>(unrendered.size()), listed(unrendered)));
  }
  return lines;
}

namespace {

// A missing or unknown status counts as switched on.
bool zoneSwitchedOff(const pleskZone& z) {
  const std::string on = base::ascii::TrimmedLower(z.Status.Enabled);
  return on == "false" || on == "0";
}

// The pointer leads into `h` and is valid only as long as the host is. A zone without records
// counts as no zone.
const pleskZone* zoneWithRecords(const pleskHost& h) {
  return h.Props.Zone && !h.Props.Zone->Records.empty() ? &*h.Props.Zone : nullptr;
}

}  // namespace

// Works in two passes: the first gathers the lines of each target zone, with subdomains joined to
// their parent, and the second stages each zone once. It needs meta.Domains filled and has to run
// before pleskDKIM2Stage, which reads the ZoneFile set here.
void pleskZones2Stage(const std::vector<const pleskHost*>& hosts, archive::AccountMeta& meta, importMapping& m,
                      Stage& stage, const importOptions& opts, const std::vector<std::string>& oldIPs) {
  std::map<std::string, archive::AccountMetaDomain*> records;
  // The map holds pointers into meta.Domains, so no domain may be added or removed while this
  // function runs.
  for (archive::AccountMetaDomain& d : meta.Domains) records[d.Name] = &d;
  const auto recordOf = [&](const std::string& name) -> archive::AccountMetaDomain* {
    auto it = records.find(name);
    return it == records.end() ? nullptr : it->second;
  };
  // A zone that can take a subdomain's records: an accepted website's with
  // records, not switched off.
  const auto zoneServed = [&](const std::string& name) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const pleskHost* h) {
      const pleskZone* z = zoneWithRecords(*h);
      return h->Name == name && z && !zoneSwitchedOff(*z);
    });
  };
  // `collected` sorts by name; `order` keeps the zones in the order they were first met, which
  // decides the order of staging and of its warnings.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> collected;
  for (const pleskHost* h : hosts) {
    archive::AccountMetaDomain* d = recordOf(h->Name);
    const pleskZone* z = zoneWithRecords(*h);
    if (!d || !z) continue;
    if (zoneSwitchedOff(*z)) {
      m.warn(base::Sprintf("%s: the DNS zone is switched off in Plesk (served elsewhere); it is not imported — add "
                           "the zone here yourself if this server should answer for it",
                           h->Name));
      continue;
    }
    std::string target = h->Name;
    if (!d->ZoneInParent.empty()) {
      // shop.example.com goes into the zone example.com only if that domain has a record here and
      // a zone that is switched on and has records. Otherwise ZoneInParent is cleared and the
      // subdomain gets a zone of its own, since there would be no parent zone to hold its lines.
      if (recordOf(d->ZoneInParent) && zoneServed(d->ZoneInParent)) {
        target = d->ZoneInParent;
      } else {
        d->ZoneInParent.clear();
      }
    }
    std::vector<std::string> lines = pleskRenderRecords(h->Name, target, *z, m);
    if (target != h->Name) {
      // Inside the parent zone, NS records at the subdomain's own name would delegate it away and
      // hide its other records. The blank after the dot limits the match to that exact owner, so
      // NS records of deeper names stay.
      const std::string own = h->Name + ". ";
      std::erase_if(lines, [&](const std::string& l) {
        return l.starts_with(own) && l.find(" IN NS ") != std::string::npos;
      });
    }
    if (!collected.contains(target)) order.push_back(target);
    auto& into = collected[target];
    into.insert(into.end(), lines.begin(), lines.end());
  }
  for (const std::string& target : order) {
    archive::AccountMetaDomain* d = recordOf(target);
    const std::vector<std::string>& lines = collected[target];
    // A zone whose records were all left out is not staged, and its domain keeps its ZoneFile and
    // DNS values as they were.
    if (!d || lines.empty()) continue;
    auto staged = zoneToStage(target, textfmt::Join(lines, "\n") + "\n", m, stage, opts, oldIPs);
    if (!staged) {
      m.warn(base::Sprintf("%s: the zone could not be prepared and is not imported: %v", target, staged.error()));
      continue;
    }
    // Set only after staging succeeded. A subdomain joined to its parent gets neither value here,
    // as its lines are in the parent's file.
    d->ZoneFile = *staged;
    d->DNS = "local";
  }
}

namespace {

// The most of a key or a zone file read from the stage.
constexpr int64_t kSmallFileMax = int64_t{1} << 20;

}  // namespace

// Finds the selector and the private key in the backup and hands them to dkimToStage with the zone
// text. Without a usable key it only warns, and a DKIM state of "false" ends it silently.
void pleskDKIM2Stage(const pleskArchive& a, const pleskHost& h, const archive::AccountMeta& meta, importMapping& m,
                     Stage& stage) {
  if (!h.Mail || !h.Mail->Prefs.DomainKeys) return;
  const pleskDomainKeys& dk = *h.Mail->Prefs.DomainKeys;
  if (base::ascii::TrimmedLower(dk.State) == "false") return;
  std::string selector;
  // The active selector goes before the key's own one, and "default" is used when both are blank.
  for (std::string_view s : {std::string_view(dk.ActiveSelector), std::string_view(dk.Key.Selector)}) {
    if (!TrimSpace(s).empty()) {
      selector = std::string(TrimSpace(s));
      break;
    }
  }
  if (selector.empty()) selector = "default";
  std::string key(TrimSpace(dk.Key.PrivateKey));
  if (key.empty()) {
    // A key written in the manifest is preferred. Otherwise it is looked for in the spooled
    // archive as a file named after the selector; the selector comes from the backup, so joinedRel
    // keeps it below the stage.
    if (const pleskCid* cid = contentOfType(dk.Content, "key")) {
      if (const std::string dir = a.spooledFor(*cid); !dir.empty()) {
        // Through the stage: a link on the way or at the file reads as no key.
        if (auto rel = joinedRel(stage, dir, selector)) {
          if (auto got = stage.readFile(*rel, kSmallFileMax)) key = std::move(*got);
        }
      }
    }
  }
  // This looks for the PEM marker only, which matches both "BEGIN PRIVATE KEY" and "BEGIN RSA
  // PRIVATE KEY"; the key itself is not parsed here. A key file that was missing, unreadable or
  // too large also ends up here, with an empty key.
  if (key.empty() || key.find("PRIVATE KEY") == std::string::npos) {
    m.warn(base::Sprintf("%s: DKIM is on in the backup (selector %q) but no private key came with it; a new key is "
                         "made here and its record published under our selector",
                         h.Name, selector));
    return;
  }
  std::string zoneFile;
  for (const archive::AccountMetaDomain& d : meta.Domains) {
    if (d.Name == h.Name && !d.ZoneFile.empty()) zoneFile = d.ZoneFile;
  }
  std::string zone;
  if (!zoneFile.empty()) {
    if (auto got = stage.readFile(zoneFile, kSmallFileMax)) zone = std::move(*got);
  }
  // Without a staged zone, as when it was switched off or could not be prepared, one line is made
  // up that names the selector, such as "default._domainkey.example.com.".
  if (zone.empty()) zone = base::Sprintf("%s._domainkey.%s. 3600 IN TXT \"v=DKIM1\"\n", selector, h.Name);
  dkimToStage(h.Name, key, zone, m, stage);
}

// ---- databases and WordPress configuration ---------------------------------------

bool pleskDBUserExists(std::string_view user) {
  // Counts the name under every host, since the same user may exist for several. A failed query
  // gives false, the same as an unknown user.
  auto n = db::mysqlQuery("SELECT COUNT(*) FROM mysql.user WHERE user=" + mailbox::sqlStr(user) + ";");
  return n && !n->empty() && *n != "0";
}

std::vector<std::string> pleskDBHosts(const std::vector<std::string>& allowed) {
  // localhost is present and first, whatever the backup lists. Entries with a quote, a backslash
  // or a blank are dropped, and so are repeats: {"%", "localhost", " % "} gives localhost and %.
  std::vector<std::string> out{"localhost"};
  for (const std::string& entry : allowed) {
    std::string host(TrimSpace(entry));
    if (host.empty() || host.find_first_of("'\"\\ ") != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

namespace {

// The first regular file of a spooled dump archive, relative to the stage,
// in name order; nullopt when there is none or a link lies on the way.
std::optional<std::string> firstDumpFile(Stage& stage, const std::string& dir) {
  auto rel = stageRel(stage, dir);
  // ReadDir opens the full path, so the directory is checked through the stage first.
  if (!rel || !isDirAt(stage, *rel)) return std::nullopt;
  auto entries = base::ReadDir(dir);
  if (!entries) return std::nullopt;
  for (const base::DirEntry& e : *entries) {
    struct ::stat st{};
    const std::string file = *rel + "/" + e.name;
    // Subdirectories, links and entries that cannot be read are passed over, and the search goes
    // on with the next name.
    if (stage.stat(file, st) && S_ISREG(st.st_mode)) return file;
  }
  return std::nullopt;
}

}  // namespace

// Moves each usable dump to db/<name>.sql and records the database with its users and their
// grants. The result maps old names to new ones, holding only those that changed, and is what
// pleskRenameInWPConfig needs for the site configuration. A database or user that cannot be
// carried over is a warning; a failed move ends the mapping.
base::Result<pleskRenames> pleskDatabases2Meta(const pleskArchive& a, const pleskDomain& s,
                                               archive::AccountMeta& meta, importMapping& m, Stage& stage) {
  // The first pattern decides whether a name is imported at all. The second is narrower and leads
  // only to a warning: a 20-character name passes the first, fails the second and is still
  // imported.
  static const RE2 kUsable("^[A-Za-z0-9_]{1,64}$");
  static const RE2 kPanelName("^[a-z0-9_]{1,16}$");
  const std::string& account = meta.Account.Username;
  pleskRenames renames;
  std::set<std::string> takenDBs, takenUsers;
  for (const pleskDatabase& pd : s.Databases) {
    const std::string name(TrimSpace(pd.Name));
    if (name.empty()) continue;
    const std::string type = base::ascii::TrimmedLower(pd.Type);
    // A blank type is taken as MySQL.
    if (!type.empty() && type != "mysql" && type != "mariadb") {
      m.warn(base::Sprintf("NOT IMPORTED — the database %s is %s; Kelvra has no %s role, so it was not imported", name,
                           type, type));
      continue;
    }
    const pleskCid* cid = contentOfType(pd.Content, "sqldump");
    if (!cid) {
      m.warn(base::Sprintf("the database %s has no dump in the backup and is not imported", name));
      continue;
    }
    const std::string dir = a.spooledFor(*cid);
    // A blank directory and one without a regular file lead to the same warning.
    const std::optional<std::string> dump = dir.empty() ? std::nullopt : firstDumpFile(stage, dir);
    if (!dump) {
      m.warn(base::Sprintf("the manifest names the dump archive %s for database %s, which the export does not carry; "
                           "the database is not imported",
                           cid->key(), name));
      continue;
    }
    const std::string target = cpTargetDBName(name, "", account, takenDBs);
    if (!RE2::FullMatch(target, kUsable)) {
      m.warn(base::Sprintf("NOT IMPORTED — the database %q has a name this node cannot use (letters, digits and "
                           "underscores only, at most 64); rename it on the source and export again",
                           name));
      continue;
    }
    // Recorded only once the name has passed, so a refused database does not reserve one. The set
    // is given to cpTargetDBName for the databases that follow.
    takenDBs.insert(target);
    if (target != name) renames.databases[name] = target;
    if (!RE2::FullMatch(target, kPanelName)) {
      m.warn(base::Sprintf("the database %s would be imported as %s, which is longer than the 16 characters this "
                           "panel's own tools allow (a-z0-9_); it is imported under that name anyway — rename it "
                           "afterwards if the panel refuses to show it",
                           name, target));
    }
    m.warn(base::Sprintf("the database %s is imported as %s: Kelvra reads a database's owner from its `<account>_` "
                         "prefix, and so does its user. A website that names %s or its user in its own configuration "
                         "has to be changed — a WordPress site's wp-config.php is changed by this import (see the "
                         "notes); anything else by you — or the site will not connect",
                         name, target, name));
    archive::AccountMetaDatabase rec;
    rec.Name = target;
    rec.Dump = "db/" + target + ".sql";
    rec.Restricted = true;
    // The directory is needed before the rename and is asked for again with each database, so
    // makeDir must accept an existing one.
    if (base::Error err = stage.makeDir("db", 0700)) return base::Fail(err);
    if (base::Error err = stage.rename(*dump, rec.Dump)) {
      return base::Fail(base::Errorf("database %s: moving the dump into place: %w", name, err));
    }
    (void)::fchmodat(stage.fd(), rec.Dump.c_str(), 0600, 0);
    for (const pleskDBUser& u : pd.Users) {
      const std::string user(TrimSpace(u.Name));
      if (user.empty()) continue;
      const std::string password(TrimSpace(u.Password.Value));
      // The engine needs the password itself for the statement below, so only a plain one can be
      // used. The database stays in the import when its user does not.
      if (base::ascii::TrimmedLower(u.Password.Type) != "plain" || password.empty() || ca::hasControl(password)) {
        m.warn(base::Sprintf("the database user %s could not be carried over: the backup stores its password as %s, "
                             "which this node's engine cannot be given. The database is imported; give the user a "
                             "password with `kelvctl db passwd %s %s`",
                             user, pleskPasswordShape(u.Password.Type, u.Password.Value), account, target));
        continue;
      }
      // User names have their own set because the engine keeps users and databases apart: both may
      // be called acct_shop.
      const std::string login = cpTargetDBName(user, "", account, takenUsers);
      if (!RE2::FullMatch(login, kUsable)) {
        m.warn(base::Sprintf("the database user %q has a name this node cannot use and is not created; give %s a user "
                             "with `kelvctl db user add`",
                             user, target));
        continue;
      }
      // CREATE USER IF NOT EXISTS would leave an existing user as it is, password included, but
      // the GRANT would still open this database to it.
      if (pleskDBUserExists(login)) {
        m.warn(base::Sprintf("the database user %s already exists on this node for another database and is left "
                             "alone; give %s its own user with `kelvctl db user add`",
                             login, target));
        continue;
      }
      takenUsers.insert(login);
      if (login != user) renames.users[user] = login;
      const std::vector<std::string> hosts = pleskDBHosts(u.Hosts);
      // The engine treats the same user at another host as a separate account, so each host gets
      // its own CREATE USER and GRANT.
      for (const std::string& host : hosts) {
        archive::AccountMetaDBUser grantee;
        grantee.User = login;
        grantee.Host = host;
        // The plain password lives only here, in the statement the restore
        // sends on the client's standard input.
        grantee.CreateUser = base::Sprintf("CREATE USER IF NOT EXISTS %s@%s IDENTIFIED BY %s", mailbox::sqlStr(login),
                                            mailbox::sqlStr(host), mailbox::sqlStr(password));
        // The name escaped as a grant pattern: its "_" reaches no other
        // account's database.
        grantee.Grants = {base::Sprintf("GRANT ALL PRIVILEGES ON %s.* TO %s@%s", dbserver::sqlGrantDB(target),
                                         mailbox::sqlStr(login), mailbox::sqlStr(host))};
        rec.Users.push_back(std::move(grantee));
      }
      const std::string joined = textfmt::Join(hosts, ", ");
      if (login == user) {
        m.note(base::Sprintf("database user %s keeps its password (readable in the backup, hashed by the engine "
                             "here), for %s",
                             user, joined));
      } else {
        m.note(base::Sprintf("database user %s is created as %s (the account's prefix, like the database) and keeps "
                             "its password (readable in the backup, hashed by the engine here), for %s",
                             user, login, joined));
      }
    }
    // True both when the backup lists no user and when each one was skipped above.
    if (rec.Users.empty()) {
      m.warn(base::Sprintf("no database user in the backup reaches %s; the data is imported but nothing can connect "
                           "to it until you make one with `kelvctl db user add`",
                           target));
    }
    meta.Databases.push_back(std::move(rec));
  }
  for (const pleskDBUser& u : s.LooseDBUsers) {
    m.warn(base::Sprintf("NOT IMPORTED — the database user %s is granted on the subscription rather than on one "
                         "database, which Kelvra has no equivalent for; make it per database with `kelvctl db user "
                         "add`",
                         u.Name));
  }
  return renames;
}

// Puts the new database and user names into each domain's wp-config.php. It works on the files in
// the stage, so the home directories must be there already. The maps go from old name to new, as
// pleskDatabases2Meta returns them.
void pleskRenameInWPConfig(const archive::AccountMeta& meta, const std::map<std::string, std::string>& databases,
                           const std::map<std::string, std::string>& users, importMapping& m, Stage& stage) {
  if (databases.empty() && users.empty()) return;
  struct Pass {
    std::string_view constant;
    const std::map<std::string, std::string>* table;
    std::string_view word;
    std::unique_ptr<RE2> re;  // every old name of the table at once
  };
  Pass passes[] = {{"DB_NAME", &databases, "database", nullptr}, {"DB_USER", &users, "database user", nullptr}};
  for (Pass& p : passes) {
    // All pairs of a pass in one scan, so a new name that is another pair's
    // old name is never renamed a second time.
    std::string names;
    // The names are joined as alternatives and followed by a closing quote in the pattern, so
    // "shop" does not match the start of "shop_old". With an empty table the pass gets no pattern
    // and is skipped.
    for (const auto& [from, to] : *p.table) names += (names.empty() ? "" : "|") + RE2::QuoteMeta(from);
    if (!names.empty()) {
      // Group 1 is the quote before the constant, group 2 the quote before the value and group 3
      // the old name. RE2 has no backreferences, so the closing quotes are matched without
      // comparing them to the opening ones.
      p.re = std::make_unique<RE2>(R"(define\(\s*(['"]))" + std::string(p.constant) + R"(['"]\s*,\s*(['"])()" +
                                   names + R"()['"]\s*\))");
    }
  }
  for (const archive::AccountMetaDomain& d : meta.Domains) {
    const std::string rel = "home/" + (d.DocRoot.empty() ? "domains/" + d.Name + "/public_html" : d.DocRoot) +
                            "/wp-config.php";
    // Every directory is opened below the stage without following a link,
    // and so is the file; a link, anything but a regular file and anything
    // over 1 MiB are passed over.
    uint32_t mode = 0;
    auto read = stage.readFile(rel, int64_t{1} << 20, &mode);
    if (!read) continue;
    std::string text = std::move(*read);
    bool changed = false;
    for (const Pass& p : passes) {
      if (!p.re || !p.re->ok()) continue;
      std::string out;
      std::set<std::string> matched;
      // The groups point into `text`, so it must stay unchanged until the loop ends; the new
      // content is built in `out`.
      re2::StringPiece g[4];
      size_t done = 0;
      while (p.re->Match(text, done, text.size(), RE2::UNANCHORED, g, 4)) {
        const size_t at = static_cast<size_t>(g[0].data() - text.data());
        const std::string quote1(g[1].data(), g[1].size()), quote2(g[2].data(), g[2].size());
        const std::string from(g[3].data(), g[3].size());
        out.append(text, done, at - done);
        // With shop renamed to acct_shop, `define( 'DB_NAME' , 'shop' );` becomes
        // `define('DB_NAME', 'acct_shop');`, where the semicolon is copied as text outside the
        // match. The lookup with at() finds its key because the pattern matches only names of this
        // table.
        out += "define(" + quote1 + std::string(p.constant) + quote1 + ", " + quote2 + p.table->at(from) + quote2 + ")";
        matched.insert(from);
        done = at + g[0].size();
      }
      if (matched.empty()) continue;
      out.append(text, done, std::string::npos);
      // The second pass works on the result of the first, so both names can change in one file.
      text = std::move(out);
      changed = true;
      // Going through the table gives one note for each renamed name, even if the file defines it
      // more than once.
      for (const auto& [from, to] : *p.table) {
        if (!matched.contains(from)) continue;
        m.note(base::Sprintf("%s: wp-config.php now names the %s %s (it named %s, which this import renamed); nothing "
                             "else in the file was changed",
                             d.Name, p.word, to, from));
      }
    }
    // A file without a match is not written at all.
    if (!changed) continue;
    // Keeps the permission bits the file had; setuid, setgid and sticky bits are not passed on. A
    // failed write is a warning, and the remaining domains are still handled.
    if (base::Error err = stage.writeFile(rel, text, mode & 0777)) {
      m.warn(base::Sprintf("%s: wp-config.php could not be updated (%v); change DB_NAME and DB_USER by hand", d.Name,
                           err));
    }
  }
}

}  // namespace kelvra::foreign
