// The git registry, /var/lib/kelvra/git/registry.json: the managed
// repositories of the hosting accounts with their deployments and release
// history, and the accounts' deploy keys and access tokens. Metadata only:
// private keys and token secrets live in files in the account's home.
//
// A registry value belongs to the operation that loaded it; nothing keeps
// it between operations. Changes go through UpdateGitRegistry, which holds
// the registry lock from a fresh load to the save, so two operations at once
// never drop each other's change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::git {

inline constexpr std::string_view kGitRegistryPath = "/var/lib/kelvra/git/registry.json";
inline constexpr std::string_view kGitRegistryLockPath = "/var/lib/kelvra/git/registry.lock";
inline constexpr std::string_view kGitRegistryNote =
    "Managed by kelvctl. Written by the git operations; edit through `kelvctl git`, not by hand.";

struct GitRelease {
  std::string ID;
  std::string Commit;
  std::string Ref;
  std::string Subject;
  std::string At;
  int64_t Files = 0;
  int64_t Bytes = 0;
};
KV_RECORD(GitRelease, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Commit, R"(json:"commit")"), KV_FIELD(Ref, R"(json:"ref")"),
          KV_FIELD(Subject, R"(json:"subject,omitempty")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Files, R"(json:"files")"), KV_FIELD(Bytes, R"(json:"bytes")"));

struct GitDeploy {
  std::string Root;
  int64_t Keep = 0;
  std::string Current;
  std::string Previous;
  std::vector<GitRelease> Releases;  // newest first
  std::string At;

  // Puts the release in front and cuts the history to max(10, 2 × Keep).
  void AddRelease(GitRelease rel);
  // The first release with exactly this id, or null; it points into Releases.
  GitRelease* ReleaseByID(std::string_view id);
};
KV_RECORD(GitDeploy, KV_FIELD(Root, R"(json:"root")"), KV_FIELD(Keep, R"(json:"keep")"),
          KV_FIELD(Current, R"(json:"current,omitempty")"), KV_FIELD(Previous, R"(json:"previous,omitempty")"),
          KV_FIELD(Releases, R"(json:"releases,omitempty")"), KV_FIELD(At, R"(json:"at,omitempty")"));

struct GitRepo {
  std::string Name;
  std::string Account;
  std::string Path;
  std::string Remote;
  std::string Branch;
  std::string Source;  // "clone", "init" or "adopt"
  std::string Key;
  std::string Token;
  std::vector<std::string> Protected;  // unique, ascending
  std::string HostKey;
  std::string CreatedAt;
  std::optional<GitDeploy> Deploy;

  // Whether a non-empty branch name is one of Protected exactly.
  bool IsProtected(std::string_view branch) const;
  // Trims each name, drops empty ones and later duplicates, sorts the rest.
  void SetProtected(const std::vector<std::string>& names);
};
KV_RECORD(GitRepo, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Remote, R"(json:"remote,omitempty")"),
          KV_FIELD(Branch, R"(json:"branch,omitempty")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(Key, R"(json:"key,omitempty")"), KV_FIELD(Token, R"(json:"token,omitempty")"),
          KV_FIELD(Protected, R"(json:"protected,omitempty")"), KV_FIELD(HostKey, R"(json:"host_key,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Deploy, R"(json:"deploy,omitempty")"));

struct GitKey {
  std::string Label;
  std::string Account;
  std::string Public;
  std::string Fingerprint;
  std::string Type;
  std::string Comment;
  std::string CreatedAt;
  std::string Path;
};
KV_RECORD(GitKey, KV_FIELD(Label, R"(json:"label")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Public, R"(json:"public")"), KV_FIELD(Fingerprint, R"(json:"fingerprint")"),
          KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Path, R"(json:"path")"));

struct GitToken {
  std::string Label;
  std::string Account;
  std::string Host;
  std::string Username;
  std::string CreatedAt;
  std::string Path;
};
KV_RECORD(GitToken, KV_FIELD(Label, R"(json:"label")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Host, R"(json:"host")"), KV_FIELD(Username, R"(json:"username")"),
          KV_FIELD(CreatedAt, R"(json:"created_at")"), KV_FIELD(Path, R"(json:"path")"));

struct GitRegistry {
  std::string Note;
  std::map<std::string, GitRepo> Repos;    // keyed "<account>/<name>"
  std::map<std::string, GitKey> Keys;      // keyed "<account>/<label>"
  std::map<std::string, GitToken> Tokens;  // keyed "<account>/<label>"

  // The maps of a C++ registry are never absent; kept so callers read as
  // the other registries' do.
  GitRegistry& Normalise() { return *this; }
  // Writes the file atomically (unique temporary, flushed, renamed), the
  // directory 0750 and the file 0640. The caller holds the registry lock.
  base::Error Save();

  GitRepo* Repo(std::string_view account, std::string_view name);
  GitKey* Key(std::string_view account, std::string_view label);
  GitToken* Token(std::string_view account, std::string_view label);
  const GitRepo* Repo(std::string_view account, std::string_view name) const;
  const GitKey* Key(std::string_view account, std::string_view label) const;
  const GitToken* Token(std::string_view account, std::string_view label) const;
  void Put(GitRepo repo);
  void PutKey(GitKey key);
  void PutToken(GitToken token);
  bool Drop(std::string_view account, std::string_view name);
  bool DropKey(std::string_view account, std::string_view label);
  bool DropToken(std::string_view account, std::string_view label);
  // Removes the account's repositories, keys and tokens; how many in all.
  int DropAccount(std::string_view account);

  std::vector<GitRepo> ReposOf(std::string_view account) const;    // by Name
  std::vector<GitKey> KeysOf(std::string_view account) const;      // by Label
  std::vector<GitToken> TokensOf(std::string_view account) const;  // by Label
  // Names of the account's repositories using the key (token), ascending.
  std::vector<std::string> UsesKey(std::string_view account, std::string_view label) const;
  std::vector<std::string> UsesToken(std::string_view account, std::string_view label) const;
};
KV_RECORD(GitRegistry, KV_FIELD(Note, R"(json:"_note")"), KV_FIELD(Repos, R"(json:"repos")"),
          KV_FIELD(Keys, R"(json:"keys")"), KV_FIELD(Tokens, R"(json:"tokens,omitempty")"));

// "<account>/<name or label>": the key of every map of the registry.
std::string GitRecordID(std::string_view account, std::string_view name);

// The registry as it is on disk: a missing file is an empty registry, a file
// that does not decode a plain error (and the file stays as it is).
base::Result<GitRegistry> LoadGitRegistry();

// The exclusive registry lock, waited for. Held from a fresh load to the save.
base::Result<base::FileLock> LockGitRegistry();

// Under the registry lock: loads the registry afresh, lets `change` apply
// (and re-check) what it files, and saves when `change` answers true. An
// error from `change` is the call's error and nothing is saved.
base::Error UpdateGitRegistry(const std::function<base::Result<bool>(GitRegistry&)>& change);

// "20250314T091502Z-abcdef0": the deploy time in UTC and the first seven
// characters of the commit in lower case.
std::string GitReleaseID(base::Time at, std::string_view commit);

// Drops every repository, deploy key and token of the account, saving the
// registry only when something was dropped.
base::Error GitDropAccount(std::string_view account);

}  // namespace kelvra::git
