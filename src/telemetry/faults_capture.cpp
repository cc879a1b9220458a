/*
 * Builds a snapshot of one account at the time of a fault: its usage against its limits, its
 * busiest processes and its running database statements. The capture function reads the account's
 * cgroup, samples its processes twice to work out CPU use, and filters the server's process list
 * down to the account's logins. Files, time, sleeping and the database are reached through one
 * shared, replaceable set of functions, and only the walk over cgroup directories touches the file
 * system directly. Most failed reads give zero or empty values, and a few larger gaps are reported
 * as notes, so a snapshot is produced even when sources are missing. Statement text is masked
 * before it is stored.
 */
#include "telemetry/faults_capture.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"
#include "state/reserved.hpp"
#include "sys/run.hpp"

namespace kelvra::telemetry {
namespace {

// A missing or unreadable file looks the same as an empty one, which suits /proc, where a process
// can end between two reads.
std::string readOrEmpty(const std::string& path) {
  auto text = faultSources().readFile(path);
  return text ? *text : std::string();
}

// Takes digits only, with at least one that is not zero: "12" and "007" pass, while "0", "-3" and
// the empty string do not.
bool positiveDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return s.find_first_not_of('0') != std::string_view::npos;
}

// Gathers the process IDs of a cgroup and of the groups below it, since cgroup.procs names only
// the direct members. The set removes duplicates and puts the IDs in ascending order.
void collectPIDs(const std::string& dir, int level, std::set<int64_t>& out) {
  const std::string procs = readOrEmpty(dir + "/cgroup.procs");
  for (std::string_view f : base::ascii::Fields(procs))
    if (positiveDecimal(f))
      if (auto n = base::ParseInt(f)) out.insert(*n);
  // The starting directory is level 0 and this test follows the read, so level 6 is still read but
  // not descended from.
  if (level >= 6) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // With lstat a symbolic link is not taken for a directory, so the walk cannot leave the tree
    // or loop through one.
    if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(dir + "/" + name);
  }
  ::closedir(d);
  // Recursion starts only after closedir, so one directory handle is open at a time however deep
  // the tree is.
  for (const std::string& s : subdirs) collectPIDs(s, level + 1, out);
}

// Finds the login name for a numeric user ID by comparing the third field as text. The first match
// wins, lines with fewer than two colons are skipped, and the ID itself is returned when nothing
// matches.
std::string passwdName(const std::string& uid) {
  auto text = faultSources().readFile("/etc/passwd");
  if (!text) return uid;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    const size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    const size_t c = line.find(':', b + 1);
    if (line.substr(b + 1, c == std::string_view::npos ? std::string_view::npos : c - b - 1) == uid)
      return std::string(line.substr(0, a));
  }
  return uid;
}

double atLeastZero(double v) { return v < 0 ? 0 : v; }

// The rune at i, moving i past it.
char32_t nextRune(std::string_view s, size_t& i) {
  const base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
  i += d.size;
  return d.rune;
}

}  // namespace

// The functions are only stored here, not called. Some of them use faultSources(), whose static
// object is still being initialised while this runs, so calling one here would enter that
// initialisation again.
FaultSources defaultFaultSources() {
  FaultSources s;
  s.readFile = [](const std::string& path) { return base::ReadFile(path); };
  s.sleep = [](base::Duration d) { std::this_thread::sleep_for(d.Chrono()); };
  s.clockTicks = [] { return 100.0; };
  s.processList = []() -> base::Result<std::string> {
    sys::Captured out = sys::Output("mysql", {"--protocol=socket", "-N", "-B", "-e", "SHOW FULL PROCESSLIST"});
    if (out.err) return base::Fail(out.err);
    return out.text;
  };
  s.cgroupPIDs = [](const std::string& dir) {
    std::set<int64_t> ids;
    collectPIDs(dir, 0, ids);
    return std::vector<int64_t>(ids.begin(), ids.end());
  };
  s.userName = passwdName;
  s.listAccounts = [] { return state::ListAccounts(); };
  s.now = [] { return base::Time::Now().UTC(); };
  s.cgroupFile = [](const std::string& account, const std::string& file) {
    return readOrEmpty(accountCgroupDir(account) + "/" + file);
  };
  return s;
}

// Returns a reference that can be written to, so a caller can replace single functions and later
// put the saved set back. Nothing locks it, so replace them only while no capture is running.
FaultSources& faultSources() {
  static FaultSources s = defaultFaultSources();
  return s;
}

std::string accountCgroupDir(std::string_view account) {
  return paths::At("/sys/fs/cgroup/kelvra.slice/kelvra-" + std::string(account) + ".slice");
}

