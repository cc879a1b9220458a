/*
 * Answers the read operations on the root side. gitList works from the account's registry snapshot
 * and a probe of git, while the others go through gitLoad, run the worker in a matching mode and
 * copy its answer into a view. Parameters that gitCheckRef covers are checked before the registry
 * is loaded or a worker started. gitGet and gitList still answer from the registry when the worker
 * fails; status, log, branches and diff return the worker's error.
 */
#include "git/views.hpp"

#include <sys/stat.h>

#include "base/fmt.hpp"
#include "git/remote.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

base::Result<GitList> gitList(opreg::Ctx& ctx, const GitListParams& p) {
  auto t = gitStart(ctx, p.Account, "probe");
  if (!t) return base::Fail(t.error());
  const std::string& user = t->account.Username;
  GitList out{.Account = user};
  // A failed probe does not end the listing: it leaves Available false and Version empty, and the
  // records below are still returned.
  auto [version, ok] = gitProbe(&ctx, t->account, t->request);
  out.Available = ok;
  out.Version = version;
  // No answer is passed, so the entries carry no Live part and listing many repositories costs no
  // worker run beyond the probe.
  for (const GitRepo& r : t->reg.ReposOf(user)) out.Repos.push_back(gitRepoView(t->reg, r, nullptr));
  for (const GitKey& k : t->reg.KeysOf(user)) out.Keys.push_back(gitKeyView(t->reg, k));
  for (const GitToken& tok : t->reg.TokensOf(user)) out.Tokens.push_back(gitTokenViewOf(t->reg, tok));
  return out;
}

base::Result<GitRepoView> gitGet(opreg::Ctx& ctx, const GitRepoParams& p) {
  auto l = gitLoad(ctx, p.Account, p.Name, "inspect");
  if (!l) return base::Fail(l.error());
  std::optional<gitResponse> answer;
  struct stat st {};
  // The worker is not started when the recorded path lies outside the home or is gone. The entry
  // is still shown, without its Live part.
  if (inAccountHome(l->repo.Path, l->account.Username) && ::lstat(l->repo.Path.c_str(), &st) == 0) {
    auto a = runGitWorker(&ctx, l->account, l->request);
    if (a) answer = std::move(*a);
    else ctx.Warnf("warning: %s: %v", l->repo.Name, a.error());
  }
  GitRepoView view = gitRepoView(l->reg, l->repo, answer ? &*answer : nullptr);
  if (l->repo.Deploy) {
    // A second request based on the first, because the release listing is a mode of its own. The
    // deployment root goes out relative to the home, like Path.
    gitRequest rel = l->request;
    rel.Mode = "releases";
    rel.Deploy = relToHome("/home/" + l->account.Username, l->repo.Deploy->Root);
    // A failure here is dropped and leaves the Deploy view that gitRepoView made from the
    // registry.
    if (auto listing = runGitWorker(&ctx, l->account, rel)) view.Deploy = gitDeployView(l->repo, &*listing);
  }
  return view;
}

base::Result<GitStatusView> gitStatus(opreg::Ctx& ctx, const GitRepoParams& p) {
  auto l = gitLoad(ctx, p.Account, p.Name, "inspect");
  if (!l) return base::Fail(l.error());
  // Unlike gitGet, there is nothing useful to show without the working copy, so a worker failure
  // is the result.
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  return GitStatusView{.Account = l->account.Username,
                       .Name = l->repo.Name,
                       .Path = l->repo.Path,
                       .Branch = a->Branch,
                       .Detached = a->Detached,
                       .Head = a->Head,
                       .Dirty = a->Dirty,
                       .Ahead = a->Ahead,
                       .Behind = a->Behind,
                       .Changes = a->Changes};
}

base::Result<GitLogView> gitLog(opreg::Ctx& ctx, const GitLogParams& p) {
  if (base::Error err = gitCheckRef("ref", p.Ref)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "log");
  if (!l) return base::Fail(l.error());
  l->request.Ref = p.Ref;
  // Passed on as given; the worker replaces a value outside its range with its default.
  l->request.Limit = p.Limit;
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  return GitLogView{.Account = l->account.Username, .Name = l->repo.Name, .Ref = p.Ref, .Commits = a->Commits,
                    .Truncated = a->Truncated};
}

base::Result<GitBranchView> gitBranches(opreg::Ctx& ctx, const GitRepoParams& p) {
  auto l = gitLoad(ctx, p.Account, p.Name, "branches");
  if (!l) return base::Fail(l.error());
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  return GitBranchView{.Account = l->account.Username, .Name = l->repo.Name, .Branches = a->Branches,
                       .Truncated = a->Truncated};
}

base::Result<GitDiffView> gitDiff(opreg::Ctx& ctx, const GitDiffParams& p) {
  if (base::Error err = gitCheckRef("from", p.From)) return base::Fail(err);
  if (base::Error err = gitCheckRef("to", p.To)) return base::Fail(err);
  // The worker ignores Since when Ref is empty, so From "main" alone would otherwise be answered
  // as a plain comparison of the working copy. Accepted are neither, To alone, or both.
  if (!p.From.empty() && p.To.empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "to",
        base::Sprintf("name what to compare %s against, or leave both out to compare the working copy", p.From)));
  auto l = gitLoad(ctx, p.Account, p.Name, "diff");
  if (!l) return base::Fail(l.error());
  l->request.Since = p.From;
  l->request.Ref = p.To;
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  // The worker produces the patch whether or not it was asked for, and p.Patch decides here if it
  // is returned. Truncated covers the row list and the patch together.
  return GitDiffView{.Account = l->account.Username,
                     .Name = l->repo.Name,
                     .From = p.From,
                     .To = p.To,
                     .Stat = a->Stat,
                     .Patch = p.Patch ? a->Diff : "",
                     .Truncated = a->Truncated};
}

}  // namespace kelvra::git
