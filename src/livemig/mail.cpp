/*
 * Copies the mail of a migration's source mailboxes into mailboxes on this node and judges the
 * result by comparing message counts. syncMail chooses the source logins, checks that the
 * destinations belong to the target account and passes them one by one to oneMailbox, which counts
 * the source over IMAP, runs a tool, counts the destination and sets the status from the two
 * totals. doveadmPass has Dovecot pull the mail through a generated configuration, while
 * imapsyncPass logs in on both sides and needs a one-time master login here. Both keep their
 * secrets in files of the migration's state directory that are removed when the pass ends. A
 * mailbox that fails becomes a FAIL item and the others still run.
 */
#include "livemig/mail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "db/client.hpp"
#include "dbserver/nodestore.hpp"
#include "livemig/files.hpp"
#include "livemig/imap.hpp"
#include "mail/tools.hpp"
#include "mailbox/maildb.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "webapps/sso.hpp"

namespace kelvra::livemig {

namespace {

// Runs a clean-up when it goes out of scope.
struct onExit {
  // Locals are destroyed in reverse order, so the guard declared last runs first. The lambdas
  // capture by reference, so what they use must be declared before the guard. A guard must not be
  // copied, or its clean-up would run twice.
  std::function<void()> fn;
  ~onExit() {
    if (fn) fn();
  }
};

// Error text passes through redactedLine with the migration's credentials before it reaches an
// item's Detail.
std::string firstOf(const base::Error& e, const liveCredentials* creds) { return redactedLine(e.Message(), creds); }

// A file of mode 0600 put in place by rename, so a link planted at the
// path is replaced, never followed.
base::Error writePrivate(const std::string& path, std::string_view data) {
  // The files written here serve a single pass and are made anew for the next, so they are written
  // with sync off.
  if (auto w = base::WriteFileAtomic(path, data, 0600, {.sync = false}); !w) return w.error();
  return nullptr;
}

// The mode is set again after the directory is made, so one that already existed with a wider mode
// ends at 0700 too.
base::Result<std::string> stateDir(const LiveMigration& m) {
  const std::string dir = LiveMigrationStateDir(m.ID);
  if (base::Error e = base::MkdirAll(dir, 0700)) return base::Fail(e);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// The length 3 is given because the set holds a NUL byte, at which a plain string literal would
// end.
bool holdsLineBreak(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// A value of Dovecot's configuration syntax: double-quoted, `\` and `"`
// escaped, so no byte of it is read as syntax.
std::string doveQuote(std::string_view v) {
  std::string s = "\"";
  for (char c : v) {
    // For example s3cr"et\pw becomes "s3cr\"et\\pw". Line breaks pass through unchanged, so
    // imapcConf refuses them before it quotes.
    if (c == '\\' || c == '"') s += '\\';
    s += c;
  }
  return s + "\"";
}

// The word goes into imapc_ssl as it stands; the port is used when the credential gives none.
struct tlsChoice {
  std::string word;
  int64_t port;
};
// An empty mode means TLS from the first byte. ssl-noverify gives the same word and port as ssl,
// as verification is decided apart in imapcConf. imapsyncArgs sorts the same words into its own
// switches, so a new mode must be added in both.
tlsChoice tlsFor(std::string_view security) {
  const std::string s = base::ascii::ToLower(security);
  if (s.empty() || s == "ssl" || s == "tls" || s == "imaps" || s == "ssl-noverify") return {"imaps", 993};
  if (s == "starttls") return {"starttls", 143};
  return {"no", 143};
}

// For example 50%off becomes 50%%off, which Dovecot expands back to 50%off.
std::string percentEscaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Shared by oneMailbox, which checks before dialling, and imapcConf, which checks before writing.
// The text names the destination and leaves out the value, which may be the password.
base::Error lineBreakFailure(std::string_view dest) {
  return opreg::Fail("invalid_parameter", "imap",
                     base::Sprintf("the source login for %s holds a line break; it cannot be written into Dovecot's "
                                   "configuration",
                                   dest));
}

// Text that is no number counts as 0. isNumeric has already bounded the value, so strtoll cannot
// overflow; the copy gives it the terminating NUL that a view lacks.
int64_t parseCount(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  if (!isNumeric(s)) return 0;
  return std::strtoll(std::string(s).c_str(), nullptr, 10);
}

}  // namespace

// ---- small pieces -------------------------------------------------------------------

const std::vector<throttleProfile>& throttleProfiles() {
  // Built on the first call and kept until the program ends, so the references that throttleFor
  // returns stay valid. The first entry must remain "none", as it is the fallback. The arguments
  // are imapsync's and doveadmPass does not use them.
  static const std::vector<throttleProfile> table = {
      {"none", {}, ""},
      {"gmail",
       {"--maxbytespersecond", "300000", "--maxbytesafter", "3000000000", "--exitwhenover", "2400000000",
        "--skipcrossduplicates", "--exclude", "^\\[Gmail\\]$", "--folderlast", "[Gmail]/All Mail"},
       "Gmail allows 2500 MB down and 500 MB up per day: a mailbox over ~2.4 GB needs more than one pass. Run the "
       "delta again tomorrow."},
      {"m365",
       {"--maxbytespersecond", "1000000", "--maxsize", "36700160", "--nofoldersizes"},
       "Microsoft 365 rejects messages over 35 MB and throttles server-side; oversized messages are skipped and "
       "named in the log."},
  };
  return table;
}

// The profile asked for wins over the provider. With profile "auto" and provider "Gmail" the first
// name matches nothing and the second picks gmail; with profile "none" the provider is not looked
// at. Empty names match no entry, so two of them give "none".
const throttleProfile& throttleFor(std::string_view profile, std::string_view provider) {
  const auto& table = throttleProfiles();
  for (std::string_view v : {profile, provider}) {
    const std::string key = base::ascii::ToLower(base::ascii::TrimSpace(v));
    for (const throttleProfile& p : table)
      if (p.Name == key) return p;
  }
  return table[0];
}

// Makes one path component out of an address: "../x" becomes "__x" and "a...b" becomes "a_.b".
// Different texts can give the same name, as "a b" and "a:b" do, so files named this way rely on
// syncMail working through the mailboxes one at a time.
std::string safeFileName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      out += '_';
      // Skips the second dot of the pair, so two dots become a single underscore.
      i++;
    } else if (c == '/' || c == '\\' || c == ' ' || c == ':') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

// The name becomes part of the path, so callers pass it through safeFileName first. The caller
// owns the file and must remove it.
base::Result<std::string> liveSecretFile(const std::string& dir, std::string_view name, std::string_view secret) {
  const std::string path = dir + "/." + std::string(name) + ".pass";
  std::string data(secret);
  data += '\n';
  if (base::Error e = writePrivate(path, data)) return base::Fail(e);
  return path;
}

// Accepts an optional sign and 1 to 19 digits with blanks around them. Text that passes fits into
// int64_t, which parseCount depends on.
bool isNumeric(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 19) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // Both sides have 19 digits here, so comparing them as text gives the same order as comparing
  // the numbers. 9223372036854775807 passes and 9223372036854775808 does not.
  if (text.size() == 19 && text > "9223372036854775807") return false;
  return true;
}

// The arguments are repeated in the error text, so they must not hold a secret. The run is limited
// to 120 seconds.
base::Result<std::string> runDoveadm(const std::vector<std::string>& args) {
  ToolRun r = runWithTimeout(sys::Command{.program = "doveadm", .args = args}, base::Duration(120 * base::Duration::Second));
  if (!r.err) return r.out;
  return base::Fail(base::Errorf("doveadm %s: %v — %s", textfmt::Join(args, " "), r.err,
                                 textfmt::firstLine(base::ascii::TrimSpace(r.out))));
}

// Returns the whole text of the configuration, password included, so it belongs only in a file
// made by writePrivate. speaks23 selects between the setting names of Dovecot 2.3 and 2.4.
base::Result<std::string> imapcConf(const liveIMAPCredential& c, bool speaks23) {
  for (const std::string* v : {&c.Host, &c.User, &c.Pass})
    if (holdsLineBreak(*v)) return base::Fail(lineBreakFailure(c.Dest));
  const tlsChoice tls = tlsFor(c.Security);
  // A port in the credential wins: port 1993 stays 1993, while port 0 with starttls gives 143.
  const int64_t port = c.Port != 0 ? c.Port : tls.port;
  // Without TLS there is no certificate to check, so verification is switched off there as well as
  // for ssl-noverify.
  const bool verify = !(base::ascii::EqualFold(c.Security, "ssl-noverify") || tls.word == "no");
  std::string s = "# Kelvra — generated for one live-migration pass; deleted when it ends.\n";
  // Dovecot 2.4 wants its configuration version as the first setting of the file, so it stands
  // before the include.
  if (!speaks23) s += "dovecot_config_version = 2.4.0\n";
  // The node's own configuration is read first, so that the imapc settings below override what it
  // may say about them.
  s += "!include /etc/dovecot/dovecot.conf\n\n";
  s += "imapc_host = " + doveQuote(c.Host) + "\n";
  s += "imapc_port = " + std::to_string(port) + "\n";
  // 2.3 expands %-variables in imapc_user (not in imapc_password): a "%" of
  // the login is written as "%%".
  s += "imapc_user = " + doveQuote(speaks23 ? percentEscaped(c.User) : c.User) + "\n";
  s += "imapc_password = " + doveQuote(c.Pass) + "\n";
  s += "imapc_ssl = " + tls.word + "\n";
  s += std::string(speaks23 ? "imapc_ssl_verify = " : "ssl_client_require_valid_cert = ") + (verify ? "yes" : "no") + "\n";
  s += "mail_prefetch_count = 20\n";
  return s;
}

std::vector<std::string> imapsyncArgs(const liveMailJob& job, const throttleProfile& profile,
                                      std::string_view srcFile, std::string_view dstFile, std::string_view login,
                                      std::string_view stateDir) {
  // Side 1 is the source and side 2 this node. Passwords are given as file paths, because a
  // process's arguments can be read by other users of the machine. The local side runs without TLS
  // as it stays on loopback.
  const liveIMAPCredential& c = job.Cred;
  std::vector<std::string> a{"--host1",     c.Host,         "--user1",       c.User,          "--passfile1",
                             std::string(srcFile), "--host2", "127.0.0.1",   "--port2",       "143",
                             "--user2",     std::string(login), "--passfile2", std::string(dstFile), "--nossl2",
                             "--notls2",    "--automap",    "--useheader",   "Message-Id",    "--addheader",
                             "--no-modulesversion", "--nofoldersizes", "--tmpdir", std::string(stateDir)};
  if (c.Port > 0) a.insert(a.end(), {"--port1", std::to_string(c.Port)});
  // The words are matched in lower case, as in tlsFor. Modes not named here get both --nossl1 and
  // --notls1, which keeps imapsync from trying TLS by itself.
  const std::string s = base::ascii::ToLower(c.Security);
  if (s.empty() || s == "ssl" || s == "tls" || s == "imaps")
    a.push_back("--ssl1");
  else if (s == "starttls")
    a.push_back("--tls1");
  else if (s == "ssl-noverify")
    a.insert(a.end(), {"--ssl1", "--sslargs1", "SSL_verify_mode=0"});
  else
    a.insert(a.end(), {"--nossl1", "--notls1"});
  // Flags may have changed at the source since an earlier pass copied the message, so the final
  // pass sets them again on messages already here. compareMailCounts points to this pass when the
  // unread counts differ.
  if (job.Pass == "final") a.push_back("--resyncflags");
  a.insert(a.end(), profile.Args.begin(), profile.Args.end());
  return a;
}

// ---- the mail database ----------------------------------------------------------------

namespace {
// Selects a single column, so the first field of the first row is the owning account. The %s takes
// a value that mailStr has already quoted.
constexpr const char* kMailboxAccount = "SELECT account FROM mailboxes WHERE email=%s;";
}

// Returns a null error when the mailbox exists and belongs to the account. A mailbox that is
// absent and one owned by another account give different codes, so the caller can tell which it
// is.
base::Error requireLocalMailbox(std::string_view address, std::string_view account) {
  auto rows = mailbox::mailRows(base::Sprintf(kMailboxAccount, mailbox::mailStr(address)));
  if (!rows) return rows.error();
  if (rows->empty() || rows->front().empty())
    return opreg::Fail("not_found", "mailbox",
                       base::Sprintf("mailbox %s does not exist on this node; create it first with `kelvctl mailbox "
                                     "add %s`",
                                     address, address));
  const std::string& owner = rows->front()[0];
  if (owner == account) return nullptr;
  return opreg::Fail("account_mismatch", "mailbox",
                     base::Sprintf("mailbox %s belongs to %s, not to the account this migration targets", address,
                                   owner));
}

// Creates a temporary master login for one mailbox. The table gets only the hash; the password
// itself exists just in the returned value, so it cannot be read back later. The caller ends the
// login with revokeMailToken.
base::Result<mintedLogin> mintMailToken(std::string_view address, base::Duration lifetime) {
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());
  auto hash = mailbox::hashPassword(*password);
  if (!hash) return base::Fail(hash.error());
  auto rows = mailbox::mailRows(base::Sprintf(kMailboxAccount, mailbox::mailStr(address)));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty() || rows->front().empty())
    return base::Fail(opreg::Fail("not_found", "mailbox", base::Sprintf("mailbox %s does not exist", address)));
  const std::string account = rows->front()[0];
  auto master = webapps::newSSOMasterUser();
  if (!master) return base::Fail(master.error());
  // The division drops a part of a minute and the 5 added more than makes up for it. A job timeout
  // of two hours reaches here as three hours, which gives 180 + 5 = 185 minutes.
  const int64_t minutes = lifetime.ns / base::Duration::Minute + 5;
  // Expired rows are deleted on the way, which clears logins whose revocation did not go through.
  const std::string sql = base::Sprintf(
      "DELETE FROM sso_master_users WHERE expires_at < NOW();INSERT INTO sso_master_users (master_user, email, "
      "account, password, expires_at) VALUES (%s,%s,%s,%s, %s);",
      mailbox::mailStr(*master), mailbox::mailStr(address), mailbox::mailStr(account), mailbox::mailStr(*hash),
      dbserver::sqlAfter(mailbox::mailOnStore(), minutes, "MINUTE"));
  if (base::Error e = mailbox::mailExec(sql)) return base::Fail(e);
  // The part before the star is the mailbox to open and the part after it the master user who logs
  // in. revokeMailToken splits the login at the same star.
  return mintedLogin{.login = std::string(address) + "*" + *master, .password = std::move(*password)};
}

