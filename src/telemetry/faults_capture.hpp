// Fault snapshots: what a hosting account was running when it was stopped at
// its CPU, memory or task ceiling, and the number of PHP workers an account
// runs (for the metrics).
//
// Every reading of the system (kernel files, the account records, the
// database server, the clock) and the capture's one pause go through the
// settable functions of `faultSources()`; the fault pass and the capture use
// nothing else. A command line is never kept whole: a process is recorded
// by its short command name and at most the one script path inside the
// account's home; statements are kept with their literal values masked.
//
// Threads: the sources are set once before any work starts (tests set their
// own) and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "state/account.hpp"

namespace kelvra::telemetry {

struct FaultSources {
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  std::function<void(base::Duration)> sleep;
  std::function<double()> clockTicks;
  // The database server's full process list (mysql over the local socket).
  std::function<base::Result<std::string>()> processList;
  // The process ids of a cgroup tree, each once, ascending.
  std::function<std::vector<int64_t>(const std::string& dir)> cgroupPIDs;
  // The user name of a numeric user id; the id itself without one.
  std::function<std::string(const std::string& uid)> userName;
  std::function<base::Result<std::vector<state::Account>>()> listAccounts;
  std::function<base::Time()> now;  // UTC
  // One file of an account's cgroup directory; "" when it cannot be read.
  std::function<std::string(const std::string& account, const std::string& file)> cgroupFile;
};
// The sources in use; the defaults read the machine.
FaultSources& faultSources();
FaultSources defaultFaultSources();

// /sys/fs/cgroup/kelvra.slice/kelvra-<account>.slice
std::string accountCgroupDir(std::string_view account);

struct FaultUsage {
  int64_t CPUPercentLimit = 0;
  uint64_t MemoryBytes = 0;
  uint64_t MemoryLimit = 0;
  uint64_t PIDs = 0;
  uint64_t PIDsLimit = 0;
  int64_t PHPWorkersLimit = 0;
  int64_t DBConnLimit = 0;
};
KV_RECORD(FaultUsage, KV_FIELD(CPUPercentLimit, R"(json:"cpu_percent_limit")"),
          KV_FIELD(MemoryBytes, R"(json:"memory_bytes")"), KV_FIELD(MemoryLimit, R"(json:"memory_limit_bytes")"),
          KV_FIELD(PIDs, R"(json:"pids")"), KV_FIELD(PIDsLimit, R"(json:"pids_limit")"),
          KV_FIELD(PHPWorkersLimit, R"(json:"php_workers_limit")"),
          KV_FIELD(DBConnLimit, R"(json:"db_max_user_connections")"));

struct FaultProcess {
  int64_t PID = 0;
  std::string User;
  std::string Command;
  std::string Script;  // relative to the account's home
  int64_t ArgsDropped = 0;
  double CPUPercent = 0;
  uint64_t RSSBytes = 0;
  double ElapsedSeconds = 0;
  std::string State;
};
KV_RECORD(FaultProcess, KV_FIELD(PID, R"(json:"pid")"), KV_FIELD(User, R"(json:"user")"),
          KV_FIELD(Command, R"(json:"command")"), KV_FIELD(Script, R"(json:"script,omitempty")"),
          KV_FIELD(ArgsDropped, R"(json:"args_dropped,omitempty")"), KV_FIELD(CPUPercent, R"(json:"cpu_percent")"),
          KV_FIELD(RSSBytes, R"(json:"rss_bytes")"), KV_FIELD(ElapsedSeconds, R"(json:"elapsed_seconds")"),
          KV_FIELD(State, R"(json:"state,omitempty")"));

struct FaultQuery {
  std::string User;
  std::string DB;
  std::string Command;
  std::string State;
  int64_t Seconds = 0;
  std::string Statement;  // masked
};
KV_RECORD(FaultQuery, KV_FIELD(User, R"(json:"user")"), KV_FIELD(DB, R"(json:"db,omitempty")"),
          KV_FIELD(Command, R"(json:"command,omitempty")"), KV_FIELD(State, R"(json:"state,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds")"), KV_FIELD(Statement, R"(json:"statement,omitempty")"));

// "no_processes", "processes_truncated" (Count: the processes before the
// cut) or "no_database".
struct FaultNote {
  std::string Code;
  int64_t Count = 0;
};
KV_RECORD(FaultNote, KV_FIELD(Code, R"(json:"code")"), KV_FIELD(Count, R"(json:"count,omitempty")"));

struct FaultSnapshot {
  std::string ID;
  base::Time At;
  std::string Account;
  std::string Resource;  // "cpu", "memory" or "tasks"
  FaultUsage Usage;
  // Absent (null): the cgroup tree held no process id; empty: none could be
  // sampled twice.
  std::optional<std::vector<FaultProcess>> Processes;
  std::map<std::string, int64_t> Workers;
  std::vector<FaultQuery> Queries;
  std::vector<FaultNote> Notes;
};
KV_RECORD(FaultSnapshot, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Resource, R"(json:"resource")"),
          KV_FIELD(Usage, R"(json:"usage")"), KV_FIELD(Processes, R"(json:"processes")"),
          KV_FIELD(Workers, R"(json:"workers,omitempty")"), KV_FIELD(Queries, R"(json:"queries,omitempty")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"));

inline constexpr size_t kMaxFaultProcesses = 25;
inline constexpr size_t kMaxFaultQueries = 25;

// "<account>-<resource>-<unix milliseconds>"
std::string eventID(std::string_view account, std::string_view resource, base::Time at);

// A snapshot of the account now; never fails (what cannot be read stays
// empty, with a note where one is due). Takes about 250 ms.
FaultSnapshot capture(const state::Account& account, std::string_view resource, base::Time at);
// The PHP workers among the processes of the account's cgroup tree.
int64_t WorkerCount(std::string_view account);

// The pieces of a capture.
struct procSample {
  uint64_t ticks = 0;  // user plus system
  uint64_t start = 0;  // start time in ticks since boot
};
std::optional<procSample> sampleCPU(int64_t pid);
struct procInfo {
  std::string User, State;
  uint64_t RSSBytes = 0;
};
procInfo procStatus(int64_t pid);
double bootUptime();
struct scriptFound {
  std::string script;
  int64_t dropped = 0;
};
scriptFound scriptOf(int64_t pid, std::string_view account);
// The same over a command line as /proc/<pid>/cmdline holds it.
scriptFound scriptIn(std::string_view cmdline, std::string_view account);
bool isWorker(std::string_view command);
std::map<std::string, int64_t> countWorkers(const std::vector<FaultProcess>& processes);
// The busiest processes of the account and the note, if any.
std::pair<std::optional<std::vector<FaultProcess>>, std::optional<FaultNote>> processes(std::string_view account);
std::pair<std::vector<FaultQuery>, std::optional<FaultNote>> accountQueries(std::string_view account);
std::string maskStatement(std::string_view statement);
// The first field of the text as an unsigned number; 0 otherwise.
uint64_t parseFirstUint(std::string_view text);

}  // namespace kelvra::telemetry
