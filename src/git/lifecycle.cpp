/*
 * Puts repositories under management, brings them up to date and lets them go, pairing a worker
 * run in the account's home with an entry in the registry. Clone, init and adopt meet in
 * gitNewRepo, which runs the worker and builds the entry from its answer; fileNew then stores it.
 * Fetch and pull share gitBringInLine, which writes to the registry only when the remote's host
 * key is new, and checkout writes nothing there. Where both are involved the worker goes first, so
 * its failure leaves the registry alone. Forgetting starts no worker and just drops the entry.
 */
#include "git/lifecycle.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "git/keys.hpp"
#include "git/remote.hpp"
#include "git/tokens.hpp"
#include "opreg/failure.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::git {

namespace {

base::Error nameTaken(std::string_view user, std::string_view name) {
  return opreg::Fail("already_exists", "name", base::Sprintf("%s already has a repository called %q", user, name));
}

base::Error keyAndToken() {
  return opreg::Fail("invalid_parameter", "token",
                     "a repository authenticates with a deploy key or with an access token, not with both: the "
                     "transport decides which one is asked for");
}

// A path that is blank after trimming falls back to the name: "site" becomes "repos/site".
std::string pathOrDefault(std::string_view path, std::string_view name) {
  std::string p(base::ascii::TrimSpace(path));
  return p.empty() ? "repos/" + std::string(name) : p;
}

// Files a new entry under the registry lock; the name is checked again
// there, since another operation may have taken it while the worker ran.
base::Error fileNew(const std::string& user, const GitRepo& repo, const std::string* adoptedPath) {
  return UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
    if (reg.Repo(user, repo.Name)) return base::Fail(nameTaken(user, repo.Name));
    // Only adoption passes a path; clone and init pass null and skip this check. It keeps one
    // checkout from being managed under two names. The comparison uses the path the worker
    // answered with, while the caller's own spelling serves only the message.
    if (adoptedPath)
      for (const GitRepo& other : reg.ReposOf(user))
        if (other.Path == repo.Path)
          return base::Fail(opreg::Fail("already_exists", "path",
                                        base::Sprintf("%s is already managed as %q", *adoptedPath, other.Name)));
    reg.Put(repo);
    return true;
  });
}

// The entry is passed beside reg because reg may be the copy loaded before the entry was filed.
// The answer goes into the view so that the reply reflects what the worker has just reported.
GitChanged changed(const GitRegistry& reg, const GitRepo& repo, const gitResponse& answer, std::string message) {
  return GitChanged{.Account = repo.Account, .Name = repo.Name, .Message = std::move(message),
                    .Repo = gitRepoView(reg, repo, &answer)};
}

}  // namespace

// Builds the entry but does not store it; the caller files it. That gap lets gitAdopt check a
// token against the origin the worker found. req is a copy, so setting Mode and Path here leaves
// the caller's request unchanged.
base::Result<NewRepo> gitNewRepo(opreg::Ctx& ctx, const state::Account& account, const GitRegistry& reg,
                                 std::string_view name, std::string_view path, std::string_view mode, gitRequest req) {
  const std::string& user = account.Username;
  // An early refusal that spares a pointless worker run; fileNew makes the binding check later.
  if (reg.Repo(user, name)) return base::Fail(nameTaken(user, name));
  req.Mode = std::string(mode);
  req.Path = std::string(path);
  auto answer = runGitWorker(&ctx, account, req);
  if (!answer) return base::Fail(answer.error());
  // A clone records the remote that was asked for, passed through redactGitURL; the other modes
  // record the one the worker reported. The worker's branch wins over the requested one, which is
  // kept only when the answer names none. Adoption arrives here with the mode "inspect" and is
  // filed with the source "adopt".
  GitRepo repo{.Name = std::string(name),
               .Account = user,
               .Path = answer->Path,
               .Remote = mode == "clone" ? redactGitURL(req.Remote) : answer->Remote,
               .Branch = answer->Branch.empty() ? req.Branch : answer->Branch,
               .Source = mode == "clone" ? "clone" : mode == "init" ? "init" : "adopt",
               .Key = req.Key,
               .Token = req.Token,
               .HostKey = answer->HostKey,
               .CreatedAt = base::Time::Now().UTC().RFC3339()};
  return NewRepo{std::move(repo), std::move(*answer)};
}

