/*
 * Boots a test bed through scripts/testbed.sh and runs commands in it by entering the namespaces
 * of its leader process. The constructor starts the script, keeps the write end of its standard
 * input in control_ and waits for the leader's pid; Down closes that pipe, which ends the bed, and
 * reaps the script. Run puts nsenter and a fixed environment before a command and passes it to
 * RunHost, which turns the finished process into a BedResult. The helpers for users, units and
 * files build on Run, while HostNet enters the network namespace alone. KeptInBed restores files
 * after a test, and LinkBeds joins two running beds by a cable.
 */
#include "testsupport/bed.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "base/error.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

extern char** environ;

namespace kelvra::testing {
namespace {

// Run clears the environment, so the search path has to be given. /usr/local comes first, so the
// apt-get and dpkg-query that DropOfflinePackages removes from there win over the system's own
// while they exist.
const char* const kBedPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Where a bed sees the build directory besides its own path, and runs the
// kelvctl just built from: below /usr, which no session cage or unit sandbox
// hides (they give /tmp and /home a mount of their own), as the package's
// /usr/bin/kelvctl is seen, wherever the checkout lies.
const char* const kBuildInBed = "/usr/lib/kelvra-build";

// Whether the bed also sees the build directory at its own path. Not where
// that path lies under /home: the node in the bed reads every home as an
// account's (the node backup, the leftover search, the quota walk), and a
// checkout under a runner's /home would be read as one, while another suite
// rewrites it. There the bed sees the build at /usr/lib/kelvra-build alone.
bool SeenAtItsOwnPath(const std::string& dir) {
  // Links are resolved first, so a build directory reached through a link into /home counts as
  // lying there. The slash in the prefix keeps a sibling such as /homework out.
  std::string real = std::filesystem::weakly_canonical(dir).string();
  return !(real == "/home" || real.starts_with("/home/"));
}

std::string Script() { return std::string(KELVRA_SOURCE_DIR) + "/scripts/testbed.sh"; }

BedResult FromCompleted(const sys::Completed& c) {
  BedResult r;
  r.out = c.out;
  r.err = c.errout;
  if (!c.err) {
    r.status = 0;
  } else if (auto* e = base::As<sys::ExitError>(c.err)) {
    // An exit code is passed on as it is, and death by a signal becomes 128 plus its number, as in
    // a shell: SIGKILL, 9, reads as 137.
    int ws = e->WaitStatus();
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
  } else {
    // The command failed in some way other than its exit status, so the message goes to err and
    // status keeps its default.
    r.err += c.err.Message();
  }
  if (c.timed_out) r.err += "\n(time limit reached; the command was killed)";
  return r;
}

// With KELVRA_BED_TIMES=<seconds> set, every call into a bed that takes at
// least that long is logged with its time on standard error: where a bed
// suite's time goes.
double TraceThreshold() {
  // Read once per process. Unset or empty gives -1, which turns tracing off, while 0 logs every
  // call.
  static const double threshold = [] {
    const char* v = std::getenv("KELVRA_BED_TIMES");
    return v && *v ? std::atof(v) : -1.0;
  }();
  return threshold;
}

void Trace(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point t0) {
  double limit = TraceThreshold();
  if (limit < 0) return;
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (took < limit) return;
  // A call inside the bed shows from its command on, past nsenter's and env's words.
  auto from = std::find(argv.begin(), argv.end(), "TERM=dumb");
  // A command run on the host has no such word and is shown from its start.
  from = from == argv.end() ? argv.begin() : from + 1;
  std::string line;
  for (auto a = from; a != argv.end(); ++a) line += (line.empty() ? "" : " ") + *a;
  if (line.size() > 300) line = line.substr(0, 300) + "...";
  // A script passed to bash -c may span lines; each log entry stays on one.
  for (char& c : line)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "[testbed] %.2f s: %s\n", took, line.c_str());
}

BedResult RunHost(const std::vector<std::string>& argv, const std::string& input, std::chrono::seconds limit) {
  auto t0 = std::chrono::steady_clock::now();
  sys::Command cmd;
  // at() throws on an empty argv, before the next line would step past its end.
  cmd.program = argv.at(0);
  cmd.args.assign(argv.begin() + 1, argv.end());
  if (!input.empty()) cmd.input = input;
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  cmd.new_group = true;
  cmd.deadline = std::chrono::steady_clock::now() + limit;
  cmd.pipe_grace = base::Duration(5'000'000'000);
  BedResult r = FromCompleted(sys::Execute(cmd));
  Trace(argv, t0);
  return r;
}

// Makes one shell word of any text in single quotes. A quote inside closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

}  // namespace

// The script prints the image's root directory on standard output, and its trailing newline is cut
// off. The limit is half an hour, since the image may have to be built first.
std::string BedImage(const std::string& suite) {
  BedResult r = RunHost({"bash", Script(), "image", suite}, "", std::chrono::seconds(1800));
  std::string root = r.out;
  while (!root.empty() && (root.back() == '\n' || root.back() == ' ')) root.pop_back();
  if (r.status != 0 || root.empty()) {
    throw std::runtime_error("building the test bed image failed:\n" + r.err);
  }
  return root;
}

Bed& Bed::Shared() {
  static std::unique_ptr<Bed> bed;
  static std::string failure;
  // A failed boot is remembered, so later callers get the same message at once instead of each
  // waiting for another boot to fail.
  if (!bed && failure.empty()) {
    try {
      bed = std::make_unique<Bed>();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!bed) throw std::runtime_error(failure);
  return *bed;
}

Bed::Bed() : Bed("bookworm") {}

Bed::Bed(const std::string& suite) : name_("kb" + std::to_string(getpid())), build_dir_(testing::BuildDir()) {
  static int count = 0;
  // The first bed of a process is kb<pid>, the second kb<pid>-2, so beds of one test and of tests
  // running side by side keep apart. The name also appears in the cgroup paths.
  if (count++) name_ += "-" + std::to_string(count);
  image_ = BedImage(suite);

  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children of the test. One that inherited the write
  // end of `in` would hold the script's input open after Down closes it. The dup2 actions below
  // clear the flag for descriptors 0 and 1 alone.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"bash", Script(), "up", name_, image_, "--bind-ro=" + build_dir_ + ":" + kBuildInBed};
  if (SeenAtItsOwnPath(build_dir_)) {
    args.push_back("--bind-ro=" + build_dir_);
  } else {
    // From here on BuildDir() and PathInBed() answer with the one place where the bed sees the
    // build.
    build_dir_ = kBuildInBed;
  }
  std::vector<char*> argv;
  // The pointers refer into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = started_ = std::chrono::steady_clock::now();
  int rc = posix_spawnp(&script_, "bash", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. With out[1] still open here, a script that died early would
  // never show as end of file, and the loop below would wait out its whole limit.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error(std::string("starting testbed.sh: ") + std::strerror(rc));
  }
  control_ = in[1];

  // Wait, bounded, for "leader <pid> nspawn <pid>".
  std::string line;
  auto deadline = t0 + std::chrono::seconds(180);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A time-out and an interrupted poll both go back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    // End of file: the script ended before it reported a leader.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  std::istringstream ss(line);
  std::string w1, w2;
  ss >> w1 >> leader_ >> w2 >> nspawn_;
  if (w1 != "leader" || leader_ <= 0) {
    // The destructor does not run for a constructor that throws, so the script is stopped and
    // reaped here.
    Down();
    throw std::runtime_error("the test bed did not boot (see the test's standard error)");
  }
  boot_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Bed::~Bed() { Down(); }

// Ends the bed and waits until its script is gone. Both control_ and script_ are set to -1 on the
// way, so the destructor may call this on a bed that is already down.
void Bed::Down() {
  // Before the cgroups go: the CPU that the bed's own processes (its systemd
  // and the units it started) used; calls into the bed count in the test's.
  if (control_ >= 0 && TraceThreshold() >= 0) {
    for (const std::string& cg : HostCgroups()) {
      std::string stat = ::kelvra::testing::ReadFile(cg + "/cpu.stat");
      if (auto at = stat.find("usage_usec "); at != std::string::npos) {
        double up = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // The 11 skips "usage_usec " itself, and the value is in microseconds: 2500000 prints as
        // 2.5 s.
        std::fprintf(stderr, "[testbed] bed %s: up %.1f s, %.1f s of CPU inside it\n", name_.c_str(), up,
                     std::atof(stat.c_str() + at + 11) / 1e6);
        break;
      }
    }
  }
  if (control_ >= 0) {
    // Closing comes before the wait, because end of input is what tells the script to power off;
    // the other way round, the wait would run to its limit.
    close(control_);
    control_ = -1;
  }
  if (script_ > 0) {
    // The script powers the bed off within about 30 s and then kills it;
    // past a minute it is stuck, and goes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int ws = 0;
    while (waitpid(script_, &ws, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(script_, SIGKILL);
        // SIGKILL gives the script no chance to clean up, so the container's own process has to be
        // killed separately.
        if (nspawn_ > 0) kill(nspawn_, SIGKILL);
        waitpid(script_, &ws, 0);
        break;
      }
      usleep(50'000);
    }
    script_ = -1;
  }
}

// Covers the cgroup layouts a host may have: the systemd and unified hierarchies mounted side by
// side, or version 2 alone, which has cgroup.controllers at its root. The paths are composed from
// the name, and whether the bed's own group exists is not checked.
std::vector<std::string> Bed::HostCgroups() const {
  std::vector<std::string> out;
  for (const char* root : {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"}) {
    if (std::filesystem::is_directory(root)) out.push_back(std::string(root) + "/kelvra-bed-" + name_);
  }
  if (std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) out.push_back("/sys/fs/cgroup/kelvra-bed-" + name_);
  return out;
}

BedResult Bed::Run(const std::vector<std::string>& argv, const std::string& input) {
  // leader_ keeps its number after Down, so control_ is what shows that the bed has stopped.
  // Without this test nsenter could enter an unrelated process that was given the same pid.
  if (leader_ <= 0 || control_ < 0) return BedResult{-1, "", "the test bed is not running"};
  // All namespaces of the leader are entered, and env -i drops the test's own environment.
  // TERM=dumb must stay the last word before the command, as Trace looks for it to find where the
  // command starts.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(leader_), "-a", "env", "-i", kBedPath,
                                   "HOME=/root", "LANG=C.UTF-8", "TERM=dumb"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunHost(full, input, timeout_);
}

BedResult Bed::Exec(const std::vector<std::string>& argv, const std::string& input) { return Run(argv, input); }

BedResult Bed::Sh(const std::string& script) { return Run({"bash", "-c", script}, ""); }

BedResult Bed::RunKelvctl(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), Kelvctl());
  return Exec(args, input);
}

// Runs a command with the ids, groups and login variables of an account in the bed. The account is
// looked up in the bed's passwd file, since the host's may lack it or give it other ids.
BedResult Bed::ExecAs(const std::string& user, const std::vector<std::string>& argv, const std::string& input) {
  // name:password:uid:gid:gecos:home:shell
  std::vector<std::string> entry;
  std::istringstream passwd(ReadFile("/etc/passwd"));
  for (std::string line; std::getline(passwd, line);) {
    // The colon makes the match exact: web does not find web2.
    if (!line.starts_with(user + ":")) continue;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ':');) entry.push_back(f);
    break;
  }
  if (entry.size() < 6) return BedResult{-1, "", "no passwd entry for " + user + " in the test bed"};
  // getline yields no field after a final colon, so "app:x:1001:1001::/home/app:" gives six
  // entries and the shell falls back to /bin/sh, the default for an empty shell field.
  const std::string shell = entry.size() > 6 ? entry[6] : "/bin/sh";
  // This inner env has no -i: it replaces the HOME=/root that Run sets and keeps its PATH and
  // LANG. It runs after setpriv, so already as the user.
  std::vector<std::string> full = {"setpriv", "--reuid=" + entry[2], "--regid=" + entry[3], "--init-groups", "--",
                                   "env", "HOME=" + entry[5], "USER=" + user, "LOGNAME=" + user, "SHELL=" + shell};
  full.insert(full.end(), argv.begin(), argv.end());
  return Exec(full, input);
}

BedResult Bed::RunKelvctlAs(const std::string& user, std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), Kelvctl());
  return ExecAs(user, args, input);
}

