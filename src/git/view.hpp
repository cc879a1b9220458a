// What every git operation shares on the root side: `gitLoad`, which turns
// an account and a repository name into the registry entry and a prepared
// worker request, and the views its results carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "git/registry.hpp"
#include "git/worker.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::git {

// What the working copy says now, copied from a worker answer.
struct GitLive {
  std::optional<GitCommit> Head;
  std::string Branch;
  bool Detached = false;
  bool Dirty = false;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<GitChange> Changes;
  std::string Upstream;
  bool Diverged = false;
};
KV_RECORD(GitLive, KV_FIELD(Head, R"(json:"head,omitempty")"), KV_FIELD(Branch, R"(json:"branch,omitempty")"),
          KV_FIELD(Detached, R"(json:"detached,omitempty")"), KV_FIELD(Dirty, R"(json:"dirty")"),
          KV_FIELD(Ahead, R"(json:"ahead,omitempty")"), KV_FIELD(Behind, R"(json:"behind,omitempty")"),
          KV_FIELD(Changes, R"(json:"changes,omitempty")"), KV_FIELD(Upstream, R"(json:"upstream,omitempty")"),
          KV_FIELD(Diverged, R"(json:"diverged,omitempty")"));

struct GitReleaseView {
  std::string ID;
  std::string Commit;
  std::string Short;
  std::string Ref;
  std::string Subject;
  std::string At;
  int64_t Files = 0;
  int64_t Bytes = 0;
  bool Current = false;
  bool OnDisk = false;
};
KV_RECORD(GitReleaseView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Commit, R"(json:"commit,omitempty")"),
          KV_FIELD(Short, R"(json:"short,omitempty")"), KV_FIELD(Ref, R"(json:"ref,omitempty")"),
          KV_FIELD(Subject, R"(json:"subject,omitempty")"), KV_FIELD(At, R"(json:"at,omitempty")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Current, R"(json:"current,omitempty")"), KV_FIELD(OnDisk, R"(json:"on_disk")"));

struct GitDeployView {
  std::string Root;
  std::string Rel;
  std::string Ref;
  int64_t Keep = 0;
  std::string Current;
  std::string Docroot;                  // <root>/current: what a website serves
  std::vector<GitReleaseView> Releases;  // never null
  std::string At;
};
KV_RECORD(GitDeployView, KV_FIELD(Root, R"(json:"root")"), KV_FIELD(Rel, R"(json:"rel")"),
          KV_FIELD(Ref, R"(json:"ref")"), KV_FIELD(Keep, R"(json:"keep")"),
          KV_FIELD(Current, R"(json:"current,omitempty")"), KV_FIELD(Docroot, R"(json:"docroot")"),
          KV_FIELD(Releases, R"(json:"releases")"), KV_FIELD(At, R"(json:"at,omitempty")"));

struct GitRepoView {
  std::string Name;
  std::string Account;
  std::string Path;
  std::string Rel;
  std::string Remote;
  std::string Branch;
  std::string Source;
  std::string Key;
  std::string Token;
  std::vector<std::string> Protected;
  std::string HostKey;
  std::string CreatedAt;
  bool Present = false;
  std::optional<GitLive> Live;
  std::optional<GitDeployView> Deploy;
};
KV_RECORD(GitRepoView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Rel, R"(json:"rel")"),
          KV_FIELD(Remote, R"(json:"remote,omitempty")"), KV_FIELD(Branch, R"(json:"branch,omitempty")"),
          KV_FIELD(Source, R"(json:"source")"), KV_FIELD(Key, R"(json:"key,omitempty")"),
          KV_FIELD(Token, R"(json:"token,omitempty")"), KV_FIELD(Protected, R"(json:"protected,omitempty")"),
          KV_FIELD(HostKey, R"(json:"host_key,omitempty")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"),
          KV_FIELD(Present, R"(json:"present")"), KV_FIELD(Live, R"(json:"live,omitempty")"),
          KV_FIELD(Deploy, R"(json:"deploy,omitempty")"));

// The result of the mutating git operations.
struct GitChanged {
  std::string Account;
  std::string Name;
  std::string Message;
  std::optional<GitRepoView> Repo;
  std::string Release;
  std::string Previous;
  std::vector<std::string> Pruned;
};
KV_RECORD(GitChanged, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Message, R"(json:"message")"), KV_FIELD(Repo, R"(json:"repo,omitempty")"),
          KV_FIELD(Release, R"(json:"release,omitempty")"), KV_FIELD(Previous, R"(json:"previous,omitempty")"),
          KV_FIELD(Pruned, R"(json:"pruned,omitempty")"));

// The first step of an operation that acts on the account's git records:
// the request for mode (root, scope, not suspended), then a snapshot of the
// registry. A change is filed later under the registry lock.
struct GitStart {
  state::Account account;
  gitRequest request;
  GitRegistry reg;
};
base::Result<GitStart> gitStart(const opreg::Ctx& ctx, std::string_view account, std::string_view mode);

// An operation's first step: the account, a snapshot of the registry, the
// entry (a copy) and the request with the entry's path, key, token and host
// key. A change is filed later under the registry lock (UpdateGitRegistry).
struct GitLoaded {
  state::Account account;
  GitRegistry reg;
  GitRepo repo;
  gitRequest request;
};
// Checks the name, builds the request (root, scope, not suspended), loads
// the registry and finds the entry (not_found on "name").
base::Result<GitLoaded> gitLoad(const opreg::Ctx& ctx, std::string_view account, std::string_view name,
                                std::string_view mode);

// abs relative to home: "" for the home itself, the rest after "<home>/",
// or abs unchanged when it lies elsewhere.
std::string relToHome(std::string_view home, std::string_view abs);

// The view of an entry, with its live part when an answer is at hand.
GitRepoView gitRepoView(const GitRegistry& reg, const GitRepo& repo, const gitResponse* answer);
// The deployment view; with an answer, the releases its listing found.
std::optional<GitDeployView> gitDeployView(const GitRepo& repo, const gitResponse* answer);

// The first seven characters of a commit id (all of a shorter one).
std::string shortSHA(std::string_view commit);

// "%s has no repository called %q" on the field "name".
base::Error noSuchRepo(std::string_view account, std::string_view name);

}  // namespace kelvra::git