std::string eventID(std::string_view account, std::string_view resource, base::Time at) {
  // The time is in milliseconds: alice, memory and 1700000000.5 s give alice-memory-1700000000500.
  // Two events of one account and resource within the same millisecond share an ID.
  return base::Sprintf("%s-%s-%d", account, resource, at.UnixNano() / 1000000);
}

// Reads the first word as a number. Empty text, a value that does not fit and a word such as "max"
// all give 0.
uint64_t parseFirstUint(std::string_view text) {
  auto words = base::ascii::Fields(text);
  if (words.empty()) return 0;
  for (char c : words[0])
    if (c < '0' || c > '9') return 0;
  auto n = base::ParseUint(words[0]);
  return n ? *n : 0;
}

std::optional<procSample> sampleCPU(int64_t pid) {
  auto text = faultSources().readFile(base::Sprintf("/proc/%d/stat", pid));
  if (!text) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces and parentheses, so the
  // fields are counted from the last closing one.
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 > text->size()) return std::nullopt;
  // Field 3 (the state) on, as numbered in the whole line.
  auto f = base::ascii::Fields(std::string_view(*text).substr(close + 2));
  if (f.size() < 20) return std::nullopt;
  // Index 0 is field 3, so 11 and 12 are fields 14 and 15, the user and system time, and 19 is
  // field 22, the start time. All three are in clock ticks.
  auto utime = base::ParseUint(f[11]), stime = base::ParseUint(f[12]), start = base::ParseUint(f[19]);
  if (!utime || !stime || !start) return std::nullopt;
  return procSample{*utime + *stime, *start};
}

procInfo procStatus(int64_t pid) {
  procInfo out;
  std::string_view rest;
  // The views taken below point into this string, so it has to stay alive for the whole loop.
  const std::string text = readOrEmpty(base::Sprintf("/proc/%d/status", pid));
  rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    auto f = base::ascii::Fields(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (f.size() < 2) continue;
    // The first number after Uid: is the real user ID. VmRSS is given in kB and stored in bytes,
    // so 2048 becomes 2097152; a process without that line keeps the default.
    if (f[0] == "Uid:") out.User = faultSources().userName(std::string(f[1]));
    else if (f[0] == "State:") out.State = std::string(f[1]);
    else if (f[0] == "VmRSS:")
      if (auto kb = base::ParseUint(f[1])) out.RSSBytes = *kb * 1024;
  }
  return out;
}

double bootUptime() {
  const std::string text = readOrEmpty("/proc/uptime");
  auto f = base::ascii::Fields(text);
  if (f.empty()) return 0;
  auto v = base::ParseFloat(f[0]);
  return v ? *v : 0;
}

// Finds the script a process runs without keeping its other arguments, which are only counted. For
// "php", "/home/alice/x.php", "-v" it gives x.php and one dropped argument.
scriptFound scriptIn(std::string_view cmdline, std::string_view account) {
  while (!cmdline.empty() && cmdline.back() == '\0') cmdline.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const size_t nul = cmdline.find('\0');
    parts.push_back(cmdline.substr(0, nul));
    if (nul == std::string_view::npos) break;
    cmdline.remove_prefix(nul + 1);
  }
  // One part means a bare command or a process that replaced its arguments with a title, so there
  // is nothing to report.
  if (parts.size() < 2) return {};
  const std::string home = "/home/" + std::string(account) + "/";
  scriptFound out;
  out.dropped = static_cast<int64_t>(parts.size() - 1);
  for (size_t i = 1; i < parts.size(); i++)
    if (parts[i].starts_with(home) && parts[i].find("..") == std::string_view::npos) {
      // The path is stored relative to the home directory. An argument that is just the home
      // directory leaves the script empty, still counts as dropped and ends the search.
      out.script = std::string(parts[i].substr(home.size()));
      if (!out.script.empty()) out.dropped--;
      break;
    }
  return out;
}

scriptFound scriptOf(int64_t pid, std::string_view account) {
  auto text = faultSources().readFile(base::Sprintf("/proc/%d/cmdline", pid));
  if (!text) return {};
  return scriptIn(*text, account);
}

bool isWorker(std::string_view command) {
  const std::string lower = base::ascii::ToLower(command);
  return lower.starts_with("php") || lower.starts_with("lsphp");
}

std::map<std::string, int64_t> countWorkers(const std::vector<FaultProcess>& procs) {
  std::map<std::string, int64_t> out;
  for (const FaultProcess& p : procs)
    if (isWorker(p.Command)) out[p.Command]++;
  return out;
}