BedResult Bed::RunUnit(const std::vector<std::string>& argv, const std::vector<std::string>& properties,
                       const std::string& input) {
  // --wait and --pipe hand the unit's exit status and streams back as if the command had run
  // directly, and --collect unloads the unit even when it failed, so no failed units pile up in
  // the bed.
  std::vector<std::string> full = {"systemd-run", "--wait", "--pipe", "--quiet", "--collect"};
  for (const auto& p : properties) full.push_back("--property=" + p);
  full.insert(full.end(), argv.begin(), argv.end());
  return Run(full, input);
}

BedResult Bed::HostNet(const std::vector<std::string>& argv, const std::string& input) {
  if (leader_ <= 0 || control_ < 0) return BedResult{-1, "", "the test bed is not running"};
  // Only the network namespace is entered: program, files and environment are the host's, so tools
  // the bed lacks can reach its loopback and ports. Since this bypasses Run, it makes the same
  // check first.
  std::vector<std::string> full = {"nsenter", "-t", std::to_string(leader_), "-n"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunHost(full, input, timeout_);
}

void Bed::WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  char m[8];
  std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode & 07777));
  std::string p = Quote(path);
  // The content travels on standard input and needs no quoting. chmod is separate because writing
  // to an existing file leaves its old mode.
  BedResult r = Run({"bash", "-c", "set -e; mkdir -p \"$(dirname " + p + ")\"; cat > " + p + "; chmod " + m + " " + p},
                    content);
  if (r.status != 0) throw std::runtime_error("writing " + path + " in the test bed: " + r.err);
}

