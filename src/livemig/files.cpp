/*
 * Copies an account's files from the source into its home here, over rsync or an lftp mirror.
 * syncFiles picks the transport, opens the destination beneath the home and lends the descriptor
 * to rsyncPass or lftpPass. The pass builds its command, runs it, reads counts out of the tool's
 * text and settles whether the outcome is OK, a warning that can be resumed, or a failure. Counts,
 * items and warnings gather in the one LiveStepResult, so counts added before a failure stay in
 * it. Unless it was a dry run, the tree is then normalised and counted on disk.
 */
#include "livemig/files.hpp"

#include <fcntl.h>
#include <fts.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "account/homefs.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/make.hpp"
#include "livemig/conn.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

// The destination as the transfer tool sees it: the directory this pass
// opened, on the tool's standard input.
constexpr const char* kDestFd = "/proc/self/fd/0";

void addCounts(std::map<std::string, int64_t>& into, const std::map<std::string, int64_t>& add) {
  // Adds to what is there instead of replacing it, so several jobs that share one result sum up; a
  // key not seen before starts from zero.
  for (const auto& [k, v] : add) into[k] += v;
}

int64_t count(const std::map<std::string, int64_t>& m, const std::string& k) {
  // A lookup with find leaves the map as it is, so a counter the tool never reported reads as 0
  // without appearing in the result.
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// The tool with the opened destination on its standard input.
sys::Command intoDest(std::string program, std::vector<std::string> args, int destFd) {
  // Only the descriptor's number is passed on. Its owner, dest in syncFiles, has to stay alive
  // until the command has ended.
  return sys::Command{.program = std::move(program), .args = std::move(args), .input_fd = destFd};
}

}  // namespace

// ---- parsers ------------------------------------------------------------------------

int64_t firstNumber(std::string_view line) {
  // Reads the first number after the first colon and drops digit grouping of either style: "Total
  // file size: 1,234,567 bytes" gives 1234567. The first other character after a digit ends it, so
  // in "Number of files: 1,234 (reg: 1,000)" the bracket is not read. No colon or no digit gives
  // 0.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string digits;
  for (char c : line.substr(colon + 1)) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (!digits.empty()) {
      if (c == ',' || c == '.') continue;
      break;
    }
  }
  // Eighteen digits always fit into an int64_t, so the conversion below cannot overflow; anything
  // longer is reported as the largest value.
  if (digits.empty() || digits.size() > 18) return digits.empty() ? 0 : INT64_MAX;
  return std::strtoll(digits.c_str(), nullptr, 10);
}

std::map<std::string, int64_t> parseRsyncStats(std::string_view output) {
  static const std::pair<const char*, const char*> prefixes[] = {
      {"Number of files:", "files_seen"},
      {"Number of regular files transferred:", "files_transferred"},
      {"Number of deleted files:", "files_deleted"},
      {"Total transferred file size:", "bytes_transferred"},
      {"Total file size:", "bytes_total"},
  };
  std::map<std::string, int64_t> out;
  for (const std::string& l : splitLines(output)) {
    // The colon belongs to each prefix and keeps similar lines apart. A line that rsync did not
    // print leaves its key out of the map, and if one is printed twice the last one counts.
    for (const auto& [p, key] : prefixes)
      if (l.starts_with(p)) {
        out[key] = firstNumber(l);
        break;
      }
  }
  return out;
}

