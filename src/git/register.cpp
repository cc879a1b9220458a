/*
 * Enters the git operations in the operation registry and hooks git records into account removal.
 * Each entry ties a parameter type, a result type and a handler to one name, reachable by HTTP
 * method and path and by a CLI phrase. No git work happens at registration; the handlers come from
 * the included git headers and are only passed on. registerGit and registerAccountHooks do not
 * depend on each other, and each takes effect only once it has run.
 */
#include "git/register.hpp"

#include "account/removal.hpp"
#include "git/deploy.hpp"
#include "git/keys.hpp"
#include "git/lifecycle.hpp"
#include "git/recovery.hpp"
#include "git/registry.hpp"
#include "git/tokens.hpp"
#include "git/views.hpp"
#include "opreg/registry.hpp"

namespace kelvra::git {

// Two rules hold across the list, and a new entry has to keep them. Reads use GET and leave
// Mutates and Unlocked unset; everything that changes state, whether POST or DELETE, sets both.
// Each changing entry also carries exactly one of AIHidden and Destructive, the latter on
// git.remove and git.reset. The order of the calls is the fixed order the header speaks of, so do
// not regroup them.
void registerGit() {
  using opreg::Register;
  const std::vector<std::string> user = {"user"};
  // C++20 designated initialisers must follow the declaration order of the fields, so a new
  // setting has to go in its declared place. A field left out takes its default, which is how the
  // reads come without Mutates.
  Register<GitListParams, GitList>({.Name = "git.list", .Summary = "List an account's repositories and deploy keys",
                                    .Method = "GET", .Path = "/v1/accounts/{account}/git", .CLI = "git list",
                                    .Roles = user},
                                   gitList);
  // Name, path and command are written out separately and need not match: git.get is "git show" on
  // the command line, and git.deploy.rollback is "git rollback". Renaming one leaves the others as
  // they are.
  Register<GitRepoParams, GitRepoView>(
      {.Name = "git.get", .Summary = "One repository, with what the machine says about it now", .Method = "GET",
       .Path = "/v1/accounts/{account}/git/{name}", .CLI = "git show", .Roles = user},
      gitGet);
  Register<GitRepoParams, GitStatusView>(
      {.Name = "git.status", .Summary = "What has changed in a repository's working copy", .Method = "GET",
       .Path = "/v1/accounts/{account}/git/{name}/status", .CLI = "git status", .Roles = user},
      gitStatus);
  Register<GitLogParams, GitLogView>({.Name = "git.log", .Summary = "A repository's history", .Method = "GET",
                                      .Path = "/v1/accounts/{account}/git/{name}/log", .CLI = "git log",
                                      .Roles = user},
                                     gitLog);
  Register<GitRepoParams, GitBranchView>({.Name = "git.branches", .Summary = "A repository's branches",
                                          .Method = "GET", .Path = "/v1/accounts/{account}/git/{name}/branches",
                                          .CLI = "git branches", .Roles = user},
                                         gitBranches);
  Register<GitDiffParams, GitDiffView>(
      {.Name = "git.diff", .Summary = "What differs between two points in a repository", .Method = "GET",
       .Path = "/v1/accounts/{account}/git/{name}/diff", .CLI = "git diff", .Roles = user},
      gitDiff);
  Register<GitCloneParams, GitChanged>(
      {.Name = "git.clone", .Summary = "Clone a repository into an account's home", .Method = "POST",
       .Path = "/v1/accounts/{account}/git", .CLI = "git clone", .Mutates = true, .Roles = user, .Unlocked = true,
       .AIHidden = true},
      gitClone);
  // init sits where other paths have {name}. No POST is registered on /git/{name} alone, so a
  // repository called init does not clash with this operation: its own POST paths have a further
  // segment, such as /git/init/forget.
  Register<GitInitParams, GitChanged>(
      {.Name = "git.init", .Summary = "Create an empty repository in an account's home", .Method = "POST",
       .Path = "/v1/accounts/{account}/git/init", .CLI = "git init", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      gitInit);
  Register<GitAdoptParams, GitChanged>(
      {.Name = "git.adopt", .Summary = "Bring a checkout that is already in the home under management",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/adopt", .CLI = "git adopt", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitAdopt);
  Register<GitForgetParams, GitChanged>(
      {.Name = "git.forget", .Summary = "Take a repository out of management, leaving the files", .Method = "POST",
       .Path = "/v1/accounts/{account}/git/{name}/forget", .CLI = "git forget", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      gitForget);
  Register<GitRemoveParams, GitChanged>(
      {.Name = "git.remove", .Summary = "Delete a repository's working copy and its record", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/git/{name}", .CLI = "git remove", .Mutates = true, .Roles = user,
       .Unlocked = true, .Destructive = true},
      gitRemove);
  // Counts as mutating although the working copy stays as it is: a git fetch writes objects and
  // remote-tracking refs into the repository.
  Register<GitFetchParams, GitChanged>(
      {.Name = "git.fetch", .Summary = "Fetch a repository's remote without changing the working copy",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/fetch", .CLI = "git fetch", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitFetch);
  Register<GitFetchParams, GitChanged>(
      {.Name = "git.pull", .Summary = "Bring a repository's working copy up to date with its remote",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/pull", .CLI = "git pull", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitPull);
  Register<GitCheckoutParams, GitChanged>(
      {.Name = "git.checkout", .Summary = "Switch a repository's working copy to another branch or commit",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/checkout", .CLI = "git checkout",
       .Mutates = true, .Roles = user, .Unlocked = true, .AIHidden = true},
      gitCheckout);
  Register<GitDeployConfigureParams, GitChanged>(
      {.Name = "git.deploy.configure", .Summary = "Say where a repository publishes to", .Method = "POST",
       .Path = "/v1/accounts/{account}/git/{name}/deploy/configure", .CLI = "git deploy configure",
       .Mutates = true, .Roles = user, .Unlocked = true, .AIHidden = true},
      gitDeployConfigure);
  Register<GitDeployParams, GitChanged>(
      {.Name = "git.deploy", .Summary = "Publish a commit as a new release", .Method = "POST",
       .Path = "/v1/accounts/{account}/git/{name}/deploy", .CLI = "git deploy", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      gitDeploy);
  Register<GitRollbackParams, GitChanged>(
      {.Name = "git.deploy.rollback", .Summary = "Put the previous release back", .Method = "POST",
       .Path = "/v1/accounts/{account}/git/{name}/deploy/rollback", .CLI = "git rollback", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitRollback);
  // Answers with GitKeyCreated, and git.token.add with GitTokenCreated, where the other changing
  // operations answer with GitChanged.
  Register<GitKeyAddParams, GitKeyCreated>(
      {.Name = "git.key.add", .Summary = "Generate a deploy key for reaching a private repository",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/keys", .CLI = "git key add", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitKeyAdd);
  // One segment longer than DELETE on /git/{name}: a repository named keys is still removed
  // through /git/keys, while /git/keys/ci names the key ci.
  Register<GitKeyRemoveParams, GitChanged>(
      {.Name = "git.key.remove", .Summary = "Delete a deploy key", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/git/keys/{label}", .CLI = "git key remove", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      gitKeyRemove);
  // The only entry that sets CLIInput; the command line gets gitTokenCLIInput besides the handler
  // that serves the operation.
  Register<GitTokenParams, GitTokenCreated>(
      {.Name = "git.token.add", .Summary = "Store an access token for reaching a private https remote",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/tokens", .CLI = "git token add", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true, .CLIInput = gitTokenCLIInput},
      gitTokenAdd);
  Register<GitTokenRemoveParams, GitChanged>(
      {.Name = "git.token.remove", .Summary = "Delete an access token", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/git/tokens/{label}", .CLI = "git token remove", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitTokenRemove);
  Register<GitDivergenceParams, GitDivergenceView>(
      {.Name = "git.divergence", .Summary = "What diverged between a working copy and its remote", .Method = "GET",
       .Path = "/v1/accounts/{account}/git/{name}/divergence", .CLI = "git divergence", .Roles = user},
      gitDivergence);
  Register<GitProtectParams, GitChanged>(
      {.Name = "git.protect", .Summary = "Set which branches this platform refuses to throw work away on",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/protect", .CLI = "git protect",
       .Mutates = true, .Roles = user, .Unlocked = true, .AIHidden = true},
      gitProtect);
  Register<GitBranchSaveParams, GitChanged>(
      {.Name = "git.branch.save", .Summary = "Keep the commits that are only on this machine, under a name",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/branch", .CLI = "git branch save",
       .Mutates = true, .Roles = user, .Unlocked = true, .AIHidden = true},
      gitBranchSave);
  // Work that exists only in the working copy can be lost when the remote's version replaces it;
  // git.branch.save is the entry for keeping local commits first.
  Register<GitResetParams, GitChanged>(
      {.Name = "git.reset", .Summary = "Take the remote's version of the branch back into the working copy",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/{name}/reset", .CLI = "git reset", .Mutates = true,
       .Roles = user, .Unlocked = true, .Destructive = true},
      gitReset);
}

// Assigns the slot rather than adding to a list, so a second call stores the same function again.
// It must run before an account is removed, or the Git step is not GitDropAccount. That step takes
// out registry records only and touches no file in the account's home.
void registerAccountHooks() { account::removalSteps().Git = &GitDropAccount; }

}  // namespace kelvra::git
