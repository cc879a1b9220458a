/*
 * Tests a candidate backup destination by running restic against it and noting each result as a
 * step in a view. runBackupDestCheck drives the order: validate the candidate, build one
 * environment with probeEnv, read the repository config, create the repository if asked, back up a
 * tiny file, judge append-only support, then forget the snapshot. Each stage depends on the one
 * before it, so a failure up to and including the backup ends the check early. Problems found
 * before restic first runs come back as a failed Result, while what restic reports afterwards
 * lands in the view with OK left false.
 */
#include "backup/destcheck.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>

#include "backup/appendonly.hpp"
#include "backup/repository.hpp"
#include "backup/secrets.hpp"
#include "backup/settings.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/urlredact.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

// Applies to each restic run separately, not to the whole check.
constexpr base::Duration kProbeLimit = base::Duration(45 * base::Duration::Second);
// Restic's words when a REST server refuses to delete a file.
constexpr std::string_view kRefusedDelete = "server response: 403";
std::atomic<int64_t> probeLimitNs{0};

// Zero or a negative override means the default: with 0 stored the limit is 45 s, with 2000000000
// it is 2 s.
base::Duration probeLimit() {
  const int64_t ns = probeLimitNs.load();
  return ns > 0 ? base::Duration(ns) : kProbeLimit;
}

std::string trimmed(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

void step(BackupDestCheckView& v, const char* name, bool ok, std::string detail, bool skipped = false) {
  v.Steps.push_back({.Name = name, .OK = ok, .Skipped = skipped, .Detail = std::move(detail)});
}

std::string firstLineOf(const base::Error& err) { return textfmt::firstLine(err.Message()); }

// A fresh 0700 directory "probe-XXXXXX" below the probe parent, the parent
// made (0700, with its own parents) when the first try fails.
base::Result<std::string> makeProbeDir() {
  // The template is rebuilt on each try because mkdtemp writes into the string it is given and a
  // failed call may leave it altered. The loop makes at most two tries: any first failure leads to
  // MkdirAll, and a second one is returned with its errno.
  const std::string parent = paths::At(kProbeParent);
  for (int attempt = 0;; ++attempt) {
    std::string tmpl = parent + "/probe-XXXXXX";
    if (::mkdtemp(tmpl.data())) return tmpl;
    const int err = errno;
    if (attempt > 0) return base::Fail(base::Errorf("mkdtemp %s: %w", parent, base::Errno(err)));
    if (base::Error e = base::MkdirAll(parent, 0700)) return base::Fail(e);
  }
}

base::Error writeProbeFile(const std::string& dir) {
  const std::string path = dir + "/" + kProbeFile;
  const std::string text = "kelvra backup destination probe " + base::Time::Now().UTC().RFC3339() + "\n";
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
  // at that name.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %w", path, base::Errno(errno));
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from `done`; a call interrupted by
  // a signal is simply repeated.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Errorf("write %s: %w", path, base::Errno(err));
    }
    done += static_cast<size_t>(n);
  }
  // Some filesystems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return base::Errorf("close %s: %w", path, base::Errno(errno));
  return {};
}

}  // namespace

void SetProbeLimitForTesting(base::Duration limit) { probeLimitNs.store(limit.ns); }

