/*
 * Lists the cPanel accounts an import can take, checks whether each can be packed, and fetches the
 * packed archive as a stream. Accounts come from a directory of archives, a server's account files
 * read over SSH, or a single login. The SSH sources send shell scripts to the source host and read
 * their standard output, so what a script prints and how its reader parses it must change
 * together. Both Fetch methods have the host write an archive and print its path; streamReported
 * takes that path and cpStreamRemote wraps it in callbacks that open the transfer later and delete
 * the remote file afterwards.
 */
#include "imports/cp_source.hpp"

#include <algorithm>

#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "imports/probe.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// The trimmed first line of a command's output.
std::string firstLineOf(std::string_view out) { return std::string(textfmt::TrimSpace(textfmt::firstLine(out))); }

// Stable, so rows with the same user keep their incoming order, for example two archives of one
// account in a directory.
void sortByUser(std::vector<importSourceAccount>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.User < b.User; });
}

}  // namespace

// Reads the account name out of an archive's file name. "cpmove-alice.tar.gz" gives "alice", and
// "backup-1.2.2024_alice.tar.gz" also gives "alice". A name with another prefix or extension
// returns the default value, which the directory listing skips.
cpArchiveFile cpArchiveName(std::string_view name) {
  bool cut = false;
  for (std::string_view ext : {".tar.gz", ".tar.zst", ".tar.bz2", ".tgz", ".tar"}) {
    if (name.ends_with(ext)) {
      name.remove_suffix(ext.size());
      cut = true;
      break;
    }
  }
  if (!cut) return {};
  if (name.starts_with("cpmove-")) return {.User = std::string(name.substr(7)), .OK = true};
  if (name.starts_with("backup-")) {
    // The date part may hold underscores of its own, so the user is what follows the last one. A
    // name with no underscore, or with nothing after it, is refused.
    const size_t us = name.rfind('_');
    if (us == std::string_view::npos || us + 1 == name.size()) return {};
    return {.User = std::string(name.substr(us + 1)), .OK = true};
  }
  return {};
}

// Describes the transfer without starting it: only the size is asked for here, and the file is
// read when Open runs. The callbacks capture ssh, path and name by value because they outlive this
// call. Cleanup deletes the remote file and ignores the outcome, so path must be an archive made
// for this import, not one the source needs to keep.
base::Result<importFetch> cpStreamRemote(const opreg::Ctx* ctx, const std::string& path, const importSSH& ssh) {
  int64_t size = 0;
  // Redirecting the file into wc makes it print the count without the file name. The size is
  // optional: if the command fails or the answer is not a positive number, it stays 0 and the
  // fetch still goes ahead.
  if (auto wc = ssh.Output("wc -c < " + shellQuote(path)); !wc.err) {
    if (auto n = base::ParseInt(textfmt::TrimSpace(wc.out)); n && *n > 0) size = *n;
  }
  const std::string name = base::PathBase(path);
  opreg::Logf(ctx, "%s: streaming %s (%s)", ssh.Target, name, textfmt::humanBytes(size));
  return importFetch{
      .Label = name,
      .Source = ssh.Target + ":" + path,
      .Open = [ssh, path, name, size]() -> base::Result<std::unique_ptr<foreign::BackupStream>> {
        // Its deadline from the size the source said it has.
        auto s = ssh.Stream("cat " + shellQuote(path), ssh.StreamDeadline(size));
        if (!s) return base::Fail(s.error());
        // Taken before the move below, which hands ownership to the reader. The stream object
        // itself stays where it is, so the close callback can still reach it through this pointer.
        sshStream* raw = s->get();
        // A failed open destroys the stream, which stops the transfer.
        return foreign::openBackupReader(std::move(*s), name, {[raw] { return raw->Close(); }});
      },
      .Cleanup = [ssh, path] { (void)ssh.Output("rm -f " + shellQuote(path)); },
      .Bytes = size};
}

// Shared end of both SSH fetches. made is the finished answer of a fetch script, whose first
// output line must be the archive's path. A failed script is reported with the failed text plus
// its error, and a script that succeeded but printed no path with the none text.
base::Result<importFetch> streamReported(const opreg::Ctx* ctx, const importSSH& ssh, const importSSH::Answer& made,
                                         std::string_view failed, std::string_view none) {
  if (made.err) return base::Fail(sourceFail("backup_failed", base::Sprintf("%s: %v", failed, made.err)));
  const std::string path = firstLineOf(made.out);
  if (path.empty()) return base::Fail(sourceFail("backup_failed", std::string(none)));
  return cpStreamRemote(ctx, path, ssh);
}