// Lists the account's processes, highest CPU use first. An absent list with a note means the
// cgroup named no process, while a list that is present but empty means none of them could be
// sampled both times.
std::pair<std::optional<std::vector<FaultProcess>>, std::optional<FaultNote>> processes(std::string_view account) {
  const std::vector<int64_t> pids = faultSources().cgroupPIDs(accountCgroupDir(account));
  if (pids.empty()) return {std::nullopt, FaultNote{.Code = "no_processes"}};
  std::vector<std::pair<int64_t, procSample>> first;
  for (int64_t pid : pids)
    if (auto s = sampleCPU(pid)) first.emplace_back(pid, *s);
  // The CPU share comes from the difference between two samples, so this call blocks for a quarter
  // of a second. The factor 4 in the calculation below belongs to this interval, and the two have
  // to change together.
  faultSources().sleep(base::Duration(250 * base::Duration::Millisecond));
  const double uptime = bootUptime();
  const double ticks = faultSources().clockTicks();
  std::vector<FaultProcess> out;
  for (const auto& [pid, a] : first) {
    auto b = sampleCPU(pid);
    if (!b || b->start != a.start) continue;  // ended, or the id was reused
    FaultProcess p;
    p.PID = pid;
    p.Command = std::string(base::ascii::TrimSpace(readOrEmpty(base::Sprintf("/proc/%d/comm", pid))));
    procInfo info = procStatus(pid);
    p.User = info.User;
    p.RSSBytes = info.RSSBytes;
    p.State = info.State;
    scriptFound s = scriptOf(pid, account);
    p.Script = s.script;
    p.ArgsDropped = s.dropped;
    // With 100 ticks a second, 5 ticks in the interval give 5 / 100 * 4 * 100 = 20 percent, and
    // one full core gives 100. The counters are unsigned, so the min keeps a lower second reading
    // from wrapping round to a huge value.
    if (ticks > 0) p.CPUPercent = static_cast<double>(b->ticks - std::min(b->ticks, a.ticks)) / ticks * 4 * 100;
    // Start times count from boot: an uptime of 1000.5 s and a start at tick 90000 give 100.5 s.
    if (uptime > 0 && ticks > 0) p.ElapsedSeconds = atLeastZero(uptime - static_cast<double>(a.start) / ticks);
    out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end(), [](const FaultProcess& x, const FaultProcess& y) {
    if (x.CPUPercent != y.CPUPercent) return x.CPUPercent > y.CPUPercent;
    if (x.RSSBytes != y.RSSBytes) return x.RSSBytes > y.RSSBytes;
    // The process ID settles ties, so equal loads are listed in the same order each time.
    return x.PID < y.PID;
  });
  std::optional<FaultNote> note;
  if (out.size() > kMaxFaultProcesses) {
    // The note takes the full number, so it has to be made before the list is cut.
    note = FaultNote{.Code = "processes_truncated", .Count = static_cast<int64_t>(out.size())};
    out.resize(kMaxFaultProcesses);
  }
  return {std::move(out), note};
}

// Removes literal values from a statement but keeps its shape: a quoted part becomes ?, a run of
// digits becomes N. So "a1 = 'x' AND b = 42" gives "aN = ? AND b = N", with digits inside names
// masked too.
std::string maskStatement(std::string_view s) {
  std::string out;
  char32_t quote = 0;
  bool digits = false;
  size_t i = 0;
  while (i < s.size()) {
    const char32_t c = nextRune(s, i);
    if (quote) {
      // A backslash takes the next character with it, so an escaped quote does not end the quoted
      // part and let the rest of the literal through.
      if (c == '\\') {
        if (i < s.size()) (void)nextRune(s, i);
      } else if (c == quote) {
        size_t j = i;
        if (j < s.size() && nextRune(s, j) == quote) i = j;  // a doubled quote stays inside
        else quote = 0;
      }
      continue;
    }
    if (c >= '0' && c <= '9') {
      if (!digits) out += 'N';
      digits = true;
      continue;
    }
    digits = false;
    if (c == '"' || c == '\'' || c == '`') {
      out += '?';
      quote = c;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      out += ' ';
    } else {
      base::utf8::AppendRune(out, c);
    }
  }
  // White space collapsed, ends trimmed.
  std::string collapsed;
  for (std::string_view w : base::ascii::Fields(out)) collapsed += (collapsed.empty() ? "" : " ") + std::string(w);
  size_t cut = 0, runes = 0;
  // The limit counts characters, not bytes, so the cut never splits one. The ellipsis is added
  // only when something was cut off.
  while (cut < collapsed.size() && runes < 400) {
    (void)nextRune(collapsed, cut);
    runes++;
  }
  if (cut < collapsed.size()) return collapsed.substr(0, cut) + "\xE2\x80\xA6";
  return collapsed;
}