std::string Bed::ReadFile(const std::string& path) {
  BedResult r = Run({"cat", "--", path}, "");
  // A missing file and an empty one both give an empty string; use Exec with cat where the
  // difference matters.
  return r.status == 0 ? r.out : "";
}

BedResult Bed::UseOfflinePackages() {
  if (offline_packages_) return BedResult{0, "", ""};
  // Read on the host: the source tree is not bound into the bed.
  std::string script = ::kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/scripts/bed-packages.sh");
  if (script.empty()) return BedResult{-1, "", "scripts/bed-packages.sh is missing from the source tree"};
  WriteFile("/root/bed-packages.sh", script, 0755);
  BedResult r = Run({"bash", "/root/bed-packages.sh"}, "");
  // Set only on success, so a failed run is tried again by the next call, while later calls after
  // a success return at once.
  offline_packages_ = r.status == 0;
  return r;
}

void Bed::DropOfflinePackages() {
  Run({"rm", "-f", "/usr/local/sbin/apt-get", "/usr/local/bin/dpkg-query", "/etc/apt/sources.list.d/kb-repo.list"}, "");
  // The next UseOfflinePackages runs the script again.
  offline_packages_ = false;
}

std::string Bed::Diagnose(const std::string& unit) {
  // systemctl status exits non-zero for a unit that is not running, the very case of interest, so
  // the statuses are ignored and both streams are shown. --lines=0 leaves the log to journalctl
  // below.
  BedResult status = Run({"systemctl", "status", "--no-pager", "--full", "--lines=0", unit}, "");
  BedResult journal = Run({"journalctl", "--no-pager", "-n", "80", "-u", unit}, "");
  return "--- systemctl status " + unit + "\n" + status.out + status.err + "--- journalctl -u " + unit + "\n" +
         journal.out + journal.err;
}

