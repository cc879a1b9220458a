/*
 * Reports on a node's LiteSpeed server, issues sign-ons for its WebAdmin console and clears the
 * cache of one website. Each operation loads the node state anew and then works through small
 * helpers that look at files and systemd units, so no state is kept in memory between calls. The
 * console rests on two files, the stored password and LiteSpeed's own password list: minting
 * writes both, switching off removes both, and the status reads them back. A purge deletes the
 * cached files on disk first and then asks the running server to drop its entries. The operations
 * become reachable once registerLiteSpeedOps has run.
 */
#include "web/litespeed_ops.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"
#include "state/services.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/secret.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"
#include "web/litespeed.hpp"
#include "web/litespeed_install.hpp"
#include "web/services.hpp"

namespace kelvra::web {

namespace {

namespace fs = std::filesystem;

// Added to the current time for a ticket's expiry and printed in the sign-on log, where 90 seconds
// reads as 1m30s.
constexpr base::Duration kTicketLife = base::Duration::Seconds(90);
// Passed to each hashing command separately, so an admin_php attempt followed by openssl gets this
// limit twice.
constexpr base::Duration kHashLimit = base::Duration::Seconds(300);

// systemctl answers through its exit status, so an error means "not active"; a systemctl that
// cannot be run reads the same way.
bool active(const char* unit) { return !Services().Systemctl({"is-active", "--quiet", unit}); }

// access follows symbolic links, so a dangling link reads as absent, as does a path that cannot be
// reached.
bool exists(std::string_view path) { return ::access(paths::At(path).c_str(), F_OK) == 0; }

// Removes a file; one that is not there is no error.
base::Error removeFile(std::string_view path) {
  // Accepting ENOENT lets the console be switched off twice, or when only one of its two files is
  // left.
  if (::unlink(paths::At(path).c_str()) == 0 || errno == ENOENT) return nullptr;
  return base::PathError("remove", paths::At(path), errno);
}

std::string consoleHost(const state::NodeState& node, std::string_view page) {
  return base::Sprintf("https://%s:%d/%s", node.Hostname, litespeed::kConsolePort, page);
}

struct consoleTicket {
  std::string ticket;
  base::Time expires;
};
// The ticket text is the password passed in, so the result must be handled as a secret. A ticket
// made at 12:00:00 UTC expires at 12:01:30.
consoleTicket mintLiteSpeedConsoleTicket(const std::string& password) {
  return {password, base::Time::Now().UTC().Add(kTicketLife)};
}

}  // namespace

std::string LiteSpeedStatus::Text() const {
  std::string out = base::Sprintf("node        %s\nprovider    %s\n", Node, Provider);
  // For another provider the text ends here, since edition, cache and console lines would describe
  // a server the node does not use.
  if (Provider != "litespeed")
    return out + "\nthis node does not run the litespeed provider — kelvctl webserver set litespeed";
  out += base::Sprintf("edition     %s (%s)\n", EditionLabel, Edition);
  // With no server on disk EditionOnDisk is empty and no line is added; only a different edition
  // counts as an unfinished switch.
  if (!EditionOnDisk.empty() && EditionOnDisk != Edition)
    out += base::Sprintf("            on disk: %s — an edition switch did not finish\n", EditionOnDisk);
  out += base::Sprintf("version     %s\n", Version.empty() ? "-" : Version);
  out += base::Sprintf("lscache     %s (%d cached response(s))\n", LSCache ? "on" : "off", CacheEntries);
  out += base::Sprintf("console     %s\n", Console.Enabled ? Console.URL : "off");
  if (!Detail.empty()) out += "\n" + Detail;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string LiteSpeedPurgeResult::Text() const {
  return base::Sprintf("purged the LSCache for %s: %d file(s), %s", Domain, Removed, textfmt::humanBytes(Bytes));
}

LiteSpeedConsole litespeedConsoleState(const state::NodeState& node) {
  // "missing" stands unless the password file exists and holds at least one byte; an empty file is
  // no credential.
  LiteSpeedConsole c{.Port = litespeed::kConsolePort, .CredentialState = "missing"};
  struct stat st {};
  if (::stat(paths::At(kConsolePasswordFile).c_str(), &st) == 0 && st.st_size > 0) c.CredentialState = "present";
  // CredentialState can be "present" while Enabled stays false, for instance when the password
  // list is gone. The URL is then empty and left out of the JSON.
  if (exists(litespeed::kConsolePasswords) && c.CredentialState == "present" && active("lshttpd")) {
    c.Enabled = true;
    c.URL = consoleHost(node, "");
  }
  return c;
}

treeCount countCacheFiles(const std::string& path) {
  treeCount out;
  std::error_code ec;
  // A missing path sets ec instead of throwing; the loop then never starts and the counts stay
  // zero.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  // An error while advancing ends the walk and keeps what was counted so far.
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat counts a symbolic link as one file with the link's own size, not its target's. An
    // entry that vanishes between listing and lstat is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.files++;
    out.bytes += st.st_size;
  }
  return out;
}

treeCount removeTree(const std::string& path) {
  // Counted before the removal, because remove_all returns only a number of entries, directories
  // included, and no bytes.
  const treeCount found = countCacheFiles(path);
  // A tree of nothing but empty directories stays in place.
  if (found.files == 0) return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? treeCount{} : found;
}

LiteSpeedStatus litespeedStatusOf(const state::NodeState& node) {
  LiteSpeedStatus s;
  s.Node = node.Hostname;
  s.Provider = node.Webserver;
  s.Edition = node.LiteSpeed.Ed();
  s.EditionLabel = node.LiteSpeed.EditionLabel();
  // Edition above is what node.yaml asks for; this is what the machine holds. Comparing the two
  // reveals an interrupted switch.
  s.EditionOnDisk = liteSpeedEditionInstalled();
  s.Version = state::LiteSpeedVersion();
  s.Installed = state::LiteSpeedInstalled();
  // Either unit counts as running here, while the console state looks at lshttpd alone.
  s.Running = active("lshttpd") || active("lsws");
  s.Console = litespeedConsoleState(node);
  s.LSCache = node.LiteSpeed.LSCache;
  s.QUIC = node.LiteSpeed.QUICEnabled();
  // Walks the cache of all websites, the priv tree included, so the cost of a status call grows
  // with the number of cached files.
  s.CacheEntries = countCacheFiles(paths::At(kLSCacheDir)).files;
  if (!s.EditionOnDisk.empty() && s.EditionOnDisk != s.Edition)
    s.Detail = "node.yaml and the disk disagree about the edition; an edition switch was interrupted. "
               "`kelvctl webserver set litespeed --edition " +
               s.Edition + "` finishes it.";
  s.At = textfmt::nowRFC3339();
  return s;
}

base::Result<LiteSpeedStatus> litespeedStatus(opreg::Ctx&, const LiteSpeedStatusParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return litespeedStatusOf(*node);
}

base::Result<std::string> litespeedPasswordHash(const std::string& password) {
  const std::map<std::string, std::string> env = {{"KELVRA_PASS", password}};
  const std::string php = paths::At(litespeed::kConsolePHP);
  if (::access(php.c_str(), F_OK) == 0) {
    sys::Captured r = sys::runVendorInput(kHashLimit, "", env, php,
                                          {"-r", "echo crypt(getenv('KELVRA_PASS'), '$1$tiblun$');"});
    const std::string hash(base::ascii::TrimSpace(r.text));
    // A clean exit is not enough: PHP can print a warning and still exit with 0. Output without
    // the MD5-crypt prefix falls through to openssl.
    if (!r.err && hash.starts_with("$1$")) return hash;
  }
  // The shell expands the variable itself, so the argument list holds only its name, and printf
  // '%s' adds no newline that would become part of the password. openssl picks a random salt, so
  // hashing the same password twice gives different text.
  sys::Captured r = sys::runVendorInput(kHashLimit, "", env, "sh",
                                        {"-c", "printf '%s' \"$KELVRA_PASS\" | openssl passwd -1 -stdin"});
  if (r.err) return base::Fail(base::Errorf("hashing the console password: %w", r.err));
  return std::string(base::ascii::TrimSpace(r.text));
}

base::Result<std::string> ensureLiteSpeedConsolePassword(opreg::Ctx& ctx, bool reset) {
  const std::string file = paths::At(kConsolePasswordFile);
  if (!reset) {
    auto stored = base::ReadFile(file);
    // A stored password returns before anything is written, so the password list is not recreated
    // here; that takes a reset. Trimming drops the newline the file is written with.
    if (stored && !base::ascii::TrimSpace(*stored).empty()) return std::string(base::ascii::TrimSpace(*stored));
  }
  auto password = sys::RandPassword();
  if (!password) return base::Fail(password.error());
  if (base::Error err = base::MkdirAll(base::DirOf(file), 0700)) return base::Fail(err);
  if (auto w = base::WriteFileAtomic(file, *password + "\n", 0600); !w) return base::Fail(w.error());
  auto hash = litespeedPasswordHash(*password);
  if (!hash) return base::Fail(hash.error());
  const std::string list = paths::At(litespeed::kConsolePasswords);
  if (base::Error err = base::MkdirAll(base::DirOf(list), 0755)) return base::Fail(err);
  // The list is replaced whole by one user line, so other entries in it do not survive a mint.
  if (auto w = base::WriteFileAtomic(list, std::string(litespeed::kConsoleUser) + ":" + *hash + "\n", 0600); !w)
    return base::Fail(w.error());
  ctx.Logf("a new WebAdmin console password was minted; it lives in %s and nowhere else", kConsolePasswordFile);
  return *password;
}

base::Result<webapps::SignonTicket> litespeedConsole(opreg::Ctx& ctx, const LiteSpeedConsoleParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Checked before the off branch, so switching off also answers not_found when no server is
  // installed.
  if (!state::LiteSpeedInstalled())
    return base::Fail(opreg::Fail("not_found", "console",
                                  "LiteSpeed is not installed on this node, so it has no WebAdmin console"));
  // Off returns before Reset is looked at, so with both set nothing is minted.
  if (p.Off) {
    for (std::string_view path : {kConsolePasswordFile, litespeed::kConsolePasswords})
      if (base::Error err = removeFile(path)) return base::Fail(err);
    ctx.Logf("the WebAdmin console is off and its password is forgotten");
    return webapps::SignonTicket{.Field = "", .Subject = "litespeed-console"};
  }
  auto password = ensureLiteSpeedConsolePassword(ctx, p.Reset);
  if (!password) return base::Fail(password.error());
  const consoleTicket t = mintLiteSpeedConsoleTicket(*password);
  ctx.Logf("a one-time WebAdmin sign-on was issued for %s (valid %s); the console password itself stays in %s",
           node->Hostname, kTicketLife, kConsolePasswordFile);
  return webapps::SignonTicket{.URL = consoleHost(*node, litespeed::kConsoleLogin),
                               .Ticket = t.ticket,
                               .Field = "pass",
                               .ExpiresAt = t.expires.RFC3339(),
                               .Subject = std::string(litespeed::kConsoleUser)};
}

base::Result<LiteSpeedPurgeResult> litespeedPurge(opreg::Ctx& ctx, const LiteSpeedPurgeParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Comes before the domain lookup, so a node with another provider answers not_supported even for
  // an unknown website.
  if (node->Webserver != "litespeed")
    return base::Fail(opreg::Fail("not_supported", "domain",
                                  base::Sprintf("this node runs %s, which has no LSCache to purge", node->Webserver)));
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(opreg::Fail("not_found", "domain", base::Sprintf("no website %q on this node", p.Domain)));
  auto refuse = [&](std::string_view who) {
    return base::Fail(opreg::Fail("forbidden", "domain", base::Sprintf("%s does not belong to %s", p.Domain, who)));
  };
  // An empty Account sets no restriction; a given one must match the website's owner.
  if (!p.Account.empty() && p.Account != site->Account) return refuse(p.Account);
  // An account user reaches its own websites, a reseller also those of the
  // accounts it owns; the check comes before any file is touched.
  if (state::IsUserActor(ctx.Actor) && !state::scopeAccount(ctx, site->Account))
    return refuse(ctx.Actor.substr(ctx.Actor.find(':') + 1));

  LiteSpeedPurgeResult out{.Domain = p.Domain, .Scope = site->Account, .At = textfmt::nowRFC3339()};
  const std::string root = paths::At(kLSCacheDir);
  // A website has one directory at the cache root and one under priv; both go into the same
  // totals.
  for (const std::string& tree : {root + "/" + site->Name, root + "/priv/" + site->Name}) {
    const treeCount removed = removeTree(tree);
    out.Removed += removed.files;
    out.Bytes += removed.bytes;
  }
  // Sent even when no file was removed. The request goes to loopback and the Host header selects
  // the website; -f turns an HTTP error status into a failure and -m 10 ends the wait after ten
  // seconds. The files are already gone by then, so a failure only warns.
  if (base::Error err = sys::RunQ("curl", {"-fsS", "-o", "/dev/null", "-m", "10", "-H", "Host: " + p.Domain, "-H",
                                           std::string(litespeed::kPurgeHeader) + ": " +
                                               std::string(litespeed::kPurgeAll),
                                           "http://127.0.0.1/"}))
    ctx.Warnf("warning: LiteSpeed did not accept the purge header (%v); %d cached file(s) were removed from disk "
              "regardless",
              err, out.Removed);
  ctx.Logf("purged the LSCache for %s: %d file(s), %s", p.Domain, out.Removed, textfmt::humanBytes(out.Bytes));
  return out;
}

void registerLiteSpeedOps() {
  opreg::Register<LiteSpeedStatusParams, LiteSpeedStatus>(
      {.Name = "litespeed.status", .Summary = "Show the LiteSpeed edition, cache and console", .Method = "GET",
       .Path = "/v1/litespeed", .CLI = "litespeed status"},
      litespeedStatus);
  opreg::Register<LiteSpeedConsoleParams, webapps::SignonTicket>(
      {.Name = "litespeed.console", .Summary = "Issue a one-time sign-on for the LiteSpeed WebAdmin console",
       .Method = "POST", .Path = "/v1/litespeed/console", .CLI = "litespeed console", .Mutates = true,
       .AIHidden = true, .ReturnsSecret = true},
      litespeedConsole);
  // Account users are admitted by role, so whether the website is theirs is decided inside
  // litespeedPurge.
  opreg::Register<LiteSpeedPurgeParams, LiteSpeedPurgeResult>(
      {.Name = "litespeed.cache.purge", .Summary = "Purge the LSCache of one website", .Method = "POST",
       .Path = "/v1/litespeed/cache/purge", .CLI = "litespeed purge", .Mutates = true, .Roles = {"user"},
       .Unlocked = true},
      litespeedPurge);
}

}  // namespace kelvra::web
