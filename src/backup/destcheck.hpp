// The destination check: a candidate backup target tried from this node
// before anybody stores it. Restic reaches it and looks for a repository
// (creating one on request), writes one 53-byte probe snapshot, a REST
// target is asked whether it refuses deletes, and the probe is forgotten
// again. Nothing of the candidate is stored; the node's settings are not
// read, its secrets file only for the repository password and logins.
//
// The operation mutates, so it runs under the node write lock; each restic
// run is bounded by its own time limit, not by the operation's cancellation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/restic.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

struct BackupDestCheckParams {
  std::string Target, Endpoint, Repo;
  std::string AccessKey, SecretKey;
  bool SecretStdin = false;
  std::string RESTUser, RESTPassword;
  bool RESTStdin = false;
  std::string CACert;
  bool Init = false;
  bool NoWrite = false;
};
KV_RECORD(
    BackupDestCheckParams,
    KV_FIELD(Target,
             R"~(json:"target" cli:"target" enum:"s3,sftp,rest,rest-append-only" required:"name the target type: --target s3|sftp|rest|rest-append-only" doc:"Target type for the repository")~"),
    KV_FIELD(Endpoint,
             R"~(json:"endpoint" cli:"endpoint" doc:"S3 endpoint (host or URL), [user@]host for sftp, or the rest-server base URL")~"),
    KV_FIELD(Repo,
             R"~(json:"repo" cli:"repo" required:"name the repository: --repo <bucket/path|/absolute/path|name>" doc:"Repository path inside the target")~"),
    KV_FIELD(AccessKey, R"~(json:"access_key" cli:"access-key" doc:"S3 access key id")~"),
    KV_FIELD(SecretKey,
             R"~(json:"secret_key" cli:"secret-key" secret:"true" doc:"S3 secret key; prefer --secret-key-stdin")~"),
    KV_FIELD(SecretStdin,
             R"~(json:"secret_key_stdin" cli:"secret-key-stdin" stdin:"secret_key" doc:"Read the S3 secret key from stdin")~"),
    KV_FIELD(RESTUser, R"~(json:"rest_user" cli:"rest-user" doc:"rest-server username (target rest)")~"),
    KV_FIELD(RESTPassword,
             R"~(json:"rest_password" cli:"rest-password" secret:"true" doc:"rest-server password; prefer --rest-password-stdin")~"),
    KV_FIELD(RESTStdin,
             R"~(json:"rest_password_stdin" cli:"rest-password-stdin" stdin:"rest_password" doc:"Read the rest-server password from stdin")~"),
    KV_FIELD(CACert,
             R"~(json:"ca_cert" cli:"ca-cert" doc:"PEM bundle to verify a rest-server certificate with instead of the system store")~"),
    KV_FIELD(Init, R"~(json:"init" cli:"init" doc:"Create the repository if the target is reachable and has none yet")~"),
    KV_FIELD(NoWrite,
             R"~(json:"no_write" cli:"no-write" doc:"Do not write the probe snapshot; check reachability only")~"));

struct BackupDestCheckStep {
  std::string Name;  // "reachable", "repository", "write", "cleanup"
  bool OK = false;
  bool Skipped = false;
  std::string Detail;
};
KV_RECORD(BackupDestCheckStep, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(OK, R"(json:"ok")"),
          KV_FIELD(Skipped, R"(json:"skipped,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct BackupDestCheckView {
  std::string Repository;  // without any login
  std::string Target;
  bool OK = false;
  bool Reachable = false;
  bool Initialised = false;
  bool Wrote = false;
  bool Created = false;
  std::string SnapshotID;
  int64_t Bytes = 0;
  bool Removed = false;
  std::string AppendOnly;
  std::string AppendOnlyDetail;
  std::string Error;
  std::vector<BackupDestCheckStep> Steps;
  double Seconds = 0;
  std::string Text() const;
};
KV_RECORD(BackupDestCheckView, KV_FIELD(Repository, R"(json:"repository")"), KV_FIELD(Target, R"(json:"target")"),
          KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Reachable, R"(json:"reachable")"),
          KV_FIELD(Initialised, R"(json:"initialised")"), KV_FIELD(Wrote, R"(json:"wrote")"),
          KV_FIELD(Created, R"(json:"created,omitempty")"), KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes,omitempty")"), KV_FIELD(Removed, R"(json:"removed")"),
          KV_FIELD(AppendOnly, R"(json:"append_only,omitempty")"),
          KV_FIELD(AppendOnlyDetail, R"(json:"append_only_detail,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Steps, R"(json:"steps")"),
          KV_FIELD(Seconds, R"(json:"seconds")"));

// The probe directory's parent and the probe file in it.
inline constexpr const char* kProbeParent = "/var/lib/kelvra/backup";
inline constexpr const char* kProbeFile = "kelvra-probe.txt";

// The handler of backup.destination.check: the check, timed. The context
// is not used.
base::Result<BackupDestCheckView> backupDestCheck(opreg::Ctx& ctx, const BackupDestCheckParams& p);
// The check itself. Only the root gate, a repository string that cannot
// form and a node without a repository password fail it; everything else is
// a finding in the view.
base::Result<BackupDestCheckView> runBackupDestCheck(const BackupDestCheckParams& p);

// Restic's environment for the candidate: the program's own, the secrets
// file's settings with the parameters' logins over them, the repository
// (with a REST login folded in), the cache directory, a REST CA bundle.
// not_configured when the file gives no repository password.
base::Result<std::vector<std::string>> probeEnv(const state::BackupConfig& cand, const BackupDestCheckParams& p);
// One restic run against the candidate, killed when the limit passes, and
// interrupted (SIGINT) as soon as its standard error shows `interruptOn`
// when that is not empty; the output is returned whether or not it failed.
// `args` is never empty.
struct ProbeRun {
  std::string out;
  base::Error err;
  bool timedOut = false;
};
ProbeRun probeRestic(const std::vector<std::string>& env, const std::vector<std::string>& args,
                     const state::BackupConfig& cand, std::string_view interruptOn = {});
// The probe snapshot written from a fresh directory below kProbeParent,
// which is removed again on every way out; its summary, or an error.
base::Result<resticSummary> probeWrite(const std::vector<std::string>& env, const state::BackupConfig& cand);
// Whether restic's error and output say that there is no repository.
bool isNoRepository(const base::Error& err, std::string_view out);

// Tests only: the limit of each restic run (45 s), restored with 0.
void SetProbeLimitForTesting(base::Duration limit);

}  // namespace kelvra::backup
