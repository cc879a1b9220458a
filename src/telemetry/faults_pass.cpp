/*
 * Finds faults by comparing each account's cgroup counters with the values saved by the pass
 * before, and takes a snapshot where damping allows one. Scan drives it: it takes the node's lock,
 * reads the counters and the saved state in parallel, then compares the accounts one after
 * another. Afterwards it appends the events to the journal, saves the state and prunes. The state
 * file carries the counters and the snapshot windows from pass to pass, so it is loaded and saved
 * under the lock.
 */
#include "telemetry/faults_pass.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "state/list.hpp"

namespace kelvra::telemetry {
namespace {

// In nanoseconds, as it is compared with the ns of a time difference.
constexpr int64_t kWindow = 15 * base::Duration::Minute;
// Reading the counters files is most of a pass: one reader thread for every
// this many accounts (a few at most).
constexpr size_t kAccountsPerReader = 128;

std::string stateFile() { return faultDir() + "/state.json"; }

}  // namespace

// Takes the lock without waiting, so a second pass fails at once. The caller must call the
// returned function exactly once, since it closes the descriptor. The lock belongs to the open
// file, not to the file's existence: a leftover scan.lock blocks nobody.
base::Result<std::function<void()>> lockPass() {
  if (base::Error err = base::MkdirAll(faultDir(), 0700)) return base::Fail(err);
  const std::string path = faultDir() + "/scan.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may overwrite errno.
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

// The text is handed back even when it does not decode; saveState later compares against it.
watchState loadState(std::string* text) {
  // Missing, unreadable, not JSON or an accounts table that is none: the
  // pass starts from an empty state (a missing table decodes as empty).
  watchState s;
  auto read = base::ReadFile(stateFile());
  if (read && text) *text = *read;
  if (!read || !base::UnmarshalJSON(*read, s)) return {};
  return s;
}

// An empty `unchanged` always writes. The file is replaced as a whole, so a reader finds either
// the old state or the new one.
base::Error saveState(const watchState& s, std::string_view unchanged) {
  std::string text = base::ToJSON(s);
  if (!unchanged.empty() && text == unchanged) return nullptr;  // the file already says so
  if (base::Error err = base::MkdirAll(faultDir(), 0700)) return err;
  auto r = base::WriteFileAtomic(stateFile(), text, 0600, {.temp_name = "state.json.tmp"});
  return r ? base::Error() : r.error();
}

namespace {

// Calls each(name, value) for every line of a counters file that holds a
// name and a decimal number (two words between white space), in order.
template <class Each>
void eachCounter(std::string_view text, Each each) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view words[2];
    size_t count = 0;
    for (size_t i = 0; i < line.size() && count <= 2;) {
      while (i < line.size() && base::ascii::IsSpace(line[i])) i++;
      size_t j = i;
      while (j < line.size() && !base::ascii::IsSpace(line[j])) j++;
      // A third word raises count to 3 without being stored, which ends the loop and makes the
      // line fail the test below: "max 5 x" is skipped.
      if (j > i && count++ < 2) words[count - 1] = line.substr(i, j - i);
      i = j;
    }
    if (count != 2) continue;
    bool digits = true;
    for (char c : words[1]) digits = digits && c >= '0' && c <= '9';
    // Signs and fractions are refused here, so "max +5" is no counter; a number ParseUint cannot
    // take is skipped as well.
    if (!digits) continue;
    if (auto n = base::ParseUint(words[1])) each(words[0], *n);
  }
}

}  // namespace

std::map<std::string, uint64_t> fields(std::string_view text) {
  std::map<std::string, uint64_t> out;
  eachCounter(text, [&](std::string_view name, uint64_t n) { out[std::string(name)] = n; });
  return out;
}

counters readCounters(std::string_view account) {
  counters c;
  const std::string a(account);
  const std::string cpu = faultSources().cgroupFile(a, "cpu.stat");
  const std::string mem = faultSources().cgroupFile(a, "memory.events");
  const std::string pids = faultSources().cgroupFile(a, "pids.events");
  // With `any` left false, Scan passes over the account and keeps its saved values.
  if (cpu.empty() && mem.empty() && pids.empty()) return c;
  c.any = true;
  // A file gives counters when one of its lines is a counter; the last line
  // of a name counts, and a name it lacks is 0.
  eachCounter(cpu, [&](std::string_view name, uint64_t n) {
    c.cpu = true;
    if (name == "nr_throttled") c.nrThrottled = n;
    else if (name == "throttled_usec") c.throttledUsec = n;
  });
  eachCounter(mem, [&](std::string_view name, uint64_t n) {
    c.memory = true;
    if (name == "max") c.memoryMax = n;
    else if (name == "oom_kill") c.oomKill = n;
  });
  eachCounter(pids, [&](std::string_view name, uint64_t n) {
    c.pids = true;
    if (name == "max") c.pidsMax = n;
  });
  return c;
}