std::string Bed::Kelvctl() const { return std::string(kBuildInBed) + "/src/app/kelvctl"; }
std::string Bed::TestbedBinary() const { return std::string(kBuildInBed) + "/src/app/kelvctl-testbed"; }
std::string Bed::BuildDir() const { return build_dir_; }

std::string Bed::PathInBed(const std::string& hostPath) const {
  // A path may come in the spelling the build was configured with or with its links resolved, so
  // both prefixes are tried. With a build in /home/ci/build, /home/ci/build/src/x becomes
  // /usr/lib/kelvra-build/src/x; a path outside the build is returned unchanged.
  for (const std::string& host : {testing::BuildDir(), std::filesystem::weakly_canonical(testing::BuildDir()).string()}) {
    if (hostPath.starts_with(host + "/")) return build_dir_ + hostPath.substr(host.size());
  }
  return hostPath;
}

// Reaches a file of the bed from the host through the leader's root, so it holds only while the
// bed runs. `path` must be absolute. An absolute link inside the bed would resolve against the
// host's root.
std::string Bed::HostPath(const std::string& path) const { return "/proc/" + std::to_string(leader_) + "/root" + path; }

std::string Bed::VerifyUnits(const std::vector<std::string>& unitFiles) {
  std::vector<std::string> argv = {"bash", Script(), "verify", image_};
  argv.insert(argv.end(), unitFiles.begin(), unitFiles.end());
  BedResult r = RunHost(argv, "", std::chrono::seconds(60));
  std::string complaints = r.err + r.out;
  // An empty result means the units passed, so a failure without output still needs a text.
  // Warnings given with status 0 are returned too.
  if (r.status != 0 && complaints.empty()) {
    complaints = "systemd-analyze verify failed with status " + std::to_string(r.status);
  }
  return complaints;
}