// Deletes the row by the master user after the star, so other logins for the same mailbox stay.
// The result is dropped because this runs during clean-up; if the delete fails, the row still ends
// at expires_at.
void revokeMailToken(std::string_view login) {
  const size_t star = login.find('*');
  if (star == std::string_view::npos) return;
  (void)mailbox::mailExec(base::Sprintf("DELETE FROM sso_master_users WHERE master_user=%s;",
                                        mailbox::mailStr(login.substr(star + 1))));
}

// ---- counting -----------------------------------------------------------------------

base::Result<mailTotals> imapMailboxTotals(const liveIMAPCredential& c) {
  auto client = dialIMAP(c, base::Duration(60 * base::Duration::Second));
  if (!client) return base::Fail(client.error());
  // Set up as soon as the client exists, so the early return below closes the connection too.
  onExit close{[&] { (*client)->Close(); }};
  auto folders = (*client)->List();
  if (!folders) return base::Fail(folders.error());
  mailTotals t;
  for (const imapMailbox& f : *folders) {
    bool noselect = false;
    // Attribute names have no fixed case, so \Noselect and \NoSelect both match. Such a name is
    // just a parent in the tree and holds no messages, so it is not counted as a folder.
    for (const std::string& a : f.Attributes) noselect = noselect || base::ascii::EqualFold(a, "\\noselect");
    if (noselect) continue;
    t.folders++;
    if (auto st = (*client)->Status(f.Name)) {
      t.messages += st->Messages;
      t.unseen += st->Unseen;
    }
    // The message and unread counts come from STATUS; the bytes are added up from the sizes in the
    // fetched list.
    if (auto msgs = (*client)->Fetch(f.Name))
      for (const imapMessage& msg : *msgs) t.bytes += msg.Size;
  }
  return t;
}

