#include "git/register.hpp"

#include "account/removal.hpp"
#include "git/keys.hpp"
#include "git/lifecycle.hpp"
#include "git/registry.hpp"
#include "git/tokens.hpp"
#include "opreg/registry.hpp"

namespace kelvra::git {

void registerGit() {
  using opreg::Register;
  const std::vector<std::string> user = {"user"};
  Register<GitCloneParams, GitChanged>(
      {.Name = "git.clone", .Summary = "Clone a repository into an account's home", .Method = "POST",
       .Path = "/v1/accounts/{account}/git", .CLI = "git clone", .Mutates = true, .Roles = user, .Unlocked = true,
       .AIHidden = true},
      gitClone);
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
  // The deployment operations come here.
  Register<GitKeyAddParams, GitKeyCreated>(
      {.Name = "git.key.add", .Summary = "Generate a deploy key for reaching a private repository",
       .Method = "POST", .Path = "/v1/accounts/{account}/git/keys", .CLI = "git key add", .Mutates = true,
       .Roles = user, .Unlocked = true, .AIHidden = true},
      gitKeyAdd);
  Register<GitKeyRemoveParams, GitChanged>(
      {.Name = "git.key.remove", .Summary = "Delete a deploy key", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/git/keys/{label}", .CLI = "git key remove", .Mutates = true, .Roles = user,
       .Unlocked = true, .AIHidden = true},
      gitKeyRemove);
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
}

void registerAccountHooks() { account::removalSteps().Git = &GitDropAccount; }

}  // namespace kelvra::git