std::pair<std::vector<FaultQuery>, std::optional<FaultNote>> accountQueries(std::string_view account) {
  // The logins of a name the node keeps are the node's own, not an
  // account's that was named so before.
  if (!state::ReservedAccountName(account).empty()) return {{}, std::nullopt};
  auto list = faultSources().processList();
  // A failed query gives a note, so that an unreachable server can be told from an account with no
  // statements.
  if (!list) return {{}, FaultNote{.Code = "no_database"}};
  std::vector<FaultQuery> out;
  std::string_view rest = *list;
  // The underscore is part of the prefix: for alice, the logins alice and alice_wp match but
  // alice2 does not.
  const std::string prefix = std::string(account) + "_";
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (base::ascii::TrimSpace(line).empty()) continue;
    std::vector<std::string_view> cols;
    for (std::string_view l = line;;) {
      const size_t tab = l.find('\t');
      cols.push_back(l.substr(0, tab));
      if (tab == std::string_view::npos) break;
      l.remove_prefix(tab + 1);
    }
    // The columns are id, user, host, database, command, time, state and statement. The first
    // seven are required and the statement may be missing. Batch output escapes tabs inside
    // values, so splitting at tabs finds the real columns.
    if (cols.size() < 7) continue;
    if (cols[1] != account && !cols[1].starts_with(prefix)) continue;
    FaultQuery q;
    q.User = std::string(cols[1]);
    if (cols[3] != "NULL") q.DB = std::string(cols[3]);
    q.Command = std::string(cols[4]);
    if (auto n = base::ParseInt(cols[5])) q.Seconds = *n;
    q.State = std::string(cols[6]);
    if (cols.size() >= 8 && cols[7] != "NULL") q.Statement = maskStatement(cols[7]);
    out.push_back(std::move(q));
  }
  // Longest running first; the stable sort keeps the server's order for equal times.
  std::stable_sort(out.begin(), out.end(), [](const FaultQuery& a, const FaultQuery& b) { return a.Seconds > b.Seconds; });
  if (out.size() > kMaxFaultQueries) out.resize(kMaxFaultQueries);
  return {std::move(out), std::nullopt};
}

FaultSnapshot capture(const state::Account& account, std::string_view resource, base::Time at) {
  FaultSnapshot s;
  s.ID = eventID(account.Username, resource, at);
  s.At = at;
  s.Account = account.Username;
  s.Resource = std::string(resource);
  const state::Limits& l = account.Limits;
  s.Usage.CPUPercentLimit = l.CPUPercent;
  s.Usage.MemoryBytes = parseFirstUint(faultSources().cgroupFile(account.Username, "memory.current"));
  // The limit is in MB, so 512 becomes 536870912 bytes. Zero or a negative number gives 0, which
  // also keeps a negative one from turning into a huge unsigned value.
  s.Usage.MemoryLimit = l.MemoryMB > 0 ? static_cast<uint64_t>(l.MemoryMB) * 1048576 : 0;
  s.Usage.PIDs = parseFirstUint(faultSources().cgroupFile(account.Username, "pids.current"));
  s.Usage.PIDsLimit = l.TasksMax > 0 ? static_cast<uint64_t>(l.TasksMax) : 0;
  s.Usage.PHPWorkersLimit = l.PHPWorkers;
  s.Usage.DBConnLimit = l.DBMaxUserConnections;
  auto [procs, note] = processes(account.Username);
  s.Processes = std::move(procs);
  if (note) s.Notes.push_back(*note);
  // Workers are counted from the list just stored, so once that list has been cut the counts cover
  // only the processes kept in it.
  if (s.Processes) s.Workers = countWorkers(*s.Processes);
  auto [queries, dbNote] = accountQueries(account.Username);
  s.Queries = std::move(queries);
  if (dbNote) s.Notes.push_back(*dbNote);
  return s;
}

// Counts the account's PHP processes from their command names alone, over all process IDs found
// and without the sampling pause that a capture has.
int64_t WorkerCount(std::string_view account) {
  int64_t n = 0;
  for (int64_t pid : faultSources().cgroupPIDs(accountCgroupDir(account)))
    if (isWorker(base::ascii::TrimSpace(readOrEmpty(base::Sprintf("/proc/%d/comm", pid))))) n++;
  return n;
}

}  // namespace kelvra::telemetry
