#include "git/deploy.hpp"

#include <re2/re2.h>

#include <functional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "git/remote.hpp"
#include "git/tokens.hpp"
#include "opreg/failure.hpp"

namespace kelvra::git {

bool isReleaseName(std::string_view name) {
  static const re2::RE2 id("^[0-9]{8}T[0-9]{6}Z-[0-9a-f]{7,40}$");
  static const re2::RE2 suffixed("^([0-9]{8}T[0-9]{6}Z-[0-9a-f]{7,40})-([2-9]|[1-4][0-9]|5[01])$");
  return re2::RE2::FullMatch(name, id) || re2::RE2::FullMatch(name, suffixed);
}

namespace {

// After a publish or a rollback: the change filed under the registry lock
// (a failed save only warns: the release is served either way), logged,
// and the result with the deployment view of the worker's listing.
GitChanged served(opreg::Ctx& ctx, const GitLoaded& l, const gitResponse& a,
                  const std::function<void(GitRepo&)>& record, std::string_view warning) {
  const std::string& user = l.account.Username;
  GitRepo repo = l.repo;
  record(repo);
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
        GitRepo* fresh = reg.Repo(user, repo.Name);
        if (!fresh || !fresh->Deploy) return false;
        record(*fresh);
        return true;
      }))
    ctx.Warnf(warning, a.Current, err);
  ctx.Logf("%s: %s: %s", user, repo.Name, a.Message);
  GitRepoView view = gitRepoView(l.reg, repo, nullptr);
  view.Deploy = gitDeployView(repo, &a);
  return GitChanged{.Account = user, .Name = repo.Name, .Message = a.Message, .Repo = std::move(view),
                    .Release = a.Current, .Previous = a.Previous};
}

}  // namespace

base::Result<std::string> gitValidateDeployRoot(opreg::Ctx& ctx, const state::Account& account, gitRequest req) {
  req.Mode = "deploy-check";
  auto a = runGitWorker(&ctx, account, req);
  if (!a) return base::Fail(a.error());
  return a->Path;
}

base::Result<GitChanged> gitDeployConfigure(opreg::Ctx& ctx, const GitDeployConfigureParams& p) {
  const std::string root(base::ascii::TrimSpace(p.Root));
  if (root.empty()) return base::Fail(opreg::Fail("parameter_required", "root", "name the directory the releases go in"));
  if (base::Error err = gitCheckRef("ref", p.Ref)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "releases");
  if (!l) return base::Fail(l.error());
  int64_t keep = p.Keep;
  if (keep == 0) keep = l->repo.Deploy && l->repo.Deploy->Keep >= 1 ? l->repo.Deploy->Keep : 5;
  if (keep < 2)
    return base::Fail(
        opreg::Fail("invalid_parameter", "keep", "keep at least two releases: one is what a rollback would need"));
  if (keep > 50)
    return base::Fail(
        opreg::Fail("invalid_parameter", "keep", "keeping more than 50 releases fills a home before anybody notices"));
  l->request.Deploy = root;
  auto resolved = gitValidateDeployRoot(ctx, l->account, l->request);
  if (!resolved) return base::Fail(resolved.error());
  const std::string& user = l->account.Username;
  GitRepo repo;
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
        GitRepo* fresh = reg.Repo(user, l->repo.Name);
        if (!fresh) return base::Fail(noSuchRepo(user, l->repo.Name));
        if (!fresh->Deploy) fresh->Deploy = GitDeploy{};
        fresh->Deploy->Root = *resolved;
        fresh->Deploy->Keep = keep;
        if (!p.Ref.empty()) fresh->Branch = p.Ref;
        repo = *fresh;
        return true;
      }))
    return base::Fail(err);
  const std::string message = base::Sprintf("%s publishes to %s, keeping %d releases", repo.Name, *resolved, keep);
  ctx.Logf("%s: %s", user, message);
  ctx.Logf("point the website's document root at %s to serve it", *resolved + "/current");
  return GitChanged{.Account = user, .Name = repo.Name, .Message = message, .Repo = gitRepoView(l->reg, repo, nullptr)};
}

base::Result<GitChanged> gitDeploy(opreg::Ctx& ctx, const GitDeployParams& p) {
  if (base::Error err = gitCheckRef("ref", p.Ref)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "deploy");
  if (!l) return base::Fail(l.error());
  const std::string& user = l->account.Username;
  if (!l->repo.Deploy || l->repo.Deploy->Root.empty())
    return base::Fail(opreg::Fail(
        "deploy_not_configured", "name",
        base::Sprintf("%q has no releases directory yet — say where it publishes to first", l->repo.Name)));
  const std::string ref = p.Ref.empty() ? l->repo.Branch : p.Ref;
  if (ref.empty())
    return base::Fail(opreg::Fail("parameter_required", "ref", "say which branch, tag or commit to publish"));
  if (base::Error err = gitTokenFor(l->reg, l->repo)) return base::Fail(err);
  l->request.Ref = ref;
  l->request.Deploy = relToHome("/home/" + user, l->repo.Deploy->Root);
  l->request.Keep = l->repo.Deploy->Keep;
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  const std::string at = base::Time::Now().UTC().RFC3339();
  auto record = [&](GitRepo& r) {
    GitDeploy& d = *r.Deploy;
    d.AddRelease(GitRelease{.ID = a->Current,
                            .Commit = a->Head ? a->Head->Commit : "",
                            .Ref = ref,
                            .Subject = a->Head ? a->Head->Subject : "",
                            .At = at,
                            .Files = a->Files,
                            .Bytes = a->Bytes});
    d.Current = a->Current;
    d.Previous = a->Previous;
    d.At = at;
    if (!a->HostKey.empty()) r.HostKey = a->HostKey;
  };
  GitChanged out = served(ctx, *l, *a, record, "warning: %s is published and serving, but the record could not be written: %v");
  for (const std::string& n : a->Pruned) ctx.Logf("pruned release %s", n);
  out.Pruned = a->Pruned;
  return out;
}

base::Result<GitChanged> gitRollback(opreg::Ctx& ctx, const GitRollbackParams& p) {
  auto l = gitLoad(ctx, p.Account, p.Name, "rollback");
  if (!l) return base::Fail(l.error());
  const std::string& user = l->account.Username;
  if (!l->repo.Deploy || l->repo.Deploy->Root.empty())
    return base::Fail(opreg::Fail("deploy_not_configured", "name",
                                  base::Sprintf("%q publishes nowhere, so there is nothing to put back", l->repo.Name)));
  if (!p.Release.empty() && !isReleaseName(p.Release))
    return base::Fail(
        opreg::Fail("invalid_parameter", "release", base::Sprintf("%q is not a release name", p.Release)));
  l->request.Deploy = relToHome("/home/" + user, l->repo.Deploy->Root);
  l->request.ReleaseID = p.Release;
  auto a = runGitWorker(&ctx, l->account, l->request);
  if (!a) return base::Fail(a.error());
  const std::string at = base::Time::Now().UTC().RFC3339();
  auto record = [&](GitRepo& r) {
    r.Deploy->Previous = r.Deploy->Current;
    r.Deploy->Current = a->Current;
    r.Deploy->At = at;
  };
  return served(ctx, *l, *a, record, "warning: %s is serving again, but the record could not be written: %v");
}

}  // namespace kelvra::git
