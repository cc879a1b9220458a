// The worker's modes that make, remove and move working copies: clone,
// init, remove, fetch (and pull) and checkout.
#include <dirent.h>
#include <sys/stat.h>

#include "account/tree.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "files/home.hpp"
#include "git/gitworker.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

// Carries out git work inside an account's home and turns the outcome into a gitResponse. Clone
// and init resolve a destination that may not exist yet, while remove, fetch and checkout start
// from repoPath(). Clone and fetch run git with the environment of remoteEnv() and kRemoteLimit;
// init, checkout and the merge of a pull use env() and kLocalLimit. A git that could not be run
// (err) is told apart from one that exited with a failure (status), and every success except a
// removal is answered through describe().
base::Error symlinkLeaf(std::string_view shown) {
  return opreg::Fail("invalid_path", "path",
                     base::Sprintf("%s is a symbolic link; a repository directory has to be a real directory, because "
                                   "everything under it is written through this path",
                                   shown));
}

// Whether dir is a directory that holds at least one entry; `missingOrEmpty`
// says whether nothing at all, or an empty directory, is there.
bool holdsEntries(const std::string& dir, bool& missingOrEmpty) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    missingOrEmpty = true;
    return false;
  }
  // Cleared before the type check, so a plain file, a link or a directory that cannot be opened
  // gives false twice: it holds no entries, yet clone may not delete it.
  missingOrEmpty = false;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool any = false;
  // Hidden names count as entries, so a directory with nothing but .hidden in it is already in
  // use.
  while (dirent* e = ::readdir(d))
    if (std::string_view n = e->d_name; n != "." && n != "..") {
      any = true;
      break;
    }
  ::closedir(d);
  missingOrEmpty = !any;
  return any;
}

// The destination of clone and init: inside the home, need not exist, not
// a link.
base::Result<std::string> destination(const std::string& home, const gitRequest& req) {
  auto dest = files::resolveInHome(home, req.Path, false);
  if (!dest) return base::Fail(dest.error());
  struct stat st {};
  if (::lstat(dest->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::Fail(symlinkLeaf(req.Path));
  return *dest;
}

}  // namespace

// Works in two steps, first the history without files, then the files. An empty remote gets
// through the first step with status 0 and fails in the second, because HEAD names no commit
// there; the directory is then cleaned up.
gitResponse gitWorker::clone() {
  auto dest = destination(home, req);
  if (!dest) return gitFailure(dest.error());
  bool cleanable = false;
  // Also sets cleanable: true for a missing or empty directory, which a failed clone may delete
  // again, and false for a plain file, which has to stay.
  if (holdsEntries(*dest, cleanable))
    return gitFailure(opreg::Fail("path_in_use", "path",
                                  base::Sprintf("%s already has something in it; clone into a new directory", req.Path)));
  if (*dest == home) cleanable = false;  // never removed, whatever happens
  // Makes the parents alone, closed to other users; git creates the last directory itself.
  if (base::Error err = base::MkdirAll(base::DirOf(*dest), 0750)) return gitFailure(err);
  auto renv = remoteEnv(env());
  if (!renv) return gitFailure(renv.error());
  const std::string shown = redactGitURL(req.Remote);
  auto cleanUp = [&] {
    if (cleanable) (void)account::removeTreeBeneath(home, relIn(home, *dest));
  };

  std::vector<std::string> args = {"clone", "--no-tags", "--no-checkout"};
  if (!req.Branch.empty()) {
    args.push_back("--branch");
    args.push_back(req.Branch);
  }
  // The "--" ends the options, so a remote or path that begins with a dash is still read as an
  // argument.
  args.insert(args.end(), {"--", req.Remote, *dest});
  GitRun r = runGit(home, kRemoteLimit, renv->env, args);
  if (r.err) return gitFailure(r.err);
  if (r.status != 0) {
    cleanUp();
    return gitFailure(gitFail("clone_failed", "cloning " + shown, r.out, r.errout, r.status));
  }
  // With "-- ." git restores the files of HEAD without switching branches, so the copy stays on
  // the branch the clone set up.
  GitRun co = runInRepo(*dest, kRemoteLimit, renv->env, {"checkout", "HEAD", "--", "."});
  if (co.err) {
    cleanUp();
    return gitFailure(co.err);
  }
  if (co.status != 0) {
    cleanUp();
    return gitFailure(gitFail("clone_failed", "writing out the working copy of " + shown, co.out, co.errout, co.status));
  }
  gitResponse a = describe(*dest);
  a.Path = *dest;
  a.HostKey = hostKeyOf(renv->knownHosts);
  a.Message = "cloned " + shown;
  return a;
}

gitResponse gitWorker::initRepo() {
  auto dest = destination(home, req);
  if (!dest) return gitFailure(dest.error());
  struct stat st {};
  // Anything called .git counts, a file or a link too. A directory with other content is accepted,
  // since git init leaves those files in place.
  if (::lstat((*dest + "/.git").c_str(), &st) == 0)
    return gitFailure(opreg::Fail("path_in_use", "path", base::Sprintf("%s is already a repository", req.Path)));
  if (base::Error err = base::MkdirAll(*dest, 0750)) return gitFailure(err);
  // Passed explicitly, so the first branch does not depend on an init.defaultBranch setting.
  const std::string branch = req.Branch.empty() ? "main" : req.Branch;
  GitRun r = runGit(home, kLocalLimit, env(), {"init", "--initial-branch", branch, "--", *dest});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(gitFail("init_failed", "creating a repository in " + req.Path, r.out, r.errout, r.status));
  gitResponse a = describe(*dest);
  a.Path = *dest;
  a.Message = "created an empty repository on branch " + branch;
  return a;
}

gitResponse gitWorker::remove() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  if (*dir == home)
    return gitFailure(opreg::Fail("invalid_path", "path", "the home directory itself is not a repository"));
  if (base::Error err = account::removeTreeBeneath(home, relIn(home, *dir)))
    return gitFailure(opreg::Fail("remove_failed", "path", base::Sprintf("%s could not be removed: %v", req.Path, err)));
  gitResponse a;
  a.Path = *dir;
  a.Message = "removed the checkout at " + req.Path;
  return a;
}