// ---- the directory source ------------------------------------------------------------

base::Result<std::vector<importSourceAccount>> cpDirSource::List(const opreg::Ctx*) const {
  auto entries = base::ReadDir(Dir);
  if (!entries) return base::Fail(sourceFail("not_found", entries.error().Message()));
  std::vector<importSourceAccount> out;
  for (const auto& e : *entries) {
    // Only plain entries of Dir itself are considered; subdirectories are not searched.
    if (e.dir) continue;
    const cpArchiveFile f = cpArchiveName(e.name);
    if (f.OK) out.push_back({.User = f.User, .Ref = Dir + "/" + e.name});
  }
  sortByUser(out);
  if (out.empty()) {
    return base::Fail(sourceFail("empty_source", base::Sprintf("%s holds no cPanel archives (expected files named "
                                                               "cpmove-<user>.tar.gz or backup-<date>_<user>.tar.gz)",
                                                               Dir)));
  }
  return out;
}


// ---- the server listing -------------------------------------------------------------

std::vector<importSourceAccount> parseCPUserList(std::string_view text) {
  std::vector<importSourceAccount> out;
  for (const std::string& line : splitLines(text)) {
    const std::vector<std::string> f = splitTabs(line);
    // The listing script prints four tab-separated fields: user, owner, domain, suspended. A line
    // such as "bob, root, bob.example, 1" with tabs between becomes a suspended account bob owned
    // by root; shorter lines are dropped.
    if (f.size() < 4) continue;
    const std::string user(textfmt::TrimSpace(f[0]));
    // Entries with these names are not customer accounts, so they are never offered for import.
    if (user.empty() || user == "system" || user == "root") continue;
    out.push_back({.User = user,
                   .Creator = std::string(textfmt::TrimSpace(f[1])),
                   .Domain = std::string(textfmt::TrimSpace(f[2])),
                   .Suspended = textfmt::TrimSpace(f[3]) == "1"});
  }
  sortByUser(out);
  return out;
}

base::Result<std::vector<importSourceAccount>> cpListAccounts(const importSSH& ssh) {
  // Each file in the directory is named after its account. The -f test also covers an empty
  // directory, where the shell leaves the "*" unexpanded. A key absent from a file leaves its
  // field empty but still prints the row. Status 9 is kept for a directory that cannot be entered.
  const std::string script = "set -e; LC_ALL=C\n"
                             "cd " + shellQuote(kCPUsersDir) + " 2>/dev/null || exit 9\n" +
                             "for u in *; do\n"
                             "  [ -f \"$u\" ] || continue\n"
                             "  o=$(sed -n 's/^OWNER=//p' \"$u\" | head -1)\n"
                             "  d=$(sed -n 's/^DNS=//p' \"$u\" | head -1)\n"
                             "  s=$(sed -n 's/^SUSPENDED=//p' \"$u\" | head -1)\n"
                             "  printf '%s\\t%s\\t%s\\t%s\\n' \"$u\" \"$o\" \"$d\" \"$s\"\n"
                             "done\n";
  auto listed = ssh.Output(script);
  if (listed.err) {
    // Matches the script's "exit 9" through the error text, so the two must stay in step. Other
    // failures, such as a lost connection, are passed on unchanged.
    if (listed.err.Message().find("exit status 9") != std::string::npos) {
      return base::Fail(sourceFail(
          "not_cpanel", base::Sprintf("%s has no %s: it does not look like a cPanel server (or this login cannot read "
                                      "it — pkgacct mode needs root)",
                                      ssh.Target, kCPUsersDir)));
    }
    return base::Fail(listed.err);
  }
  auto accounts = parseCPUserList(listed.out);
  if (accounts.empty()) {
    return base::Fail(
        sourceFail("empty_source", base::Sprintf("%s holds no accounts under %s", ssh.Target, kCPUsersDir)));
  }
  return accounts;
}

// ---- pkgacct --------------------------------------------------------------------------

