/*
 * Reports how a repository and its upstream differ, stores protected branch names, saves HEAD
 * under a new branch, and hard-resets to the upstream. The free functions check parameters, load
 * account, repository and request with gitLoad, and, except for gitProtect, hand the request to
 * runGitWorker. The gitWorker methods in the second half run git in the repository and answer with
 * a gitResponse, into which their errors are folded as well. Protection links the two halves:
 * gitProtect writes the names to the registry, and gitReset later copies them into the request.
 */
#include "git/recovery.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "git/gitworker.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

namespace {

// Upper bound on the overlapping paths in one answer. Exactly 200 pass untouched; 201 are cut to
// 200 and flagged as truncated.
constexpr size_t kMaxOverlap = 200;

// Shared tail of the calls that change a repository. The request must be complete before this
// point, since it goes to the worker as it stands. A worker error is returned before anything is
// logged, so the log line appears only for work that succeeded.
base::Result<GitChanged> ranWith(opreg::Ctx& ctx, GitLoaded& l) {
  auto a = runGitWorker(&ctx, l.account, l.request);
  if (!a) return base::Fail(a.error());
  ctx.Logf("%s: %s: %s", l.account.Username, l.repo.Name, a->Message);
  return GitChanged{.Account = l.account.Username, .Name = l.repo.Name, .Message = a->Message,
                    .Repo = gitRepoView(l.reg, l.repo, &*a)};
}

}  // namespace

base::Result<GitDivergenceView> gitDivergence(opreg::Ctx& ctx, const GitDivergenceParams& p) {
  auto l = gitLoad(ctx, p.Account, p.Name, "divergence");
  if (!l) return base::Fail(l.error());
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  return GitDivergenceView{.Account = l->account.Username,
                           .Name = l->repo.Name,
                           .Branch = a->Branch,
                           .Upstream = a->Upstream,
                           .Ahead = a->Ahead,
                           .Behind = a->Behind,
                           .Diverged = a->Diverged,
                           .Dirty = a->Dirty,
                           .LocalOnly = a->LocalOnly,
                           .RemoteOnly = a->RemoteOnly,
                           .Overlap = a->Overlap,
                           .Truncated = a->Truncated};
}

base::Result<GitChanged> gitProtect(opreg::Ctx& ctx, const GitProtectParams& p) {
  // Names are split and checked before the repository is loaded, so one bad name rejects the whole
  // call with the registry unchanged.
  std::vector<std::string> names = textfmt::splitList(p.Branch);
  for (const std::string& n : names)
    if (base::Error err = gitCheckRef("branch", n)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "inspect");
  if (!l) return base::Fail(l.error());
  GitRepo repo = l->repo;
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
        // The entry is looked up again in the registry handed to this callback, because the copy
        // loaded earlier may be out of date or its repository gone by now.
        GitRepo* fresh = reg.Repo(repo.Account, repo.Name);
        if (!fresh) return base::Fail(noSuchRepo(repo.Account, repo.Name));
        // Replaces the whole list instead of adding to it: protecting main and then dev leaves
        // only dev. An empty list lifts the protection.
        fresh->SetProtected(names);
        // Copied out so that the message and the view below show what was stored, not what was
        // loaded.
        repo = *fresh;
        return true;
      }))
    return base::Fail(err);
  const std::string message = repo.Protected.empty()
                                  ? "took the branch protection off " + repo.Name
                                  : "protected " + textfmt::Join(repo.Protected, ", ") + " in " + repo.Name;
  ctx.Logf("%s: %s", repo.Account, message);
  return GitChanged{.Account = repo.Account, .Name = repo.Name, .Message = message,
                    .Repo = gitRepoView(l->reg, repo, nullptr)};
}

base::Result<GitChanged> gitBranchSave(opreg::Ctx& ctx, const GitBranchSaveParams& p) {
  // Trimming serves this test only: a name of blanks counts as missing, while any other name goes
  // on to gitCheckRef exactly as given.
  if (base::ascii::TrimSpace(p.Branch).empty())
    return base::Fail(opreg::Fail("parameter_required", "branch", "give the branch a name"));
  if (base::Error err = gitCheckRef("branch", p.Branch)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "branch-save");
  if (!l) return base::Fail(l.error());
  l->request.NewBranch = p.Branch;
  return ranWith(ctx, *l);
}

base::Result<GitChanged> gitReset(opreg::Ctx& ctx, const GitResetParams& p) {
  // Tested before anything is loaded, so an unconfirmed call touches neither the registry nor the
  // worker.
  if (!p.Confirm)
    return base::Fail(opreg::Fail("confirmation_required", "confirm",
                                  "this throws away every commit that is only on this machine; keep them on a branch "
                                  "first if you want them, then repeat with confirm"));
  auto l = gitLoad(ctx, p.Account, p.Name, "reset");
  if (!l) return base::Fail(l.error());
  // The worker sees only the request, so the protected names have to be copied in before ranWith
  // sends it.
  l->request.Protected = l->repo.Protected;
  return ranWith(ctx, *l);
}

// ---- the worker side ----

