/*
 * Puts a drop-in text into the configuration of one service and takes it back if the service does
 * not survive it. applyDropin is the path: refuse forbidden settings, check the text alone,
 * snapshot the rendered files, place the new ones, run the server's own tester, restart or reload,
 * and check health. A failure in the steps after placing goes back to the snapshot, which must
 * therefore be taken before a file is written. reconcileDropins runs the same path over the known
 * targets. The clock and the database wait are process-wide and replaceable.
 */
#include "profile/dropin_apply.hpp"

#include <dirent.h>
#include <fnmatch.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "resp/users.hpp"
#include "state/db.hpp"
#include "opreg/failure.hpp"
#include "state/php.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kValkeyConf = "/etc/valkey/valkey.conf";
// ensureCacheInclude finds this line again by exact match, so a new wording here would leave the
// old line behind in files already written.
constexpr const char* kValkeyMarker = "# kelvra-dropin — the include below is written by kelvctl";
constexpr const char* kApacheLink = "/etc/apache2/conf-enabled/zz-kelvra-custom.conf";
constexpr const char* kApacheLinkTarget = "../conf-available/zz-kelvra-custom.conf";
constexpr int kFPMPreamble = 10;

DropinClock realClock() {
  auto began = std::chrono::steady_clock::now();
  return {[began] {
            return base::Duration(
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
          },
          [](base::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns)); }};
}
// A factory, not a clock: a wait calls it once at its start, so elapsed() counts from the
// beginning of that wait.
std::function<DropinClock()> g_clock = realClock;

base::Error waitEngineDefault(const std::string& service);
std::function<base::Error(const std::string&)> g_engine_wait = waitEngineDefault;

// Keeps empty lines and the piece after the last newline: two lines that both end in a newline
// give three pieces, the last one empty. Empty text gives one empty piece. A carriage return stays
// in its line.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// lstat, so a link whose target is gone still counts. wireDropin needs that to find and remove a
// dangling Apache link, and not to make one where symlink would fail because the name is taken.
bool existsNoFollow(const std::string& absolute) {
  struct stat st{};
  return ::lstat(paths::At(absolute).c_str(), &st) == 0;
}

// Writes through "<path>.kelvra-tmp" and a rename, parents made 0755.
base::Error writeAtomic(const std::string& absolute, const std::string& text, mode_t mode) {
  const std::string path = paths::At(absolute);
  const std::string name = path.substr(path.rfind('/') + 1) + ".kelvra-tmp";
  auto w = base::WriteFileAtomic(path, text, mode, {.sync = true, .dir_mode = 0755, .temp_name = name});
  return w ? base::Error{} : w.error();
}

// A directory of its own under the system's temporary directory, removed
// with everything in it when the object goes.
class ScratchDir {
 public:
  // On failure path_ stays empty and errno tells why; callers check path() before they use it, and
  // the destructor then has nothing to remove.
  explicit ScratchDir(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~ScratchDir() {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program's standard output and error together; its exit status is not looked at.
std::string combinedOutput(const std::string& program, const std::vector<std::string>& args,
                           std::optional<std::vector<std::string>> env = std::nullopt) {
  sys::Completed done = sys::Execute(
      {.program = program, .args = args, .env = std::move(env), .out = sys::Stream::Capture, .err = sys::Stream::Merge});
  return done.out;
}

std::vector<std::string> registryKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, _] : state::PHPRegistryFor("fpm")) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// PHP starts despite a broken ini file, so the verdict is read from its output: a line that begins
// with PHP: or names a syntax error refuses the drop-in. PHP_INI_SCAN_DIR holds only the
// candidate, which keeps other scanned files out of the run. With no PHP installed the text passes
// unchecked.
base::Error preValidatePHPIni(const std::string& text) {
  std::string php;
  auto keys = registryKeys();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (existsNoFollow("/opt/kelvra/php/" + *it + "/bin/php")) {
      php = paths::At("/opt/kelvra/php/" + *it + "/bin/php");
      break;
    }
  if (php.empty()) return {};
  ScratchDir dir("kelvra-ini");
  if (dir.path().empty()) return base::Errorf("mkdtemp: %v", base::Errno(errno));
  if (auto w = base::WriteFileAtomic(dir.path() + "/zz-candidate.ini", text, 0644); !w) return w.error();
  const std::string out = combinedOutput(php, {"-r", "exit(0);"},
                                         sys::MergeEnv(sys::Environ(), {"PHP_INI_SCAN_DIR=" + dir.path()}));
  for (const auto& raw : splitLines(out)) {
    std::string line(textfmt::TrimSpace(raw));
    if (line.starts_with("PHP:") || line.find("syntax error") != std::string::npos)
      return opreg::Fail("invalid_value", "content", "the PHP ini parser refuses this drop-in: " + line);
  }
  return {};
}

std::string newestFPMBinary() {
  const auto registry = state::PHPRegistryFor("fpm");
  auto keys = registryKeys();
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    const auto& v = registry.at(*it);
    if (v.SAPI == "fpm" && !v.Binary.empty() && existsNoFollow(v.Binary)) return paths::At(v.Binary);
  }
  return "";
}

