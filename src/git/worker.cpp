/*
 * Runs git as the hosting account while root only exchanges one line of JSON each way. On the root
 * side gitRequestFor prepares a request, and runGitWorker sends it through files::AccountWorker
 * and checks the answer. In the worker process RunGitWorker refuses root, serveGitWorker decodes
 * the request, and gitWorker::run checks the cage, resolves the home, takes the lock where needed
 * and calls the mode's handler. Repository commands go through runInRepo, which adds driver
 * overrides, then runGit, which adds the fixed options, and end in waitCommand.
 */
#include "git/worker.hpp"

#include "git/gitworker.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/launch.hpp"
#include "files/worker.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

using files::Fd;

namespace {

base::Error workerFailed(std::string_view user, std::string_view reason) {
  return opreg::Fail("git_worker_failed", "",
                     base::Sprintf("the git operation for %s failed: %s", user, textfmt::firstLine(reason)));
}

// Ties a request's mode to the member function that serves it. A new mode needs a row in kModes,
// and one that changes files also needs its name in kLockingModes.
struct GitMode {
  std::string_view name;
  gitResponse (gitWorker::*handler)();
};

// The modes the worker serves; every other mode is refused.
constexpr GitMode kModes[] = {
    {"probe", &gitWorker::probe},
    {"inspect", &gitWorker::inspect},
    {"clone", &gitWorker::clone},
    {"init", &gitWorker::initRepo},
    {"remove", &gitWorker::remove},
    {"fetch", &gitWorker::fetchOnly},
    {"pull", &gitWorker::pull},
    {"checkout", &gitWorker::checkout},
    {"log", &gitWorker::log},
    {"branches", &gitWorker::branches},
    {"diff", &gitWorker::diff},
    {"divergence", &gitWorker::divergence},
    {"branch-save", &gitWorker::branchSave},
    {"reset", &gitWorker::reset},
    {"deploy-check", &gitWorker::deployCheck},
    {"releases", &gitWorker::releases},
    {"deploy", &gitWorker::deploy},
    {"rollback", &gitWorker::rollback},
    {"keygen", &gitWorker::keygen},
    {"key-remove", &gitWorker::keyRemove},
    {"token-write", &gitWorker::tokenWrite},
    {"token-remove", &gitWorker::tokenRemove},
};

// The modes that hold the repository's lock while they run.
constexpr std::array<std::string_view, 14> kLockingModes = {
    "branch-save", "reset", "clone", "init", "remove", "fetch", "pull",
    "checkout", "deploy", "rollback", "keygen", "key-remove", "token-write", "token-remove"};

// Modes outside the list, such as "inspect", "log" and "diff", run without the lock and can
// overlap a change in progress.
bool locking(std::string_view mode) {
  return std::find(kLockingModes.begin(), kLockingModes.end(), mode) != kLockingModes.end();
}

// Takes the repository's lock without waiting; the descriptor holds it.
base::Result<int> lockRepo(const std::string& home, std::string_view path) {
  const std::string dir = home + "/.kelvra-git/locks";
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  const std::string file = dir + "/" + lockFileName(path);
  // O_NOFOLLOW refuses a symbolic link put in the lock file's place. O_CLOEXEC keeps the
  // descriptor out of started programs, where a surviving child would go on holding the lock.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %v", file, base::Errno(errno)));
  // flock belongs to the open file, so the kernel releases it when the descriptor closes, even if
  // the worker dies. The file itself stays behind and is reused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return base::Fail(opreg::Fail("repository_busy", "",
                                  "another operation is running on this repository; wait for it to finish"));
  }
  // The caller owns the descriptor from here; closing it gives up the lock.
  return fd;
}

}  // namespace

// ---- the command runner ----

std::string lockFileName(std::string_view path) {
  // Turns a path into a single file name: "sites/blog" becomes "sites_blog.lock". Different paths
  // can share a name, as a/b and a_b do, and then exclude each other.
  std::string name(path.substr(0, std::min<size_t>(path.size(), 4096)));
  std::replace(name.begin(), name.end(), '/', '_');
  size_t a = name.find_first_not_of('_');
  // npos means the path was empty or held nothing but slashes and underscores; it then takes the
  // shared name "keys" below. Otherwise underscores at both ends are trimmed.
  if (a == std::string::npos) name.clear();
  else name = name.substr(a, name.find_last_not_of('_') - a + 1);
  if (name.empty()) name = "keys";
  // Cut before the suffix is added, so the result has at most 125 bytes and stays within the usual
  // 255-byte limit for a file name.
  if (name.size() > 120) name.resize(120);
  return name + ".lock";
}