base::Result<std::string> gitWorker::upstreamOf(const std::string& dir) {
  GitRun r = runInRepo(dir, kLocalLimit, env(), {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"});
  if (r.err) return base::Fail(r.err);
  // Git ends its output with a newline, which would spoil ranges built from the name, such as
  // origin/main..HEAD.
  std::string u(base::ascii::TrimSpace(r.out));
  if (r.status != 0 || u.empty())
    return base::Fail(opreg::Fail(
        "no_upstream", "",
        base::Sprintf("%s follows no branch on a remote, so there is nothing to compare it with or to take back",
                      req.Path)));
  return u;
}

// Lists at most the 50 newest commits in the range. A non-zero exit from git gives an empty list,
// not an error, so an empty result does not prove that the range is empty.
base::Result<std::vector<GitCommit>> gitWorker::commitsBetween(const std::string& dir, const std::string& range) {
  GitRun r = runInRepo(dir, kLocalLimit, env(), {"log", "--no-color", "-n", "50", std::string(kCommitFormat), range, "--"});
  if (r.err) return base::Fail(r.err);
  std::vector<GitCommit> out;
  if (r.status != 0) return out;
  for (std::string_view rest = r.out; !rest.empty();) {
    size_t nl = rest.find('\n');
    // Lines that parseGitCommit cannot read are skipped. Without a final newline, nl is npos and
    // substr takes the whole remainder.
    if (auto c = parseGitCommit(rest.substr(0, nl))) out.push_back(std::move(*c));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

base::Result<std::set<std::string>> gitWorker::changedPaths(const std::string& dir, const std::string& range) {
  // With -z git separates paths by NUL and leaves them unquoted, so names with newlines or
  // non-ASCII letters arrive intact. The output a.txt NUL b.txt NUL yields two entries.
  GitRun r = runInRepo(dir, kLocalLimit, env(), {"diff", "--no-color", "--name-only", "-z", range, "--"});
  if (r.err) return base::Fail(r.err);
  std::set<std::string> out;
  if (r.status != 0) return out;
  for (std::string_view rest = r.out; !rest.empty();) {
    size_t nul = rest.find('\0');
    if (nul != 0) out.emplace(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

gitResponse gitWorker::divergence() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  auto up = upstreamOf(*dir);
  if (!up) return gitFailure(up.error());
  gitResponse a = describe(*dir);
  a.Upstream = *up;
  auto local = commitsBetween(*dir, *up + "..HEAD");
  if (!local) return gitFailure(local.error());
  auto remote = commitsBetween(*dir, "HEAD.." + *up);
  if (!remote) return gitFailure(remote.error());
  a.LocalOnly = std::move(*local);
  a.RemoteOnly = std::move(*remote);
  // Both sides are compared with their common ancestor. Diffing the two tips directly would give
  // the same paths for either side and say nothing about who changed them.
  GitRun base = runInRepo(*dir, kLocalLimit, env(), {"merge-base", "HEAD", *up});
  const std::string b(base::ascii::TrimSpace(base.out));
  // Unrelated histories have no merge base; the commit lists are still returned, with no overlap
  // worked out.
  if (base.err || base.status != 0 || b.empty()) return a;
  auto ours = changedPaths(*dir, b + "..HEAD");
  if (!ours) return gitFailure(ours.error());
  auto theirs = changedPaths(*dir, b + ".." + *up);
  if (!theirs) return gitFailure(theirs.error());
  // Needs both inputs sorted, which std::set guarantees. Ours {a, b} and theirs {b, c} give b.
  std::set_intersection(ours->begin(), ours->end(), theirs->begin(), theirs->end(), std::back_inserter(a.Overlap));
  if (a.Overlap.size() > kMaxOverlap) {
    a.Overlap.resize(kMaxOverlap);
    a.Truncated = true;
  }
  return a;
}

gitResponse gitWorker::branchSave() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  const std::string& n = req.NewBranch;
  if (n.empty()) return gitFailure(opreg::Fail("parameter_required", "new_branch", "give the branch a name"));
  // Creates the branch at HEAD without switching to it, so uncommitted changes are not part of it.
  // The -- keeps a name that starts with a dash from being read as an option.
  GitRun r = runInRepo(*dir, kLocalLimit, env(), {"branch", "--", n, "HEAD"});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0) {
    // Git reports a taken name only through its message text, so both output streams are searched,
    // ignoring case.
    if (base::ascii::ToLower(r.errout + r.out).find("already exists") != std::string::npos)
      return gitFailure(opreg::Fail("already_exists", "new_branch",
                                    base::Sprintf("%s already has a branch called %q", req.Path, n)));
    return gitFailure(gitFail("branch_failed", "creating the branch " + n + " in " + req.Path, r.out, r.errout, r.status));
  }
  gitResponse a = describe(*dir);
  a.Message = "kept this work on the branch " + n;
  return a;
}

gitResponse gitWorker::reset() {
  auto dir = repoPath();
  if (!dir) return gitFailure(dir.error());
  // Must come before the reset, which cannot be undone from here.
  if (base::Error err = refuseIfProtected(*dir, "throwing away every commit that is only here")) return gitFailure(err);
  auto up = upstreamOf(*dir);
  if (!up) return gitFailure(up.error());
  // Moves the current branch to the upstream as this clone has it recorded, since no fetch is run
  // in this method. Uncommitted changes to tracked files are lost along with the local commits.
  GitRun r = runInRepo(*dir, kLocalLimit, env(), {"reset", "--hard", *up, "--"});
  if (r.err) return gitFailure(r.err);
  if (r.status != 0)
    return gitFailure(gitFail("reset_failed", "taking " + *up + " back into " + req.Path, r.out, r.errout, r.status));
  // Described after the reset, so the answer shows the new state.
  gitResponse a = describe(*dir);
  a.Message = "took " + *up + " back into the working copy";
  return a;
}

}  // namespace kelvra::git
