// Access tokens: a code host's token for reaching a private https remote,
// kept in a 0600 file of the account's home (.kelvra-git/tokens/<label>.cred,
// written by the worker) and handed to git only by a read-only credential
// helper. The registry keeps the label, host and user name, never the token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/registry.hpp"
#include "git/remote.hpp"
#include "git/view.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::git {

// The code host the help texts and hints name as an example.
inline constexpr std::string_view kExampleForge = "github.com";

struct GitTokenParams {
  std::string Account;
  std::string Label;
  std::string Host;
  std::string Username;
  std::string Secret;
  std::string SecretFile;
};
KV_RECORD(GitTokenParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Label, R"~(json:"label" arg:"1" doc:"a name for this token")~"),
          KV_FIELD(Host, R"~(json:"host" cli:"host" doc:"the forge host this token may be used against, for example github.com")~"),
          KV_FIELD(Username, R"~(json:"username" cli:"username" doc:"the user name the token travels with")~"),
          KV_FIELD(Secret, R"~(json:"secret" cli:"-" secret:"true" doc:"the access token itself")~"),
          KV_FIELD(SecretFile, R"~(json:"secret_file,omitempty" cli:"file" doc:"read the token from this file (default: stdin); command line only")~"));

struct GitTokenRemoveParams {
  std::string Account;
  std::string Label;
  bool Force = false;
};
KV_RECORD(GitTokenRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"hosting account")~"),
          KV_FIELD(Label, R"~(json:"label" arg:"1" doc:"the token's name")~"),
          KV_FIELD(Force, R"~(json:"force,omitempty" cli:"force" doc:"remove it even though repositories still authenticate with it")~"));

struct GitTokenView {
  std::string Label;
  std::string Host;
  std::string Username;
  std::string CreatedAt;
  std::vector<std::string> UsedBy;  // never null
  bool Present = false;
};
KV_RECORD(GitTokenView, KV_FIELD(Label, R"(json:"label")"), KV_FIELD(Host, R"(json:"host")"),
          KV_FIELD(Username, R"(json:"username")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"),
          KV_FIELD(UsedBy, R"(json:"used_by")"), KV_FIELD(Present, R"(json:"present")"));

struct GitTokenCreated {
  std::string Account;
  GitTokenView Token;
  std::string Message;
};
KV_RECORD(GitTokenCreated, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Token, R"(json:"token")"),
          KV_FIELD(Message, R"(json:"message")"));

// git token add on the command line: the token from --file or stdin, line
// ends at its end removed.
base::Result<base::Any> gitTokenCLIInput(const base::Any& params);
base::Result<GitTokenCreated> gitTokenAdd(opreg::Ctx& ctx, const GitTokenParams& p);
base::Result<GitChanged> gitTokenRemove(opreg::Ctx& ctx, const GitTokenRemoveParams& p);

// The host trimmed and lowered, or the failure on field host.
base::Result<std::string> gitTokenHost(std::string_view host);
GitTokenView gitTokenViewOf(const GitRegistry& reg, const GitToken& token);
// Binding a token to a new repository with that remote (an empty label
// passes; an empty host is a repository without a remote). A token is
// never used over SSH nor over plain http.
base::Error gitResolveToken(const GitRegistry& reg, std::string_view account, std::string_view label,
                            const GitRemote& remote);
// Re-checks a repository's token before its remote is reached.
base::Error gitTokenFor(const GitRegistry& reg, const GitRepo& repo);

// The credential helper, exactly: it answers "get" alone.
extern const std::string_view kCredHelper;

}  // namespace kelvra::git