namespace {

// clone and init: the new entry made by the worker, filed, logged, shown.
base::Result<GitChanged> madeAndFiled(opreg::Ctx& ctx, const state::Account& account, const GitRegistry& reg,
                                      std::string_view name, const std::string& path, std::string_view mode,
                                      const gitRequest& req) {
  auto made = gitNewRepo(ctx, account, reg, name, path, mode, req);
  if (!made) return base::Fail(made.error());
  // Filing comes after the worker, so it can still fail when another operation took the name
  // meanwhile; nothing is logged as done in that case.
  if (base::Error err = fileNew(account.Username, made->repo, nullptr)) return base::Fail(err);
  ctx.Logf("%s: %s", account.Username, made->answer.Message);
  return changed(reg, made->repo, made->answer, made->answer.Message);
}

}  // namespace

base::Result<GitChanged> gitClone(opreg::Ctx& ctx, const GitCloneParams& p) {
  if (base::Error err = gitCheckName(p.Name)) return base::Fail(err);
  if (base::Error err = gitCheckRef("branch", p.Branch)) return base::Fail(err);
  // The parsed form serves the token check and the warnings below. The worker is handed the
  // trimmed text instead.
  auto remote = parseGitRemote(p.Remote);
  if (!remote) return base::Fail(remote.error());
  auto t = gitStart(ctx, p.Account, "clone");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  // Refused before either label is looked up, so the caller hears of the conflict first and not of
  // an unknown key.
  if (!p.Key.empty() && !p.Token.empty()) return base::Fail(keyAndToken());
  if (base::Error err = gitResolveKey(*reg, user, p.Key)) return base::Fail(err);
  if (base::Error err = gitResolveToken(*reg, user, p.Token, *remote)) return base::Fail(err);
  // Neither this condition nor plain http stops the clone: a public repository can be reached both
  // ways, so the caller is only warned.
  if (remote->ssh && p.Key.empty())
    ctx.Warnf("warning: no deploy key was named, so this clone can only reach a repository that is public to anyone "
              "with SSH access to %s",
              remote->host);
  if (remote->transport == "http")
    ctx.Warnf("warning: http:// is not encrypted; what comes back is what somebody on the path decided should come back");
  // The request is filled once every check has passed. Mode and Path are still open here and are
  // set by gitNewRepo.
  t->request.Remote = std::string(base::ascii::TrimSpace(p.Remote));
  t->request.Branch = p.Branch;
  t->request.Key = p.Key;
  t->request.Token = p.Token;
  return madeAndFiled(ctx, t->account, *reg, p.Name, pathOrDefault(p.Path, p.Name), "clone", t->request);
}

// No remote, key or token is set for a new repository, so the only credentials-free checks needed
// are those of the name and the branch.
base::Result<GitChanged> gitInit(opreg::Ctx& ctx, const GitInitParams& p) {
  if (base::Error err = gitCheckName(p.Name)) return base::Fail(err);
  if (base::Error err = gitCheckRef("branch", p.Branch)) return base::Fail(err);
  auto t = gitStart(ctx, p.Account, "init");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  t->request.Branch = p.Branch;
  return madeAndFiled(ctx, t->account, *reg, p.Name, pathOrDefault(p.Path, p.Name), "init", t->request);
}

