#include "sys/systemd.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/unit_path.hpp"
#include "sys/unit_show.hpp"
#include "textfmt/text.hpp"

namespace kelvra::sys {

std::map<std::string, unitState> UnitStates(const Args& units) {
  Args args = {"show", "--property=Id", "--property=UnitFileState", "--property=ActiveState"};
  args.insert(args.end(), units.begin(), units.end());
  Captured r = Output("systemctl", args);
  if (r.err) return {};
  return parseUnitStates(r.text);
}

namespace {

struct Plan {
  Args enable, start;
  Args stopped;  // of both, those systemd reported inactive or failed
};

// Enabled as `systemctl enable` leaves it: persistently or for this boot.
bool enabledAsIs(const unitState& st) { return st.file == "enabled" || st.file == "enabled-runtime"; }

Plan planEnable(const Args& units, const std::map<std::string, unitState>& states, bool start) {
  Plan plan;
  for (auto& unit : units) {
    unitState st;
    if (auto it = states.find(unit); it != states.end()) st = it->second;
    if (!enabledAsIs(st)) {
      plan.enable.push_back(unit);
    } else if (start && st.active != "active" && st.active != "activating") {
      plan.start.push_back(unit);
    }
    // Either list starts such a unit; one in any other state (or none
    // reported) may be running an older configuration.
    if (start && (st.active == "inactive" || st.active == "failed")) plan.stopped.push_back(unit);
  }
  return plan;
}

base::Error systemctlBatch(const Args& verbs, const Args& units) {
  Args all = verbs;
  all.insert(all.end(), units.begin(), units.end());
  base::Error batch = Systemctl(all);
  if (!batch || units.size() == 1) return batch;
  for (auto& unit : units) {
    Args one = verbs;
    one.push_back(unit);
    if (base::Error err = Systemctl(one)) return err;
  }
  return batch;
}

// The units `states` shows neither active nor reloading.
Args inactiveOf(const Args& units, const std::map<std::string, unitState>& states) {
  Args inactive;
  for (auto& unit : units) {
    auto it = states.find(unit);
    if (it == states.end() || !it->second.running()) inactive.push_back(unit);
  }
  return inactive;
}

base::Error enableUnits(const Args& units, bool start, Args* started, Args* inactive = nullptr) {
  if (units.empty()) {
    if (inactive) inactive->clear();
    return nullptr;
  }
  const std::map<std::string, unitState> states = UnitStates(units);
  if (inactive) *inactive = inactiveOf(units, states);
  Plan plan = planEnable(units, states, start);
  if (!plan.enable.empty()) {
    Args verbs = start ? Args{"enable", "--now"} : Args{"enable"};
    if (base::Error err = systemctlBatch(verbs, plan.enable)) return err;
  }
  if (!plan.start.empty())
    if (base::Error err = systemctlBatch({"start"}, plan.start)) return err;
  if (started) *started = std::move(plan.stopped);
  return nullptr;
}

}  // namespace

std::map<std::string, unitState> parseUnitStates(std::string_view out) {
  std::map<std::string, unitState> table;
  for (auto& [id, props] : parseUnitShow(out))
    table[id] = {.file = propertyOf(props, "UnitFileState"), .active = propertyOf(props, "ActiveState")};
  return table;
}

std::map<std::string, unitProperties> parseUnitShow(std::string_view out) {
  std::map<std::string, unitProperties> table;
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find("\n\n", pos);
    std::string_view block = out.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    unitProperties props;
    size_t lp = 0;
    while (lp <= block.size()) {
      size_t nl = block.find('\n', lp);
      std::string_view line =
          textfmt::TrimSpace(block.substr(lp, nl == std::string_view::npos ? std::string_view::npos : nl - lp));
      if (size_t eq = line.find('='); eq != std::string_view::npos)
        props[std::string(line.substr(0, eq))] = line.substr(eq + 1);
      if (nl == std::string_view::npos) break;
      lp = nl + 1;
    }
    if (auto id = props.find("Id"); id != props.end() && !id->second.empty()) {
      std::string name = id->second;
      constexpr std::string_view suffix = ".service";
      if (name.size() > suffix.size() && name.ends_with(suffix))
        table[name.substr(0, name.size() - suffix.size())] = props;
      table[name] = std::move(props);
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return table;
}

base::Error Systemctl(const Args& args) { return RunQ("systemctl", args); }

base::Error DaemonReload() { return Systemctl({"daemon-reload"}); }

base::Error Enable(const Args& units, Args* inactive) { return enableUnits(units, false, nullptr, inactive); }

base::Error EnableNow(const Args& units, Args* started) { return enableUnits(units, true, started); }

bool EnableReloads(const Args& units) {
  if (units.empty()) return false;
  const std::map<std::string, unitState> states = UnitStates(units);  // empty where systemctl failed
  return std::ranges::any_of(units, [&](const std::string& unit) {
    auto it = states.find(unit);
    return it != states.end() && !enabledAsIs(it->second);
  });
}

base::Error ReloadAndEnableNow(const Args& units, Args* started) {
  if (units.empty()) return DaemonReload();
  Plan plan = planEnable(units, UnitStates(units), true);
  if (plan.enable.empty()) {
    // Every unit is enabled already, so only started (or left running):
    // systemd reads the new files first, and the states are asked again after.
    if (base::Error err = DaemonReload()) return err;
    return EnableNow(units, started);
  }
  // systemctl enable reloads systemd itself before --now starts anything,
  // and the enabled units that are not running start after that.
  base::Error err = systemctlBatch({"enable", "--now"}, plan.enable);
  if (!err && !plan.start.empty()) err = systemctlBatch({"start"}, plan.start);
  // A refused enable may have stopped short of its reload: systemd still
  // reads the written files, as it would had the reload come first.
  if (err) (void)DaemonReload();
  if (!err && started) *started = std::move(plan.stopped);
  return err;
}

base::Error DisableNow(const Args& units) {
  if (units.empty()) return nullptr;
  const std::map<std::string, unitState> states = UnitStates(units);
  Args disable;
  for (const auto& unit : units) {
    auto it = states.find(unit);
    const bool off = it != states.end() && it->second.file != "enabled" && it->second.file != "enabled-runtime" &&
                     (it->second.active == "inactive" || it->second.active == "failed");
    if (!off) disable.push_back(unit);
  }
  if (disable.empty()) return nullptr;
  return systemctlBatch({"disable", "--now"}, disable);
}

base::Error InstallTimer(const std::string& servicePath, std::string_view service, const std::string& timerPath,
                         std::string_view timer, const std::string& timerUnit) {
  ChangeResult s = WriteFileIfChanged(servicePath, service, 0644);
  if (s.err) return s.err;
  ChangeResult t = WriteFileIfChanged(timerPath, timer, 0644);
  if (t.err) return t.err;
  return s.changed || t.changed ? ReloadAndEnableNow({timerUnit}) : EnableNow({timerUnit});
}

bool TimerInPlace(const std::string& timerPath, const std::string& timerUnit) {
  struct stat st{};
  return ::stat(timerPath.c_str(), &st) == 0 && UnitEnabled(timerUnit);
}

namespace {

enum class unitFile { found, masked, absent, unsure };

// A unit of a type systemd loads only from a unit file of its own name: no
// template instance, no type whose units drop-ins or the running system make
// (slices, scopes, mounts, devices), and no pattern systemctl would match.
bool fragmentOnlyUnit(std::string_view unit) {
  if (unit.find_first_of("@*?[\\") != std::string_view::npos) return false;
  for (std::string_view type : {".service", ".socket", ".timer", ".path"})
    if (unit.size() > type.size() && unit.ends_with(type)) return true;
  return false;
}

// What the search path says of the unit: found where the first entry of that
// name is, or links to, a non-empty regular file; masked where it is, or
// links to, /dev/null or an empty regular file, as systemd reads both;
// absent where no directory holds an entry of that name or a drop-in
// directory for it and the unit is one systemd loads only from its own file
// (fragmentOnlyUnit), so that systemctl cat would find nothing either.
// Anything else (a dangling link, another kind of file, drop-ins, a name that
// is no plain file name, a directory it cannot read) is left to systemd's own
// answer. `found` receives the entry's path for found and masked.
unitFile unitFileState(std::string_view unit, std::string* found = nullptr) {
  if (unit.empty() || unit.front() == '.' || unit.find('/') != std::string_view::npos ||
      unit.find('\0') != std::string_view::npos)
    return unitFile::unsure;
  bool dropIns = false;
  for (const char* dir : kUnitSearchPath) {
    const std::string path = paths::At(std::string(dir) + "/" + std::string(unit));
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0) {
      if (::stat(path.c_str(), &st) != 0) return unitFile::unsure;
      const bool devNull = S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
      if (!devNull && !S_ISREG(st.st_mode)) return unitFile::unsure;
      if (found) *found = path;
      return devNull || st.st_size == 0 ? unitFile::masked : unitFile::found;
    }
    if (errno != ENOENT && errno != ENOTDIR) return unitFile::unsure;
    if (::lstat((path + ".d").c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) dropIns = true;
  }
  return !dropIns && fragmentOnlyUnit(unit) ? unitFile::absent : unitFile::unsure;
}

// The directories whose .wants, .requires and .upholds links enable a unit
// (persistently, or for this boot).
constexpr const char* kEnablingConfig[] = {"/etc/systemd/system", "/run/systemd/system"};

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Whether a link named `unit` in a dependency directory of kEnablingConfig
// leads to `file`.
bool linkedTo(std::string_view unit, const std::string& file) {
  const std::string target = resolved(file);
  if (target.empty()) return false;
  for (const char* config : kEnablingConfig) {
    const std::string dir = paths::At(config);
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    bool linked = false;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (!name.ends_with(".wants") && !name.ends_with(".requires") && !name.ends_with(".upholds")) continue;
      const std::string link = dir + "/" + std::string(name) + "/" + std::string(unit);
      struct stat st{};
      if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && resolved(link) == target) {
        linked = true;
        break;
      }
    }
    ::closedir(d);
    if (linked) return true;
  }
  return false;
}

}  // namespace

