// The node's metrics: one collection of the kernel counters, the managed
// units, the accounts' slices, quotas and database connections, the
// websites' certificates, the traffic totals, the mail queue, the DNS
// secondaries and the task counts (`Collect`), rendered in the plain-text
// exposition format, version 0.0.4 (`Write`), and served at /metrics with the
// rendered text kept for 15 seconds (`Handler`).
//
// Every reading of the machine goes through the settable functions of
// `sources()`; a collection never fails: what cannot be read stays zero or
// empty.
//
// Threads: the sources are set once before any work starts (tests set their
// own) and only read afterwards. `Collect` keeps no state. The handler's
// stored body and its time are guarded by one process-wide mutex held for
// the whole request, collection included.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "http/message.hpp"

namespace kelvra::task {
class Store;
}

namespace kelvra::telemetry::metrics {

struct Filesystem {
  std::string Mount;  // the path asked about
  uint64_t SizeBytes = 0;
  uint64_t FreeBytes = 0;  // available to unprivileged users
  uint64_t Files = 0;
  uint64_t FilesFree = 0;
};

struct DiskIO {
  std::string Device;
  uint64_t ReadBytes = 0;
  uint64_t WrittenBytes = 0;
  double IOSeconds = 0;
};

struct NetworkIO {
  std::string Interface;
  uint64_t ReceiveBytes = 0;
  uint64_t TransmitBytes = 0;
};

struct Service {
  std::string Unit;
  bool Up = false;
};

// One hosting account's slice, quota and connections; a limit of 0 is none.
struct Account {
  std::string Name;
  double CPUSeconds = 0;
  uint64_t MemoryBytes = 0;
  uint64_t MemoryLimitBytes = 0;
  uint64_t PIDs = 0;
  uint64_t DiskBytes = 0;
  uint64_t Inodes = 0;
  uint64_t CPUThrottled = 0;
  double CPUThrottledSeconds = 0;
  uint64_t MemoryMaxEvents = 0;
  uint64_t MemoryOOMKills = 0;
  uint64_t PIDsMaxEvents = 0;
  uint64_t CPUQuotaPercent = 0;
  uint64_t PIDsLimit = 0;
  uint64_t PHPWorkersLimit = 0;
  uint64_t PHPWorkers = 0;
  uint64_t DBConnections = 0;
  uint64_t DBConnectionLimit = 0;
};

struct Certificate {
  std::string Domain;
  int64_t ExpirySeconds = 0;  // negative once expired
};

struct DomainTraffic {
  std::string Domain;
  int64_t Requests = 0;
  int64_t BytesOut = 0;
  int64_t BytesIn = 0;
};

struct MailTraffic {
  std::string Domain;
  int64_t Sent = 0;
  int64_t Received = 0;
  int64_t Rejected = 0;
};

struct DNSSecondary {
  std::string Host;
  double LagSeconds = 0;
  int64_t ZonesBehind = 0;  // behind plus missing
  bool Answered = false;
};

struct MailQueue {
  std::map<std::string, int64_t> Sizes;  // queue name -> messages
  double OldestSeconds = 0;
  bool OldestExact = false;
};

struct quotaUsage {
  uint64_t DiskBytes = 0;
  uint64_t Inodes = 0;
};

struct Snapshot {
  std::string Version;
  std::string Provider;  // the node's web server setting
  double Load1 = 0, Load5 = 0, Load15 = 0;
  uint64_t MemoryTotalBytes = 0;
  uint64_t MemoryFreeBytes = 0;  // MemAvailable
  uint64_t SwapTotalBytes = 0;
  uint64_t SwapFreeBytes = 0;
  double UptimeSeconds = 0;
  std::vector<Filesystem> Filesystems;
  std::vector<DiskIO> Disks;
  std::vector<NetworkIO> Networks;
  std::vector<Service> Services;
  std::vector<Account> Accounts;
  std::vector<Certificate> Certificates;
  std::vector<DomainTraffic> Domains;
  std::vector<MailTraffic> MailDomains;
  std::vector<DNSSecondary> DNSSecondaries;
  std::optional<metrics::MailQueue> MailQueue;
  std::map<std::string, int64_t> Tasks;  // state -> records; empty without a store
  double ScrapeSeconds = 0;
};

// What statfs tells of a path.
struct FSStat {
  std::string ID;  // the filesystem id as text
  uint64_t Blocks = 0, Available = 0, BlockSize = 0, Files = 0, FilesFree = 0;
};

struct Sources {
  std::function<base::Result<std::string>(const std::string& path)> readFile;
  // The names in a directory, "." and ".." left out.
  std::function<base::Result<std::vector<std::string>>(const std::string& dir)> listDir;
  std::function<base::Result<FSStat>(const std::string& path)> statFS;
  // systemctl is-active --quiet <unit> exits 0.
  std::function<bool(const std::string& unit)> unitActive;
  // "<login>\t<count>" lines from the database server; "" when it fails.
  std::function<std::string()> dbConnections;
  // repquota -O csv /; "" when it fails.
  std::function<std::string()> quotaReport;
  std::function<MailQueue()> mailQueue;
  std::function<int64_t(std::string_view account)> phpWorkers;
  std::function<base::Time()> now;
  // Monotonic seconds, for ScrapeSeconds.
  std::function<double()> seconds;
};
Sources& sources();
Sources defaultSources();

// One collection; never fails. `store` may be null.
Snapshot Collect(const task::Store* store, std::string_view version);

// The collectors and their parsers.
void loadAverages(Snapshot& s);
void memory(Snapshot& s);
void uptime(Snapshot& s);
void filesystems(Snapshot& s);
std::vector<std::string> wholeBlockDevices();
void diskIO(Snapshot& s);
void networkIO(Snapshot& s);
void collectAccounts(Snapshot& s);
void collectCertificates(Snapshot& s);
void collectTraffic(Snapshot& s);
void collectDNSSecondaries(Snapshot& s);

struct cpuStat {
  double Seconds = 0;
  uint64_t Throttled = 0;
  double ThrottledSeconds = 0;
};
cpuStat parseCPUStat(std::string_view text);
std::map<std::string, uint64_t> parseCgroupEvents(std::string_view text);
uint64_t parseCPUMax(std::string_view text);
uint64_t parseMemoryMax(std::string_view text);
uint64_t parseUint(std::string_view text);
// The largest count per account among its logins ("alice_wp" counts for alice).
std::map<std::string, uint64_t> foldDBConnections(std::string_view text);
std::map<std::string, quotaUsage> parseRepquota(std::string_view text);
// The not-after moment of the first PEM block of the file.
base::Result<base::Time> certNotAfter(const std::string& path);

// Every family in order into one write; the writer's error.
base::Error Write(const std::function<base::Error(std::string_view)>& w, const Snapshot& s);
std::string quote(std::string_view label);
// Go's shortest 'g' form: 0.5, 1.2345675e+06, 1e-05, NaN, +Inf, -Inf.
std::string num(double v);

// The /metrics handler over the store (may be null) and the version.
http::Handler Handler(const task::Store* store, std::string version);

// Test seams of the handler: its clock, its collection, and forgetting the
// stored body.
struct HandlerSeams {
  std::function<base::Time()> now;
  std::function<Snapshot(const task::Store*, std::string_view)> collect;
};
HandlerSeams& handlerSeams();
void resetHandlerForTesting();

}  // namespace kelvra::telemetry::metrics
