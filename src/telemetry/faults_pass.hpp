// The fault pass: every account's cgroup counters compared with the values
// of the previous pass; each rise is a fault event in the journal, and the
// first fault of an incident (per account and resource, a window of 15
// minutes) gets a snapshot.
//
// Counters, from the account's slice: cpu.stat nr_throttled and
// throttled_usec (cpu), memory.events max and oom_kill (memory), pids.events
// max (tasks). A counter that falls (the slice was recreated) reports
// nothing and becomes the new reference. The pass's memory is state.json in
// the fault directory, replaced by rename.
//
// One pass at a time per node: an exclusive, non-blocking flock on
// scan.lock, held from before the state is read until after pruning. The
// pass takes no node write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "telemetry/faults_store.hpp"

namespace kelvra::telemetry {

struct accountState {
  bool Seen = false;
  uint64_t CPUThrottled = 0;
  uint64_t CPUThrottledUsec = 0;
  uint64_t MemoryMax = 0;
  uint64_t MemoryOOMKill = 0;
  uint64_t PIDsMax = 0;
  std::map<std::string, base::Time> LastSnapshot;  // when each resource's damping window opened
  std::map<std::string, int64_t> Taken;            // snapshots in that window
};
KV_RECORD(accountState, KV_FIELD(Seen, R"(json:"seen")"), KV_FIELD(CPUThrottled, R"(json:"cpu_throttled")"),
          KV_FIELD(CPUThrottledUsec, R"(json:"cpu_throttled_usec")"), KV_FIELD(MemoryMax, R"(json:"memory_max")"),
          KV_FIELD(MemoryOOMKill, R"(json:"memory_oom_kill")"), KV_FIELD(PIDsMax, R"(json:"pids_max")"),
          KV_FIELD(LastSnapshot, R"(json:"last_snapshot,omitempty")"), KV_FIELD(Taken, R"(json:"taken,omitempty")"));

struct watchState {
  std::map<std::string, accountState> Accounts;
};
KV_RECORD(watchState, KV_FIELD(Accounts, R"(json:"accounts")"));

struct PassReport {
  base::Time At;
  int64_t Accounts = 0;
  std::vector<FaultEvent> Events;
  int64_t Snapshots = 0;
  bool Baseline = false;
  std::vector<std::string> Notes;
};

// One pass. On error the report is not meant to be used.
base::Result<PassReport> Scan();

// The pass lock: its release, or "another fault pass is running on this node".
base::Result<std::function<void()>> lockPass();
// The state of the last pass; `text`, when given, gets the file as read.
watchState loadState(std::string* text = nullptr);
// Writes the state, unless it encodes to `unchanged` (the file as read).
base::Error saveState(const watchState& s, std::string_view unchanged = {});

struct counters {
  bool any = false;  // some file had text
  bool cpu = false, memory = false, pids = false;  // the file gave counters
  uint64_t nrThrottled = 0, throttledUsec = 0, memoryMax = 0, oomKill = 0, pidsMax = 0;
};
counters readCounters(std::string_view account);
std::map<std::string, uint64_t> fields(std::string_view text);
uint64_t step(uint64_t old, uint64_t now);
std::vector<FaultEvent> deltas(const accountState& s, const counters& c);
bool allowSnapshot(const accountState& s, const std::string& resource, base::Time at);
void noteSnapshot(accountState& s, const std::string& resource, base::Time at);

}  // namespace kelvra::telemetry
