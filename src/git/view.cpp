/*
 * Prepares the root side of a git operation and builds the views its results carry. gitLoad checks
 * the repository name, lets gitStart build the worker request and read the registry, then returns
 * a copy of the entry with the request filled from it. gitRepoView and gitDeployView turn that
 * entry into output and add a worker's answer when one is passed. Paths appear both absolute and
 * relative to /home/<account>, the second form through relToHome.
 */
#include "git/view.hpp"

#include <sys/stat.h>

#include "base/fmt.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

namespace {

std::string homeOf(std::string_view account) { return "/home/" + std::string(account); }

// What the root side looks at in a home is the account's word: a path
// outside it is never examined, and a final link is not followed.
bool presentIn(std::string_view account, const std::string& path, bool wantRepo) {
  if (!inAccountHome(path, account)) return false;
  struct stat st {};
  if (!wantRepo) return ::lstat(path.c_str(), &st) == 0;
  if (::lstat((path + "/.git").c_str(), &st) != 0) return false;
  // A regular file called .git counts too, since git writes one in linked worktrees and
  // submodules. A symbolic link of that name does not, because lstat reports the link itself.
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

}  // namespace

base::Error noSuchRepo(std::string_view account, std::string_view name) {
  return opreg::Fail("not_found", "name", base::Sprintf("%s has no repository called %q", account, name));
}

base::Result<GitStart> gitStart(const opreg::Ctx& ctx, std::string_view account, std::string_view mode) {
  auto target = gitRequestFor(ctx, account, mode);
  if (!target) return base::Fail(target.error());
  auto reg = LoadGitRegistry();
  if (!reg) return base::Fail(reg.error());
  return GitStart{std::move(target->account), std::move(target->request), std::move(*reg)};
}

base::Result<GitLoaded> gitLoad(const opreg::Ctx& ctx, std::string_view account, std::string_view name,
                                std::string_view mode) {
  if (base::Error err = gitCheckName(name)) return base::Fail(err);
  auto s = gitStart(ctx, account, mode);
  if (!s) return base::Fail(s.error());
  // A copy, not a reference: the account is moved out of s below, while the name is still needed
  // for the relative path.
  const std::string user = s->account.Username;
  const GitRepo* repo = s->reg.Repo(user, name);
  if (!repo) return base::Fail(noSuchRepo(user, name));
  // repo was found in s->reg, so the entry is copied out here before the registry is moved on the
  // next line.
  GitLoaded l{.account = std::move(s->account), .repo = *repo, .request = std::move(s->request)};
  l.reg = std::move(s->reg);
  // The worker resolves Path under its own home, so /home/ann/site is sent as "site".
  l.request.Path = relToHome(homeOf(user), l.repo.Path);
  l.request.Key = l.repo.Key;
  l.request.Token = l.repo.Token;
  l.request.HostKey = l.repo.HostKey;
  return l;
}

std::string relToHome(std::string_view home, std::string_view abs) {
  if (abs == home) return "";
  // The character after the prefix must be a slash. With home /home/ann, the path /home/anna/x has
  // an "a" at index 9 and comes back unchanged instead of losing part of a name.
  if (abs.size() > home.size() && abs.starts_with(home) && abs[home.size()] == '/')
    return std::string(abs.substr(home.size() + 1));
  return std::string(abs);
}

std::string shortSHA(std::string_view commit) { return std::string(commit.substr(0, 7)); }

GitRepoView gitRepoView(const GitRegistry&, const GitRepo& repo, const gitResponse* answer) {
  GitRepoView v{.Name = repo.Name,
                .Account = repo.Account,
                .Path = repo.Path,
                .Rel = relToHome(homeOf(repo.Account), repo.Path),
                .Remote = repo.Remote,
                .Branch = repo.Branch,
                .Source = repo.Source,
                .Key = repo.Key,
                .Token = repo.Token,
                .Protected = repo.Protected,
                .HostKey = repo.HostKey,
                .CreatedAt = repo.CreatedAt,
                .Present = presentIn(repo.Account, repo.Path, true)};
  if (answer)
    v.Live = GitLive{.Head = answer->Head,
                     .Branch = answer->Branch,
                     .Detached = answer->Detached,
                     .Dirty = answer->Dirty,
                     .Ahead = answer->Ahead,
                     .Behind = answer->Behind,
                     .Changes = answer->Changes,
                     .Upstream = answer->Upstream,
                     .Diverged = answer->Diverged};
  // Built from the registry alone, even when an answer is at hand. gitGet replaces it later with a
  // view made from a separate "releases" answer.
  v.Deploy = gitDeployView(repo, nullptr);
  return v;
}

std::optional<GitDeployView> gitDeployView(const GitRepo& repo, const gitResponse* answer) {
  if (!repo.Deploy) return std::nullopt;
  const GitDeploy& d = *repo.Deploy;
  // With an answer, Current is what the worker reports; without one it is what the registry
  // recorded.
  GitDeployView v{.Root = d.Root,
                  .Rel = relToHome(homeOf(repo.Account), d.Root),
                  .Ref = repo.Branch,
                  .Keep = d.Keep,
                  .Current = answer ? answer->Current : d.Current,
                  .Docroot = d.Root + "/current",
                  .At = d.At};
  // Without a listing there is nothing to contradict the registry, so a recorded release counts as
  // being on disk.
  auto onDisk = [&](std::string_view id) {
    if (!answer) return true;
    for (const GitReleaseOnDisk& r : answer->Releases)
      if (r.ID == id) return true;
    return false;
  };
  // Recorded releases come first, in registry order. An empty Current marks none of them as
  // current, even if an id were empty.
  for (const GitRelease& r : d.Releases)
    v.Releases.push_back(GitReleaseView{.ID = r.ID,
                                        .Commit = r.Commit,
                                        .Short = shortSHA(r.Commit),
                                        .Ref = r.Ref,
                                        .Subject = r.Subject,
                                        .At = r.At,
                                        .Files = r.Files,
                                        .Bytes = r.Bytes,
                                        .Current = !v.Current.empty() && r.ID == v.Current,
                                        .OnDisk = onDisk(r.ID)});
  // Releases found on disk but not recorded are appended with just their id and time. Recorded a
  // and b with b and c on disk give a (OnDisk false), b (true) and c (true, no commit or subject).
  if (answer)
    for (const GitReleaseOnDisk& r : answer->Releases) {
      bool recorded = false;
      for (const GitRelease& s : d.Releases) recorded = recorded || s.ID == r.ID;
      if (recorded) continue;
      v.Releases.push_back(GitReleaseView{
          .ID = r.ID, .At = r.At, .Current = !v.Current.empty() && r.ID == v.Current, .OnDisk = true});
    }
  return v;
}

}  // namespace kelvra::git