std::vector<std::string> rsyncNotCopied(std::string_view output, std::string_view dest) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  const std::string opened = std::string(kDestFd) + "/";
  for (const std::string& l : splitLines(output)) {
    // Only rsync's own complaints and its notes on vanished files name something left behind; the
    // rest of the output may hold quotes too.
    if (!l.starts_with("rsync: ") && !l.starts_with("file has vanished: ")) continue;
    const size_t open = l.find('"');
    // The name is whatever stands between the first two quotes. A message without a quoted pair
    // names no file and is skipped.
    const size_t close = open == std::string::npos ? open : l.find('"', open + 1);
    if (close == std::string::npos) continue;
    // With dest "/home/web1/site", the name "/proc/self/fd/0/a/b" becomes "/home/web1/site/a/b".
    // Names on the source do not start with the descriptor's path and are kept as they are.
    std::string name = l.substr(open + 1, close - open - 1);
    // The receiver names the destination by the descriptor it was given;
    // said by its path in the home.
    if (name == kDestFd)
      name = std::string(dest);
    else if (name.starts_with(opened))
      name = std::string(dest) + "/" + name.substr(opened.size());
    // One file can be the subject of several messages but is listed once, in the order of first
    // mention. rsyncPass compares the length of this list with the number copied, so duplicates
    // would tip its verdict. The set takes a copy, which leaves name free to be moved.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

std::string someNames(const std::vector<std::string>& names, size_t n) {
  // Seven names with n = 5 give the first five, joined by commas, and then " and 2 more".
  std::string s;
  for (size_t i = 0; i < names.size() && i < n; i++) s += (i ? ", " : "") + names[i];
  if (names.size() > n) s += base::Sprintf(" and %d more", static_cast<int64_t>(names.size() - n));
  return s;
}

std::string lftpBWLimit(std::string_view limit) {
  std::string_view l = base::ascii::TrimSpace(limit);
  // A bare number counts in units of 1024 bytes, as rsync's --bwlimit does, so one setting means
  // the same for both tools. lftp wants plain bytes: "500" becomes 512000 and "1.5M" becomes
  // 1572864.
  double mult = 1024;
  if (!l.empty()) {
    switch (l.back()) {
      case 'K': case 'k': l.remove_suffix(1); break;
      case 'M': case 'm': mult = 1048576; l.remove_suffix(1); break;
      case 'G': case 'g': mult = 1073741824; l.remove_suffix(1); break;
      default: break;
    }
  }
  const std::string num(base::ascii::TrimSpace(l));
  // For lftp a rate of 0 means no limit, which is what an empty setting asks for.
  if (num.empty()) return "0";
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(num.c_str(), &end);
  // The whole text has to be a number, so the end pointer is compared with its end. Writing !(v >
  // 0) rather than v <= 0 also turns away NaN, which strtod accepts as input.
  if (end != num.c_str() + num.size() || errno != 0 || !(v > 0) || v > 9e15) return "0";
  return std::to_string(static_cast<int64_t>(v * mult));
}

int64_t countBefore(std::string_view line, std::string_view word) {
  // Finds the number standing right before a word that begins with the given one. In "Total: 3
  // directories, 12 files", "file" gives 12 and "director" gives 3, which covers singular and
  // plural alike. Commas become spaces first so that they do not cling to a word.
  std::string s(line);
  for (char& c : s)
    if (c == ',') c = ' ';
  std::vector<std::string> words;
  for (size_t p = 0; p < s.size();) {
    while (p < s.size() && base::ascii::IsSpace(s[p])) p++;
    size_t e = p;
    while (e < s.size() && !base::ascii::IsSpace(s[e])) e++;
    if (e > p) words.push_back(s.substr(p, e - p));
    p = e;
  }
  // Starts at the second word because a match needs one before it. If that one is not wholly a
  // number, the search goes on to the next match; 0 means none was found.
  for (size_t i = 1; i < words.size(); i++) {
    if (!words[i].starts_with(word)) continue;
    const std::string& prev = words[i - 1];
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(prev.c_str(), &end, 10);
    if (!prev.empty() && end == prev.c_str() + prev.size() && errno == 0) return n;
  }
  return 0;
}

std::map<std::string, int64_t> parseLFTPStats(std::string_view output) {
  std::map<std::string, int64_t> out;
  int64_t transferring = 0;
  for (const std::string& l : splitLines(output)) {
    if (l.starts_with("Transferring file ")) {
      transferring++;
    } else if (l.starts_with("New:") || l.starts_with("Transferred:")) {
      // Adds up, since more than one summary line can report transferred files, while the totals
      // further down are simply set.
      if (int64_t n = countBefore(l, "file"); n > 0) out["files_transferred"] += n;
    } else if (l.starts_with("Total:")) {
      out["files_seen"] = countBefore(l, "file");
      out["dirs_seen"] = countBefore(l, "director");
    } else if (l.starts_with("Removed:")) {
      out["files_deleted"] = countBefore(l, "file");
    }
  }
  // A mirror that was cut off may never print its summary. The lines naming each file then stand
  // in for the count, and lftpPass relies on it to tell a partial mirror from one that brought
  // nothing.
  if (count(out, "files_transferred") == 0 && transferring > 0) out["files_transferred"] = transferring;
  return out;
}

int exitCode(const base::Error& err) {
  // 0 is success and -1 an error that carries no exit status. In rsyncPass, -1 matches neither 23
  // nor 24 and so goes on to the check for partial data.
  if (!err) return 0;
  const auto* e = base::As<sys::ExitError>(err);
  if (!e) return -1;
  return e->ExitCode();
}

// Keeps the last n lines, joined by " | " so that they fit into one message: "a\nb\nc\n\n" with n
// = 2 gives "b | c". Blank lines are dropped at the end only; those further up count as lines.
std::string liveTail(std::string_view output, int n) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.remove_suffix(1);
  std::vector<std::string_view> lines;
  // The bound includes output.size() so that a last line without a newline is taken as well; p
  // then moves past the end and the loop stops.
  for (size_t p = 0; p <= output.size();) {
    size_t nl = output.find('\n', p);
    if (nl == std::string_view::npos) nl = output.size();
    lines.push_back(output.substr(p, nl - p));
    p = nl + 1;
  }
  while (!lines.empty() && base::ascii::TrimSpace(lines.back()).empty()) lines.pop_back();
  const size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - static_cast<size_t>(n) : 0;
  std::string s;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) s += " | ";
    s += lines[i];
  }
  return s;
}

