// Start-up cost of the program, whole process: the median wall time of
// `/bin/true`, of a bare `int main() { return 0; }` linked with the shared
// libraries kelvctl maps at start (startup_bare: the dynamic loader's share), of
// `kelvctl version`, `kelvctl help` and `kelvctl account list` on an empty
// node (tmpfs over the node's directories in a private mount namespace;
// needs root), each with its ratio to `/bin/true`. Runs are interleaved so
// that load on the machine falls on every command alike.
//
// Beside each median: the minor page faults of one run (the kernel's share
// of a start, which a loaded or virtualised machine makes dear) and, with
// valgrind installed, the instructions of one run (callgrind), figures that
// do not vary with the load.
//
// Then a start-up trace of the program's own code, in a child process that
// links every module like kelvctl (median of the children's figures): its
// static initialisers, the registration of every operation, its cost per
// operation and its rise per operation (the slope over the registration
// steps), the hooks registered besides, the whole registry's validation (run by tests and debug builds,
// not by a shipped start), the first use of one operation's fields, the
// usage text and the registry's teardown, with the page faults and heap
// bytes of the static initialisers and the registration; and the loader's own figures
// (LD_DEBUG=statistics, with the packed relative relocations it does not
// count) and the shared objects each program maps.
//
//   startup_bench [path/to/kelvctl] [runs]
//
// The default kelvctl is the one in this build tree; 200 runs each.
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "app/registration.hpp"
#include "app/usage.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "testsupport/privnode.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Taken before the program's own static initialisers run (priority 101
// comes before every default-priority initialiser in the program).
Clock::time_point g_before_init;
long g_faults_before_init;
size_t g_heap_before_init;

long minorFaults() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

size_t heapBytes() { return mallinfo2().uordblks; }

__attribute__((constructor(101))) void markBeforeInit() {
  g_faults_before_init = minorFaults();
  g_heap_before_init = heapBytes();
  g_before_init = Clock::now();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

std::string buildDir() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));  // .../bench
  return dir.substr(0, dir.rfind('/'));
}

std::string selfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : "startup_bench";
}