// Decides by restic's wording, in lower case, from both the error and the captured output. The
// transport words must be tested first: "unable to open config file: ... connection refused"
// matches both lists and has to give false, or an unreachable server would be taken for an empty
// one and Init would be tried on it. Text that matches neither list also gives false.
bool isNoRepository(const base::Error& err, std::string_view out) {
  if (!err) return false;
  const std::string text = base::ascii::ToLower(err.Message() + "\n" + std::string(out));
  // Restic 0.14 words every failed read of the config "unable to open config
  // file: ...", a refused connection and a refused login too; those say
  // nothing about a repository.
  for (std::string_view transport : {"connection refused", "no such host", "i/o timeout", "network is unreachable",
                                     "no route to host", "connection reset", "x509:", "tls:",
                                     "unexpected http response"})
    if (text.find(transport) != std::string::npos) return false;
  for (std::string_view marker : {"repository does not exist", "unable to open config file", "no such file or directory",
                                  "the specified key does not exist", "config file not found"})
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

base::Result<std::vector<std::string>> probeEnv(const state::BackupConfig& cand, const BackupDestCheckParams& p) {
  auto lines = readEnvFile(paths::At(kBackupEnv));
  // An env file that can't be read counts as an empty one, so it ends in the not_configured
  // failure below.
  std::map<std::string, std::string> values = lines ? envValues(*lines) : std::map<std::string, std::string>{};
  if (auto it = values.find("RESTIC_PASSWORD"); it == values.end() || it->second.empty())
    return base::Fail(opreg::Fail(
        "not_configured", "",
        "this node has no repository password yet, so it cannot open a restic repository (kelvctl role add backup, or "
        "kelvctl backup credential set --repo-password-stdin). The password is per node on purpose: restic "
        "deduplicates per repository, so each node has its own under the shared prefix"));
  // A blank parameter keeps the stored value; anything else replaces it for this check only, since
  // just the local map changes. A caller can thus try a new secret key while keeping the stored
  // access key.
  auto over = [&](const char* key, std::string_view value) {
    if (std::string v = trimmed(value); !v.empty()) values[key] = std::move(v);
  };
  if (cand.Target == "s3") {
    over("AWS_ACCESS_KEY_ID", p.AccessKey);
    over("AWS_SECRET_ACCESS_KEY", p.SecretKey);
  }
  if (IsREST(cand)) {
    over("KELVRA_REST_USER", p.RESTUser);
    over("KELVRA_REST_PASSWORD", p.RESTPassword);
  }
  auto repo = Repository(cand);
  if (!repo) return base::Fail(repo.error());
  // For REST the credentials, including any overrides just applied, go into the repository string
  // itself, so this value must not be shown; the view uses the plain one from Repository.
  std::string repository = IsREST(cand) ? restRepoWithCredentials(*repo, values) : *repo;
  std::vector<std::string> extra;
  for (const auto& [k, v] : values) extra.push_back(k + "=" + v);
  extra.push_back("RESTIC_REPOSITORY=" + repository);
  extra.push_back("RESTIC_CACHE_DIR=" + paths::At(kResticCache));
  if (IsREST(cand) && !cand.CACert.empty()) extra.push_back("RESTIC_CACERT=" + cand.CACert);
  return sys::MergeEnv(sys::Environ(), extra);
}

ProbeRun probeRestic(const std::vector<std::string>& env, const std::vector<std::string>& args,
                     const state::BackupConfig& cand, std::string_view interruptOn) {
  const base::Duration limit = probeLimit();
  sys::Command c{.program = "restic", .args = resticArgs(cand, args), .env = env};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  // The whole group, so an ssh that restic started goes with it.
  c.new_group = true;
  // An absolute point on the steady clock, so changes to the wall clock don't stretch or shorten
  // the limit.
  c.deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns);
  c.pipe_grace = base::Duration(2 * base::Duration::Second);
  // Standard error is watched for `interruptOn`; once it shows, restic is
  // interrupted, which ends it the way ^C does: its locks removed, exit 130.
  std::string errout;
  pid_t pid = -1;
  bool interrupted = false;
  if (!interruptOn.empty()) {
    // Both callbacks write to locals of this function by reference, which is sound only while
    // Execute runs.
    c.started = [&pid](pid_t p) { pid = p; };
    c.err_sink = [&](std::string_view chunk) {
      // The text is gathered across chunks because the phrase may be split, for instance "server
      // resp" and then "onse: 403". `interrupted` keeps the signal to a single one however much
      // output follows.
      errout += chunk;
      // The pid must be positive before it is negated to address the group: kill with 0 would
      // signal this process's own group, and the initial -1 would turn into process 1.
      if (!interrupted && pid > 0 && errout.find(interruptOn) != std::string::npos) {
        interrupted = true;
        ::kill(-pid, SIGINT);
      }
    };
  }
  sys::Completed done = sys::Execute(c);
  // With a sink set, the gathered text is what the error message below is built from.
  if (!interruptOn.empty()) done.errout = std::move(errout);
  const std::string& command = args.front();
  if (done.timed_out) {
    // A restic cut off here leaves its lock behind (a backup's shared one, a
    // forget's exclusive one), which would stop the node's next backup to
    // this repository. The lock is its own and its process gone, so restic's
    // unlock takes it away again.
    if (command != "unlock") probeRestic(env, {"unlock"}, cand);
    return {.out = std::move(done.out),
            .err = base::Errorf("restic %s did not answer within %s", command, limit),
            .timedOut = true};
  }
  // The error text can end up in the view, and a REST repository URL carries credentials, so
  // standard error is redacted before it is included.
  if (done.err)
    return {.out = std::move(done.out),
            .err = base::Errorf("restic %s: %v\n%s", command, done.err,
                                base::RedactURLs(base::ascii::TrimSpace(done.errout)))};
  return {.out = std::move(done.out)};
}