// The environment for git, built from nothing rather than inherited. The prompt settings make git
// fail instead of waiting for input nobody can give, the two config settings leave out system-wide
// and per-user configuration, and the C.UTF-8 locale keeps messages untranslated for
// lastMeaningfulLine.
std::vector<std::string> gitEnv(std::string_view home, std::string_view account) {
  return {"HOME=" + std::string(home),
          "USER=" + std::string(account),
          std::string(sys::kAccountPath),
          "LANG=C.UTF-8",
          "LC_ALL=C.UTF-8",
          "GIT_TERMINAL_PROMPT=0",
          "GIT_ASKPASS=",
          "SSH_ASKPASS=",
          "SSH_ASKPASS_REQUIRE=never",
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_LFS_SKIP_SMUDGE=1"};
}

// Options placed ahead of the git subcommand, where -c outranks the repository's own
// configuration. Transports are denied by default and then https, http and ssh are allowed by
// name, so a remote using another one, such as ext, is refused. Pointing core.hooksPath at
// /dev/null keeps the repository's hooks from running.
std::vector<std::string> safeArgs() {
  std::vector<std::string> out;
  for (const char* s : {"protocol.allow=never", "protocol.https.allow=always", "protocol.http.allow=always",
                        "protocol.ssh.allow=always", "credential.helper=", "core.hooksPath=/dev/null",
                        "advice.detachedHead=false"}) {
    out.push_back("-c");
    out.push_back(s);
  }
  return out;
}

// Picks the line of git's output most likely to name the cause, which is usually the last one that
// is not blank.
std::string lastMeaningfulLine(std::string_view text) {
  std::string t(text);
  // git redraws progress with carriage returns, so they count as line ends: "Receiving 10%\rfatal:
  // no access\n" yields "fatal: no access".
  std::replace(t.begin(), t.end(), '\r', '\n');
  // Points into t, so the result is copied into a new string on return.
  std::string_view last;
  for (std::string_view rest = t; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view l = base::ascii::TrimSpace(rest.substr(0, nl));
    if (!l.empty()) last = l;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (last.size() > 300) return std::string(last.substr(0, 300)) + "…";
  return std::string(last);
}

// Prefers the last line of stderr, then that of stdout, then the bare exit status, so the message
// has some detail even when git was silent.
base::Error gitFail(std::string_view code, std::string_view doing, std::string_view out, std::string_view errout,
                    int status) {
  std::string detail = lastMeaningfulLine(errout);
  if (detail.empty()) detail = lastMeaningfulLine(out);
  if (detail.empty()) detail = base::Sprintf("git exited with status %d", status);
  return opreg::Fail(std::string(code), "", base::Sprintf("%s: %s", doing, detail));
}

// Puts a failure into an answer, so that it crosses the process boundary as data. runGitWorker
// turns it back into an error on the root side.
gitResponse gitFailure(const base::Error& err) {
  gitResponse r;
  r.Error = files::failureOf(err, "git_operation_failed");
  return r;
}

// A process-wide override for the time limit. Zero leaves the caller's limit in force; a test
// writes through the returned reference.
base::Duration& gitLimitForTesting() {
  static base::Duration limit{0};
  return limit;
}

// Runs one command and sorts its end into two kinds. err is set when the command could not be run
// or ran out of time; status alone is set when it ran and exited with a failure. Callers must test
// err first, then status.
GitRun waitCommand(std::string program, std::vector<std::string> args, const std::vector<std::string>& env,
                   base::Duration limit) {
  if (gitLimitForTesting().ns > 0) limit = gitLimitForTesting();
  sys::Command cmd{.program = std::move(program),
                   .args = std::move(args),
                   .env = env,
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Capture,
                   .new_group = true,
                   .deadline = std::chrono::steady_clock::now() + limit.Chrono()};
  sys::Completed done = sys::Execute(cmd);
  GitRun r{.out = std::move(done.out), .errout = std::move(done.errout)};
  // Tested before done.err so that a timeout is reported as such and not as an ordinary failed
  // exit.
  if (done.timed_out) {
    r.status = 124;
    r.err = opreg::Fail("git_timeout", "",
                        base::Sprintf("the git command did not finish within %s and was stopped", limit.String()));
    return r;
  }
  if (!done.err) return r;
  // An exit status other than zero is no error here, since callers such as driverOverrides accept
  // some of them.
  if (const auto* ex = base::As<sys::ExitError>(done.err)) {
    r.status = ex->ExitCode();
    return r;
  }
  r.err = done.err;
  return r;
}

GitRun gitWorker::runGit(const std::string& dir, base::Duration limit, const std::vector<std::string>& env,
                         const std::vector<std::string>& args) {
  // The fixed options come first because a later -c wins for the same key:
  // protocol.http.allow=never below has to follow the "always" in this list. The helper likewise
  // follows the entry that clears the helper list.
  std::vector<std::string> all = safeArgs();
  if (!credentialHelper.empty()) {
    all.push_back("-c");
    all.push_back("credential.helper=" + credentialHelper);
    // With a token in force nothing may go over plain http, not even
    // through a redirect from https.
    all.push_back("-c");
    all.push_back("protocol.http.allow=never");
  }
  // git's own -C is its working directory (the runner keeps the caller's).
  all.push_back("-C");
  all.push_back(dir);
  all.insert(all.end(), args.begin(), args.end());
  return waitCommand("git", std::move(all), env, limit);
}

// Runs git in a repository with its configured filter and diff drivers switched off. The final
// order is fixed options, -C dir, driver overrides, then the subcommand from args, because git
// accepts -c just ahead of the subcommand. If the overrides cannot be worked out, the command is
// not run.
GitRun gitWorker::runInRepo(const std::string& dir, base::Duration limit, const std::vector<std::string>& env,
                            const std::vector<std::string>& args) {
  auto over = driverOverrides(dir);
  if (!over) return GitRun{.err = over.error()};
  std::vector<std::string> all = *over;
  all.insert(all.end(), args.begin(), args.end());
  return runGit(dir, limit, env, all);
}

// Lists the filter.* and diff.* settings git sees in dir and returns a -c option that blanks each.
// These settings can name programs which git would start while checking out or comparing files.
base::Result<std::vector<std::string>> gitWorker::driverOverrides(const std::string& dir) {
  // Kept per directory for this worker's lifetime, so a handler that runs several commands reads
  // the configuration once.
  if (auto it = overrides.find(dir); it != overrides.end()) return it->second;
  // Uses runGit directly, as runInRepo would call back into this function.
  GitRun r = runGit(dir, kLocalLimit, env(), {"config", "-z", "--name-only", "--get-regexp", "^(filter|diff)\\."});
  if (r.err) return base::Fail(r.err);
  // git config exits with 1 when no key matches the pattern, which is the normal case of a
  // repository without drivers.
  if (r.status != 0 && r.status != 1)
    return base::Fail(gitFail("git_operation_failed", "reading the repository's configuration", r.out, r.errout,
                              r.status));
  // A name has to survive being written as "name=" after -c, which git splits at the first equals
  // sign. filter.lfs.smudge passes and becomes "filter.lfs.smudge="; diff.a=b.command would set
  // another key, so it is refused.
  static const re2::RE2 allowed(R"(^(?:filter|diff)\.[A-Za-z0-9_.-]+\.[A-Za-z]+$)");
  std::vector<std::string> out = {"-c", "diff.external="};
  if (r.status == 0)
    for (std::string_view rest = r.out; !rest.empty();) {
      // With -z the names end in a zero byte, so a line break inside a driver's name cannot split
      // it in two.
      size_t nul = rest.find('\0');
      std::string name(base::ascii::TrimSpace(rest.substr(0, nul)));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
      if (name.empty()) continue;
      if (!re2::RE2::FullMatch(name, allowed))
        return base::Fail(opreg::Fail(
            "git_driver_refused", "",
            base::Sprintf("this repository's configuration defines %q, which this platform cannot safely switch off "
                          "for the length of an operation; remove it from .git/config first",
                          name)));
      out.push_back("-c");
      out.push_back(name + "=");
    }
  // Reached on success alone, so a failed or refused read is tried again on the next call.
  overrides[dir] = out;
  return out;
}

// ---- the worker ----

base::Result<std::string> gitWorker::repoPath() {
  auto abs = files::resolveInHome(home, req.Path, true);
  if (!abs) return base::Fail(abs.error());
  struct stat st {};
  // lstat, so that a link is seen as a link and gets its own message instead of passing as the
  // directory it points to.
  bool examined = ::lstat(abs->c_str(), &st) == 0;
  if (examined && S_ISLNK(st.st_mode))
    return base::Fail(opreg::Fail(
        "invalid_path", "path",
        base::Sprintf("%s is a symbolic link; a repository directory has to be a real directory, because everything "
                      "under it is written through this path",
                      req.Path)));
  if (!examined || !S_ISDIR(st.st_mode))
    return base::Fail(opreg::Fail("not_found", "path", base::Sprintf("%s is not a directory", req.Path)));
  // st is reused for .git, which may be a directory or a regular file but not a link.
  if (::lstat((*abs + "/.git").c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
    return base::Fail(
        opreg::Fail("not_a_repository", "path", base::Sprintf("%s has no .git in it, so it is not a repository", req.Path)));
  return *abs;
}

gitResponse gitWorker::probe() {
  // Runs in the home through runGit, since no repository is needed to ask for the version.
  GitRun r = runGit(home, kProbeLimit, env(), {"--version"});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(opreg::Fail("git_missing", "",
                                  base::Sprintf("git is not available to %s on this machine — an administrator can "
                                                "add it with `kelvctl tool add git`",
                                                req.Account)));
  gitResponse out;
  out.Version = std::string(base::ascii::TrimSpace(r.out));
  return out;
}

gitResponse gitWorker::run() {
  // Comes before anything touches the home or the lock directory.
  if (base::Error err = files::checkCage(req.Account, req.RequireCage, caged)) return gitFailure(err);
  char resolved[PATH_MAX];
  // The handlers work with the home's real path, free of symbolic links. It also has to be set
  // before lockRepo, which builds its directory from it.
  if (::realpath(req.Home.c_str(), resolved) == nullptr)
    return gitFailure(
        opreg::Fail("home_missing", "", base::Sprintf("the home directory of %s is not reachable", req.Account)));
  home = resolved;
  // Declared outside the branch so that it lives until the handler has returned; inside, the lock
  // would be gone before the work starts.
  Fd lock;
  if (locking(req.Mode)) {
    auto fd = lockRepo(home, req.Path);
    if (!fd) return gitFailure(fd.error());
    lock = Fd(*fd);
  }
  // Names are compared exactly, and an unknown mode falls through to the error below.
  for (const GitMode& m : kModes)
    if (m.name == req.Mode) return (this->*m.handler)();
  return gitFailure(opreg::Fail("invalid_parameter", "mode", base::Sprintf("%q is not a git operation", req.Mode)));
}

base::Error serveGitWorker(int in, int out, int) {
  auto line = files::readRequestLine(in);
  // Errors returned from here on mean that no answer was written. A failed git operation is not
  // one of them: it travels inside the answer.
  if (!line) return base::Errorf("git-worker: no request on stdin: %w", line.error());
  gitWorker w;
  if (auto r = base::UnmarshalJSON(*line, w.req); !r) return base::Errorf("git-worker: malformed request: %w", r.error());
  gitResponse answer = w.run();
  // Copied after run, which is what fills it in, and sent on failures too.
  answer.Caged = w.caged;
  return files::writeJSONLine(out, base::RefOf(answer));
}

base::Error RunGitWorker(int in, int out, int err) {
  // Root would run git on files the account controls with root's rights, so the process stops
  // before reading its input.
  if (::getuid() == 0) return base::New("git-worker must not run as root; it is started by kelvctl through su");
  return serveGitWorker(in, out, err);
}

// ---- the root side ----

base::Result<GitTarget> gitRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode) {
  auto w = files::workerAccountFor(ctx, account, false);
  if (!w) return base::Fail(w.error());
  return GitTarget{.account = w->account, .request = files::workerRequest<gitRequest>(*w, mode)};
}

// Compares text alone and does not look at the disk, so symbolic links are not resolved. The home
// itself counts as inside.
bool inAccountHome(std::string_view path, std::string_view account) {
  if (!path.starts_with('/')) return false;
  const std::string home = "/home/" + std::string(account);
  // Cleaning first removes ".." steps: /home/ann/../bob becomes /home/bob and is refused for ann.
  // The slash in the prefix test keeps /home/anna out as well.
  const std::string clean = base::CleanPath(std::string(path));
  return clean == home || clean.starts_with(home + "/");
}

bool lstatOK(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sends one request to a worker running as the account and returns its checked answer. ctx may be
// null, in which case the worker's notes are not passed on as warnings.
base::Result<gitResponse> runGitWorker(const opreg::Ctx* ctx, const state::Account& account, const gitRequest& req) {
  const std::string& user = account.Username;
  if (base::Error err = files::checkWorkerAccount(user)) return base::Fail(err);
  std::string kept, line;
  bool haveLine = false, overlong = false;
  // The newline ends the request, as serveGitWorker reads a single line.
  files::WorkerJob job{.word = "git-worker", .request = base::ToJSON(req) + "\n"};
  job.note = [&](std::string_view l) {
    std::string_view t = base::ascii::TrimSpace(l);
    if (t.empty()) return;
    if (ctx) ctx->Warnf("git: %s", t);
    // Notes are kept as a possible failure reason. The size is tested before appending, so the
    // text can pass 4096 bytes by one note, but does not keep growing.
    if (kept.size() < 4096) {
      kept.append(t);
      kept += '\n';
    }
  };
  // Data arrives in pieces of any size, so the answer is joined up to its first newline. The
  // pieces {"a": and 1}\nrest give {"a":1}, and "rest" is dropped.
  job.output = [&](std::string_view data) {
    if (haveLine || overlong) return;  // the rest is read and dropped
    size_t nl = data.find('\n');
    line.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl));
    // Bounds what a worker can make the root side hold in memory. The text gathered so far is
    // released and later pieces are ignored.
    if (line.size() > files::kMaxAnswerLine) {
      overlong = true;
      line.clear();
      return;
    }
    if (nl != std::string_view::npos) haveLine = true;
  };
  files::AccountWorker worker(user);
  const files::WorkerEnd end = worker.run(job);
  const sys::Completed& done = end.done;
  const base::Error& writeErr = end.writeErr;
  // The order of these checks matters: a worker that did not start, or has a late report, is dealt
  // with before its output is looked at.
  if (!end.started) return base::Fail(done.err);
  if (!end.late.empty()) return base::Fail(workerFailed(user, end.late));

  gitResponse answer;
  bool decoded = !overlong && !line.empty() && base::UnmarshalJSON(line, answer);
  if (overlong) return base::Fail(workerFailed(user, "the git worker's answer is longer than 32 MiB"));
  // Without a usable answer the reason is taken from the kept notes, then from how the process
  // ended, then from a fixed sentence.
  if (!decoded) {
    std::string reason(base::ascii::TrimSpace(kept));
    if (reason.empty() && done.err) reason = done.err.Message();
    if (reason.empty()) reason = "the git worker produced no answer";
    return base::Fail(workerFailed(user, reason));
  }
  // The worker's own failure keeps its code and field, so callers see it as if it had happened on
  // this side.
  if (answer.Error) return base::Fail(opreg::Fail(answer.Error->Code, answer.Error->Field, answer.Error->Message));
  // The answer comes from a process with the account's rights, so a path in it is checked again
  // before root-side code uses it.
  if (!answer.Path.empty() && !inAccountHome(answer.Path, user))
    return base::Fail(opreg::Fail("git_worker_failed", "", "the git worker answered a path outside the home"));
  // Looked at last: a worker may stop reading the request early because it failed, and its own
  // error above says more than a broken write.
  if (writeErr) return base::Fail(writeErr);
  return answer;
}

std::pair<std::string, bool> gitProbe(const opreg::Ctx* ctx, const state::Account& account, const gitRequest& req) {
  // A copy with the mode replaced, so the caller's request can still be used for its own
  // operation.
  gitRequest probe = req;
  probe.Mode = "probe";
  auto r = runGitWorker(ctx, account, probe);
  // The reason is dropped: callers learn that git cannot be used, not why.
  if (!r) return {"", false};
  return {r->Version, true};
}

}  // namespace kelvra::git
