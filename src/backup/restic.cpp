#include "backup/restic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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
  base::Duration idle{0};        // ended once its pipes are silent this long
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
  c.idle = how.idle;
  c.started = how.started;
  sys::Completed done = sys::Execute(c);
  ResticRun r{.out = std::move(done.out), .timedOut = done.timed_out, .idled = done.idled};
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

// A small file of /proc below `dir`, without its last line feed; empty
// when it cannot be read.
std::string readAt(int dir, const std::string& name) {
  const int fd = dir >= 0 ? ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return "";
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// Each name in the directory open at `dir` (of /proc), "." and ".." aside.
void eachName(int dir, const std::function<void(const char*)>& take) {
  const int fd = dir >= 0 ? ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (const struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') take(e->d_name);
  ::closedir(d);
}

// Where a link of /proc below `dir` leads; empty when it cannot be read.
std::string linkAt(int dir, const std::string& name) {
  char buf[PATH_MAX];
  const ssize_t n = dir >= 0 ? ::readlinkat(dir, name.c_str(), buf, sizeof buf) : -1;
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The installed restic's minor version of the 0.x series (100 for a later
// major or an unknown one, which speak today's forms). Before 0.15 the sftp
// backend takes only a whole command (sftp.command, no sftp.args); before
// 0.16 restic reads no RESTIC_CACERT (only --cacert), and its unlock says
// "successfully removed locks" whether or not it removed one, and it has
// rebuild-index where later ones have repair index.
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
const base::Error ErrResticStalled = base::New("ended by its bounds");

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

base::Error indexStoppedBackup(const state::BackupConfig& b, std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string> args =
      legacyRestic() ? std::vector<std::string>{"rebuild-index"} : std::vector<std::string>{"repair", "index"};
  ResticRun r = run(b, args, {.deadline = deadline});
  if (r.timedOut) return base::New("it was not done in time");
  if (r.err) return base::Errorf("%v: %s", r.err, textfmt::firstLine(base::ascii::TrimSpace(r.errout)));
  return {};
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

// The regular files a process holds open, each one's status and the path
// it leads to now (its /proc/<pid>/fd opened at its start, so the list
// stays its own).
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
  std::vector<resticOpen> Now() const {
    std::vector<resticOpen> out;
    eachName(fd_, [&](const char* name) {
      struct stat st{};
      if (::fstatat(fd_, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return;
      std::string path = linkAt(fd_, name);
      if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
      out.emplace_back(st, std::move(path));
    });
    return out;
  }

 private:
  int fd_ = -1;
};

// What the threads of a process are opening: each path one of them is in
// an open of (read from its memory at the address its system call was
// given), and whether it waits there on another's hold: the writer of a
// FIFO, or the holder of a lease on the file. /proc/<pid>/task and its
// memory opened at its start.
class Opening {
 public:
  Opening() = default;
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;
  ~Opening() {
    for (int fd : {task_, mem_, proc_})
      if (fd >= 0) ::close(fd);
  }
  void Started(pid_t pid) {
    proc_ = ::open(base::Sprintf("/proc/%d", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_ < 0) return;
    task_ = ::openat(proc_, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mem_ = ::openat(proc_, "mem", O_RDONLY | O_CLOEXEC);
  }
  // The paths its threads wait to open on another's hold.
  std::vector<std::string> Held() const {
    std::vector<std::string> out;
    eachName(task_, [&](const char* tid) {
      const std::string wchan = readAt(task_, std::string(tid) + "/wchan");
      // fs/pipe.c's wait for a FIFO's other end; fs/locks.c's for a lease
      // to be given up.
      if (wchan == "wait_for_partner" || wchan == "__break_lease")
        add(out, openPath(readAt(task_, std::string(tid) + "/syscall")));
    });
    return out;
  }
  // Every path its threads are in an open of. A thread that waits in the
  // kernel may still wake many times a second (a lease's break does) and,
  // on a busy machine, stay awake a while before it sleeps again; while
  // awake it reads as "running", so it is read again a moment later, up to
  // kAwakeRereads times.
  std::vector<std::string> All() const {
    std::vector<std::string> out, awake;
    eachName(task_, [&](const char* tid) { awake.emplace_back(tid); });
    for (int round = 0; round <= kAwakeRereads && !awake.empty(); ++round) {
      if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::vector<std::string> still;
      for (const std::string& tid : awake) {
        const std::string call = readAt(task_, tid + "/syscall");
        if (call == "running")
          still.push_back(tid);
        else
          add(out, openPath(call));
      }
      awake = std::move(still);
    }
    return out;
  }

 private:
  static constexpr int kAwakeRereads = 100;

  static void add(std::vector<std::string>& out, std::string path) {
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  // The absolute path an open system call names, the thread's `call` as its
  // /proc shows it; empty for any other call.
  std::string openPath(const std::string& call) const {
    long nr = -1;
    unsigned long long a[3] = {};
    if (std::sscanf(call.c_str(), "%ld %llx %llx %llx", &nr, &a[0], &a[1], &a[2]) != 4) return "";
    int dirfd = AT_FDCWD;
    unsigned long long at = 0;
#ifdef SYS_open
    if (nr == SYS_open) at = a[0];
#endif
    if (nr == SYS_openat || nr == SYS_openat2) {
      dirfd = static_cast<int>(a[0]);
      at = a[1];
    }
    if (at == 0 || mem_ < 0) return "";
    char buf[PATH_MAX];
    const ssize_t n = ::pread(mem_, buf, sizeof buf, static_cast<off_t>(at));
    if (n <= 0) return "";
    const std::string_view got(buf, static_cast<size_t>(n));
    const size_t end = got.find('\0');
    if (end == std::string_view::npos || end == 0) return "";
    std::string path(got.substr(0, end));
    if (path.starts_with('/')) return path;
    const std::string base = dirfd == AT_FDCWD ? linkAt(proc_, "cwd") : linkAt(proc_, "fd/" + std::to_string(dirfd));
    return base.starts_with('/') ? base + (base.ends_with('/') ? "" : "/") + path : "";
  }
  int proc_ = -1, task_ = -1, mem_ = -1;
};

}  // namespace

resticPace::resticPace(const resticBounds& b, std::chrono::steady_clock::time_point start)
    : b_(b), start_(start), moved_(start) {}

std::string resticPace::Past(int64_t files, int64_t bytes, std::chrono::steady_clock::time_point now) {
  if (files != files_ || bytes != bytes_) {
    files_ = files;
    bytes_ = bytes;
    moved_ = now;
  }
  if (b_.time.ns > 0 && now - start_ > b_.time.Chrono()) return "it ran past " + b_.time.String();
  if (b_.idle.ns > 0 && now - moved_ > b_.idle.Chrono()) return "it made no progress for " + b_.idle.String();
  return "";
}

base::Error resticBackup(opreg::Ctx&, const state::BackupConfig& b, const std::vector<std::string>& paths,
                         const std::vector<std::string>& tags, const std::vector<std::string>& excludes, bool dryRun,
                         resticSummary& summary, const std::string& excludeFile, const resticWatch& watch,
                         const resticBounds& bounds, resticStall* stall) {
  std::vector<std::string> args{"backup", "--json"};
  for (const std::string& t : tags) args.insert(args.end(), {"--tag", t});
  for (const std::string& e : excludes) args.insert(args.end(), {"--exclude", e});
  if (!excludeFile.empty()) args.insert(args.end(), {"--exclude-file", excludeFile});
  if (dryRun) args.push_back("--dry-run");
  args.insert(args.end(), paths.begin(), paths.end());
  // restic's status messages (a few a second) go to the watch and the
  // bounds as they come; the rest of its output is kept for the summary.
  const bool paced = bounds.time.ns > 0 || bounds.idle.ns > 0;
  const auto start = std::chrono::steady_clock::now();
  resticPace pace(bounds, start);
  Stopper stopper;
  OpenFiles openFiles;
  Opening opening;
  std::string kept;
  resticStall ended;
  std::vector<std::string> lastFiles;
  LineReader lines([&](std::string_view l) {
    l = base::ascii::TrimSpace(l);
    if (!l.starts_with('{')) return;
    if (l.find(R"("message_type":"status")") == std::string_view::npos) {
      (kept += l) += '\n';
      return;
    }
    if ((!watch && !paced) || stopper.Stopped()) return;
    json j = json::parse(l, nullptr, false);
    if (!j.is_object()) return;
    resticProgress p{.FilesDone = numberAt<int64_t>(j, "files_done"), .BytesDone = numberAt<int64_t>(j, "bytes_done")};
    if (auto it = j.find("current_files"); it != j.end()) p.CurrentFiles = stringsOf(*it);
    if (!p.CurrentFiles.empty()) lastFiles = p.CurrentFiles;
    if (paced)
      if (std::string why = pace.Past(p.FilesDone, p.BytesDone, std::chrono::steady_clock::now()); !why.empty()) {
        // What its threads are opening among what it backs up (not its
        // cache, say), else what it last said it read.
        ended.why = std::move(why);
        for (std::string& f : opening.All())
          if (std::any_of(paths.begin(), paths.end(), [&](const std::string& root) {
                return f == root || f.starts_with(root.ends_with('/') ? root : root + "/");
              }))
            ended.files.push_back(std::move(f));
        if (ended.files.empty()) ended.files = lastFiles;
        stopper.Stop();
        return;
      }
    if (!watch) return;
    if (!p.CurrentFiles.empty()) p.Open = openFiles.Now();
    p.Held = opening.Held();
    if (watch(p)) stopper.Stop();
  });
  // A restic that reports nothing is ended past its bounds all the same.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (bounds.time.ns > 0) deadline = start + bounds.time.Chrono() + kResticStopGrace.Chrono();
  std::vector<std::string> env;
  if (watch || paced) env.push_back("RESTIC_PROGRESS_FPS=4");
  ResticRun r = run(b, args,
                    {.sink = [&](std::string_view piece) { lines.Feed(piece); },
                     .deadline = deadline,
                     .env = env,
                     .idle = bounds.idle.ns > 0 ? bounds.idle + kResticStopGrace : base::Duration(0),
                     .started = [&](pid_t pid) {
                       stopper.Started(pid);
                       openFiles.Started(pid);
                       opening.Started(pid);
                     }});
  lines.Finish();
  summary = parseResticSummary(kept);
  if (ended.why.empty() && r.idled)
    ended = {.why = "it said nothing for " + (bounds.idle + kResticStopGrace).String(), .files = lastFiles};
  if (ended.why.empty() && r.timedOut) ended = {.why = "it ran past " + bounds.time.String(), .files = lastFiles};
  if (!ended.why.empty() && (r.err || summary.SnapshotID.empty())) {
    if (stall) *stall = ended;
    return base::Errorf("restic backup was ended (%s): %w", ended.why, ErrResticStalled);
  }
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