// Wraps the text in a minimal pool and has php-fpm test it. The text comes last, inside [www], so
// bare pool directives are read as part of a pool. With no php-fpm installed the text passes
// unchecked.
base::Error preValidateFPM(const std::string& text) {
  const std::string fpm = newestFPMBinary();
  if (fpm.empty()) return {};
  ScratchDir dir("kelvra-fpm");
  if (dir.path().empty()) return base::Errorf("mkdtemp: %v", base::Errno(errno));
  const std::string candidate = dir.path() + "/candidate.conf";
  const std::string pool = "[global]\nerror_log = " + dir.path() + "/fpm.log\ndaemonize = no\n\n[www]\n" +
                           "user = www-data\ngroup = www-data\nlisten = " + dir.path() + "/candidate.sock\n" +
                           "pm = ondemand\npm.max_children = 5\n" + text;
  if (auto w = base::WriteFileAtomic(candidate, pool, 0644); !w) return w.error();
  for (const auto& raw : splitLines(combinedOutput(fpm, {"-t", "-y", candidate}))) {
    if (raw.find("ERROR") == std::string::npos) continue;
    std::string line(textfmt::TrimSpace(raw));
    if (size_t e = line.find("ERROR:"); e != std::string::npos)
      line = std::string(textfmt::TrimSpace(line.substr(e + 6)));
    return opreg::Fail("invalid_value", "content",
                       base::Sprintf("php-fpm refuses this drop-in: %s (line numbers in that message count from the "
                                     "top of a pool file; subtract %d for the line in your text)",
                                     line, kFPMPreamble));
  }
  return {};
}

// Expects a trimmed line in lower case and captures its key: `-vm.swappiness = 10` gives
// vm.swappiness. The leading dash is the sysctl.d mark for a setting whose failure is ignored.
const RE2& sysctlLine() {
  static const RE2 re(R"(^-?\s*([a-z][a-z0-9_./-]*)\s*=)");
  return re;
}