bool UnitEnabled(std::string_view unit) {
  std::string file;
  switch (unitFileState(unit, &file)) {
    case unitFile::found:
      if (linkedTo(unit, file)) return true;
      break;
    case unitFile::absent:
      return false;  // is-enabled finds no unit file either
    case unitFile::masked:
    case unitFile::unsure:
      break;
  }
  return !Systemctl({"is-enabled", "--quiet", std::string(unit)});
}

bool UnitMasked(std::string_view unit) {
  switch (unitFileState(unit)) {
    case unitFile::masked:
      return true;
    case unitFile::found:
    case unitFile::absent:
      return false;
    case unitFile::unsure:
      break;
  }
  return textfmt::TrimSpace(Output("systemctl", {"is-enabled", std::string(unit)}).text).starts_with("masked");
}

namespace {

// The unit systemctl means by `unit`: a plain name without a unit type, such
// as "mariadb", is that name's service (names with characters systemctl
// would escape or match are left as they are).
std::string mangledUnit(std::string_view unit) {
  for (std::string_view type : {".service", ".socket", ".target", ".device", ".mount", ".automount", ".swap", ".timer",
                                ".path", ".slice", ".scope"})
    if (unit.size() > type.size() && unit.ends_with(type)) return std::string(unit);
  for (char c : unit)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' && c != '-' && c != '@')
      return std::string(unit);
  return std::string(unit) + ".service";
}

}  // namespace