// Serves fetch and pull alike. A pull that cannot fast-forward fails after the fetch has
// succeeded, so the remote-tracking branches are up to date even then.
gitResponse gitWorker::fetch(bool pull) {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  auto renv = remoteEnv(env());
  if (!renv) return gitFailure(renv.error());
  GitRun r = runInRepo(*dir, kRemoteLimit, renv->env, {"fetch", "--prune", "--no-tags", "origin"});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(gitFail("fetch_failed", "fetching from the remote of " + req.Path, r.out, r.errout, r.status));
  const std::string hostKey = hostKeyOf(renv->knownHosts);
  std::string message = "fetched";
  if (pull) {
    // Needs no remote environment, as it merges what the fetch just brought. A detached HEAD has
    // no @{upstream}, so git fails here and the answer is not_fast_forward.
    GitRun m = runInRepo(*dir, kLocalLimit, env(), {"merge", "--ff-only", "@{upstream}"});
    if (m.err) return gitFailure(m.err);
    if (m.status != 0)
      return gitFailure(opreg::Fail(
          "not_fast_forward", "",
          base::Sprintf("%s cannot be brought up to date without a merge: the branch here has commits the remote "
                        "does not. Publish from the remote's branch, or resolve it over SSH — %s",
                        req.Path, lastMeaningfulLine(m.errout + "\n" + m.out))));
    message = "brought up to date";
  }
  gitResponse a = describe(*dir);
  a.HostKey = hostKey;
  a.Message = message;
  return a;
}

gitResponse gitWorker::checkout() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  if (req.Discard) {
    // Takes the place of the dirty check below: --force would lose uncommitted work, which a
    // protected branch does not allow.
    if (base::Error err = refuseIfProtected(*dir, "throwing away work that is not committed")) return gitFailure(err);
  } else {
    GitRun s = runInRepo(*dir, kLocalLimit, env(), {"status", "--porcelain=v1", "-z"});
    if (s.err) return gitFailure(s.err);
    // The porcelain listing includes untracked files, so a single new file is enough to refuse the
    // switch.
    if (s.status == 0 && !parseGitStatus(s.out).empty())
      return gitFailure(opreg::Fail("working_tree_dirty", "",
                                    base::Sprintf("%s has changes that are not committed; switching would throw them "
                                                  "away. Commit them over SSH, or ask again with discard",
                                                  req.Path)));
  }
  std::vector<std::string> args = {"checkout"};
  if (req.Discard) args.push_back("--force");
  // The "--" after the ref makes git read it as a revision even when a file has the same name.
  args.insert(args.end(), {req.Ref, "--"});
  GitRun r = runInRepo(*dir, kLocalLimit, env(), args);
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(gitFail("checkout_failed", "switching " + req.Path + " to " + req.Ref, r.out, r.errout, r.status));
  gitResponse a = describe(*dir);
  a.Message = "switched to " + req.Ref;
  return a;
}

}  // namespace kelvra::git