std::string cpPkgacctSource::checkScript(std::string_view user) const {
  // The labels given to probeLine are the keys Check looks up afterwards. The workdir probe
  // creates the directory as a side effect, and it comes before the free space probe so that there
  // is a directory to measure.
  return "set -e; LC_ALL=C\n"
         "u=" + shellQuote(user) + "; d=" + shellQuote(WorkDir) + "\n" +
         probeLine("user", "[ -f " + shellQuote(kCPUsersDir) + "/\"$u\" ]") +
         probeLine("pkgacct", "[ -x " + shellQuote(kCPPkgacct) + " ]") +
         probeLine("userdata", "[ -d /var/cpanel/userdata/\"$u\" ]") +
         probeLine("workdir", "mkdir -p \"$d\" 2>/dev/null") + freeProbe("\"$d\"") + homeProbe();
}

base::Result<std::vector<ImportCheck>> cpPkgacctSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto probed = SSH.Output(checkScript(a.User));
  if (probed.err) return base::Fail(probed.err);
  const Probe p = Probe::of(probed.out);
  return std::vector<ImportCheck>{
      p.yes("cpanel user", a.User, "user", std::string(kCPUsersDir) + "/" + a.User),
      p.yes("pkgacct", a.User, "pkgacct", std::string(kCPPkgacct)),
      p.yes("userdata", a.User, "userdata", "/var/cpanel/userdata/" + a.User),
      p.yes("work dir", a.User, "workdir", WorkDir + " is writable"),
      diskRow(WorkDir, p.kilobytes("free"), p.kilobytes("home"), "free space on the source could not be read",
              "%s free, the home directory alone is %s — pkgacct cannot write the archive; free space on the source "
              "or migrate this account from an archive made elsewhere",
              "%s free, home %s"),
  };
}

std::string cpPkgacctSource::fetchScript(std::string_view user) const {
  // Archives of this user left by an earlier run are removed first, otherwise the ls below could
  // pick a stale one. Output of pkgacct is discarded because standard output must carry nothing
  // but the final path.
  return "set -e; LC_ALL=C\n"
         "d=" + shellQuote(WorkDir) + "; u=" + shellQuote(user) + "\n" +
         "mkdir -p \"$d\"\n"
         "rm -f \"$d\"/cpmove-\"$u\".tar* \"$d\"/backup-*_\"$u\".tar*\n"
         "if ! " + shellQuote(kCPPkgacct) + " \"$u\" \"$d\" >/dev/null 2>&1; then\n" +
         "  echo \"pkgacct failed for $u\" >&2; exit 8\n"
         "fi\n"
         "f=$(ls -1 \"$d\"/cpmove-\"$u\".tar* \"$d\"/backup-*_\"$u\".tar* 2>/dev/null | head -1) || f=\n"
         "if [ -z \"$f\" ]; then echo \"pkgacct wrote no archive for $u in $d\" >&2; exit 9; fi\n"
         "printf '%s\\n' \"$f\"\n";
}

base::Result<importFetch> cpPkgacctSource::Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                                 const std::string&) const {
  opreg::Logf(ctx, "%s: asking cPanel for a pkgacct archive of %s", SSH.Target, a.User);
  // The script runs to its end before streamReported is entered, so pkgacct has finished writing
  // by the time the transfer is set up.
  return streamReported(ctx, SSH, SSH.Output(fetchScript(a.User)),
                        base::Sprintf("cPanel did not produce an archive of %s on %s", a.User, SSH.Target),
                        base::Sprintf("cPanel reported no archive for %s on %s", a.User, SSH.Target));
}

// ---- the account's own backup -------------------------------------------------------

base::Result<std::vector<importSourceAccount>> cpUserSource::List(const opreg::Ctx*) const {
  // A configured Account wins; otherwise the host is asked who the login is. Either way the list
  // holds exactly one entry.
  std::string user = Account;
  if (user.empty()) {
    auto who = SSH.Output("LC_ALL=C; id -un");
    if (who.err) return base::Fail(who.err);
    user = firstLineOf(who.out);
  }
  if (user.empty()) {
    return base::Fail(sourceFail(
        "empty_source",
        base::Sprintf("%s did not say which account this login is; name it with --accounts <user>", SSH.Target)));
  }
  // The domain is only informative: the error is not checked, so a login that cannot read the file
  // is still listed, without a domain.
  auto dns = SSH.Output("LC_ALL=C; sed -n 's/^DNS=//p' " + shellQuote(kCPUsersDir) +
                        "/\"$(id -un)\" 2>/dev/null | head -1");
  return std::vector<importSourceAccount>{{.User = user, .Domain = firstLineOf(dns.out), .UserType = "user"}};
}