bool UnitExists(std::string_view unit) {
  if (unitFile f = unitFileState(unit); f == unitFile::found || f == unitFile::absent) return f == unitFile::found;
  // systemctl cat of a plain name shows its service's file.
  if (const std::string service = mangledUnit(unit); service != unit && unitFileState(service) == unitFile::found)
    return true;
  Command cmd{.program = "systemctl", .args = {"cat", std::string(unit)}};
  return !Execute(cmd).err;
}

base::Error ArmTransientTimer(std::string_view unit, int64_t seconds, const Args& argv) {
  // systemd's default accuracy of a minute would let an undo run up to a
  // minute past the deadline the caller stored and announced.
  Args args = {"--collect", "--unit", std::string(unit), base::Sprintf("--on-active=%d", seconds),
               "--timer-property=AccuracySec=1s"};
  args.insert(args.end(), argv.begin(), argv.end());
  return RunQ("systemd-run", args);
}

void DisarmTransientTimer(std::string_view unit) {
  const std::string u(unit);
  (void)RunQ("systemctl", {"stop", u + ".timer"});
  (void)RunQ("systemctl", {"reset-failed", u + ".timer", u + ".service"});
}

base::Result<std::string> SelfExecutable() {
  char buf[PATH_MAX];
  if (!::realpath("/proc/self/exe", buf)) return base::Fail(base::PathError("realpath", "/proc/self/exe", errno));
  return std::string(buf);
}

}  // namespace kelvra::sys