// Looks for something rsync could resume from. A relative --partial-dir is created inside each
// directory being written to, so the whole tree is walked and not just its top. A tree that cannot
// be opened counts as having none.
bool hasPartialData(std::string_view dir) {
  std::string root(dir);
  char* argv[] = {root.data(), nullptr};
  // FTS_PHYSICAL keeps the walk from following symbolic links, and FTS_NOCHDIR leaves the
  // process's working directory alone.
  FTS* fts = ::fts_open(argv, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!fts) return false;
  bool found = false;
  while (FTSENT* e = ::fts_read(fts)) {
    if (e->fts_info != FTS_D || std::strcmp(e->fts_name, kPartialDir) != 0) continue;
    // fts_children returns null for an empty directory, so a leftover directory without a file in
    // it does not make the pass resumable.
    if (FTSENT* kids = ::fts_children(fts, FTS_NAMEONLY); kids) found = true;
    ::fts_set(fts, e, FTS_SKIP);
    if (found) break;
  }
  ::fts_close(fts);
  return found;
}

// ---- the passes ---------------------------------------------------------------------

base::Result<std::vector<std::string>> rsyncArgs(const liveFilesJob& job, const state::Account& account,
                                                 const imports::importSSH& ssh, bool sudo, std::string_view dest) {
  const std::string& u = account.Username;
  // -a without -D: the source's device nodes and pipes never become the
  // account's here.
  // --sparse: a file of holes on the source stays one here.
  std::vector<std::string> a{"-a", "--sparse", "--no-devices", "--no-specials", std::string("--partial-dir=") + kPartialDir,
                             "--info=stats2,progress0", "--chown=" + u + ":" + u};
  if (job.Hardlinks) a.push_back("-H");
  if (job.Compress) a.push_back("-z");
  if (!job.BWLimit.empty()) a.push_back("--bwlimit=" + job.BWLimit);
  if (job.DryRun) a.push_back("--dry-run");
  // The check stands here, where the arguments are built, so a refused --delete ends the pass
  // before rsync is started.
  if (job.Delete) {
    if (job.Pass != "final")
      return base::Fail(opreg::Fail("invalid_parameter", "delete",
                                    "--delete is only allowed on the final pass: on a delta it would remove whatever "
                                    "was created on this node since the last one"));
    // With --delete-delay the files to remove are noted during the transfer and removed after it,
    // so a transfer that breaks off midway has not deleted yet.
    a.push_back("--delete-delay");
  }
  for (const std::string& x : job.Excludes) a.push_back("--exclude=" + x);
  // Keeps a directory of this name on the source from being copied in, and shields the one here
  // from --delete, which spares excluded names.
  a.push_back(std::string("--exclude=") + kPartialDir);
  a.insert(a.end(), {"-e", ssh.rsyncShell()});
  // -n makes sudo fail at once where it would ask for a password; nobody is there to answer the
  // prompt.
  if (sudo) a.push_back("--rsync-path=sudo -n rsync");
  // The trailing slash makes rsync copy what is in the directory and not the directory itself:
  // without it, "/var/www" would end up as "www" inside the destination.
  a.push_back(ssh.Target + ":" + job.Source + (job.Source.ends_with("/") ? "" : "/"));
  a.push_back(std::string(dest) + "/");
  return a;
}