std::string cpUserSource::checkScript() {
  return "set -e; LC_ALL=C\n"
         "w=$(id -un 2>/dev/null) || w=\n"
         "printf 'whoami\\t%s\\n' \"$w\"\n" +
         probeLine("uapi", "[ -x " + shellQuote(kCPUapi) + " ]") +
         "printf 'home\\t%s\\n' \"$HOME\"\n" + usedProbe("used", "\"$HOME\"") + freeProbe("\"$HOME\"");
}

base::Result<std::vector<ImportCheck>> cpUserSource::Check(const opreg::Ctx*, const importSourceAccount& a) const {
  auto probed = SSH.Output(checkScript());
  if (probed.err) return base::Fail(probed.err);
  const Probe p = Probe::of(probed.out);
  const std::string who = p.value("whoami");
  std::vector<ImportCheck> rows{
      {.Resource = "ssh login", .Name = a.User, .Status = who.empty() ? "FAIL" : "OK",
       .Detail = "logged in as " + who},
      p.yes("uapi", a.User, "uapi", std::string(kCPUapi) + " — the account's own backup facility"),
  };
  // A mismatch only warns, and is added beside the OK login row, because the fetch script packs
  // whichever account is logged in and never uses a.User.
  if (!who.empty() && who != a.User) {
    rows.push_back({.Resource = "ssh login", .Name = a.User, .Status = "WARN",
                    .Detail = base::Sprintf("this login is %s, not %s; the archive will be that account's", who, a.User)});
  }
  rows.push_back(diskRow(p.value("home"), p.kilobytes("free"), p.kilobytes("used"),
                         "free space on the source could not be read; the archive is written into the account's own "
                         "home directory, so its quota needs room for a second copy of itself",
                         "%s free and the account uses %s — cPanel writes the archive into the home directory, so it "
                         "will not fit. Ask the source's administrator for a pkgacct pull, or free space first",
                         "%s free, account uses %s"));
  return rows;
}

// Starts the backup, then polls, since the command can return before the archive is complete. The
// file counts as finished when two looks in a row find the same size above zero: sizes 0, 0, 400,
// 900, 900 succeed on the fifth look. pollSeconds must be positive, as it alone advances the
// counter. With a poll of 10 and a limit of 30 there are three looks, then status 9.
std::string cpUserSource::fetchScript(int pollSeconds, int limitSeconds) {
  const std::string poll = std::to_string(pollSeconds);
  // Old backups are deleted before the request because their steady size would pass for a finished
  // new one. Starting prev at -1 keeps the first look from matching, and an unreadable size resets
  // it. The path is printed with $PWD so that later commands can use it from another directory.
  return "set -e; LC_ALL=C\n"
         "cd \"$HOME\" || exit 7\n"
         "me=$(id -un)\n"
         "rm -f backup-*_\"$me\".tar.gz\n"
         "if ! " + shellQuote(kCPUapi) + " Backup fullbackup_to_homedir >/dev/null 2>&1; then\n" +
         "  echo \"the account's backup facility refused: $(id -un) may not have it enabled in cPanel\" >&2; exit 8\n"
         "fi\n"
         "prev=-1; i=0\n"
         "while [ \"$i\" -lt " + std::to_string(limitSeconds) + " ]; do\n" +
         "  f=$(ls -1t backup-*_\"$me\".tar.gz 2>/dev/null | head -1) || f=\n"
         "  if [ -n \"$f\" ]; then\n"
         "    s=$(wc -c < \"$f\" 2>/dev/null | tr -d ' ') || s=\n"
         "    if [ -n \"$s\" ] && [ \"$s\" = \"$prev\" ] && [ \"$s\" -gt 0 ]; then printf '%s\\n' \"$PWD/$f\"; exit 0; fi\n"
         "    prev=${s:--1}\n"
         "  fi\n"
         "  sleep " + poll + "\n" +
         "  i=$((i+" + poll + "))\n" +
         "done\n"
         "echo \"timeout waiting for cPanel to write the account backup\" >&2\n"
         "exit 9\n";
}

base::Result<importFetch> cpUserSource::Fetch(const opreg::Ctx* ctx, const importSourceAccount& a,
                                              const std::string&) const {
  opreg::Logf(ctx, "%s: asking cPanel for a full account backup of %s", SSH.Target, a.User);
  return streamReported(ctx, SSH, SSH.Output(fetchScript()),
                        base::Sprintf("the account backup of %s on %s was not produced", a.User, SSH.Target),
                        base::Sprintf("cPanel reported no archive for %s on %s", a.User, SSH.Target));
}

}  // namespace kelvra::imports