KeptInBed::KeptInBed(Bed& bed, std::vector<std::string> paths) : bed_(bed), paths_(std::move(paths)) {
  BedResult dir = bed_.Sh("mktemp -d /var/tmp/kelvra-kept.XXXXXX");
  if (dir.status != 0) throw std::runtime_error("keeping files of the test bed: " + dir.err);
  aside_ = dir.out.substr(0, dir.out.find('\n'));
  std::string script = "set -e";
  // Each path is saved under its index, so two files of the same name do not collide. -L is tested
  // as well because -e is false for a dangling link. A path that does not exist gets no copy,
  // which tells the destructor to leave it absent.
  for (size_t i = 0; i < paths_.size(); i++)
    script += "; if [ -e " + Quote(paths_[i]) + " ] || [ -L " + Quote(paths_[i]) + " ]; then cp -a " +
              Quote(paths_[i]) + " " + aside_ + "/" + std::to_string(i) + "; fi";
  BedResult kept = bed_.Sh(script);
  if (kept.status != 0) throw std::runtime_error("keeping files of the test bed: " + kept.err);
}

KeptInBed::~KeptInBed() {
  std::string script;
  for (size_t i = 0; i < paths_.size(); i++) {
    const std::string p = Quote(paths_[i]), saved = aside_ + "/" + std::to_string(i);
    // The removal comes first: cp -a onto a directory that still exists would put the copy inside
    // it. It also takes away what the test created where nothing was before.
    script += "rm -rf " + p + "; if [ -e " + saved + " ] || [ -L " + saved + " ]; then mkdir -p \"$(dirname " + p +
              ")\"; cp -a " + saved + " " + p + "; fi\n";
  }
  BedResult back = bed_.Sh(script + "rm -rf " + aside_);
  // Reported rather than thrown, as an exception leaving a destructor would end the test program.
  if (back.status != 0) std::fprintf(stderr, "putting files of the test bed back: %s\n", back.err.c_str());
}

void LinkBeds(Bed& a, Bed& b, const std::string& addrA, const std::string& addrB) {
  // Interface names are at most 15 bytes and unique on the host while both
  // ends still sit in its namespace.
  static int pairs = 0;
  // At most six digits of the pid leave room for a four-digit pair number. Pid 1234567 gives
  // kvl234567x0a and kvl234567x0b for the first pair, 12 bytes each.
  const std::string base = "kvl" + std::to_string(::getpid() % 1000000) + "x" + std::to_string(pairs++);
  const std::string ea = base + "a", eb = base + "b";
  auto must = [](const std::vector<std::string>& argv) {
    BedResult r = RunHost(argv, "", std::chrono::seconds(30));
    if (r.status != 0) {
      std::string cmd;
      for (const auto& s : argv) cmd += (cmd.empty() ? "" : " ") + s;
      throw std::runtime_error("linking the test beds: " + cmd + ": " + r.err + r.out);
    }
  };
  must({"ip", "link", "add", ea, "type", "veth", "peer", "name", eb});
  must({"ip", "link", "set", ea, "netns", std::to_string(a.Leader())});
  must({"ip", "link", "set", eb, "netns", std::to_string(b.Leader())});
  for (auto [bed, dev, addr] : {std::tuple{&a, ea, addrA}, std::tuple{&b, eb, addrB}}) {
    const std::string leader = std::to_string(bed->Leader());
    must({"nsenter", "-t", leader, "-n", "ip", "addr", "add", addr, "dev", dev});
    must({"nsenter", "-t", leader, "-n", "ip", "link", "set", dev, "up"});
  }
}

}  // namespace kelvra::testing