// Asks the running kernel whether it knows each key, once per key. Values are not judged here: one
// the kernel refuses shows only after placing.
base::Error preValidateSysctl(const std::string& text) {
  std::set<std::string> seen;
  int number = 0;
  for (const auto& raw : splitLines(text)) {
    ++number;
    std::string line(textfmt::TrimSpace(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::string key;
    if (!RE2::PartialMatch(base::ascii::ToLower(line), sysctlLine(), &key))
      return opreg::Fail("invalid_value", "content",
                         base::Sprintf("line %d is not a sysctl setting: %q — a sysctl drop-in is `key = value`, one "
                                       "per line",
                                       number, line));
    if (!seen.insert(key).second) continue;
    if (sys::Output("sysctl", {"-n", key}).err)
      return opreg::Fail("invalid_value", "content",
                         base::Sprintf("this kernel has no sysctl called %s (line %d). systemd-sysctl reports one "
                                       "unknown key as a failure for the whole file, so the rest of this drop-in "
                                       "would not be applied either",
                                       key, number));
  }
  return {};
}

// These two testers read the server's whole configuration, so they can run only once the drop-in
// is in place.
base::Error postValidateDropin(const DropinTarget& t) {
  if (t.Name == "nginx" && sys::UnitExists("nginx.service"))
    if (base::Error err = sys::RunQ("nginx", {"-t"}))
      return opreg::Fail("invalid_value", "content", "nginx -t refuses this drop-in: " + err.Message());
  if (t.Name == "apache" && sys::UnitExists("apache2.service"))
    if (base::Error err = sys::RunQ("apachectl", {"configtest"}))
      return opreg::Fail("invalid_value", "content", "apachectl configtest refuses this drop-in: " + err.Message());
  return {};
}

base::Error applyService(const state::NodeState& node, const DropinTarget& t) {
  if (t.Name == "sysctl") {
    if (!sys::UnitExists("systemd-sysctl.service")) return {};
    // The unit runs once and then stays active, so a start would do nothing; a restart makes it
    // read the files again.
    return sys::RunQ("systemctl", {"restart", "systemd-sysctl.service"});
  }
  auto units = dropinUnits(node, t);
  if (units.empty()) return {};
  std::vector<std::string> args = {t.Reload ? "reload-or-restart" : "restart"};
  args.insert(args.end(), units.begin(), units.end());
  return sys::RunQ("systemctl", args);
}

base::Error sysctlHealth(const DropinTarget& t) {
  auto placed = base::ReadFile(paths::At(t.Path));
  if (!placed) return base::Is(placed.error(), base::ErrNotExist()) ? base::Error{} : placed.error();
  // The unit can succeed and the kernel still hold another value, for instance when a file read
  // later sets the same key. Only reading back shows it.
  for (const auto& [key, want] : sysctlWanted(*placed)) {
    auto got = sys::Output("sysctl", {"-n", key});
    if (got.err) return base::Errorf("%s cannot be read back after the change: %v", key, got.err);
    if (!sysctlValueEqual(got.text, want))
      return base::Errorf("%s reads back %q where the drop-in asks for %q", key, textfmt::TrimSpace(got.text), want);
  }
  return {};
}

// Returns an error on every path, also when the rollback works, because the requested text is not
// in force either way. The code tells the outcomes apart: rollback_failed when the old files are
// back but the service is not healthy on them, health_check_failed when it is. `cause` is the
// failure that started the rollback.
base::Error rollbackDropin(opreg::Ctx& ctx, const state::NodeState& node, const Snapshot& snap,
                           const base::Error& cause, const DropinTarget& t) {
  if (base::Error err = restoreRendered(snap, t))
    return base::Errorf("%s failed (%v) and the previous configuration could not be restored either: %w", t.Name,
                        cause, err);
  if (base::Error err = applyService(node, t))
    return opreg::Fail("rollback_failed", "content",
                       base::Sprintf("%s failed (%v). The previous configuration is back on disk but %s did not start "
                                     "with it either: %v — this needs a look on the machine",
                                     t.Name, cause, t.Service, err));
  if (base::Error err = healthCheck(node, t))
    return opreg::Fail("rollback_failed", "content",
                       base::Sprintf("%s failed (%v). The previous configuration is back and %s was restarted, but it "
                                     "is still not healthy: %v",
                                     t.Name, cause, t.Service, err));
  ctx.Logf("rolled back: %s is running on its previous configuration", t.Service);
  return opreg::Fail("health_check_failed", "content",
                     base::Sprintf("the drop-in was placed and %s did not stay healthy (%v), so it was rolled back "
                                   "automatically. %s is running again on the previous configuration; the refused "
                                   "text is not saved",
                                   t.Service, cause, t.Service));
}

// Tries first and looks at the clock afterwards, so there is at least one attempt, then one a
// second until 90 seconds have passed. The credentials file is looked for in each round, so one
// that appears during the wait is used.
base::Error waitEngineDefault(const std::string& service) {
  DropinClock clock = g_clock();
  const base::Duration limit = base::Duration(90 * base::Duration::Second);
  base::Error last;
  for (;;) {
    if (existsNoFollow("/run/kelvra/db-root.cnf"))
      last = sys::RunQ("mysqladmin", {"--defaults-file=/run/kelvra/db-root.cnf", "--protocol=socket", "ping"});
    else
      last = sys::RunQ("mysql", {"--protocol=socket", "-N", "-B", "-e", "SELECT 1;"});
    if (!last) return {};
    if (clock.elapsed().ns >= limit.ns) break;
    clock.sleep(base::Duration(base::Duration::Second));
  }
  return base::Errorf("%s did not become reachable within %s: %w", service, limit.String(), last);
}

}  // namespace

void SetDropinClockForTesting(std::function<DropinClock()> start) { g_clock = start ? std::move(start) : realClock; }
void SetEngineWait(std::function<base::Error(const std::string&)> wait) {
  g_engine_wait = wait ? std::move(wait) : waitEngineDefault;
}

// Blank text gives an empty result, which placeDropin takes as the order to remove the files. The
// header depends on the target alone, so the same text renders to the same bytes and an unchanged
// drop-in can be told by comparing.
std::string renderedDropin(const std::string& text, const DropinTarget& t) {
  if (textfmt::TrimSpace(text).empty()) return "";
  std::string header = base::Sprintf(
      "Kelvra — rendered by kelvctl from /etc/kelvra/dropins/%s.conf.\nEdit it there (`kelvctl dropin set %s --file "
      "…`), not here: this file is\noverwritten on every reconcile, and the previous five versions live in\n"
      "/etc/kelvra/rendered/dropins/%s/.\n",
      t.Name, t.Name, t.Name);
  while (!header.empty() && header.back() == '\n') header.pop_back();
  std::string out;
  for (const auto& line : splitLines(header)) out += t.Comment + " " + line + "\n";
  out += text;
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

// A path with no file is kept as an empty string, and restoreRendered removes such a path. The two
// cases do not mix, since renderedDropin puts a header into whatever is placed.
Snapshot currentRendered(const DropinTarget& t) {
  Snapshot snap;
  for (const auto& p : DropinRenderPaths(t)) {
    auto text = base::ReadFile(paths::At(p));
    snap[p] = text ? *text : "";
  }
  return snap;
}

// Rebuilds valkey.conf without our lines and appends them again if wanted, so repeated runs end in
// the same bytes. The include goes last because a later setting overrides an earlier one. A file
// of `port 6379`, marker and include comes out equal to what it was, and the result is false
// without a write.
base::Result<bool> ensureCacheInclude(bool present) {
  auto text = base::ReadFile(paths::At(kValkeyConf));
  if (!text) return base::Fail(text.error());
  const std::string path = DropinRenderPaths(*LookupDropinTarget("valkey")).at(0);
  std::string kept;
  bool first = true;
  for (const auto& line : splitLines(*text)) {
    std::string_view trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    if (trimmed == kValkeyMarker || line.starts_with("include " + path) || trimmed.ends_with("# kelvra-dropin"))
      continue;
    kept += (first ? "" : "\n") + line;
    first = false;
  }
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
  kept += "\n";
  if (present) kept += std::string(kValkeyMarker) + "\ninclude " + path + "\n";
  if (kept == *text) return false;
  sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(kValkeyConf), kept, 0644);
  if (w.err) return base::Fail(w.err);
  return w.changed;
}

// Connects the rendered file to a service that needs more than the file itself, and tells whether
// that changed anything. Where Apache's conf-enabled or valkey.conf does not exist, nothing is
// done and no change is reported.
base::Result<bool> wireDropin(bool present, const DropinTarget& t) {
  if (t.Name == "fpm") {
    sys::ChangeResult r = ensureFPMDropinDirs();
    if (r.err) return base::Fail(r.err);
    return r.changed;
  }
  if (t.Name == "apache") {
    if (!existsNoFollow("/etc/apache2/conf-enabled")) return false;
    const std::string link = paths::At(kApacheLink);
    const bool standing = existsNoFollow(kApacheLink);
    if (present && !standing) {
      if (::symlink(kApacheLinkTarget, link.c_str()) != 0)
        return base::Fail(base::Errorf("symlink %s %s: %v", kApacheLinkTarget, kApacheLink, base::Errno(errno)));
      return true;
    }
    if (!present && standing) {
      if (base::Error err = removeIfPresent(kApacheLink)) return base::Fail(err);
      return true;
    }
    return false;
  }
  if (t.Name == "valkey") {
    if (!existsNoFollow(kValkeyConf)) return false;
    return ensureCacheInclude(present);
  }
  return false;
}

// True when anything on disk changed, the wiring included; applyDropin goes on to the service only
// then. Files are written before the wiring, so a new link or include has something to point at.
// The wiring also runs when the files were already right, which brings back a lost link or
// include.
base::Result<bool> placeDropin(const std::string& rendered, const DropinTarget& t) {
  bool changed = false;
  for (const auto& p : DropinRenderPaths(t)) {
    auto current = base::ReadFile(paths::At(p));
    if (rendered.empty()) {
      if (!current) continue;
      if (base::Error err = removeIfPresent(p)) return base::Fail(err);
      changed = true;
    } else {
      if (current && *current == rendered) continue;
      if (base::Error err = writeAtomic(p, rendered, 0644)) return base::Fail(err);
      changed = true;
    }
  }
  auto wired = wireDropin(!rendered.empty(), t);
  if (!wired) return base::Fail(wired.error());
  return changed || *wired;
}

// One non-empty file in the snapshot is enough to keep the wiring; with none, the link or include
// goes too.
base::Error restoreRendered(const Snapshot& snap, const DropinTarget& t) {
  bool present = false;
  for (const auto& [p, content] : snap) {
    if (content.empty()) {
      if (base::Error err = removeIfPresent(p)) return err;
    } else {
      present = true;
      if (base::Error err = writeAtomic(p, content, 0644)) return err;
    }
  }
  auto wired = wireDropin(present, t);
  return wired ? base::Error{} : wired.error();
}

// Only checks that can judge the text on its own, before anything is written. nginx and Apache
// follow in postValidateDropin; for MariaDB and Valkey the restart and the health check decide.
base::Error preValidateDropin(const std::string& text, const DropinTarget& t) {
  if (textfmt::TrimSpace(text).empty()) return {};
  if (t.Name == "fpm") return preValidateFPM(text);
  if (t.Name == "php") return preValidatePHPIni(text);
  if (t.Name == "sysctl") return preValidateSysctl(text);
  return {};
}

// Key and value pairs in file order. The match runs on a lowercased copy, but the value is cut
// from the original line and keeps its case.
std::vector<std::pair<std::string, std::string>> sysctlWanted(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& raw : splitLines(text)) {
    std::string line(textfmt::TrimSpace(raw));
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::string key;
    if (!RE2::PartialMatch(base::ascii::ToLower(line), sysctlLine(), &key)) continue;
    out.emplace_back(key, std::string(textfmt::TrimSpace(std::string_view(line).substr(line.find('=') + 1))));
  }
  return out;
}

