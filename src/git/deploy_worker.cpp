// The worker's deployment modes: checking a deploy root, listing its
// releases, publishing a commit and putting an older release back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "account/tree.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/time.hpp"
#include "files/home.hpp"
#include "git/deploy.hpp"
#include "git/export.hpp"
#include "git/gitworker.hpp"
#include "git/registry.hpp"
#include "git/view.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

bool inside(const std::string& path, std::string other) {
  while (other.size() > 1 && other.ends_with('/')) other.pop_back();
  return path.starts_with(other + "/");
}

base::Error refuseLinkRoot(const std::string& abs, std::string_view shown) {
  struct stat st {};
  if (::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return opreg::Fail("invalid_path", "path",
                       base::Sprintf("%s is a symbolic link; a repository directory has to be a real directory, "
                                     "because everything under it is written through this path",
                                     shown));
  return nullptr;
}

}  // namespace

std::string relIn(const std::string& home, const std::string& abs) {
  return abs.size() > home.size() ? abs.substr(home.size() + 1) : "";
}

std::string readLinkName(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string t(buf, static_cast<size_t>(n));
  while (t.size() > 1 && t.ends_with('/')) t.pop_back();
  size_t slash = t.rfind('/');
  return slash == std::string::npos ? t : t.substr(slash + 1);
}

std::vector<GitReleaseOnDisk> readReleases(const std::string& dir, const std::string& current) {
  std::vector<GitReleaseOnDisk> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!isReleaseName(name)) continue;
    struct stat st {};
    if (::fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(GitReleaseOnDisk{.ID = name,
                                   .At = base::Time::Unix(st.st_mtim.tv_sec, 0).UTC().RFC3339(),
                                   .Current = name == current});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ID > b.ID; });
  return out;
}

base::Result<std::string> gitWorker::deployRoot(const std::string& repoDir) {
  auto root = files::resolveInHome(home, req.Deploy, false);
  if (!root) return base::Fail(root.error());
  if (base::Error err = refuseLinkRoot(*root, req.Deploy)) return base::Fail(err);
  if (*root == home)
    return base::Fail(opreg::Fail("invalid_path", "deploy", "the home directory itself cannot hold releases"));
  if (*root == repoDir || inside(*root, repoDir) || inside(repoDir, *root))
    return base::Fail(opreg::Fail(
        "invalid_path", "deploy",
        base::Sprintf("the releases directory and the checkout cannot contain one another (%s, %s)", req.Deploy,
                      req.Path)));
  return *root;
}

base::Error gitWorker::flipCurrent(const std::string& root, const std::string& name) {
  const std::string tmp = root + "/.current." + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const std::string target = "releases/" + name;
  if (::symlink(target.c_str(), tmp.c_str()) != 0)
    return opreg::Fail("deploy_failed", "",
                       base::Sprintf("the release link could not be written: symlink %s %s: %v", target, tmp,
                                     base::Errno(errno)));
  if (::rename(tmp.c_str(), (root + "/current").c_str()) != 0) {
    base::Error err = base::Errorf("rename %s %s: %v", tmp, root + "/current", base::Errno(errno));
    ::unlink(tmp.c_str());
    return opreg::Fail("deploy_failed", "", base::Sprintf("the release link could not be moved: %v", err));
  }
  return nullptr;
}

std::vector<std::string> gitWorker::prune(const std::string& releasesDir, const std::string& fresh,
                                          const std::string& previous, int64_t keep) {
  std::vector<std::string> removed;
  const int64_t k = std::max<int64_t>(keep, 2);
  std::vector<GitReleaseOnDisk> all = readReleases(releasesDir, "");
  for (size_t i = static_cast<size_t>(std::min<int64_t>(k, static_cast<int64_t>(all.size()))); i < all.size(); i++) {
    const std::string& n = all[i].ID;
    if (n == fresh || n == previous) continue;
    if (!account::removeTreeBeneath(home, relIn(home, releasesDir + "/" + n))) removed.push_back(n);
  }
  return removed;
}

gitResponse gitWorker::listing(const std::string& root) {
  gitResponse a;
  a.Path = root;
  a.Current = readLinkName(root + "/current");
  a.Releases = readReleases(root + "/releases", a.Current);
  return a;
}

gitResponse gitWorker::deployCheck() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  auto root = deployRoot(*dir);
  if (!root) return gitFailure(root.error());
  return listing(*root);
}

gitResponse gitWorker::releases() {
  auto root = files::resolveInHome(home, req.Deploy, true);
  if (!root) return gitFailure(root.error());
  if (base::Error err = refuseLinkRoot(*root, req.Deploy)) return gitFailure(err);
  return listing(*root);
}

