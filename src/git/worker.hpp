// The git worker: every git, ssh and ssh-keygen run on an account's behalf
// happens in a one-shot child started as the account's own user (`runuser
// -s /bin/sh <user> -c "exec kelvctl git-worker"`, files/launch.hpp), in its
// cage when the node isolates accounts, with an environment and options the
// worker sets whole. The root side writes one JSON request line and reads one
// JSON answer line.
//
// The answer is the account's word (the worker runs as the account, which may
// reach into it): it is capped at 32 MiB, and every absolute path in it must
// lie inside the home.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"

namespace kelvra::git {

struct gitRequest {
  std::string Mode;
  std::string Account;
  std::string Home;
  bool RequireCage = false;
  std::string Path;
  std::string Remote;
  std::string Ref;
  std::string Branch;
  std::string Key;
  std::string HostKey;
  int64_t Limit = 0;
  std::string Since;
  std::string Deploy;
  int64_t Keep = 0;
  std::string ReleaseID;
  std::string Label;
  std::string Comment;
  bool Discard = false;
  std::string Token;
  std::string Secret;
  std::string Username;
  std::string Host;
  std::string NewBranch;
  std::vector<std::string> Protected;
};
KV_RECORD(gitRequest, KV_FIELD(Mode, R"(json:"mode")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Home, R"(json:"home")"), KV_FIELD(RequireCage, R"(json:"require_cage")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Remote, R"(json:"remote,omitempty")"),
          KV_FIELD(Ref, R"(json:"ref,omitempty")"), KV_FIELD(Branch, R"(json:"branch,omitempty")"),
          KV_FIELD(Key, R"(json:"key,omitempty")"), KV_FIELD(HostKey, R"(json:"host_key,omitempty")"),
          KV_FIELD(Limit, R"(json:"limit,omitempty")"), KV_FIELD(Since, R"(json:"since,omitempty")"),
          KV_FIELD(Deploy, R"(json:"deploy,omitempty")"), KV_FIELD(Keep, R"(json:"keep,omitempty")"),
          KV_FIELD(ReleaseID, R"(json:"release_id,omitempty")"), KV_FIELD(Label, R"(json:"label,omitempty")"),
          KV_FIELD(Comment, R"(json:"comment,omitempty")"), KV_FIELD(Discard, R"(json:"discard,omitempty")"),
          KV_FIELD(Token, R"(json:"token,omitempty")"), KV_FIELD(Secret, R"(json:"secret,omitempty")"),
          KV_FIELD(Username, R"(json:"username,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(NewBranch, R"(json:"new_branch,omitempty")"), KV_FIELD(Protected, R"(json:"protected,omitempty")"));

// One commit as the views show it; every field always written.
struct GitCommit {
  std::string Commit;   // the full hash
  std::string Short;    // the abbreviated hash
  std::string Subject;  // the subject line
  std::string Author;   // the author's name
  std::string At;       // the author date, strict ISO 8601 as git prints it
};
KV_RECORD(GitCommit, KV_FIELD(Commit, R"(json:"commit")"), KV_FIELD(Short, R"(json:"short")"),
          KV_FIELD(Subject, R"(json:"subject")"), KV_FIELD(Author, R"(json:"author")"), KV_FIELD(At, R"(json:"at")"));

// One change of a working copy: git's two porcelain status letters (index,
// then working tree); for a rename or copy Path is the old path, To the new.
struct GitChange {
  std::string Status;
  std::string Path;
  std::string To;
};
KV_RECORD(GitChange, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(To, R"(json:"to,omitempty")"));

// One release directory of a deployment as the worker lists it.
struct GitReleaseOnDisk {
  std::string ID;
  std::string At;  // the directory's modification time, RFC 3339 UTC; "" when unreadable
  int64_t Bytes = 0;
  bool Current = false;  // <root>/current points at it
};
KV_RECORD(GitReleaseOnDisk, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Current, R"(json:"current,omitempty")"));

// One branch as the views list it.
struct GitBranch {
  std::string Name;     // short name: main, origin/main
  bool Remote = false;  // a remote-tracking ref
  bool Current = false;
  std::string Commit;   // the abbreviated hash
  std::string Subject;
};
KV_RECORD(GitBranch, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Remote, R"(json:"remote")"),
          KV_FIELD(Current, R"(json:"current,omitempty")"), KV_FIELD(Commit, R"(json:"commit,omitempty")"),
          KV_FIELD(Subject, R"(json:"subject,omitempty")"));

// One row of a diff's summary; a binary file counts nothing.
struct GitDiffRow {
  std::string Path;
  int64_t Added = 0;
  int64_t Gone = 0;
  bool Binary = false;
};
KV_RECORD(GitDiffRow, KV_FIELD(Path, R"(json:"path")"), KV_FIELD(Added, R"(json:"added")"),
          KV_FIELD(Gone, R"(json:"removed")"), KV_FIELD(Binary, R"(json:"binary,omitempty")"));