base::Error rsyncPass(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                      LiveStepResult& result, const liveFilesJob& job, int destFd) {
  if (base::Error e = ensureTool(&log.ctx, kToolRsync)) return e;
  auto ssh = liveSSH(m, creds);
  if (!ssh) return ssh.error();
  // The destination is given as the opened descriptor's path, so rsync writes into the directory
  // syncFiles opened even if the name in the home has since come to point elsewhere.
  auto args = rsyncArgs(job, account, *ssh, creds.SSH && creds.SSH->Sudo, kDestFd);
  if (!args) return args.error();
  log.ctx.Logf("rsync %s:%s → %s (%s pass)", ssh->Target, job.Source, job.Dest, job.Pass);
  ToolRun run = runWithTimeout(intoDest("rsync", std::move(*args), destFd), job.Timeout);
  log.write("rsync", run.out);
  const int code = exitCode(run.err);
  auto stats = parseRsyncStats(run.out);
  // Counted before the outcome is judged, so a failed pass still shows what rsync reported. The
  // item is added only at the end, and a failure leaves none.
  addCounts(result.Counts, stats);
  LiveItem item{.Name = job.Source, .Counts = stats};
  if (!run.err) {
    item.Status = "OK";
    item.Detail = base::Sprintf("%d file(s) transferred, %s", count(stats, "files_transferred"),
                                textfmt::humanBytes(count(stats, "bytes_transferred")));
  } else if (code == 23 || code == 24) {
    // Partly copied is a warning; nothing copied at all is a failure, and
    // either way the names left behind are said.
    const std::vector<std::string> missed = rsyncNotCopied(run.out, job.Dest);
    // Exit 23 means that some files could not be transferred, 24 that some vanished on the source.
    // Under 23, 3 copied and 5 missed is a failure, while 5 copied and 3 missed is a warning. Code
    // 24 skips both failure checks, as files come and go on a live source.
    const int64_t copied = count(stats, "files_transferred");
    if (code == 23 && copied == 0)
      return opreg::Fail("transfer_failed", "",
                         base::Sprintf("rsync copied none of the files of %s (exit 23): %s", job.Source,
                                       missed.empty() ? textfmt::firstLine(liveTail(run.out, 3))
                                                      : "not copied: " + someNames(missed, 5)));
    // More left behind than copied is no pass that can be called green.
    if (code == 23 && static_cast<int64_t>(missed.size()) > copied)
      return opreg::Fail("transfer_failed", "",
                         base::Sprintf("rsync copied %d of the files of %s and could not copy %d (exit 23): not "
                                       "copied: %s",
                                       copied, job.Source, static_cast<int64_t>(missed.size()), someNames(missed, 5)));
    constexpr size_t kNamed = 20;
    // At most 20 names are kept, followed by one entry for the rest: 25 missed files give 20 names
    // and "and 5 more".
    for (size_t i = 0; i < missed.size() && i < kNamed; i++) result.NotCopied.push_back(missed[i]);
    if (missed.size() > kNamed)
      result.NotCopied.push_back(base::Sprintf("and %d more", static_cast<int64_t>(missed.size() - kNamed)));
    item.Status = "WARN";
    item.Detail = "some files vanished or could not be read on the live source; they are named in the log";
    result.Warnings.push_back(base::Sprintf(
        "rsync reported partially-transferred files (exit %d); the source is live, so this is expected — the next "
        "delta picks them up",
        code));
  } else if (hasPartialData(job.Dest)) {
    // Any other exit, such as a broken connection, is no failure as long as partial data is on
    // disk: the step is marked resumable and the pass returns without an error.
    item.Status = "WARN";
    item.Detail = "interrupted; partial data kept for the next pass";
    result.Resumable = true;
    result.Warnings.push_back(base::Sprintf(
        "the transfer stopped (rsync exit %d) and left partial data under %s; run the same command again to resume",
        code, job.Dest + "/" + kPartialDir));
  } else {
    return opreg::Fail("transfer_failed", "",
                       base::Sprintf("rsync failed (exit %d): %s", code, textfmt::firstLine(liveTail(run.out, 3))));
  }
  result.Items.push_back(std::move(item));
  return nullptr;
}