std::vector<char*> argvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Runs the command once with standard output to /dev/null (or to `out_fd`)
// and answers its wall time in microseconds, or -1 when it failed; `faults`
// receives its minor page faults.
double runOnce(const std::vector<std::string>& args, char** env = environ, int out_fd = -1, int err_fd = -1,
               long* faults = nullptr) {
  auto argv = argvOf(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  auto start = Clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  double took = micros(Clock::now() - start);
  if (faults) *faults = ru.ru_minflt;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// The whole output of a command (standard output and error together).
std::string capture(const std::vector<std::string>& args, char** env = environ) {
  char path[] = "/tmp/kelvra-startup-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::unlink(path);
  runOnce(args, env, fd, fd);
  std::string out;
  char buf[8192];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// An empty node: the tests' private node (overlays over /etc, /var, /usr and
// /run, tmpfs over the node's directories), so the mount points never appear
// on the machine itself. Every command below runs in it, /bin/true included.
bool enterEmptyNode() {
  std::string reason;
  return kelvra::testing::EnterPrivateNode({}, reason);
}

// ---- the child: the program's own phases, in process ------------------------

int trace() {
  auto in_main = Clock::now();
  long init_faults = minorFaults() - g_faults_before_init;
  size_t init_heap = heapBytes() - g_heap_before_init;
  double init = micros(in_main - g_before_init);
  size_t heap = heapBytes();
  long faults = minorFaults();
  // The operations, step by step (each step's own count, which the app's tests
  // hold true): their sum, and the rise per operation as the least-squares
  // slope of the steps' times over their counts, which leaves out what a step
  // costs whatever it registers.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int steps = 0;
  auto t = Clock::now();
  for (const kelvra::app::RegisterStep& step : kelvra::app::RegistrationPlan()) {
    if (!step.fn) continue;
    auto s = Clock::now();
    step.fn();
    const double x = step.operations, y = micros(Clock::now() - s);
    sx += x, sy += y, sxx += x * x, sxy += x * y, steps++;
  }
  double reg = micros(Clock::now() - t);
  long reg_faults = minorFaults() - faults;
  size_t reg_heap = heapBytes() - heap;
  const double slope = steps > 1 ? (steps * sxy - sx * sy) / (steps * sxx - sx * sx) : 0;
  const double fixed = steps > 1 ? (sy - slope * sx) / steps : 0;
  t = Clock::now();
  kelvra::app::RegisterHooks();
  double hooks = micros(Clock::now() - t);
  size_t ops = kelvra::opreg::Registered().size();
  t = Clock::now();
  kelvra::base::Error invalid = kelvra::opreg::Validate();
  double validate = micros(Clock::now() - t);
  // Validation derived every field list; a fresh registry shows one first use.
  kelvra::opreg::ResetRegistryForTesting();
  kelvra::app::RegisterAll();
  t = Clock::now();
  const kelvra::opreg::Op* op = kelvra::opreg::LookupCommand("account list");
  bool fields = op && op->Fields().has_value();
  double first_use = micros(Clock::now() - t);
  t = Clock::now();
  std::string usage = kelvra::app::Usage();
  double help = micros(Clock::now() - t);
  t = Clock::now();
  kelvra::opreg::ResetRegistryForTesting();
  double teardown = micros(Clock::now() - t);
  std::printf("%.3f %.3f %zu %.3f %.3f %.3f %.3f %d %zu %ld %zu %ld %zu %ld %.3f %.4f %.3f\n", init, reg, ops, validate,
              first_use, help, teardown, invalid ? 1 : 0, fields ? usage.size() : 0, init_faults, init_heap, reg_faults,
              reg_heap, g_faults_before_init, hooks, slope, fixed);
  return 0;
}

// ---- the parent ---------------------------------------------------------------

struct Command {
  std::string label;
  std::vector<std::string> args;
  std::vector<double> samples;
  bool failed = false;
  long faults = 0;
  long long instructions = -1;
};

// The instructions of one run under callgrind (the loader's included), or
// -1 without valgrind.
long long instructionsOf(const std::vector<std::string>& args) {
  if (::access("/usr/bin/valgrind", X_OK) != 0) return -1;
  std::vector<std::string> vg = {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  vg.insert(vg.end(), args.begin(), args.end());
  std::string out = capture(vg);
  size_t at = out.find("Collected : ");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 12);
}

// The shared objects the loader maps for a program (the listing ldd shows).
int sharedObjects(const std::string& program) {
  std::vector<std::string> env_s = {"LD_TRACE_LOADED_OBJECTS=1"};
  std::vector<char*> env = argvOf(env_s);
  std::string out = capture({program}, env.data());
  int n = 0;
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at++) n++;
  return n;
}

// The loader's own figures: its time, relocations and loaded objects.
std::string loaderStatistics(const std::string& kelvctl) {
  std::vector<std::string> env_s = {"LD_DEBUG=statistics"};
  for (char** e = environ; *e; e++) env_s.emplace_back(*e);
  std::vector<char*> env = argvOf(env_s);
  std::string out = capture({kelvctl, "version"}, env.data());
  std::string picked;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    at = end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string text = line.substr(colon + 1);
    text.erase(0, text.find_first_not_of(" \t"));
    if (text.rfind("total startup time", 0) == 0 || text.rfind("number of ", 0) == 0)
      picked += "  " + text + "\n";
  }
  return picked;
}

// The relative relocations the program keeps packed (DT_RELR), which the
// loader's statistics do not count: an even entry is an address, an odd one
// a bitmap of the 63 words after the last address. Empty when it has none.
std::string packedRelocations(const std::string& program) {
  std::ifstream in(program, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) return "";
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return "";
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh;
    const size_t at = eh.e_shoff + i * sizeof sh;
    if (at + sizeof sh > file.size()) return "";
    std::memcpy(&sh, file.data() + at, sizeof sh);
    if (sh.sh_type != SHT_RELR || sh.sh_offset + sh.sh_size > file.size()) continue;
    long count = 0;
    for (size_t off = 0; off + 8 <= sh.sh_size; off += 8) {
      uint64_t e;
      std::memcpy(&e, file.data() + sh.sh_offset + off, 8);
      count += (e & 1) ? __builtin_popcountll(e) - 1 : 1;
    }
    char line[128];
    std::snprintf(line, sizeof line, "  packed relative relocations (DT_RELR): %ld in %zu bytes\n", count,
                  static_cast<size_t>(sh.sh_size));
    return line;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--trace") == 0) return trace();
  std::string dir = buildDir();
  std::string kelvctl = argc > 1 ? argv[1] : dir + "/src/app/kelvctl";
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  std::string bare = dir + "/bench/startup_bare";
  bool empty_node = enterEmptyNode();

  std::vector<Command> cmds = {
      {"/bin/true", {"/bin/true"}},
      {"bare, kelvctl's libraries", {bare}},
      {"kelvctl version", {kelvctl, "version"}},
      {"kelvctl help", {kelvctl, "help"}},
  };
  if (empty_node) cmds.push_back({"kelvctl account list", {kelvctl, "account", "list"}});
  for (int i = 0; i < 10; i++)  // warm the page cache
    for (Command& c : cmds) runOnce(c.args);
  for (int i = 0; i < runs; i++) {
    for (Command& c : cmds) {
      double us = runOnce(c.args, environ, -1, -1, &c.faults);
      if (us < 0)
        c.failed = true;
      else
        c.samples.push_back(us);
    }
  }

  for (Command& c : cmds) c.instructions = instructionsOf(c.args);

  double base = median(cmds[0].samples);
  std::printf("median of %d runs per command, whole process, interleaved; page faults and instructions of one run\n",
              runs);
  for (const Command& c : cmds) {
    if (c.failed && c.samples.empty()) {
      std::printf("%-28s failed\n", c.label.c_str());
      continue;
    }
    double m = median(c.samples);
    std::printf("%-28s %9.1f us  ratio %5.2f  (+%.1f us)  %5ld faults (x%.1f)", c.label.c_str(), m, m / base, m - base,
                c.faults, static_cast<double>(c.faults) / static_cast<double>(cmds[0].faults));
    if (c.instructions >= 0)
      std::printf("  %6.2fM instructions (x%.1f)", static_cast<double>(c.instructions) / 1e6,
                  static_cast<double>(c.instructions) / static_cast<double>(cmds[0].instructions));
    std::printf("%s\n", c.failed ? "  (some runs failed)" : "");
  }
  if (!empty_node) std::printf("%-28s not measured: needs root and a mount namespace\n", "kelvctl account list");

  // The program's own phases, from children that link it like kelvctl.
  std::vector<double> init, reg, validate, first_use, help, teardown;
  std::vector<double> init_faults, init_heap, reg_faults, reg_heap, loader_faults, hooks, slope, fixed;
  size_t ops = 0;
  bool invalid = false;
  const int children = std::min(runs, 50);
  for (int i = 0; i < children; i++) {
    std::string out = capture({selfPath(), "--trace"});
    double f[10];
    int bad = 0;
    size_t n = 0, usage = 0, ih = 0, rh = 0;
    long ifl = 0, rfl = 0, lfl = 0;
    if (std::sscanf(out.c_str(), "%lf %lf %zu %lf %lf %lf %lf %d %zu %ld %zu %ld %zu %ld %lf %lf %lf", &f[0], &f[1], &n,
                    &f[2], &f[3], &f[4], &f[5], &bad, &usage, &ifl, &ih, &rfl, &rh, &lfl, &f[6], &f[7], &f[8]) != 17)
      continue;
    hooks.push_back(f[6]);
    slope.push_back(f[7]);
    fixed.push_back(f[8]);
    init_faults.push_back(static_cast<double>(ifl));
    init_heap.push_back(static_cast<double>(ih));
    reg_faults.push_back(static_cast<double>(rfl));
    reg_heap.push_back(static_cast<double>(rh));
    loader_faults.push_back(static_cast<double>(lfl));
    init.push_back(f[0]);
    reg.push_back(f[1]);
    validate.push_back(f[2]);
    first_use.push_back(f[3]);
    help.push_back(f[4]);
    teardown.push_back(f[5]);
    ops = n;
    invalid |= bad != 0;
  }
  std::printf("\nstart-up trace of the program's own code (median of %zu children)\n", reg.size());
  double loader = median(cmds[1].samples) - base;
  std::printf("  %-40s %9.1f us\n", "loader and libraries (bare - /bin/true)", loader);
  std::printf("  %-40s %9.0f faults before the program's initialisers\n", "", median(loader_faults));
  std::printf("  %-40s %9.1f us  %5.0f faults  %7.0f heap bytes\n", "static initialisers", median(init),
              median(init_faults), median(init_heap));
  std::printf("  %-40s %9.1f us  %5.0f faults  %7.0f heap bytes  (%zu operations, %.2f us, %.0f bytes each)\n",
              "registration of the operations", median(reg), median(reg_faults), median(reg_heap), ops,
              ops ? median(reg) / static_cast<double>(ops) : 0.0, ops ? median(reg_heap) / static_cast<double>(ops) : 0.0);
  std::printf("  %-40s %9.2f us  (slope of the steps' times over their operations; %.1f us a step besides)\n",
              "rise per registered operation", median(slope), median(fixed));
  std::printf("  %-40s %9.1f us\n", "hooks (registration besides operations)", median(hooks));
  std::printf("  %-40s %9.1f us%s\n", "validation (tests and debug builds)", median(validate),
              invalid ? "  (the registry is invalid)" : "");
  std::printf("  %-40s %9.1f us\n", "first use of account.list's fields", median(first_use));
  std::printf("  %-40s %9.1f us\n", "usage text (help)", median(help));
  std::printf("  %-40s %9.1f us\n", "registry teardown", median(teardown));
  if (ops && !cmds[2].samples.empty()) {
    double own = median(cmds[2].samples) - median(cmds[1].samples);
    std::printf("  %-40s %9.2f us  (version above bare, per operation: an upper bound)\n", "whole start per operation",
                own / static_cast<double>(ops));
  }

  std::printf("\nshared objects mapped: kelvctl %d, bare %d, /bin/true %d\n", sharedObjects(kelvctl),
              sharedObjects(bare), sharedObjects("/bin/true"));
  std::printf("loader statistics of kelvctl version (LD_DEBUG=statistics):\n%s%s", loaderStatistics(kelvctl).c_str(),
              packedRelocations(kelvctl).c_str());
  return 0;
}