base::Result<GitChanged> gitAdopt(opreg::Ctx& ctx, const GitAdoptParams& p) {
  if (base::Error err = gitCheckName(p.Name)) return base::Fail(err);
  // There is no fallback to repos/<name> as in clone and init: adoption is about a directory that
  // exists already, so the caller has to name it.
  if (base::ascii::TrimSpace(p.Path).empty())
    return base::Fail(opreg::Fail("parameter_required", "path", "name the directory the checkout is in"));
  auto t = gitStart(ctx, p.Account, "inspect");
  if (!t) return base::Fail(t.error());
  GitRegistry* reg = &t->reg;
  const std::string user = t->account.Username;
  if (!p.Key.empty() && !p.Token.empty()) return base::Fail(keyAndToken());
  if (base::Error err = gitResolveKey(*reg, user, p.Key)) return base::Fail(err);
  t->request.Key = p.Key;
  t->request.Token = p.Token;
  auto made = gitNewRepo(ctx, t->account, *reg, p.Name, p.Path, "inspect", t->request);
  if (!made) return base::Fail(made.error());
  // A key can be resolved up front, but a token is checked against a remote, and that is known
  // only once the worker has inspected the checkout. Without an origin a default GitRemote is
  // passed. A refusal here comes before fileNew, so nothing is filed.
  if (!p.Token.empty()) {
    GitRemote remote;
    if (!made->repo.Remote.empty()) {
      auto r = parseGitRemote(made->repo.Remote);
      if (!r) return base::Fail(r.error());
      remote = *r;
    }
    if (base::Error err = gitResolveToken(*reg, user, p.Token, remote)) return base::Fail(err);
  }
  // Passing the path turns on the check in fileNew that this checkout is not managed under another
  // name.
  if (base::Error err = fileNew(user, made->repo, &p.Path)) return base::Fail(err);
  const std::string message = "adopted the checkout at " + p.Path;
  ctx.Logf("%s: %s", user, message);
  return changed(*reg, made->repo, made->answer, message);
}

base::Result<GitChanged> gitForget(opreg::Ctx& ctx, const GitForgetParams& p) {
  if (base::Error err = gitCheckName(p.Name)) return base::Fail(err);
  // The root check and the account scope are called directly, since there is no worker request to
  // prepare.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const std::string user = scope->Account.Username;
  if (base::Error err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
        // Lookup and removal are one step inside the update, so no earlier check could go stale; a
        // name that is not there fails with noSuchRepo.
        if (!reg.Drop(user, p.Name)) return base::Fail(noSuchRepo(user, p.Name));
        return true;
      }))
    return base::Fail(err);
  const std::string message = p.Name + " is no longer managed; its files are untouched";
  ctx.Logf("%s: %s", user, message);
  return GitChanged{.Account = user, .Name = p.Name, .Message = message};
}

base::Result<GitChanged> gitRemove(opreg::Ctx& ctx, const GitRemoveParams& p) {
  // Asked for before anything is loaded, so without confirm the answer is the same whether or not
  // the repository exists.
  if (!p.Confirm)
    return base::Fail(opreg::Fail(
        "confirmation_required", "confirm",
        base::Sprintf("this deletes the working copy of %q and anything committed only there; repeat with confirm",
                      p.Name)));
  auto l = gitLoad(ctx, p.Account, p.Name, "remove");
  if (!l) return base::Fail(l.error());
  const std::string& user = l->account.Username;
  // Confirm does not override protection. Even one protected branch blocks the removal until the
  // list is empty.
  if (!l->repo.Protected.empty())
    return base::Fail(opreg::Fail(
        "branch_protected", "name",
        base::Sprintf("%s protects %s, and removing the working copy would take those branches with it. Take the "
                      "protection off first if that is what you mean",
                      l->repo.Name, textfmt::Join(l->repo.Protected, ", "))));
  // The working copy goes before the entry: if the worker fails, the repository stays managed and
  // visible.
  auto answer = runGitWorker(&ctx, l->account, l->request);
  if (!answer) return base::Fail(answer.error());
  // Unlike in gitForget, an entry that has vanished meanwhile raises no noSuchRepo here, because
  // the working copy has been removed by then.
  if (base::Error err = UpdateGitRegistry(
          [&](GitRegistry& reg) -> base::Result<bool> { return reg.Drop(user, l->repo.Name); }))
    return base::Fail(err);
  std::string message = answer->Message;
  // l was loaded before the entry was dropped, so its deploy root can still be named.
  if (l->repo.Deploy) message += "; the releases in " + l->repo.Deploy->Root + " are still there and still serving";
  ctx.Logf("%s: %s", user, message);
  return GitChanged{.Account = user, .Name = l->repo.Name, .Message = message};
}