// The answer. Apart from caged every key is left out when empty.
struct gitResponse {
  std::optional<opreg::Failure> Error;
  bool Caged = false;
  std::string Path;
  std::string Version;
  std::optional<GitCommit> Head;
  std::string Branch;
  bool Detached = false;
  std::string Remote;
  bool Dirty = false;
  int64_t Ahead = 0;
  int64_t Behind = 0;
  std::vector<GitChange> Changes;
  std::string Upstream;
  bool Diverged = false;
  std::vector<GitCommit> Commits;
  std::vector<GitBranch> Branches;
  std::string Diff;
  std::vector<GitDiffRow> Stat;
  bool Truncated = false;
  std::vector<GitReleaseOnDisk> Releases;
  std::string Current;
  std::string Previous;
  std::vector<std::string> Pruned;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Public;
  std::string Fingerprint;
  std::string KeyType;
  std::string HostKey;
  std::vector<GitCommit> LocalOnly;
  std::vector<GitCommit> RemoteOnly;
  std::vector<std::string> Overlap;
  std::string Message;
};
KV_RECORD(gitResponse, KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Caged, R"(json:"caged")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Version, R"(json:"version,omitempty")"),
          KV_FIELD(Head, R"(json:"head,omitempty")"), KV_FIELD(Branch, R"(json:"branch,omitempty")"),
          KV_FIELD(Detached, R"(json:"detached,omitempty")"), KV_FIELD(Remote, R"(json:"remote,omitempty")"),
          KV_FIELD(Dirty, R"(json:"dirty,omitempty")"), KV_FIELD(Ahead, R"(json:"ahead,omitempty")"),
          KV_FIELD(Behind, R"(json:"behind,omitempty")"), KV_FIELD(Changes, R"(json:"changes,omitempty")"),
          KV_FIELD(Upstream, R"(json:"upstream,omitempty")"), KV_FIELD(Diverged, R"(json:"diverged,omitempty")"),
          KV_FIELD(Commits, R"(json:"commits,omitempty")"), KV_FIELD(Branches, R"(json:"branches,omitempty")"),
          KV_FIELD(Diff, R"(json:"diff,omitempty")"), KV_FIELD(Stat, R"(json:"stat,omitempty")"),
          KV_FIELD(Truncated, R"(json:"truncated,omitempty")"),
          KV_FIELD(Releases, R"(json:"releases,omitempty")"), KV_FIELD(Current, R"(json:"current,omitempty")"),
          KV_FIELD(Previous, R"(json:"previous,omitempty")"), KV_FIELD(Pruned, R"(json:"pruned,omitempty")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes,omitempty")"),
          KV_FIELD(Public, R"(json:"public,omitempty")"), KV_FIELD(Fingerprint, R"(json:"fingerprint,omitempty")"),
          KV_FIELD(KeyType, R"(json:"key_type,omitempty")"), KV_FIELD(HostKey, R"(json:"host_key,omitempty")"),
          KV_FIELD(LocalOnly, R"(json:"local_only,omitempty")"), KV_FIELD(RemoteOnly, R"(json:"remote_only,omitempty")"),
          KV_FIELD(Overlap, R"(json:"overlap,omitempty")"), KV_FIELD(Message, R"(json:"message,omitempty")"));

// ---- the root side ----

struct GitTarget {
  state::Account account;
  gitRequest request;
};
// Root required; the caller's scope decides the account; a suspended one is
// refused; require_cage when the node isolates accounts ("full", "basic").
base::Result<GitTarget> gitRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode);

// Runs one worker as the account's user: the answer, or a failure (the one
// it answered, or git_worker_failed). Its error lines are logged as "git: %s"
// warnings through ctx when given.
base::Result<gitResponse> runGitWorker(const opreg::Ctx* ctx, const state::Account& account, const gitRequest& req);

// git's version line as the account sees it, or "" and false.
std::pair<std::string, bool> gitProbe(const opreg::Ctx* ctx, const state::Account& account, const gitRequest& req);

// Whether an absolute path an answer names lies inside /home/<account>.
bool inAccountHome(std::string_view path, std::string_view account);
// Whether anything is at path, a symbolic link counted as itself.
bool lstatOK(const std::string& path);

// ---- the worker side ----

// The built-in word `git-worker`. Refuses to run as root.
base::Error RunGitWorker(int in, int out, int err);
base::Error serveGitWorker(int in, int out, int err);

// The name of the lock file of a request path ("repos_site.lock", "keys.lock").
std::string lockFileName(std::string_view path);

// The complete environment of every command the worker runs.
std::vector<std::string> gitEnv(std::string_view home, std::string_view account);
// The options in front of every git command line.
std::vector<std::string> safeArgs();

// A failure of code: "<doing>: <detail>", the detail the last meaningful
// line of the error output, else of the output, else the exit status.
base::Error gitFail(std::string_view code, std::string_view doing, std::string_view out, std::string_view errout,
                    int status);
// The last non-blank line, trimmed, cut at 300 bytes with "…".
std::string lastMeaningfulLine(std::string_view text);
// An answer carrying only the failure of err (git_operation_failed when it is
// not a Failure).
gitResponse gitFailure(const base::Error& err);

// What one command did.
struct GitRun {
  std::string out, errout;
  int status = 0;  // exit status, -1 for a signal, 124 at the time limit
  base::Error err;  // a start or wait error, or git_timeout
};

// Limits of the commands the worker runs.
inline constexpr base::Duration kProbeLimit{20 * base::Duration::Second};
inline constexpr base::Duration kLocalLimit{120 * base::Duration::Second};
inline constexpr base::Duration kRemoteLimit{1200 * base::Duration::Second};
// Tests shorten every limit to this when it is set.
base::Duration& gitLimitForTesting();

// Runs a program of the worker (git, ssh-keygen) as the leader of a new
// process group with exactly env; the whole group is killed at the limit.
GitRun waitCommand(std::string program, std::vector<std::string> args, const std::vector<std::string>& env,
                   base::Duration limit);

}  // namespace kelvra::git