// Reads rows of folder name, messages and unseen, in that order. The line "INBOX", 3, 1 with tabs
// between adds one folder, three messages and one unseen; bytes stays untouched.
mailTotals parseMailboxStatus(std::string_view output) {
  mailTotals t;
  const std::vector<std::string> lines = splitLines(output);
  for (size_t i = 0; i < lines.size(); i++) {
    std::vector<std::string_view> f;
    std::string_view l = lines[i];
    // Splits at tabs and keeps empty fields, so the numbers stay at positions 1 and 2 even when a
    // field is empty.
    for (size_t p = 0;;) {
      size_t tab = l.find('\t', p);
      f.push_back(l.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
      if (tab == std::string_view::npos) break;
      p = tab + 1;
    }
    if (f.size() < 3) continue;
    // Only the first line can be the header, and it is known by a second column that is no number.
    // Output without a header therefore loses no row.
    if (i == 0 && !isNumeric(f[1])) continue;
    t.folders++;
    t.messages += parseCount(f[1]);
    t.unseen += parseCount(f[2]);
  }
  return t;
}

base::Result<mailTotals> localMailboxTotals(std::string_view address) {
  // The order of the fields asked for must match the columns that parseMailboxStatus reads. The
  // two names form one argument, and the star takes in all folders.
  auto out = runDoveadm({"-f", "tab", "mailbox", "status", "-u", std::string(address), "messages unseen", "*"});
  if (!out) return base::Fail(out.error());
  return parseMailboxStatus(*out);
}

// Returns the status and its text. The order matters: an empty source is settled first, since 0
// against 0 would otherwise pass as OK, and unread counts are compared only once the message
// counts are equal. With 3 at the source and 2 here it is FAIL, "2 of 3 message(s) arrived".
std::pair<std::string, std::string> compareMailCounts(const mailTotals& s, const mailTotals& d) {
  if (s.messages == 0)
    return {"WARN",
            "the source mailbox is empty, so this pass proves nothing — check the source credentials point at the "
            "right account"};
  if (d.messages < s.messages) return {"FAIL", base::Sprintf("%d of %d message(s) arrived", d.messages, s.messages)};
  if (d.messages > s.messages)
    return {"WARN", base::Sprintf("%d message(s) here against %d on the source — mail that was already in this "
                                  "mailbox, or a duplicate",
                                  d.messages, s.messages)};
  if (d.unseen == s.unseen)
    return {"OK", base::Sprintf("%d message(s), %d unread — counts and flags match", d.messages, d.unseen)};
  return {"WARN", base::Sprintf("%d message(s) arrived, but %d unread here against %d on the source; a --pass final "
                                "run re-converges the flags",
                                d.messages, d.unseen, s.unseen)};
}

// ---- the tools ----------------------------------------------------------------------

ToolRun doveadmPass(stepLog& log, LiveMigration& m, liveCredentials& creds, const liveMailJob& job) {
  const liveIMAPCredential& c = job.Cred;
  if (base::Error e = ensureTool(&log.ctx, kToolDoveadm)) return {"", e};
  auto dir = stateDir(m);
  if (!dir) return {"", dir.error()};
  auto conf = imapcConf(c, mail::dovecotSpeaks23());
  if (!conf) return {"", conf.error()};
  const std::string path = *dir + "/imapc-" + safeFileName(c.Dest) + ".conf";
  // The guard stands before the write, so a configuration holding the password is removed even
  // when a later step returns early.
  onExit removeConf{[&] { ::unlink(path.c_str()); }};
  if (base::Error e = writePrivate(path, *conf)) return {"", e};
  // Modes other than "sync" run as backup, which makes the destination a mirror of the source, so
  // mail found only in the destination is removed. With -R the copy runs from the imapc: side into
  // the mailbox named by -u.
  const std::string mode = job.Mode == "sync" ? "sync" : "backup";
  log.ctx.Logf("%s: doveadm %s -R over imapc from %s", c.Dest, mode, c.Host);
  ToolRun run = runWithTimeout(
      sys::Command{.program = "doveadm", .args = {"-c", path, mode, "-R", "-u", c.Dest, "imapc:"}}, job.Timeout);
  // Only the error text is replaced; run.out keeps the full output, which oneMailbox writes to the
  // log.
  if (run.err)
    run.err = opreg::Fail("mail_failed", "",
                          base::Sprintf("doveadm %s for %s failed: %s", mode, c.Dest,
                                        textfmt::firstLine(liveTail(run.out, 3))));
  (void)creds;
  return run;
}

ToolRun imapsyncPass(stepLog& log, LiveMigration& m, liveCredentials& creds, const liveMailJob& job) {
  const liveIMAPCredential& c = job.Cred;
  // imapsync logs in to this node's Dovecot as the mailbox with a one-time
  // master login, which only a configuration with a master passdb takes.
  if (!mail::dovecotHasMasterPassdb())
    return {"", opreg::Fail("mail_failed", "tool",
                            base::Sprintf("imapsync cannot log in to %s here: it needs a one-time master login, and "
                                          "this node's Dovecot configuration has no master passdb (the node writes "
                                          "one only with webmail sign-on). Run the pass with "
                                          "--tool doveadm, which copies from the source over imapc into the mailbox "
                                          "directly",
                                          c.Dest))};
  if (base::Error e = ensureTool(&log.ctx, kToolImapsync)) return {"", e};
  auto dir = stateDir(m);
  if (!dir) return {"", dir.error()};
  // The login outlives the tool's own time limit by an hour, so it does not expire while imapsync
  // may still reconnect.
  auto token = mintMailToken(c.Dest, base::Duration(job.Timeout.ns + base::Duration::Hour));
  if (!token) return {"", token.error()};
  // The new password joins creds at once, as creds is what firstOf hands to redactedLine for later
  // error texts.
  creds.mint(token->password);
  // Clean-up in reverse order: the destination file, the source file, then
  // the revocation.
  onExit revoke{[&] { revokeMailToken(token->login); }};
  const std::string safe = safeFileName(c.Dest);
  std::string srcPath, dstPath;
  // The path stays empty until the file has been written, so the guard does nothing when the write
  // fails.
  onExit removeSrc{[&] {
    if (!srcPath.empty()) ::unlink(srcPath.c_str());
  }};
  auto src = liveSecretFile(*dir, "src-" + safe, c.Pass);
  if (!src) return {"", src.error()};
  srcPath = *src;
  onExit removeDst{[&] {
    if (!dstPath.empty()) ::unlink(dstPath.c_str());
  }};
  auto dst = liveSecretFile(*dir, "dst-" + safe, token->password);
  if (!dst) return {"", dst.error()};
  dstPath = *dst;
  const throttleProfile& profile = throttleFor(job.Profile, c.Provider);
  std::vector<std::string> args = imapsyncArgs(job, profile, srcPath, dstPath, token->login, *dir);
  if (!profile.Note.empty()) log.ctx.Logf("%s: throttle profile %s — %s", c.Dest, profile.Name, profile.Note);
  log.ctx.Logf("%s: imapsync from %s (%s pass)", c.Dest, c.Host, job.Pass);
  ToolRun run = runWithTimeout(sys::Command{.program = "imapsync", .args = std::move(args)}, job.Timeout);
  // Output is looked at only after a failure; a run that ended well is returned as it is.
  if (!run.err) return run;
  if (run.out.find("exitwhenover") != std::string::npos || run.out.find("--maxbytesafter") != std::string::npos) {
    log.ctx.Warnf("warning: %s stopped at this provider's daily transfer ceiling; run the delta again tomorrow to "
                  "continue",
                  c.Dest);
    // Clearing the error lets oneMailbox count the destination, so the item's status comes from
    // what has arrived so far.
    run.err = nullptr;
    return run;
  }
  run.err = opreg::Fail("mail_failed", "",
                        base::Sprintf("imapsync for %s failed: %s", c.Dest, textfmt::firstLine(liveTail(run.out, 3))));
  return run;
}

// ---- the pass -----------------------------------------------------------------------

LiveItem oneMailbox(stepLog& log, LiveMigration& m, liveCredentials& creds, LiveStepResult& result,
                    std::string_view tool, const liveMailJob& job) {
  const liveIMAPCredential& c = job.Cred;
  LiveItem item{.Name = c.Dest};
  // Counts already entered stay in the item, so a failure after the source was counted still shows
  // its size.
  auto fail = [&](const base::Error& e) {
    item.Status = "FAIL";
    item.Detail = firstOf(e, &creds);
    return item;
  };
  // A login Dovecot's configuration cannot carry fails before the source is
  // dialled, with the reason.
  if (tool == "doveadm" && (holdsLineBreak(c.Host) || holdsLineBreak(c.User) || holdsLineBreak(c.Pass)))
    return fail(lineBreakFailure(c.Dest));
  // The source is dialled before a tool starts, so a wrong host or password shows up here with the
  // IMAP client's own message, in a dry run too.
  auto src = imapMailboxTotals(c);
  if (!src) return fail(src.error());
  item.Counts["source_messages"] = src->messages;
  item.Counts["source_bytes"] = src->bytes;
  item.Counts["source_unseen"] = src->unseen;
  log.ctx.Logf("%s: the source holds %d message(s) in %d folder(s), %s", c.Dest, src->messages, src->folders,
               textfmt::humanBytes(src->bytes));
  // A dry run ends here, before the tool's name is looked at and before files or logins are made.
  if (job.DryRun) {
    item.Status = "OK";
    item.Detail = base::Sprintf("would copy %d message(s), %s", src->messages, textfmt::humanBytes(src->bytes));
    return item;
  }
  ToolRun run;
  if (tool == "doveadm") {
    run = doveadmPass(log, m, creds, job);
  } else if (tool == "imapsync") {
    run = imapsyncPass(log, m, creds, job);
  } else {
    item.Status = "FAIL";
    item.Detail = base::Sprintf("unknown mail tool %q (auto, doveadm or imapsync)", tool);
    return item;
  }
  // Written before the error is checked, so the output of a failed run is in the log as well.
  log.write(std::string(tool) + " " + c.Dest, run.out);
  if (run.err) return fail(run.err);
  auto dest = localMailboxTotals(c.Dest);
  // The copy itself has succeeded by now, so a failed count gives WARN and not FAIL.
  if (!dest) {
    item.Status = "WARN";
    item.Detail = "copied, but the destination could not be counted: " + firstOf(dest.error(), &creds);
    return item;
  }
  item.Counts["messages"] = dest->messages;
  item.Counts["unseen"] = dest->unseen;
  // The item holds this mailbox's count, while the result sums it over the mailboxes of the run.
  result.Counts["messages"] += dest->messages;
  std::tie(item.Status, item.Detail) = compareMailCounts(*src, *dest);
  return item;
}

base::Error syncMail(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& result, std::string_view mailbox, std::string_view pass, std::string_view tool,
                     std::string_view mode, std::string_view profile, base::Duration timeout, bool dryRun) {
  // Holds pointers into creds.IMAP, so that list must not grow or shrink until the loop below has
  // ended.
  std::vector<const liveIMAPCredential*> chosen;
  if (!mailbox.empty()) {
    // The address is matched without regard to case. If two entries have the same destination, the
    // first one is taken.
    for (const liveIMAPCredential& c : creds.IMAP)
      if (base::ascii::EqualFold(c.Dest, mailbox)) {
        chosen.push_back(&c);
        break;
      }
    if (chosen.empty())
      return opreg::Fail("not_found", "mailbox",
                         base::Sprintf("this migration has no source credentials for %s; add them with `kelvctl "
                                       "migrate source add %s --id %s` and the credentials as JSON on standard input",
                                       mailbox, account.Username, m.ID));
  } else {
    for (const liveIMAPCredential& c : creds.IMAP) chosen.push_back(&c);
  }
  if (chosen.empty())
    return opreg::Fail("no_credentials", "imap", "this migration has no IMAP credentials, so there is no mail to move");
  std::string use(tool);
  // Left to choose, it takes doveadm when it is there and imapsync otherwise. Whether the chosen
  // tool can be had is settled by ensureTool in the pass itself.
  if (use.empty() || use == "auto") use = kToolDoveadm.have() ? "doveadm" : "imapsync";
  result.Tool = use;
  for (const liveIMAPCredential* c : chosen) {
    // Ownership is checked before the source is dialled, so no mail is written into another
    // account's mailbox. The loop goes on with the next login after a refusal.
    if (base::Error e = requireLocalMailbox(c->Dest, account.Username)) {
      result.Items.push_back({.Name = c->Dest, .Status = "FAIL", .Detail = firstOf(e, &creds)});
      continue;
    }
    liveMailJob job{.Cred = *c,
                    .Pass = std::string(pass),
                    .Mode = std::string(mode),
                    .Profile = std::string(profile),
                    .Timeout = timeout,
                    .DryRun = dryRun};
    result.Items.push_back(oneMailbox(log, m, creds, result, use, job));
  }
  // A null error means that the run was carried out, not that the mail arrived; the outcome of a
  // mailbox is in its item.
  return nullptr;
}

}  // namespace kelvra::livemig
