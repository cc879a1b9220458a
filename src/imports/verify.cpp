/*
 * Checks a restored account against the backup's metadata and gathers the findings as status rows.
 * verifyImport runs the checks in a fixed order and joins their rows; each check compares the
 * metadata, and for mail, databases and zones also the files still under the stage, with what the
 * node now holds. The stage therefore has to exist until verification is over. A failed lookup
 * becomes a row or a fallback value and the next item is still checked. checkReason later
 * recognises two of the domain rows by their exact wording.
 */
#include "imports/verify.hpp"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "account/account.hpp"
#include "account/passwd.hpp"
#include "archive/bounds.hpp"
#include "archive/tar.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "dbserver/socket.hpp"
#include "dbserver/sqlquote.hpp"
#include "foreign/certs.hpp"
#include "foreign/formats.hpp"
#include "homedoor/door.hpp"
#include "imports/site.hpp"
#include "mailbox/maildb.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/php.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "zone/zone_import.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::imports {

namespace {

// Cuts an error to its first line, so that a tool's longer output still fits the detail of one
// row.
std::string first(const base::Error& e) { return textfmt::firstLine(e.Message()); }

ImportCheck row(std::string resource, std::string name, std::string status, std::string detail) {
  return {.Resource = std::move(resource), .Name = std::move(name), .Status = std::move(status),
          .Detail = std::move(detail)};
}

// Takes the rows by value because their strings are moved out; callers pass the temporary a check
// returned.
void append(std::vector<ImportCheck>& to, std::vector<ImportCheck> rows) {
  to.insert(to.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// A path the manifest gives relative to the stage.
std::string staged(const std::string& stage, const std::string& rel) { return stage + "/" + rel; }

// The last blank-separated field of a tool's answer read as a count; 0 for
// none or one that is not a number.
int64_t lastCount(std::string_view out) {
  const auto f = textfmt::fields(out);
  if (f.empty()) return 0;
  auto n = base::ParseInt(f.back());
  return n ? *n : 0;
}

// Folds the query's result into the shape sys::Output gives, so callers test `err` and read `text`
// the same way for SQL and for commands. On success `err` stays default, which tests as no error.
sys::Captured mysql(const std::string& query) {
  auto value = dbserver::engineQuery(query);
  return value ? sys::Captured{*value, {}} : sys::Captured{"", value.error()};
}

std::string listed(const std::vector<std::string>& items) {
  return textfmt::Join(foreign::listHead(items, 5), ", ");
}

}  // namespace

// ---- the account ---------------------------------------------------------------------------------

std::vector<ImportCheck> verifyAccount(const archive::AccountMeta& meta) {
  const std::string& name = meta.Account.Username;
  auto acct = state::LoadAccount(name);
  // Without the account's state there are no limits, type or home worth reporting, so this one row
  // replaces all the account rows. The other checks do not depend on it and still run in
  // verifyImport.
  if (!acct) return {row("account", name, "FAIL", "no account state on this node: " + first(acct.error()))};
  std::vector<ImportCheck> rows;
  // A limit of zero or below means unlimited.
  const std::string disk = acct->Limits.DiskMB > 0 ? base::Sprintf("%d MB disk", acct->Limits.DiskMB) : "no disk limit";
  rows.push_back(row("account", name, "OK", base::Sprintf("%s, %s, %s", acct->Type, acct->State, disk)));
  if (!account::passwdLine(name))
    rows.push_back(row("unix", name, "FAIL", "no unix user"));
  else if (!meta.Account.PasswordHash.empty())
    rows.push_back(row("unix", name, "OK", "user exists, password hash carried over"));
  else
    rows.push_back(row("unix", name, "WARN", "user exists but the backup carried no password hash"));
  // A tree that cannot be counted is treated as zero files and so reported as empty. The file
  // count is tested first, which means `held` is valid wherever its bytes are read below.
  const std::string home = account::homeOf(name);
  auto held = archive::countTree(home);
  const int64_t files = held ? held->Files : 0;
  // Some difference from the backup is accepted; only less than half of its files is a failure.
  // The half is an integer division: with 101 files in the backup the bound is 50, so 50 files
  // pass and 49 fail. A backup count of 0 turns the comparison off, and then one file is enough.
  if (files == 0)
    rows.push_back(row("home", home, "FAIL", "empty"));
  else if (meta.Contents.HomeFiles > 0 && files < meta.Contents.HomeFiles / 2)
    rows.push_back(row("home", home, "FAIL",
                       base::Sprintf("%d files on disk, the backup held %d", files, meta.Contents.HomeFiles)));
  else
    rows.push_back(row("home", home, "OK", base::Sprintf("%d files, %s", files, textfmt::humanBytes(held->Bytes))));
  return rows;
}

// ---- websites ------------------------------------------------------------------------------------

std::vector<ImportCheck> verifyDomains(const state::NodeState& node, const archive::AccountMeta& meta) {
  // The PHP versions that count as installed depend on the web server: litespeed has its own
  // registry, and any other server value is checked against the fpm one. It is loaded once, before
  // the loop, since it is the same for all domains.
  const auto installed = state::PHPRegistryFor(node.Webserver == "litespeed" ? "lsphp" : "fpm");
  std::vector<ImportCheck> rows;
  for (const auto& d : meta.Domains) {
    // The resource word is also what checkReason accepts, so "domain" and "subdomain" have to stay
    // the same in both places.
    const std::string resource = d.ZoneInParent.empty() ? "domain" : "subdomain";
    auto rec = state::LoadDomain(d.Name);
    if (!rec) {
      rows.push_back(row(resource, d.Name, "FAIL", "no domain state on this node"));
      continue;
    }
    // The detail's wording is matched literally by checkReason, which cuts the version out from
    // between the two fixed parts. Reword it in both places or the translated reason is lost.
    if (!installed.contains(rec->PHP)) {
      rows.push_back(row(resource, d.Name, "FAIL", "set to PHP " + rec->PHP + ", which is not installed"));
      continue;
    }
    std::string desc = "php " + rec->PHP;
    if (rec->SSL) desc += ", ssl";
    // A version other than the backup's is mentioned but does not lower the status, as the one in
    // use is known to be installed here. With 8.2 set and 7.4 in the backup the text reads "php
    // 8.2 (backup asked for 7.4)".
    if (!d.PHP.empty() && d.PHP != rec->PHP) desc += base::Sprintf(" (backup asked for %s)", d.PHP);
    // Counts below the root that is served. An uncountable tree reads as empty, which is only a
    // warning because a domain may have had no files to restore.
    auto held = archive::countTree(servedRoot(meta.Account.Username, d.Name));
    const int64_t files = held ? held->Files : 0;
    if (files > 0)
      rows.push_back(row(resource, d.Name, "OK", base::Sprintf("%s, %d file(s) in public_html", desc, files)));
    else
      rows.push_back(row(resource, d.Name, "WARN", desc + ", but the document root is empty"));
  }
  return rows;
}

// ---- certificates --------------------------------------------------------------------------------

std::vector<ImportCheck> verifyCerts(const archive::AccountMeta& meta) {
  std::vector<ImportCheck> rows;
  for (const auto& d : meta.Domains) {
    // Only domains whose backup carried a certificate are checked; the others get no row at all.
    if (d.SSLDir.empty()) continue;
    // This is the node's installed copy, not the one in the stage, so the check covers what the
    // restore put in place.
    const std::string dir = paths::At("/etc/kelvra/ssl/" + d.Name);
    // Read within a certificate's bound, no link followed.
    auto chain = homedoor::ReadIn(dir, "fullchain.pem", archive::kCertFileCap);
    if (!chain) {
      rows.push_back(row("cert", d.Name, "FAIL", "no certificate at " + dir));
      continue;
    }
    auto key = homedoor::ReadIn(dir, "privkey.pem", archive::kCertFileCap);
    if (!key) {
      rows.push_back(row("cert", d.Name, "FAIL", "no private key at " + dir));
      continue;
    }
    // The chain has to parse before the key can be compared with it, and the dates are looked at
    // last: a certificate with a wrong key is a failure however long it is valid.
    auto cert = foreign::parsePEMCert(*chain);
    if (!cert) {
      rows.push_back(row("cert", d.Name, "FAIL", "unreadable: " + first(cert.error())));
      continue;
    }
    if (base::Error err = foreign::certMatchesKey(*cert, *key)) {
      rows.push_back(row("cert", d.Name, "FAIL", "key does not match: " + first(err)));
      continue;
    }
    // Both divisions cut toward zero. A certificate with 15 days less a minute left has 359 whole
    // hours and so 14 days, which is a warning. One that ended 49 hours ago gives -2 and reads
    // "expired 2 day(s) ago"; one that ended 23 hours ago gives 0 and falls into the "expires in 0
    // day(s)" text.
    const int64_t hours = (cert->NotAfter() - base::Time::Now().Unix()) / 3600;
    const int64_t days = hours / 24;
    if (days < 0)
      rows.push_back(row("cert", d.Name, "WARN",
                         base::Sprintf("expired %d day(s) ago — run `kelvctl ssl issue %s`", -days, d.Name)));
    else if (days <= 14)
      rows.push_back(row("cert", d.Name, "WARN",
                         base::Sprintf("expires in %d day(s) — run `kelvctl ssl issue %s`", days, d.Name)));
    else
      rows.push_back(row("cert", d.Name, "OK",
                         base::Sprintf("%d day(s) left, %s", days, textfmt::Join(cert->GetNames().dns, " "))));
  }
  return rows;
}

// ---- mail ----------------------------------------------------------------------------------------

int64_t countMaildir(const std::string& dir) {
  // Walks the whole tree because subfolders such as .Sent have their own cur and new. A directory
  // that cannot be opened sets `ec` at once, the loop never starts and the answer is 0; an error
  // on the way ends the walk with the count so far.
  int64_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Real directories are descended into, not counted. A link to a directory is not followed by
    // the iterator and is handled like a file.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    const std::string parent = it->path().parent_path().filename().string();
    // Only the immediate parent's full name decides: "tmp/4", a top-level index file and "cur.x/6"
    // do not count, while ".Sent/cur/5" does.
    if (parent == "cur" || parent == "new") n++;
  }
  return n;
}

// An error or an unreadable number returns the default value, whose `answered` is false; this
// keeps "the server could not tell" apart from "the server counted 0", and verifyMail then counts
// the files itself.
served dovecotMessages(std::string_view address) {
  sys::Captured out = sys::Output("doveadm", {"-f", "tab", "mailbox", "status", "-u", std::string(address),
                                              "messages", "*"});
  if (out.err) return {};
  std::vector<std::string> lines;
  for (std::string_view rest = textfmt::TrimSpace(out.text); !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  served s{.answered = true};
  for (size_t i = 1; i < lines.size(); i++) {
    const auto f = textfmt::fields(lines[i]);
    auto n = base::ParseInt(f.empty() ? std::string("0") : f.back());
    if (!n) return {};
    s.count += *n;
  }
  return s;
}

int64_t stagedMessages(const std::string& stage, const std::string& maildir) {
  // Both parts are needed. An empty stage would turn the relative path into one at the root of the
  // file system, and an empty maildir would count the whole stage. The 0 makes verifyMail skip its
  // comparison.
  if (stage.empty() || maildir.empty()) return 0;
  return countMaildir(staged(stage, maildir));
}

std::vector<ImportCheck> verifyMail(const archive::AccountMeta& meta, const std::string& stage) {
  std::vector<ImportCheck> rows;
  for (const auto& mb : meta.Mailboxes) {
    auto got = mailbox::mailRows("SELECT password, home, active FROM mailboxes WHERE email=" +
                                 mailbox::mailStr(mb.Address) + ";");
    // Reads only the first two columns, password and home, so a row needs at least those. A failed
    // query and a missing row give the same finding.
    if (!got || got->empty() || got->front().size() < 2) {
      rows.push_back(row("mailbox", mb.Address, "FAIL", "no row in kelvra_mail.mailboxes"));
      continue;
    }
    // Both references point into `got`, which lives until the end of this iteration.
    const std::string& password = got->front()[0];
    const std::string& home = got->front()[1];
    const served fromServer = dovecotMessages(mb.Address);
    // The server's own count is preferred because it shows what a mail client would see; counting
    // files under the home is the fallback.
    const int64_t count = fromServer.answered ? fromServer.count : countMaildir(home);
    std::string text = base::Sprintf("%d message(s)", count);
    const int64_t held = stagedMessages(stage, mb.Maildir);
    // Compared only when the backup's copy holds messages. More messages than the backup held is
    // fine, since new mail may have arrived, but fewer is a failure that ends this mailbox's
    // check: 9 served of 10 held gives FAIL, 12 of 10 passes.
    if (held > 0) {
      if (count < held) {
        rows.push_back(row("mailbox", mb.Address, "FAIL",
                           base::Sprintf("the mail server serves %d message(s), the backup held %d", count, held)));
        continue;
      }
      text = base::Sprintf("%d of %d message(s) served", count, held);
    }
    if (fromServer.answered) text += " by the mail server";
    // This hash is reported as a password that has to be reset. It is tested before the equality
    // below, because a stored hash equal to this value would otherwise be reported as a password
    // carried over.
    if (mb.PasswordHash == "{CRYPT}*") {
      rows.push_back(row("mailbox", mb.Address, "WARN",
                         text + ", password must be reset (`kelvctl mailbox passwd " + mb.Address + "`)"));
    } else if (password == mb.PasswordHash) {
      // An unreadable home counts as an empty one. The test is for any entry in the maildir, not
      // for messages, so a mailbox with its folders but no mail is OK with 0 messages.
      auto entries = base::ReadDir(home);
      if (!entries || entries->empty())
        rows.push_back(row("mailbox", mb.Address, "WARN",
                           "row present and password carried over, but the maildir at " + home + " is empty"));
      else
        rows.push_back(row("mailbox", mb.Address, "OK", text + ", password carried over"));
    } else {
      rows.push_back(row("mailbox", mb.Address, "FAIL", "the stored password hash is not the one from the backup"));
    }
  }
  // Looked up by source and destination together, so a source with several destinations gets a row
  // for each and one lost destination shows up even when the others are there.
  for (const auto& al : meta.Aliases) {
    auto got = mailbox::mailRows("SELECT destination FROM aliases WHERE source=" + mailbox::mailStr(al.Source) +
                                 " AND destination=" + mailbox::mailStr(al.Destination) + ";");
    if (!got || got->empty())
      rows.push_back(row(al.Kind, al.Source, "FAIL", "no row in kelvra_mail.aliases for " + al.Destination));
    else
      rows.push_back(row(al.Kind, al.Source, "OK", "→ " + al.Destination));
  }
  for (const auto& ar : meta.Autoresponders) {
    auto got = mailbox::mailRows("SELECT subject FROM autoresponders WHERE email=" + mailbox::mailStr(ar.Address) +
                                 ";");
    if (!got || got->empty() || got->front().empty())
      rows.push_back(row("vacation", ar.Address, "FAIL", "no row in kelvra_mail.autoresponders"));
    else
      rows.push_back(row("vacation", ar.Address, "OK", "subject " + base::Quote(got->front()[0])));
  }
  return rows;
}

// ---- databases -----------------------------------------------------------------------------------

base::Result<tableCounts> tableRows(std::string_view database) {
  // Restricted to base tables, so views are neither counted nor reported as empty.
  auto list = dbserver::engineRows("SELECT table_name FROM information_schema.tables WHERE table_schema=" +
                                   dbserver::sqlStr(database) + " AND table_type='BASE TABLE' ORDER BY table_name;");
  if (!list) return base::Fail(list.error());
  // The names are the dump's: counted in one run with the client's commands
  // off, each quoted for root's utf8mb4 session.
  const auto db = dbserver::sqlIdentUTF8(database);
  if (!db) return base::Fail(base::Errorf("the database name %q is not UTF-8 text", database));
  std::vector<std::string> tables;
  std::string script;
  for (const std::vector<std::string>& r : *list) {
    // The client's output escapes special characters in a field; the real name has to be restored
    // first and then quoted, or the COUNT would address another name.
    std::string table = dbserver::unescapeField(r[0]);
    const auto quoted = dbserver::sqlIdentUTF8(table);
    if (!quoted) return base::Fail(base::Errorf("the table name %q of %s is not UTF-8 text", table, database));
    // One statement per table and one answer row each: the n-th row of the result belongs to the
    // n-th entry of `tables`, so both have to be extended together.
    script += "SELECT COUNT(*) FROM " + *db + "." + *quoted + ";\n";
    tables.push_back(std::move(table));
  }
  tableCounts out;
  // With no tables there is nothing to run, and zero rows with no empty table is a valid answer,
  // not an error.
  if (tables.empty()) return out;
  auto counts = dbserver::engineGuardedRows(script);
  if (!counts) return base::Fail(counts.error());
  // The counts carry no table names and are paired by position alone. A missing or extra row would
  // give counts to the wrong tables, so the whole result is refused.
  if (counts->size() != tables.size()) return base::Fail(base::Errorf("the server counted %d of %d table(s) of %s",
                                                                      static_cast<int64_t>(counts->size()),
                                                                      static_cast<int64_t>(tables.size()), database));
  for (size_t i = 0; i < tables.size(); i++) {
    auto rows = base::ParseInt((*counts)[i][0]);
    if (!rows) return base::Fail(rows.error());
    // For tables a with 0 rows and b with 3 the result is empty = {a} and total = 3.
    if (*rows == 0) out.empty.insert(tables[i]);
    out.total += *rows;
  }
  return out;
}

std::vector<std::string> dumpTablesWithRows(const std::string& path) {
  // A dump that cannot be opened gives an empty list, which leaves verifyDatabases with nothing to
  // compare for it.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), std::fclose);
  if (!f) return {};
  // Matches in any letter case, with or without IGNORE and backticks, but only from the first
  // character of the line: an indented or commented insert does not match. The name ends at a
  // backtick, a blank or an opening parenthesis.
  static const RE2 insert(R"((?i)^INSERT\s+(?:IGNORE\s+)?INTO\s+`?([^`\s(]+)`?)");
  std::set<std::string> names;
  std::vector<char> buf(64 << 10);
  bool lineStart = true;
  // fgets returns at most 65535 characters here, so a long insert arrives in several pieces and
  // memory use stays fixed whatever the length of the line.
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
    const std::string_view piece(buf.data());
    // Only a line's beginning is tested: the rest of a long line is read past.
    if (lineStart) {
      std::string name;
      if (RE2::PartialMatch(piece, insert, &name)) names.insert(name);
    }
    // A piece without a newline at its end means the next one continues the same line. Without
    // this flag, row data that happens to start a piece with "INSERT INTO" would be taken for a
    // statement.
    lineStart = piece.ends_with('\n');
  }
  return {names.begin(), names.end()};
}

std::vector<ImportCheck> verifyDatabases(const archive::AccountMeta& meta, const std::string& stage) {
  std::vector<ImportCheck> rows;
  for (const auto& db : meta.Databases) {
    sys::Captured tables =
        mysql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema=" + mailbox::sqlStr(db.Name) + ";");
    if (tables.err) {
      rows.push_back(row("database", db.Name, "FAIL", first(tables.err)));
      continue;
    }
    // An answer that is no number reads as 0 as well and is reported as a schema without tables.
    const int64_t count = lastCount(tables.text);
    if (count == 0) {
      rows.push_back(row("database", db.Name, "FAIL", "the schema exists but holds no tables — the dump did not load"));
      continue;
    }
    auto counted = tableRows(db.Name);
    if (!counted) {
      rows.push_back(row("database", db.Name, "FAIL", "the tables could not be counted: " + first(counted.error())));
      continue;
    }
    std::vector<std::string> emptied;
    // A table without rows is a problem only if the dump inserts into it; one that was already
    // empty in the backup is fine. With `posts` and `users` filled by the dump and `posts` and
    // `cache` empty here, only `posts` is reported.
    for (const std::string& t : dumpTablesWithRows(staged(stage, db.Dump)))
      if (counted->empty.contains(t)) emptied.push_back(t);
    if (!emptied.empty()) {
      rows.push_back(row("database", db.Name, "FAIL",
                         base::Sprintf("%d table(s) the dump filled are empty here: %s",
                                       static_cast<int64_t>(emptied.size()), listed(emptied))));
      continue;
    }
    // Information for the text only: if the query fails the count reads 0 and the row is still OK.
    // Users are matched by the account name as a prefix.
    sys::Captured users =
        mysql("SELECT COUNT(*) FROM mysql.user WHERE user LIKE " + mailbox::sqlStr(meta.Account.Username + "%") + ";");
    const auto uf = textfmt::fields(users.err ? std::string("0") : users.text);
    const std::string userCount = uf.empty() ? "0" : uf.back();
    rows.push_back(row("database", db.Name, "OK",
                       base::Sprintf("%d table(s), %d row(s), %s db user(s)", count, counted->total, userCount)));
  }
  return rows;
}

// ---- zones ---------------------------------------------------------------------------------------

namespace {

std::string setKey(std::string_view name, std::string_view type) {
  std::string n = base::ascii::ToLower(name);
  if (n.ends_with('.')) n.pop_back();
  return n + " " + std::string(type);
}

}  // namespace

std::vector<ImportCheck> verifyZones(opreg::Ctx& ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                                     const std::string& stage) {
  std::vector<ImportCheck> rows;
  for (const auto& d : meta.Domains) {
    // No zone in the backup means no row, even on a node that serves one for the domain.
    if (d.ZoneFile.empty()) continue;
    // The role is tested for each domain, after the zone file, so the warning appears only for
    // domains that really had a zone to publish.
    if (!node.HasRole("dns")) {
      rows.push_back(row("zone", d.Name, "WARN", "this node has no dns role; the zone was not published"));
      continue;
    }
    auto shown = zone::dnsZoneShow(ctx, {.Domain = d.Name});
    if (!shown) {
      rows.push_back(row("zone", d.Name, "FAIL", "not served here: " + first(shown.error())));
      continue;
    }
    if (shown->Records.empty()) {
      rows.push_back(row("zone", d.Name, "FAIL", "the zone exists but holds no records"));
      continue;
    }
    std::set<std::string> servedSets;
    for (const auto& r : shown->Records) servedSets.insert(setKey(r.Name, r.Type));
    const int64_t servedRows = static_cast<int64_t>(shown->Records.size());
    // If the backup's zone cannot be read back there is nothing to compare with; the zone is
    // served and has records, so the row stays OK but makes no claim about the backup.
    auto rrs = zone::readZoneFileRRs(staged(stage, d.ZoneFile), d.Name);
    if (!rrs) {
      rows.push_back(row("zone", d.Name, "OK", base::Sprintf("%d record(s) served", servedRows)));
      continue;
    }
    std::vector<std::string> missing;
    for (const auto& set : zone::rrsToRRsets(d.Name, *rrs)) {
      // The SOA is never reported missing. For the rest only name and type are compared: a record
      // set that is served with other values counts as present.
      if (set.Type == "SOA") continue;
      const std::string key = setKey(set.Name, set.Type);
      if (!servedSets.contains(key)) missing.push_back(key);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first. Equal keys
    // can arise from names that differ just in case or in the final dot.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    if (!missing.empty())
      rows.push_back(row("zone", d.Name, "FAIL",
                         base::Sprintf("%d record set(s) from the backup are not served: %s",
                                       static_cast<int64_t>(missing.size()), listed(missing))));
    else
      rows.push_back(row("zone", d.Name, "OK",
                         base::Sprintf("%d record(s) served, every record set of the backup among them", servedRows)));
  }
  return rows;
}

// ---- cron and FTP --------------------------------------------------------------------------------

std::vector<ImportCheck> verifyCron(const archive::AccountMeta& meta) {
  // No cron in the backup gives no row. Otherwise a successful `crontab -l` is what decides the
  // status, and the number of jobs is only part of the text.
  if (meta.Cron.empty()) return {};
  const std::string& name = meta.Account.Username;
  sys::Captured out = sys::Output("crontab", {"-l", "-u", name});
  if (out.err) return {row("cron", name, "FAIL", "no crontab installed: " + first(out.err))};
  int64_t jobs = 0;
  for (const std::string& line : foreign::parseDAList(out.text))
    if (line.find('=') == std::string::npos || line.starts_with('@')) jobs++;
  return {row("cron", name, "OK", base::Sprintf("%d job(s) installed", jobs))};
}

std::vector<ImportCheck> verifyFTP(const std::vector<std::string>& ftp) {
  // All the accounts share one warning; nothing on the node is looked up for them.
  if (ftp.empty()) return {};
  return {row("ftp", textfmt::Join(ftp, ", "), "WARN",
              base::Sprintf("%d extra FTP account(s) in the backup were not created: Kelvra has no FTPS role yet. "
                            "SFTP works with the account's own unix login",
                            static_cast<int64_t>(ftp.size())))};
}

// ---- all of it -----------------------------------------------------------------------------------

std::vector<ImportCheck> verifyImport(opreg::Ctx& ctx, const state::NodeState& node, const archive::AccountMeta& meta,
                                      const std::vector<std::string>& ftp, const std::string& stage,
                                      verifySwitches sw) {
  const std::string& name = meta.Account.Username;
  std::vector<ImportCheck> rows = verifyAccount(meta);
  append(rows, verifyDomains(node, meta));
  // Without the web role the sites are left out silently, unlike mail, which gets a warning row.
  if (node.HasRole("web")) append(rows, verifySites(node, meta));
  append(rows, verifyCerts(meta));
  // The switch is tested before the role, so a part that was skipped on request says so even on a
  // node that could not have held it.
  if (sw.NoMail)
    rows.push_back(row("mail", name, "WARN", "skipped with --no-mail"));
  else if (node.HasRole("mail"))
    append(rows, verifyMail(meta, stage));
  else
    rows.push_back(row("mail", name, "WARN",
                       base::Sprintf("this node has no mail role; %d mailbox(es) and %d alias(es) were not created",
                                     static_cast<int64_t>(meta.Mailboxes.size()),
                                     static_cast<int64_t>(meta.Aliases.size()))));
  // Unlike mail, a missing db role is mentioned only when the backup has databases.
  if (sw.NoDB)
    rows.push_back(row("database", name, "WARN", "skipped with --no-db"));
  else if (node.HasRole("db"))
    append(rows, verifyDatabases(meta, stage));
  else if (!meta.Databases.empty())
    rows.push_back(row("database", name, "WARN",
                       base::Sprintf("this node has no db role; %d database(s) were not loaded",
                                     static_cast<int64_t>(meta.Databases.size()))));
  // No role test here: verifyZones makes it itself, for each domain with a zone.
  if (sw.NoDNS)
    rows.push_back(row("zone", name, "WARN", "skipped with --no-dns"));
  else
    append(rows, verifyZones(ctx, node, meta, stage));
  append(rows, verifyCron(meta));
  append(rows, verifyFTP(ftp));
  return rows;
}

// ---- reasons -------------------------------------------------------------------------------------

std::optional<opreg::Message> checkReason(std::string_view resource, std::string_view name, std::string_view,
                                          std::string_view detail) {
  // The status argument is unnamed because it is not used: the resource and the detail's text
  // alone select the message.
  if (resource != "domain" && resource != "subdomain") return std::nullopt;
  const std::string text = std::string(resource) + " " + std::string(name) + ": " + std::string(detail);
  const std::string kind = resource == "domain" ? "domain" : "subdomain";
  // Has to equal the detail verifyDomains writes, character for character.
  if (detail == "no domain state on this node")
    return opreg::Message{.Key = "import.reason." + kind + "NoState", .Args = {{"name", std::string(name)}},
                          .Text = text};
  // The length is tested first so that the two fixed parts cannot overlap and the subtraction
  // cannot wrap below zero. "set to PHP 7.4, which is not installed" has 38 characters; less the
  // 11 before and the 24 after, the 3 left are "7.4".
  constexpr std::string_view pre = "set to PHP ", post = ", which is not installed";
  if (detail.size() >= pre.size() + post.size() && detail.starts_with(pre) && detail.ends_with(post))
    return opreg::Message{
        .Key = "import.reason." + kind + "PhpMissing",
        .Args = {{"name", std::string(name)},
                 {"php", std::string(detail.substr(pre.size(), detail.size() - pre.size() - post.size()))}},
        .Text = text};
  return std::nullopt;
}

}  // namespace kelvra::imports