// Compares word by word: the kernel puts tabs between the numbers of net.ipv4.tcp_rmem where a
// drop-in has spaces.
bool sysctlValueEqual(std::string_view a, std::string_view b) {
  return textfmt::fields(a) == textfmt::fields(b);
}

// An empty list means there is nothing to restart. PHP units are found by their file names, and
// readdir gives no fixed order, hence the sort. sysctl has no entry because applyService deals
// with it before asking.
std::vector<std::string> dropinUnits(const state::NodeState& node, const DropinTarget& t) {
  if (t.Name == "php" || t.Name == "fpm") {
    std::vector<std::string> units;
    if (DIR* d = ::opendir(paths::At("/etc/systemd/system").c_str())) {
      while (dirent* e = ::readdir(d))
        if (::fnmatch("kelvra-php*-fpm-*.service", e->d_name, 0) == 0) units.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(units.begin(), units.end());
    return units;
  }
  if (t.Name == "sysctl") return {};
  if (t.Name == "mariadb") return {state::DBSpec(node).Service};
  if (sys::UnitExists(t.Service + ".service")) return {t.Service};
  return {};
}

// For PHP, nginx and Apache systemd's word is enough. Valkey and MariaDB are asked until they
// answer, since a unit can be active before it takes connections.
base::Error healthCheck(const state::NodeState& node, const DropinTarget& t) {
  if (t.Name == "php" || t.Name == "fpm") {
    for (const auto& u : dropinUnits(node, t))
      if (sys::RunQ("systemctl", {"is-active", "--quiet", u})) return base::Errorf("%s is not running after the change", u);
    return {};
  }
  if (t.Name == "nginx" || t.Name == "apache") {
    const std::string unit = t.Service + ".service";
    if (sys::UnitExists(unit) && sys::RunQ("systemctl", {"is-active", "--quiet", unit}))
      return base::Errorf("%s is not running after the change", t.Service);
    return {};
  }
  if (t.Name == "sysctl") return sysctlHealth(t);
  if (t.Name == "valkey") {
    if (!sys::UnitExists("valkey-server.service")) return {};
    DropinClock clock = g_clock();
    base::Error last;
    for (;;) {
      // As kelvctl's own user: the store answers no one who does not log in.
      auto pong = resp::RunCLI("valkey-cli", {"ping"});
      last = pong ? base::Error() : pong.error();
      if (pong) {
        // Uppercased and searched, not compared, so neither case nor a trailing newline matters.
        std::string up = *pong;
        for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (up.find("PONG") != std::string::npos) return {};
      }
      if (clock.elapsed().ns >= 30 * base::Duration::Second) break;
      clock.sleep(base::Duration(base::Duration::Second));
    }
    return base::Errorf("valkey does not answer PING: %v", last);
  }
  if (t.Name == "mariadb") {
    // Without the db role there is no database to wait for, and the default wait would use up its
    // full 90 seconds.
    if (std::find(node.Roles.begin(), node.Roles.end(), "db") == node.Roles.end()) return {};
    return g_engine_wait(state::DBSpec(node).Service);
  }
  return {};
}

base::Error dropinRefusal(const std::vector<DropinViolation>& violations, const DropinTarget&) {
  std::string msg = base::Sprintf("this drop-in sets %d thing(s) a drop-in may not set:", violations.size());
  for (const auto& v : violations) msg += "\n  " + v.Error();
  msg += "\n\nThose settings are rendered from /etc/kelvra; changing them here would give this node a second, "
         "invisible source of truth. See docs/dropins.md.";
  return opreg::Fail("forbidden_directive", "content", msg);
}

base::Error applyDropin(opreg::Ctx& ctx, const state::NodeState& node, const std::string& text,
                        const DropinTarget& t) {
  if (auto v = CheckDropin(text, t); !v.empty()) return dropinRefusal(v, t);
  if (base::Error err = preValidateDropin(text, t)) return err;
  const Snapshot snap = currentRendered(t);
  auto placed = placeDropin(renderedDropin(text, t), t);
  if (!placed) return placed.error();
  // Nothing changed, so no restart and no health check. reconcileDropins comes through here for
  // each target, and on a settled node it must not interrupt services.
  if (!*placed) return {};
  // The service has not been reloaded yet and still runs on its old configuration, so putting the
  // files back is enough.
  if (base::Error refused = postValidateDropin(t)) {
    if (base::Error err = restoreRendered(snap, t))
      return base::Errorf("%v — and putting the previous file back failed: %w", refused, err);
    return refused;
  }
  if (base::Error err = applyService(node, t)) {
    ctx.Warnf("[kelvra] %s did not come back after the drop-in was placed — rolling back", t.Service);
    return rollbackDropin(ctx, node, snap, err, t);
  }
  if (base::Error err = healthCheck(node, t)) {
    ctx.Warnf("[kelvra] the health check for %s failed after the drop-in was placed — rolling back", t.Name);
    return rollbackDropin(ctx, node, snap, err, t);
  }
  std::string shown;
  for (const auto& p : DropinRenderPaths(t)) shown += (shown.empty() ? "" : ", ") + p;
  ctx.Logf("drop-in %s applied (%s)", t.Name, shown);
  return {};
}

// Fails only when a stored text cannot be loaded, and then the later targets are not visited. A
// refused or failed drop-in is a warning and the loop goes on, so one bad text does not hold up
// the others. Blank text goes through as well: that is how leftover rendered files are removed.
base::Error reconcileDropins(opreg::Ctx& ctx, const state::NodeState& node) {
  for (const auto& name : DropinTargetNames()) {
    const DropinTarget t = *LookupDropinTarget(name);
    auto text = LoadDropin(t);
    if (!text) return text.error();
    // applyDropin would refuse it too; the check stands here so that the warning names the stored
    // file. What was rendered earlier stays in place.
    if (auto v = CheckDropin(*text, t); !v.empty()) {
      ctx.Warnf("[kelvra] warning: %s is not rendered — %v", DropinFile(t), dropinRefusal(v, t));
      continue;
    }
    if (base::Error err = applyDropin(ctx, node, *text, t)) ctx.Warnf("[kelvra] warning: drop-in %s: %v", name, err);
  }
  return {};
}

}  // namespace kelvra::profile
