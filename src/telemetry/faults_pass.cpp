#include "telemetry/faults_pass.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"

namespace kelvra::telemetry {
namespace {

constexpr int64_t kWindow = 15 * base::Duration::Minute;

std::string stateFile() { return faultDir() + "/state.json"; }

}  // namespace

base::Result<std::function<void()>> lockPass() {
  if (base::Error err = base::MkdirAll(faultDir(), 0700)) return base::Fail(err);
  const std::string path = faultDir() + "/scan.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(base::New("another fault pass is running on this node"));
    return base::Fail(base::PathError("flock", path, e));
  }
  return std::function<void()>([fd] {
    ::flock(fd, LOCK_UN);
    ::close(fd);
  });
}

watchState loadState() {
  watchState s;
  auto text = base::ReadFile(stateFile());
  if (!text) return s;
  auto node = base::ParseJSON(*text);
  if (!node || node->kind != base::Node::Kind::Map) return s;
  const base::Node* accounts = node->Find("accounts");
  if (!accounts || accounts->kind != base::Node::Kind::Map) return s;
  watchState loaded;
  if (!base::UnmarshalJSON(*text, loaded)) return s;
  return loaded;
}

base::Error saveState(const watchState& s) {
  if (base::Error err = base::MkdirAll(faultDir(), 0700)) return err;
  auto r = base::WriteFileAtomic(stateFile(), base::ToJSON(s), 0600, {.temp_name = "state.json.tmp"});
  return r ? base::Error() : r.error();
}

std::map<std::string, uint64_t> fields(std::string_view text) {
  std::map<std::string, uint64_t> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    auto f = base::ascii::Fields(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (f.size() != 2) continue;
    bool digits = !f[1].empty();
    for (char c : f[1]) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    if (auto n = base::ParseUint(f[1])) out[std::string(f[0])] = *n;
  }
  return out;
}

counters readCounters(std::string_view account) {
  counters c;
  const std::string a(account);
  const std::string cpu = faultSources().cgroupFile(a, "cpu.stat");
  const std::string mem = faultSources().cgroupFile(a, "memory.events");
  const std::string pids = faultSources().cgroupFile(a, "pids.events");
  if (cpu.empty() && mem.empty() && pids.empty()) return c;
  c.any = true;
  auto get = [](const std::map<std::string, uint64_t>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  if (auto f = fields(cpu); !f.empty()) {
    c.cpu = true;
    c.nrThrottled = get(f, "nr_throttled");
    c.throttledUsec = get(f, "throttled_usec");
  }
  if (auto f = fields(mem); !f.empty()) {
    c.memory = true;
    c.memoryMax = get(f, "max");
    c.oomKill = get(f, "oom_kill");
  }
  if (auto f = fields(pids); !f.empty()) {
    c.pids = true;
    c.pidsMax = get(f, "max");
  }
  return c;
}

uint64_t step(uint64_t old, uint64_t now) { return now > old ? now - old : 0; }

std::vector<FaultEvent> deltas(const accountState& s, const counters& c) {
  std::vector<FaultEvent> out;
  if (!s.Seen) return out;
  if (c.cpu && step(s.CPUThrottled, c.nrThrottled) > 0)
    out.push_back({.Resource = "cpu", .Count = static_cast<int64_t>(step(s.CPUThrottled, c.nrThrottled)),
                   .Total = static_cast<int64_t>(c.nrThrottled),
                   .ThrottledSeconds = static_cast<double>(step(s.CPUThrottledUsec, c.throttledUsec)) / 1000000.0});
  if (c.memory && (step(s.MemoryMax, c.memoryMax) > 0 || step(s.MemoryOOMKill, c.oomKill) > 0))
    out.push_back({.Resource = "memory", .Count = static_cast<int64_t>(step(s.MemoryMax, c.memoryMax)),
                   .Total = static_cast<int64_t>(c.memoryMax),
                   .Kills = static_cast<int64_t>(step(s.MemoryOOMKill, c.oomKill))});
  if (c.pids && step(s.PIDsMax, c.pidsMax) > 0)
    out.push_back({.Resource = "tasks", .Count = static_cast<int64_t>(step(s.PIDsMax, c.pidsMax)),
                   .Total = static_cast<int64_t>(c.pidsMax)});
  return out;
}

bool allowSnapshot(const accountState& s, const std::string& resource, base::Time at) {
  auto opened = s.LastSnapshot.find(resource);
  if (opened == s.LastSnapshot.end()) return true;
  if (at.Sub(opened->second).ns >= kWindow) return true;
  auto taken = s.Taken.find(resource);
  return taken == s.Taken.end() || taken->second <= 0;
}

void noteSnapshot(accountState& s, const std::string& resource, base::Time at) {
  auto opened = s.LastSnapshot.find(resource);
  if (opened != s.LastSnapshot.end() && at.Sub(opened->second).ns < kWindow) {
    s.Taken[resource]++;
    return;
  }
  s.LastSnapshot[resource] = at;
  s.Taken[resource] = 1;
}

base::Result<PassReport> Scan() {
  PassReport report;
  report.At = faultSources().now().UTC();
  const base::Time at = report.At;
  auto accounts = faultSources().listAccounts();
  if (!accounts) return base::Fail(accounts.error());
  if (base::Error err = base::MkdirAll(snapshotDir(), 0700)) return base::Fail(err);
  auto unlock = lockPass();
  if (!unlock) return base::Fail(unlock.error());
  struct Unlock {
    std::function<void()>& release;
    ~Unlock() { release(); }
  } unlock_on_return{*unlock};

  watchState state = loadState();
  report.Baseline = state.Accounts.empty();
  std::map<std::string, accountState> kept;
  for (const state::Account& account : *accounts) {
    report.Accounts++;
    accountState& s = state.Accounts[account.Username];
    counters c = readCounters(account.Username);
    if (!c.any) {
      kept[account.Username] = s;
      continue;
    }
    std::vector<FaultEvent> events = deltas(s, c);
    s.Seen = true;
    if (c.cpu) {
      s.CPUThrottled = c.nrThrottled;
      s.CPUThrottledUsec = c.throttledUsec;
    }
    if (c.memory) {
      s.MemoryMax = c.memoryMax;
      s.MemoryOOMKill = c.oomKill;
    }
    if (c.pids) s.PIDsMax = c.pidsMax;
    for (FaultEvent& e : events) {
      e.ID = eventID(account.Username, e.Resource, at);
      e.At = at;
      e.Account = account.Username;
      if (!allowSnapshot(s, e.Resource, at)) {
        e.Damped = true;
        continue;
      }
      FaultSnapshot snap = capture(account, e.Resource, at);
      if (base::Error err = writeSnapshot(snap)) {
        report.Notes.push_back(base::Sprintf("%s: writing the snapshot failed: %v", account.Username, err));
        continue;
      }
      e.SnapshotID = snap.ID;
      report.Snapshots++;
      noteSnapshot(s, e.Resource, at);
    }
    kept[account.Username] = s;
    report.Events.insert(report.Events.end(), events.begin(), events.end());
  }
  state.Accounts = std::move(kept);  // accounts that are gone drop out
  if (!report.Events.empty())
    if (base::Error err = appendEvents(report.Events, at))
      report.Notes.push_back("writing the fault journal failed: " + err.Message());
  if (base::Error err = saveState(state)) return base::Fail(err);
  prune(at);
  return report;
}

}  // namespace kelvra::telemetry