base::Error lftpPass(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& result, const liveFilesJob& job, int destFd) {
  if (!creds.FTP) return opreg::Fail("no_credentials", "ftp", "this migration has no FTP credentials");
  const int64_t n = liveTransfers(job.Parallel, 4);
  std::string cmd = "mirror -c --only-newer --parallel=" + std::to_string(n);
  if (job.DryRun) cmd += " --dry-run";
  if (job.Delete) {
    if (job.Pass != "final")
      return opreg::Fail("invalid_parameter", "delete", "--delete is only allowed on the final pass");
    cmd += " --delete";
  }
  for (const std::string& x : job.Excludes) {
    // The command is a single line that lftp parses itself, so each pattern and both paths are
    // quoted first. One that cannot be quoted ends the pass before anything is run.
    auto q = lftpQuote(x, "exclude");
    if (!q) return q.error();
    cmd += " --exclude " + *q;
  }
  auto src = lftpPath(job.Source, "source");
  if (!src) return src.error();
  auto dst = lftpPath(job.Dest, "dest");
  if (!dst) return dst.error();
  cmd += " --verbose=1 " + *src + " " + *dst;
  std::string script = cmd;
  // The limit has to be set on a line before the mirror starts. It applies to the total, so it is
  // shared by the parallel transfers and not granted to each.
  if (!job.BWLimit.empty()) script = "set net:limit-total-rate " + lftpBWLimit(job.BWLimit) + "\n" + cmd;
  log.ctx.Logf("lftp mirror %s → %s at %d parallel transfers (%s pass)", job.Source, job.Dest, n, job.Pass);
  // lftp writes what the server names as the account, into the destination
  // it was handed: a name that climbs out reaches nothing the account could
  // not already change.
  auto ids = sys::userIDs(account.Username);
  if (!ids) return ids.error();
  // A destination that already existed may belong to someone else, and lftp, running as the
  // account, could not write there. The change goes through the open descriptor, not the path.
  if (::fchown(destFd, ids->uid, ids->gid) != 0) return base::PathError("chown", job.Dest, errno);
  ToolRun run = runLFTP(&log.ctx, creds, LiveMigrationDir(m.ID), script, job.Timeout,
                        lftpRunAs{.uid = ids->uid, .gid = ids->gid, .user = account.Username});
  log.write("lftp", run.out);
  auto stats = parseLFTPStats(run.out);
  addCounts(result.Counts, stats);
  const std::string tail = textfmt::firstLine(liveTail(run.out, 3));
  LiveItem item{.Name = job.Source, .Counts = stats};
  if (run.err && count(stats, "files_transferred") < 1) {
    const auto* f = base::As<opreg::Failure>(run.err);
    // Codes other than transfer_failed already say what went wrong and are passed on unchanged;
    // the rest is reported with the end of lftp's output, or with the error itself if there was
    // none.
    if (f && f->Code != "transfer_failed") return run.err;  // the tool, the login record or the command file
    return opreg::Fail("transfer_failed", "", base::Sprintf("lftp mirror failed: %s", tail.empty() ? run.err.Message() : tail));
  }
  if (run.err) {
    // An error after at least one file has arrived is a warning. Returning null lets syncFiles go
    // on, so the files that did come over are still normalised and counted.
    item.Status = "WARN";
    item.Detail = "mirror stopped part-way; re-run to continue";
    result.Resumable = true;
    result.Items.push_back(std::move(item));
    result.Warnings.push_back(base::Sprintf("lftp stopped part-way: %s", tail));
    return nullptr;
  }
  item.Status = "OK";
  item.Detail = base::Sprintf("%d file(s) transferred", count(stats, "files_transferred"));
  result.Items.push_back(std::move(item));
  result.Warnings.push_back(base::Sprintf(
      "this tree came over FTP: no delta transfer, no ownership and no modes came with it, so it was chowned to %s "
      "and normalised to 755/644",
      account.Username));
  return nullptr;
}

