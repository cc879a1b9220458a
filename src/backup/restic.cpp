#include "backup/restic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <nlohmann/json.hpp>

#include "backup/repository.hpp"
#include "backup/role.hpp"
#include "backup/secrets.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/urlredact.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "backup/settings.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/sshtrust.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

using json = nlohmann::json;

constexpr const char* kCredentialHint = "(kelvctl backup credential set --repo-password-stdin)";

std::string valueOr(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

// How a run is started beside its arguments.
struct RunHow {
  int fd = -1;  // standard output into it when 0 or more
  std::function<void(std::string_view)> sink;  // else to it when given, else captured
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::vector<std::string> env;  // added to restic's environment
  std::function<void(pid_t)> started;
};

ResticRun run(const state::BackupConfig& b, const std::vector<std::string>& args, const RunHow& how = {}) {
  auto env = resticEnv(b);
  if (!env) return {.err = env.error()};
  if (!how.env.empty()) *env = sys::MergeEnv(*env, how.env);
  sys::Command c{.program = "restic", .args = resticArgs(b, args), .env = std::move(*env)};
  c.out = how.fd >= 0 ? sys::Stream::File : sys::Stream::Capture;
  c.file = how.fd;
  if (how.fd < 0) c.out_sink = how.sink;
  c.err = sys::Stream::Capture;
  c.deadline = how.deadline;
  c.started = how.started;
  sys::Completed done = sys::Execute(c);
  ResticRun r{.out = std::move(done.out)};
  // Restic names the repository in its errors, the REST login with it.
  r.errout = base::RedactURLs(base::ascii::TrimSpace(done.errout));
  if (done.err) {
    r.err = base::Errorf("restic %s: %v\n%s", args.empty() ? std::string() : args.front(), done.err, r.errout);
    const auto* exit = base::As<sys::ExitError>(done.err);
    r.status = exit ? exit->ExitCode() : -1;
  }
  return r;
}

std::vector<std::string> stringsOf(const json& j) {
  std::vector<std::string> out;
  if (j.is_array())
    for (const json& v : j)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string stringAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
T numberAt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<T>() : T{};
}

// The installed restic's minor version of the 0.x series (100 for a later
// major or an unknown one, which speak today's forms). Before 0.15 the sftp
// backend takes only a whole command (sftp.command, no sftp.args); before
// 0.16 restic reads no RESTIC_CACERT (only --cacert), and its unlock says
// "successfully removed locks" whether or not it removed one.
unsigned resticMinor() {
  static const unsigned minor = [] {
    sys::Captured v = sys::Output("restic", {"version"});
    unsigned major = 0, m = 0;
    if (v.err || std::sscanf(v.text.c_str(), "restic %u.%u", &major, &m) != 2 || major > 0) return 100u;
    return m;
  }();
  return minor;
}
bool legacyRestic() { return resticMinor() < 16; }

// How many locks the repository holds.
base::Result<size_t> lockCount(const state::BackupConfig& b) {
  ResticRun r = restic(b, {"list", "locks", "--no-lock"});
  if (r.err) return base::Fail(r.err);
  size_t n = 0;
  for (std::string_view rest = r.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (!base::ascii::TrimSpace(rest.substr(0, nl)).empty()) ++n;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return n;
}

RepositoryMadeHook& madeHook() {
  static RepositoryMadeHook hook;
  return hook;
}

}  // namespace

const base::Error ErrResticStopped = base::New("stopped by its caller");

std::string resticSnapshot::Short() const { return ShortID.empty() ? ID.substr(0, 8) : ShortID; }

base::Result<std::vector<std::string>> resticEnv(const state::BackupConfig& b) {
  auto repo = Repository(b);
  if (!repo) return base::Fail(opreg::Fail("not_configured", "repo", repo.error().Message()));
  auto lines = readEnvFile(paths::At(kBackupEnv));
  if (!lines)
    return base::Fail(opreg::Fail("not_configured", "",
                                  base::Sprintf("cannot read %s: %v %s", kBackupEnv, lines.error(), kCredentialHint)));
  if (!envKeys(*lines).contains("RESTIC_PASSWORD"))
    return base::Fail(opreg::Fail("not_configured", "",
                                  base::Sprintf("%s has no %s %s", kBackupEnv, "RESTIC_PASSWORD", kCredentialHint)));
  std::string repository = *repo;
  if (IsREST(b)) repository = restRepoWithCredentials(repository, envValues(*lines));
  std::vector<std::string> extra = std::move(*lines);
  extra.push_back("RESTIC_REPOSITORY=" + repository);
  extra.push_back("RESTIC_CACHE_DIR=" + paths::At(kResticCache));
  if (IsREST(b) && !b.CACert.empty()) extra.push_back("RESTIC_CACERT=" + b.CACert);
  return sys::MergeEnv(sys::Environ(), extra);
}

namespace {

// A login as a URL's userinfo: percent-encoded, a space as "%20" (restic
// reads "+" there as a plus sign, not a space).
std::string userinfoEscape(std::string_view s) {
  const std::string query = base::QueryEscape(s);  // a "+" of its own is "%2B" here
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == '+')
      out += "%20";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string restRepoWithCredentials(std::string_view repo, const std::map<std::string, std::string>& values) {
  const std::string user = valueOr(values, "KELVRA_REST_USER");
  if (user.empty()) return std::string(repo);
  std::string_view rest = repo;
  if (rest.starts_with("rest:")) rest.remove_prefix(5);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (!rest.starts_with(scheme)) continue;
    std::string credential = userinfoEscape(user);
    if (const std::string password = valueOr(values, "KELVRA_REST_PASSWORD"); !password.empty())
      credential += ":" + userinfoEscape(password);
    return "rest:" + std::string(scheme) + credential + "@" + std::string(rest.substr(scheme.size()));
  }
  return std::string(repo);
}

std::vector<std::string> resticArgs(const state::BackupConfig& b, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (IsREST(b) && !b.CACert.empty() && legacyRestic()) out = {"--cacert", b.CACert};
  if (b.Target == "sftp") {
    std::string ssh;
    const std::string key = paths::At(kSFTPKey);
    if (::access(key.c_str(), F_OK) == 0) ssh = "-i " + key + " -o IdentitiesOnly=yes ";
    // The target's host key lives beside the key, the node's own: never in
    // root's known_hosts, which other jobs' first contacts write.
    ssh += "-o BatchMode=yes " + textfmt::Join(sys::KnownHostsOptions(paths::At(kSFTPKnownHosts)), " ") +
           " -o ConnectTimeout=15";
    if (resticMinor() < 15) {
      // The whole ssh command, the target after "--" so it is never an option.
      out.insert(out.end(), {"-o", "sftp.command=ssh " + ssh + " -s -- " +
                                       std::string(base::ascii::TrimSpace(b.Endpoint)) + " sftp"});
    } else {
      out.insert(out.end(), {"-o", "sftp.args=" + ssh});
    }
  }
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

ResticRun restic(const state::BackupConfig& b, const std::vector<std::string>& args) { return run(b, args); }

base::Error resticStream(const state::BackupConfig& b, int fd, const std::vector<std::string>& args) {
  return run(b, args, {.fd = fd}).err;
}

base::Error resticSink(const state::BackupConfig& b, const std::function<void(std::string_view)>& sink,
                       const std::vector<std::string>& args) {
  return run(b, args, {.sink = sink}).err;
}

namespace {

// Output pieces into lines, without their line feeds; a line longer than
// kResticLineMax is passed over.
class LineReader {
 public:
  explicit LineReader(std::function<void(std::string_view)> line) : line_(std::move(line)) {}
  void Feed(std::string_view piece) {
    while (!piece.empty()) {
      const size_t nl = piece.find('\n');
      const std::string_view part = piece.substr(0, nl);
      if (held_.size() + part.size() > kResticLineMax) {
        tooLong_ = true;
        held_.clear();
      } else if (!tooLong_) {
        held_.append(part);
      }
      if (nl == std::string_view::npos) return;
      if (!tooLong_) line_(held_);
      held_.clear();
      tooLong_ = false;
      piece.remove_prefix(nl + 1);
    }
  }
  // The last line when output ended without a line feed.
  void Finish() {
    if (!held_.empty() && !tooLong_) line_(held_);
    held_.clear();
  }

 private:
  std::function<void(std::string_view)> line_;
  std::string held_;
  bool tooLong_ = false;
};

}  // namespace

base::Error resticLines(const state::BackupConfig& b, const std::function<void(std::string_view)>& line,
                        const std::vector<std::string>& args,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  LineReader lines(line);
  base::Error err =
      run(b, args, {.sink = [&](std::string_view piece) { lines.Feed(piece); }, .deadline = deadline}).err;
  if (!err) lines.Finish();
  return err;
}

base::Result<bool> unlockStale(const state::BackupConfig& b) {
  if (!legacyRestic()) {
    ResticRun r = restic(b, {"unlock"});
    if (r.err) return base::Fail(r.err);
    return r.out.find("successfully removed") != std::string::npos;
  }
  auto before = lockCount(b);
  if (!before) return base::Fail(before.error());
  if (base::Error err = restic(b, {"unlock"}).err) return base::Fail(err);
  auto after = lockCount(b);
  if (!after) return base::Fail(after.error());
  return *after < *before;
}

base::Result<bool> repoExists(const state::BackupConfig& b) {
  ResticRun r = restic(b, {"cat", "config"});
  if (!r.err) return true;
  if (base::As<opreg::Failure>(r.err)) return base::Fail(r.err);
  // Restic 0.14 words a refused connection "unable to open config file: ...
  // connection refused" as well, so that phrase alone says nothing.
  const std::string text = r.err.Message();
  for (std::string_view marker : {"Fatal: repository does not exist", "no such file or directory",
                                  "The specified bucket does not exist", "does not exist"})
    if (text.find(marker) != std::string::npos) return false;
  return base::Fail(r.err);
}

base::Result<bool> ensureRepo(opreg::Ctx& ctx, const state::BackupConfig& b) {
  auto exists = repoExists(b);
  if (!exists) return base::Fail(exists.error());
  if (*exists) return false;
  ctx.Logf("initialising restic repository %s", Repository(b).value_or(""));
  if (base::Error err = restic(b, {"init"}).err) return base::Fail(err);
  if (madeHook())
    if (auto env = resticEnv(b)) repositoryMade(*env);
  return true;
}

void SetRepositoryMadeHookForTesting(RepositoryMadeHook hook) { madeHook() = std::move(hook); }
void repositoryMade(const std::vector<std::string>& env) {
  if (const RepositoryMadeHook& hook = madeHook()) hook(env);
}

base::Result<std::vector<resticSnapshot>> snapshots(const state::BackupConfig& b,
                                                    const std::vector<std::string>& tags) {
  std::vector<std::string> args{"snapshots", "--json"};
  for (const std::string& t : tags) args.insert(args.end(), {"--tag", t});
  ResticRun r = restic(b, args);
  if (r.err) return base::Fail(r.err);
  json list = json::parse(base::ascii::TrimSpace(r.out), nullptr, false);
  if (list.is_discarded() || !list.is_array())
    return base::Fail(base::Errorf("cannot read restic snapshot list: %w",
                                   base::New(list.is_discarded() ? "not valid JSON" : "not a JSON list")));
  std::vector<resticSnapshot> out;
  for (const json& e : list) {
    if (!e.is_object()) return base::Fail(base::Errorf("cannot read restic snapshot list: %w", base::New("an entry is not an object")));
    resticSnapshot s{.ID = stringAt(e, "id"), .ShortID = stringAt(e, "short_id"), .Hostname = stringAt(e, "hostname")};
    auto t = base::ParseRFC3339(stringAt(e, "time"));
    if (!t) return base::Fail(base::Errorf("cannot read restic snapshot list: %w", t.error()));
    s.Time = *t;
    if (auto it = e.find("tags"); it != e.end()) s.Tags = stringsOf(*it);
    if (auto it = e.find("paths"); it != e.end()) s.Paths = stringsOf(*it);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const resticSnapshot& a, const resticSnapshot& z) { return a.Time.Before(z.Time); });
  return out;
}

namespace {

// A running restic that its output's reader may stop: SIGINT (restic
// removes its lock and exits), then SIGKILL once kResticStopGrace has
// passed. Signals go through a pidfd, so a process gone meanwhile is never
// mistaken for another that took its number.
class Stopper {
 public:
  Stopper() = default;
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;
  ~Stopper() {
    {
      std::lock_guard l(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (killer_.joinable()) killer_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  void Started(pid_t pid) {
    pid_ = pid;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  void Stop() {
    if (stopped_ || pid_ <= 0) return;
    stopped_ = true;
    signal(SIGINT);
    killer_ = std::thread([this] {
      std::unique_lock l(m_);
      if (!cv_.wait_for(l, kResticStopGrace.Chrono(), [this] { return done_; })) signal(SIGKILL);
    });
  }
  bool Stopped() const { return stopped_; }

 private:
  void signal(int sig) {
    if (pidfd_ >= 0)
      ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
    else
      ::kill(pid_, sig);
  }
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool stopped_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread killer_;
};

// The regular files a process holds open, each one's status (its
// /proc/<pid>/fd opened at its start, so the list stays its own).
class OpenFiles {
 public:
  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  ~OpenFiles() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Started(pid_t pid) {
    fd_ = ::open(base::Sprintf("/proc/%d/fd", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  std::vector<struct stat> Now() const {
    std::vector<struct stat> out;
    const int dir = fd_ >= 0 ? ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dir < 0) return out;
    DIR* d = ::fdopendir(dir);
    if (!d) {
      ::close(dir);
      return out;
    }
    while (const struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st{};
      if (::fstatat(fd_, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.push_back(st);
    }
    ::closedir(d);
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace

base::Error resticBackup(opreg::Ctx&, const state::BackupConfig& b, const std::vector<std::string>& paths,
                         const std::vector<std::string>& tags, const std::vector<std::string>& excludes, bool dryRun,
                         resticSummary& summary, const std::string& excludeFile, const resticWatch& watch) {
  std::vector<std::string> args{"backup", "--json"};
  for (const std::string& t : tags) args.insert(args.end(), {"--tag", t});
  for (const std::string& e : excludes) args.insert(args.end(), {"--exclude", e});
  if (!excludeFile.empty()) args.insert(args.end(), {"--exclude-file", excludeFile});
  if (dryRun) args.push_back("--dry-run");
  args.insert(args.end(), paths.begin(), paths.end());
  // restic's status messages (a few a second) go to the watch as they
  // come; the rest of its output is kept for the summary.
  Stopper stopper;
  OpenFiles openFiles;
  std::string kept;
  LineReader lines([&](std::string_view l) {
    l = base::ascii::TrimSpace(l);
    if (!l.starts_with('{')) return;
    if (l.find(R"("message_type":"status")") == std::string_view::npos) {
      (kept += l) += '\n';
      return;
    }
    if (!watch || stopper.Stopped()) return;
    json j = json::parse(l, nullptr, false);
    if (!j.is_object()) return;
    resticProgress p;
    if (auto it = j.find("current_files"); it != j.end()) p.CurrentFiles = stringsOf(*it);
    if (!p.CurrentFiles.empty()) p.Open = openFiles.Now();
    if (watch(p)) stopper.Stop();
  });
  ResticRun r = run(b, args,
                    {.sink = [&](std::string_view piece) { lines.Feed(piece); },
                     .env = watch ? std::vector<std::string>{"RESTIC_PROGRESS_FPS=4"} : std::vector<std::string>{},
                     .started = [&](pid_t pid) {
                       stopper.Started(pid);
                       openFiles.Started(pid);
                     }});
  lines.Finish();
  summary = parseResticSummary(kept);
  if (stopper.Stopped() && (r.err || summary.SnapshotID.empty()))
    return base::Errorf("restic backup was stopped: %w", ErrResticStopped);
  // 3: "at least one source file could not be read", the snapshot saved
  // without it.
  if (r.err && r.status == 3 && (dryRun || !summary.SnapshotID.empty())) {
    parseResticUnread(r.errout, summary);
    r.err = {};
  }
  if (r.err) return r.err;
  if (summary.SnapshotID.empty() && !dryRun) return base::Errorf("restic backup produced no snapshot id\n%s", kept);
  // Restic 0.14 names a snapshot in a dry run's summary that it never wrote.
  summary.SnapshotID = dryRun ? std::string() : summary.SnapshotID.substr(0, 8);
  return {};
}

namespace {

// Each message of a kind among the JSON lines restic wrote.
void eachMessage(std::string_view out, std::string_view type, const std::function<void(const json&)>& take) {
  while (!out.empty()) {
    const size_t nl = out.find('\n');
    std::string_view line = base::ascii::TrimSpace(out.substr(0, nl));
    out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (!line.starts_with('{')) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && stringAt(j, "message_type") == type) take(j);
  }
}

}  // namespace

resticSummary parseResticSummary(std::string_view out) {
  resticSummary s;
  eachMessage(out, "summary", [&](const json& j) {
    s = resticSummary{.MessageType = "summary",
                      .SnapshotID = stringAt(j, "snapshot_id"),
                      .TotalFiles = numberAt<int64_t>(j, "total_files_processed"),
                      .TotalBytes = numberAt<int64_t>(j, "total_bytes_processed"),
                      .DataAdded = numberAt<int64_t>(j, "data_added"),
                      .FilesNew = numberAt<int64_t>(j, "files_new"),
                      .TotalDuration = numberAt<double>(j, "total_duration")};
    if (auto it = j.find("dry_run"); it != j.end() && it->is_boolean()) s.DryRunSkipped = it->get<bool>();
  });
  return s;
}

void parseResticUnread(std::string_view errout, resticSummary& s) {
  std::set<std::string> seen;
  eachMessage(errout, "error", [&](const json& j) {
    const std::string item = stringAt(j, "item");
    if (item.empty() || !seen.insert(item).second) return;
    ++s.UnreadCount;
    if (s.Unread.size() == kUnreadNamed) return;
    // restic 0.14 gives a path error as its parts (an errno for Err).
    std::string cause;
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      const std::string op = stringAt(*e, "Op");
      if (auto no = e->find("Err"); no != e->end() && no->is_number_integer())
        cause = (op.empty() ? "" : op + ": ") + base::ErrnoText(no->get<int>());
    }
    s.Unread.push_back({.path = item, .cause = cause});
  });
}

std::string unixTimestampToRFC3339(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  if (!s.starts_with('@') || s.size() < 2 || s.size() > 19) return "";
  int64_t n = 0;
  for (char c : s.substr(1)) {
    if (c < '0' || c > '9') return "";
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return "";
  return base::Time::Unix(n).RFC3339();
}

}  // namespace kelvra::backup