base::Result<GitChanged> gitFetch(opreg::Ctx& ctx, const GitFetchParams& p) {
  return gitBringInLine(ctx, p.Account, p.Name, "fetch");
}
base::Result<GitChanged> gitPull(opreg::Ctx& ctx, const GitFetchParams& p) {
  return gitBringInLine(ctx, p.Account, p.Name, "pull");
}

// The mode, "fetch" or "pull", is handed to gitLoad; everything after that is the same for both.
base::Result<GitChanged> gitBringInLine(opreg::Ctx& ctx, std::string_view account, std::string_view name,
                                        std::string_view mode) {
  auto l = gitLoad(ctx, account, name, mode);
  if (!l) return base::Fail(l.error());
  const std::string& user = l->account.Username;
  // A repository made by init may have no remote; it is refused before the worker starts.
  if (l->repo.Remote.empty())
    return base::Fail(
        opreg::Fail("no_remote", "name", base::Sprintf("%q has no remote to fetch from", l->repo.Name)));
  if (base::Error err = gitTokenFor(l->reg, l->repo)) return base::Fail(err);
  auto answer = runGitWorker(&ctx, l->account, l->request);
  if (!answer) return base::Fail(answer.error());
  // A copy, so that the reply can show a newly accepted host key while l stays as loaded.
  GitRepo repo = l->repo;
  // With nothing filed and an answer of "SHA256:abc", that fingerprint is filed. An empty answer
  // means none could be told and leaves the filed one in place.
  if (!answer->HostKey.empty() && answer->HostKey != repo.HostKey) {
    repo.HostKey = answer->HostKey;
    if (base::Error err = UpdateGitRegistry([&](GitRegistry& reg) -> base::Result<bool> {
          // Only this field is set, on the entry as it is now. Putting back the whole copy would
          // undo what other operations changed while the worker ran. An entry that is gone or
          // already has the fingerprint needs no change, hence false.
          GitRepo* fresh = reg.Repo(user, repo.Name);
          if (!fresh || fresh->HostKey == answer->HostKey) return false;
          fresh->HostKey = answer->HostKey;
          return true;
        }))
      return base::Fail(err);
  }
  ctx.Logf("%s: %s: %s", user, repo.Name, answer->Message);
  return changed(l->reg, repo, *answer, answer->Message);
}

base::Result<GitChanged> gitCheckout(opreg::Ctx& ctx, const GitCheckoutParams& p) {
  // Trimming catches a ref made of blanks only, which gets the same message as a missing one.
  if (base::ascii::TrimSpace(p.Ref).empty())
    return base::Fail(opreg::Fail("parameter_required", "ref", "name the branch, tag or commit to switch to"));
  if (base::Error err = gitCheckRef("ref", p.Ref)) return base::Fail(err);
  auto l = gitLoad(ctx, p.Account, p.Name, "checkout");
  if (!l) return base::Fail(l.error());
  l->request.Ref = p.Ref;
  l->request.Discard = p.Discard;
  // The worker compares the checked-out branch with the protected names in its request. They are
  // sent only with Discard, so a switch that discards nothing is not held back by them.
  if (p.Discard) l->request.Protected = l->repo.Protected;
  auto answer = runGitWorker(&ctx, l->account, l->request);
  if (!answer) return base::Fail(answer.error());
  ctx.Logf("%s: %s: %s", l->account.Username, l->repo.Name, answer->Message);
  // The entry is passed as loaded and the registry is not written; the state after the switch
  // reaches the view through the answer.
  return changed(l->reg, l->repo, *answer, answer->Message);
}

}  // namespace kelvra::git