base::Error syncFiles(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                      LiveStepResult& result, const liveFilesJob& job) {
  std::string transport = job.Transport;
  if (transport.empty() || transport == "auto") {
    // SSH is preferred when both are there, since rsync can send deltas and keeps modes. A
    // transport named outright skips this choice, and the pass itself then reports missing
    // credentials.
    if (creds.SSH)
      transport = "rsync";
    else if (creds.FTP)
      transport = "ftp";
    else
      return opreg::Fail("no_credentials", "transport",
                         "this migration has neither SSH nor FTP credentials, so there is no way to reach the files");
  }
  // Set before the name is checked, so the result shows the requested tool even when it is
  // refused.
  result.Tool = transport;
  if (transport != "ftp" && transport != "rsync")
    return opreg::Fail("invalid_parameter", "transport",
                       base::Sprintf("unknown transport %q (auto, rsync or ftp)", transport));
  // Made and opened beneath the home through its door, no link followed;
  // every directory made on the way is the account's.
  const std::string home = base::CleanPath("/home/" + account.Username);
  auto ids = sys::userIDs(account.Username);
  if (!ids) return ids.error();
  auto door = homedoor::Door::Open(home, ids->uid);
  if (!door) return door.error();
  auto dest = homedoor::MakeDirs(*door, account::mustRel(home, job.Dest), ids->uid, ids->gid, 0755);
  // dest owns the open directory and lives until this function returns, so the descriptor lent to
  // the pass stays valid throughout.
  if (!dest) return dest.error();
  base::Error err = transport == "ftp" ? lftpPass(log, m, account, creds, result, job, dest->get())
                                       : rsyncPass(log, m, account, creds, result, job, dest->get());
  if (err) return err;
  // A dry run must leave the tree as it is, so it stops before ownership and modes are touched.
  if (job.DryRun) return nullptr;
  // Modes are normalised on request for rsync, whose -a brought the source's along, but in every
  // case after FTP, which brought none.
  if (base::Error e = normaliseTree(&log.ctx, account.Username, job.Dest, job.Perms || transport == "ftp")) return e;
  // Counts the whole destination as it now stands, including files from earlier passes, so these
  // figures can be far above files_transferred.
  TreeCounts c = treeCounts(job.Dest);
  result.Counts["files_on_disk"] += c.files;
  result.Counts["bytes_on_disk"] += c.bytes;
  return nullptr;
}

}  // namespace kelvra::livemig