gitResponse gitWorker::deploy() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  auto root = deployRoot(*dir);
  if (!root) return gitFailure(root.error());
  auto renv = remoteEnv(env());
  if (!renv) return gitFailure(renv.error());
  bool fetched = false;
  GitRun origin = runInRepo(*dir, kLocalLimit, renv->env, {"remote", "get-url", "origin"});
  if (!origin.err && origin.status == 0) {
    GitRun f = runInRepo(*dir, kRemoteLimit, renv->env, {"fetch", "--prune", "--no-tags", "origin"});
    if (f.err) return gitFailure(f.err);
    if (f.status != 0)
      return gitFailure(gitFail("fetch_failed", "fetching before publishing " + req.Path, f.out, f.errout, f.status));
    fetched = true;
  }
  if (req.Ref.empty())
    return gitFailure(opreg::Fail("parameter_required", "ref", "say which branch, tag or commit to publish"));
  std::string commit, source;
  if (fetched) {
    GitRun r = runInRepo(*dir, kLocalLimit, env(),
                         {"rev-parse", "--verify", "--end-of-options", "refs/remotes/origin/" + req.Ref + "^{commit}"});
    if (r.err) return gitFailure(r.err);
    if (r.status == 0) {
      commit = std::string(base::ascii::TrimSpace(r.out));
      source = "origin/" + req.Ref;
    }
  }
  if (commit.empty()) {
    GitRun r = runInRepo(*dir, kLocalLimit, env(), {"rev-parse", "--verify", "--end-of-options", req.Ref + "^{commit}"});
    if (r.err) return gitFailure(r.err);
    if (r.status != 0)
      return gitFailure(opreg::Fail("ref_not_found", "ref",
                                    base::Sprintf("%s does not name a commit in %s", req.Ref, req.Path)));
    commit = std::string(base::ascii::TrimSpace(r.out));
    source = "the checkout";
  }
  const base::Time at = base::Time::Now().UTC();
  GitRun subj = runInRepo(*dir, kLocalLimit, env(), {"log", "-1", "--no-color", "--pretty=format:%s", commit});
  const std::string subject = !subj.err && subj.status == 0 ? std::string(base::ascii::TrimSpace(subj.out)) : "";
  const std::string id = GitReleaseID(at, commit);
  const std::string releasesDir = *root + "/releases";
  if (base::Error err = base::MkdirAll(releasesDir, 0755))
    return gitFailure(opreg::Fail("deploy_failed", "deploy", base::Sprintf("%s could not be created: %v", req.Deploy, err)));
  std::string name;
  for (int n = 1; n <= 51 && name.empty(); n++) {
    std::string candidate = n == 1 ? id : base::Sprintf("%s-%d", id, static_cast<int64_t>(n));
    struct stat st {};
    if (::lstat((releasesDir + "/" + candidate).c_str(), &st) != 0) name = candidate;
  }
  if (name.empty())
    return gitFailure(opreg::Fail(
        "deploy_failed", "",
        base::Sprintf("%s has been published fifty times in the same second; something is republishing in a loop", id)));
  const std::string staging = releasesDir + "/.staging-" + name;
  (void)account::removeTreeBeneath(home, relIn(home, staging));
  if (::mkdir(staging.c_str(), 0755) != 0) return gitFailure(base::PathError("mkdir", staging, errno));
  auto tree = exportTree(*dir, renv->env, commit, staging);
  if (!tree) {
    (void)account::removeTreeBeneath(home, relIn(home, staging));
    return gitFailure(tree.error());
  }
  if (::rename(staging.c_str(), (releasesDir + "/" + name).c_str()) != 0) {
    base::Error err = base::Errorf("rename %s %s: %v", staging, releasesDir + "/" + name, base::Errno(errno));
    (void)account::removeTreeBeneath(home, relIn(home, staging));
    return gitFailure(
        opreg::Fail("deploy_failed", "deploy", base::Sprintf("the release could not be put in place: %v", err)));
  }
  const std::string previous = readLinkName(*root + "/current");
  if (base::Error err = flipCurrent(*root, name)) return gitFailure(err);
  gitResponse a;
  a.HostKey = hostKeyOf(renv->knownHosts);
  a.Pruned = prune(releasesDir, name, previous, req.Keep);
  a.Releases = readReleases(releasesDir, name);
  a.Path = *dir;
  a.Current = name;
  a.Previous = previous;
  a.Files = tree->files;
  a.Bytes = tree->bytes;
  a.Head = GitCommit{.Commit = commit, .Short = shortSHA(commit), .Subject = subject, .At = at.RFC3339()};
  a.Message = fetched ? "fetched and published " + shortSHA(commit) + " from " + source + " as " + name
                      : "published " + shortSHA(commit) + " as " + name;
  return a;
}

gitResponse gitWorker::rollback() {
  auto root = files::resolveInHome(home, req.Deploy, true);
  if (!root) return gitFailure(root.error());
  if (base::Error err = refuseLinkRoot(*root, req.Deploy)) return gitFailure(err);
  const std::string current = readLinkName(*root + "/current");
  std::vector<GitReleaseOnDisk> list = readReleases(*root + "/releases", current);
  if (list.empty())
    return gitFailure(opreg::Fail("no_release", "",
                                  base::Sprintf("there is nothing published in %s to go back to", req.Deploy)));
  auto at = [&](std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const GitReleaseOnDisk& r) { return r.ID == id; });
  };
  std::string target = req.ReleaseID;
  if (target.empty()) {
    auto cur = at(current);
    if (cur == list.end()) target = list.front().ID;
    else if (cur + 1 == list.end())
      return gitFailure(opreg::Fail(
          "no_previous_release", "",
          base::Sprintf("%s is the oldest release still on this machine; there is nothing before it", current)));
    else target = (cur + 1)->ID;
  }
  if (at(target) == list.end())
    return gitFailure(opreg::Fail("release_not_found", "release",
                                  base::Sprintf("release %q is not on this machine any more", target)));
  if (target == current)
    return gitFailure(opreg::Fail("already_current", "release", base::Sprintf("%s is what is being served now", target)));
  if (base::Error err = flipCurrent(*root, target)) return gitFailure(err);
  gitResponse a;
  a.Path = *root;
  a.Current = target;
  a.Previous = current;
  a.Releases = readReleases(*root + "/releases", target);
  a.Message = "put " + target + " back in place of " + current;
  return a;
}

}  // namespace kelvra::git