// A counter that went down, as after its cgroup was recreated, gives 0 instead of wrapping around.
// Going 40, 47, 3, 5 over four passes gives steps of 7, 0 and 2, because Scan saves the lower
// value as the new base.
uint64_t step(uint64_t old, uint64_t now) { return now > old ? now - old : 0; }

std::vector<FaultEvent> deltas(const accountState& s, const counters& c) {
  std::vector<FaultEvent> out;
  // The counters are running totals, so a first reading cannot tell old faults from new ones.
  if (!s.Seen) return out;
  if (c.cpu && step(s.CPUThrottled, c.nrThrottled) > 0)
    out.push_back({.Resource = "cpu", .Count = static_cast<int64_t>(step(s.CPUThrottled, c.nrThrottled)),
                   .Total = static_cast<int64_t>(c.nrThrottled),
                   .ThrottledSeconds = static_cast<double>(step(s.CPUThrottledUsec, c.throttledUsec)) / 1000000.0});
  // A rise in kills alone is enough, which gives an event with Count 0.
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
  // A window opened at 12:00:00 ends at 12:15:00, and a fault at exactly that time may have a
  // snapshot again.
  if (at.Sub(opened->second).ns >= kWindow) return true;
  auto taken = s.Taken.find(resource);
  return taken == s.Taken.end() || taken->second <= 0;
}

// Called only once a snapshot is written. Inside an open window it adds to the count; otherwise it
// opens a new window with a count of 1. Each resource of an account has its own window.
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
  // One time stamps all events and snapshots of the pass.
  report.At = faultSources().now().UTC();
  const base::Time at = report.At;
  auto accounts = faultSources().listAccounts();
  if (!accounts) return base::Fail(accounts.error());
  if (base::Error err = base::MkdirAll(snapshotDir(), 0700)) return base::Fail(err);
  auto unlock = lockPass();
  if (!unlock) return base::Fail(unlock.error());
  // Releases the lock on every return below, the failing ones included.
  struct Unlock {
    std::function<void()>& release;
    ~Unlock() { release(); }
  } unlock_on_return{*unlock};

  // Every account's counters first, read on a few threads while the last
  // pass's state is loaded; then the comparisons, snapshots and the state,
  // in the accounts' order.
  std::string saved;  // the state file as read: an unchanged state is not written again
  watchState state;
  // Sized beforehand so that each reader writes only to its own slot.
  std::vector<counters> read(accounts->size());
  (void)state::LoadEach(
      read.size() + 1,
      [&](size_t i) -> base::Result<void> {
        // Slot 0 loads the state and the accounts follow shifted by one: index 3 reads the third
        // account into read[2].
        if (i == 0) state = loadState(&saved);
        else read[i - 1] = readCounters((*accounts)[i - 1].Username);
        return base::Ok();
      },
      kAccountsPerReader);
  // Must come before the loop, which adds an entry for every account.
  report.Baseline = state.Accounts.empty();
  for (size_t i = 0; i < accounts->size(); i++) {
    const state::Account& account = (*accounts)[i];
    report.Accounts++;
    // A new account gets an entry with Seen false, so its first reading only sets the base.
    accountState& s = state.Accounts[account.Username];
    const counters& c = read[i];
    if (!c.any) continue;
    // Must run before the saved values are overwritten below.
    std::vector<FaultEvent> events = deltas(s, c);
    s.Seen = true;
    // Each group is saved only if its file gave counters. Storing 0 over a saved 40 would make a
    // next reading of 41 look like 41 new faults instead of 1.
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
        // A damped event is still reported and journaled, only without a snapshot.
        e.Damped = true;
        continue;
      }
      FaultSnapshot snap = capture(account, e.Resource, at);
      // A failed write becomes a note and opens no window, so a later fault may try again.
      if (base::Error err = writeSnapshot(snap)) {
        report.Notes.push_back(base::Sprintf("%s: writing the snapshot failed: %v", account.Username, err));
        continue;
      }
      e.SnapshotID = snap.ID;
      report.Snapshots++;
      noteSnapshot(s, e.Resource, at);
    }
    report.Events.insert(report.Events.end(), events.begin(), events.end());
  }
  // Accounts that are gone drop out.
  std::vector<std::string_view> listed;
  // The views point into the accounts' own strings, and binary_search needs them sorted.
  for (const state::Account& account : *accounts) listed.push_back(account.Username);
  std::sort(listed.begin(), listed.end());
  std::erase_if(state.Accounts,
                [&](const auto& entry) { return !std::binary_search(listed.begin(), listed.end(), entry.first); });
  // A journal that cannot be written does not fail the pass; the caller still gets the events in
  // the report.
  if (!report.Events.empty())
    if (base::Error err = appendEvents(report.Events, at))
      report.Notes.push_back("writing the fault journal failed: " + err.Message());
  if (base::Error err = saveState(state, saved)) return base::Fail(err);
  prune(at);
  return report;
}

}  // namespace kelvra::telemetry