base::Result<resticSummary> probeWrite(const std::vector<std::string>& env, const state::BackupConfig& cand) {
  auto dir = makeProbeDir();
  if (!dir) return base::Fail(dir.error());
  // Declared only once the directory exists, so every later return removes it, after restic has
  // finished reading it. The error_code overload keeps a failed removal from throwing out of the
  // destructor.
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remove{*dir};
  if (base::Error err = writeProbeFile(*dir)) return base::Fail(err);
  ProbeRun r = probeRestic(env, {"backup", "--json", "--tag", "kelvra", "--tag", "kelvra-probe", *dir}, cand);
  if (r.err) return base::Fail(r.err);
  resticSummary s = parseResticSummary(r.out);
  // A run without an error is not enough: the snapshot ID is needed later to forget the snapshot,
  // so its absence counts as a failure.
  if (s.SnapshotID.empty())
    return base::Fail(
        base::Errorf("restic wrote no snapshot: %s", textfmt::firstLine(base::ascii::TrimSpace(r.out))));
  return s;
}

base::Result<BackupDestCheckView> runBackupDestCheck(const BackupDestCheckParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  state::BackupConfig cand{.Target = trimmed(p.Target), .Endpoint = trimmed(p.Endpoint), .Repo = trimmed(p.Repo)};
  cand.CACert = trimmed(p.CACert);
  auto repo = Repository(cand);
  // probeEnv would meet the same error, but asking here first lets it be reported against the
  // "repo" parameter.
  if (!repo) return base::Fail(opreg::Fail("invalid_parameter", "repo", repo.error().Message()));
  auto env = probeEnv(cand, p);
  if (!env) return base::Fail(env.error());
  BackupDestCheckView v{.Repository = *repo, .Target = cand.Target};

  ProbeRun config = probeRestic(*env, {"cat", "config"}, cand);
  if (!config.err) {
    v.Reachable = v.Initialised = true;
    step(v, "reachable", true, "the target answered");
    step(v, "repository", true, "a restic repository is there");
  } else if (isNoRepository(config.err, config.out)) {
    v.Reachable = true;
    step(v, "reachable", true, "the target answered");
    if (!p.Init) {
      step(v, "repository", false, "no repository here yet (kelvctl backup init, or check the prefix)");
      v.Error = "the target is reachable and holds no repository at " + *repo;
      return v;
    }
    if (ProbeRun init = probeRestic(*env, {"init"}, cand); init.err) {
      v.Error = firstLineOf(init.err);
      step(v, "repository", false, v.Error);
      return v;
    }
    repositoryMade(*env);
    v.Initialised = v.Created = true;
    step(v, "repository", true, "created here by this check");
  } else {
    v.Error = firstLineOf(config.err);
    step(v, "reachable", false, v.Error);
    step(v, "repository", false, "not asked", true);
    return v;
  }

  if (p.NoWrite) {
    step(v, "write", false, "not asked (--no-write)", true);
    step(v, "cleanup", false, "nothing was written", true);
    // Without the write test, OK says only that the repository could be opened or was created.
    v.OK = true;
    return v;
  }
  auto wrote = probeWrite(*env, cand);
  if (!wrote) {
    v.Error = firstLineOf(wrote.error());
    step(v, "write", false, v.Error);
    step(v, "cleanup", false, "nothing was written", true);
    return v;
  }
  v.Wrote = true;
  v.SnapshotID = wrote->SnapshotID;
  v.Bytes = wrote->TotalBytes;
  step(v, "write", true,
       base::Sprintf("snapshot %s accepted (%s)", v.SnapshotID.substr(0, 8), textfmt::humanBytes(v.Bytes)));

  if (SupportsAppendOnly(cand)) {
    // Uses the same merged environment as the restic runs, so overridden credentials apply here
    // too. The verdict has to come before the forget, which picks its interrupt phrase and reads
    // its own failure by it.
    AppendOnlyVerdict verdict = probeAppendOnlyWith(envValues(*env), cand);
    v.AppendOnly = verdict.verdict;
    v.AppendOnlyDetail = verdict.msg.Text;
  } else {
    v.AppendOnly = "unsupported";
    v.AppendOnlyDetail = base::Sprintf("the %s target has no append-only mode restic can use",
                                       cand.Target.empty() ? std::string("unconfigured") : cand.Target);
  }

  // Restic 0.14 retries a refused delete for about 44 s, most of the time
  // limit. Where the server was just seen refusing deletes, the first refusal
  // is the answer: restic is interrupted there instead of waited out. A
  // forget cut off by the limit is unlocked as every probe cut off is.
  ProbeRun forget = probeRestic(*env, {"forget", v.SnapshotID}, cand,
                                v.AppendOnly == "on" ? kRefusedDelete : std::string_view());
  // A forget that succeeds is reported as removed whatever the verdict was.
  if (!forget.err) {
    v.Removed = true;
    step(v, "cleanup", true, "the probe snapshot was forgotten again");
  } else if (v.AppendOnly == "on") {
    step(v, "cleanup", true,
         "the repository refuses deletes, so the probe snapshot stays — which is append-only working");
  } else {
    step(v, "cleanup", false, "the probe snapshot could not be removed: " + firstLineOf(forget.err));
  }
  // Reached even when the cleanup step failed: the destination accepted a backup, so it is usable,
  // and the leftover snapshot shows only in that step, with Error still empty.
  v.OK = true;
  return v;
}

base::Result<BackupDestCheckView> backupDestCheck(opreg::Ctx&, const BackupDestCheckParams& p) {
  const auto start = std::chrono::steady_clock::now();
  auto v = runBackupDestCheck(p);
  // Only a check that produced a view has a duration; a failed Result passes through unchanged.
  if (!v) return v;
  v->Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return v;
}

std::string BackupDestCheckView::Text() const {
  std::string out = base::Sprintf("repository    %s\n", Repository);
  // Skipped is tested before OK because skipped steps are stored with OK false and would otherwise
  // print as FAIL.
  for (const BackupDestCheckStep& s : Steps)
    out += base::Sprintf("  %-4s %-11s %s\n", s.Skipped ? "skip" : s.OK ? "ok" : "FAIL", s.Name, s.Detail);
  // Empty when the check ended before the append-only stage, in which case the line is left out.
  if (!AppendOnly.empty()) out += base::Sprintf("append-only   %s — %s\n", AppendOnly, AppendOnlyDetail);
  out += base::Sprintf("verdict       %s (%.1fs)\n", OK ? "usable" : "NOT USABLE", Seconds);
  if (!Error.empty()) out += base::Sprintf("detail        %s\n", Error);
  return out;
}

}  // namespace kelvra::backup
