/*
 * Gathers one snapshot of the node's state, from load and disks to per-account usage, certificates
 * and mail. Collect passes a single Snapshot through the collectors in turn, and one that cannot
 * read its input leaves its fields at their defaults, so the rest still run. System files,
 * commands and the clock are reached through the replaceable functions in sources(), while
 * accounts, domains and traffic totals come straight from their stores. The text parsers are kept
 * apart from the reading and turn empty text into zeros or empty maps. CPU, disk and network
 * counters are passed on as running totals, with no rates worked out here.
 */
#include "telemetry/metrics.hpp"

#include <sys/statfs.h>

#include <algorithm>
#include <chrono>

#include "advisor/cache.hpp"
#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "ca/openssl.hpp"
#include "mailsec/postq.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "state/service_units.hpp"
#include "state/store.hpp"
#include "stats/store.hpp"
#include "sys/run.hpp"
#include "task/store.hpp"
#include "telemetry/faults_capture.hpp"

namespace kelvra::telemetry::metrics {

namespace {

// Lines are passed on untrimmed, and the callers split or trim them as they need. A final newline
// adds no extra empty line.
template <class Fn>
void eachLine(std::string_view text, const Fn& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// For files that may be absent, such as an account's cgroup files. The empty text then parses to
// zero.
std::string readOrEmpty(const std::string& path) {
  auto r = sources().readFile(path);
  return r ? *r : std::string();
}

// Malformed text reads as 0 and cannot be told apart from a real zero.
double parseFloatOr0(std::string_view s) {
  auto v = base::ParseFloat(s);
  return v ? *v : 0;
}

uint64_t parseUintOr0(std::string_view s) {
  auto v = base::ParseUint(s);
  return v ? *v : 0;
}

}  // namespace

Sources defaultSources() {
  Sources s;
  s.readFile = [](const std::string& path) { return base::ReadFile(path); };
  s.listDir = [](const std::string& dir) -> base::Result<std::vector<std::string>> {
    auto entries = base::ReadDir(dir);
    if (!entries) return base::Fail(entries.error());
    std::vector<std::string> names;
    for (auto& e : *entries) names.push_back(std::move(e.name));
    return names;
  };
  s.statFS = [](const std::string& path) -> base::Result<FSStat> {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return base::Fail(base::PathError("statfs", path, errno));
    FSStat out;
    // Joins both halves of the filesystem id into one string, which filesystems() compares to spot
    // two paths on the same filesystem.
    out.ID = base::Sprintf("%d:%d", static_cast<int64_t>(st.f_fsid.__val[0]), static_cast<int64_t>(st.f_fsid.__val[1]));
    out.Blocks = st.f_blocks;
    // f_bavail counts the blocks open to unprivileged users, so on a filesystem with reserved
    // blocks it is lower than the raw free count.
    out.Available = st.f_bavail;
    out.BlockSize = static_cast<uint64_t>(st.f_bsize);
    out.Files = st.f_files;
    out.FilesFree = st.f_ffree;
    return out;
  };
  // The answer is the exit status, so a systemctl that cannot be run also reports the unit as
  // down.
  s.unitActive = [](const std::string& unit) { return !sys::Output("systemctl", {"is-active", "--quiet", unit}).err; };
  s.dbConnections = [] {
    // The options -N and -B drop the column names and the table frame, leaving the "login count"
    // lines that eachPair accepts.
    auto r = sys::Output("mysql", {"--protocol=socket", "-N", "-B", "-e",
                                   "SELECT user, count(*) FROM information_schema.processlist GROUP BY user"});
    return r.err ? std::string() : r.text;
  };
  s.quotaReport = [] {
    auto r = sys::Output("repquota", {"-O", "csv", "/"});
    return r.err ? std::string() : r.text;
  };
  s.mailQueue = [] {
    postq::Measurement m = postq::Measure();
    return MailQueue{.Sizes = m.sizes, .OldestSeconds = m.oldest, .OldestExact = m.exact};
  };
  s.phpWorkers = [](std::string_view account) { return WorkerCount(account); };
  s.now = [] { return base::Time::Now().UTC(); };
  // A steady clock suits measuring elapsed time, because setting the system clock does not move
  // it. Its value means nothing as a date.
  s.seconds = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  return s;
}

// One shared instance, built on first use. Replacing a member changes what later collectors read,
// and nothing here locks it, so do that before another thread collects.
Sources& sources() {
  static Sources s = defaultSources();
  return s;
}

// ---- the collectors ----

void loadAverages(Snapshot& s) {
  auto text = sources().readFile("/proc/loadavg");
  if (!text) return;
  auto f = base::ascii::Fields(*text);
  // The three averages are set together or not at all.
  if (f.size() < 3) return;
  s.Load1 = parseFloatOr0(f[0]);
  s.Load5 = parseFloatOr0(f[1]);
  s.Load15 = parseFloatOr0(f[2]);
}

void memory(Snapshot& s) {
  auto text = sources().readFile("/proc/meminfo");
  if (!text) return;
  eachLine(*text, [&](std::string_view line) {
    auto f = base::ascii::Fields(line);
    if (f.size() < 2) return;
    // The kernel gives these values in units of 1024 bytes, so "MemTotal: 2048 kB" becomes
    // 2097152.
    const uint64_t v = parseUintOr0(f[1]) * 1024;
    if (f[0] == "MemTotal:") s.MemoryTotalBytes = v;
    else if (f[0] == "MemAvailable:") s.MemoryFreeBytes = v;
    else if (f[0] == "SwapTotal:") s.SwapTotalBytes = v;
    else if (f[0] == "SwapFree:") s.SwapFreeBytes = v;
  });
}

void uptime(Snapshot& s) {
  auto text = sources().readFile("/proc/uptime");
  if (!text) return;
  auto f = base::ascii::Fields(*text);
  if (!f.empty()) s.UptimeSeconds = parseFloatOr0(f[0]);
}

// The root comes first, so when /home or /var lies on the same filesystem it is reported once, as
// "/".
void filesystems(Snapshot& s) {
  std::vector<std::string> seen;
  for (const char* mount : {"/", "/home", "/var"}) {
    auto st = sources().statFS(mount);
    if (!st) continue;
    if (std::find(seen.begin(), seen.end(), st->ID) != seen.end()) continue;
    seen.push_back(st->ID);
    s.Filesystems.push_back({.Mount = mount,
                             .SizeBytes = st->Blocks * st->BlockSize,
                             .FreeBytes = st->Available * st->BlockSize,
                             .Files = st->Files,
                             .FilesFree = st->FilesFree});
  }
}

// A device with entries under slaves is built on other devices, as device-mapper and RAID volumes
// are. Counting it as well as the disks below it would count the same transfer twice, so dm-0 on
// top of sda leaves only sda. A device whose slaves directory cannot be read is kept.
std::vector<std::string> wholeBlockDevices() {
  std::vector<std::string> out;
  auto names = sources().listDir("/sys/block");
  if (!names) return out;
  for (const std::string& n : *names) {
    if (n.starts_with("loop") || n.starts_with("ram") || n.starts_with("sr") || n.starts_with("zram")) continue;
    auto slaves = sources().listDir("/sys/block/" + n + "/slaves");
    if (!slaves || slaves->empty()) out.push_back(n);
  }
  return out;
}

void diskIO(Snapshot& s) {
  const std::vector<std::string> whole = wholeBlockDevices();
  if (whole.empty()) return;
  auto text = sources().readFile("/proc/diskstats");
  if (!text) return;
  eachLine(*text, [&](std::string_view line) {
    auto f = base::ascii::Fields(line);
    // Shorter lines lack the columns read below.
    if (f.size() <= 13) return;
    if (std::find(whole.begin(), whole.end(), f[2]) == whole.end()) return;
    // Sector counts in diskstats are in units of 512 bytes whatever the disk's own sector size, so
    // 8 sectors are 4096 bytes. The busy time is in milliseconds, so 1500 becomes 1.5 seconds.
    s.Disks.push_back({.Device = std::string(f[2]),
                       .ReadBytes = parseUintOr0(f[5]) * 512,
                       .WrittenBytes = parseUintOr0(f[9]) * 512,
                       .IOSeconds = static_cast<double>(parseUintOr0(f[12])) / 1000});
  });
  std::sort(s.Disks.begin(), s.Disks.end(), [](const DiskIO& a, const DiskIO& b) { return a.Device < b.Device; });
}

void networkIO(Snapshot& s) {
  auto text = sources().readFile("/proc/net/dev");
  if (!text) return;
  eachLine(*text, [&](std::string_view line) {
    // Splitting at the colon first matters because the first counter may follow it without a
    // space, as in "eth0:123". It also skips the two heading lines, which have no colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = base::ascii::TrimSpace(line.substr(0, colon));
    if (name.empty() || name == "lo") return;
    auto f = base::ascii::Fields(line.substr(colon + 1));
    // Eight receive columns come before the transmit ones, so received bytes are field 0 and sent
    // bytes field 8.
    if (f.size() < 9) return;
    s.Networks.push_back(
        {.Interface = std::string(name), .ReceiveBytes = parseUintOr0(f[0]), .TransmitBytes = parseUintOr0(f[8])});
  });
  std::sort(s.Networks.begin(), s.Networks.end(),
            [](const NetworkIO& a, const NetworkIO& b) { return a.Interface < b.Interface; });
}

namespace {

void collectServices(Snapshot& s, const state::NodeState& node) {
  for (const state::ServiceUnit& u : state::ServiceUnits(node))
    s.Services.push_back({.Unit = u.Unit, .Up = sources().unitActive(u.Unit)});
}

void collectMailQueue(Snapshot& s, const state::NodeState& node) {
  // Without the mail role the queue is not measured, and the field keeps its default.
  if (node.HasRole("mail")) s.MailQueue = sources().mailQueue();
}

// The folded connection table, and the node record for the limits, on a
// database node only.
std::pair<std::map<std::string, uint64_t>, std::optional<state::NodeState>> collectDBConnections() {
  auto node = state::LoadNode();
  // An empty optional tells collectAccounts to leave the database fields alone, which differs from
  // a database node with no connections.
  if (!node || !node->HasRole("db")) return {};
  return {foldDBConnections(sources().dbConnections()), std::move(*node)};
}

// Lines of exactly two fields whose second is an unsigned decimal.
template <class Fn>
void eachPair(std::string_view text, const Fn& fn) {
  eachLine(text, [&](std::string_view line) {
    auto f = base::ascii::Fields(line);
    if (f.size() != 2) return;
    auto v = base::ParseUint(f[1]);
    if (v) fn(f[0], *v);
  });
}

}  // namespace

// Times arrive in microseconds: a usage_usec of 2500000 gives 2.5 seconds. Keys that are not
// listed here are ignored.
cpuStat parseCPUStat(std::string_view text) {
  cpuStat out;
  eachPair(text, [&](std::string_view key, uint64_t v) {
    if (key == "usage_usec") out.Seconds = static_cast<double>(v) / 1e6;
    else if (key == "nr_throttled") out.Throttled = v;
    else if (key == "throttled_usec") out.ThrottledSeconds = static_cast<double>(v) / 1e6;
  });
  return out;
}

std::map<std::string, uint64_t> parseCgroupEvents(std::string_view text) {
  std::map<std::string, uint64_t> out;
  eachPair(text, [&](std::string_view key, uint64_t v) { out[std::string(key)] = v; });
  return out;
}

// Turns a quota and period into a percentage of one CPU: "150000 100000" gives 150, or one and a
// half CPUs. Zero means no limit, and unusable text gives the same result.
uint64_t parseCPUMax(std::string_view text) {
  auto f = base::ascii::Fields(text);
  if (f.size() != 2 || f[0] == "max") return 0;
  auto quota = base::ParseUint(f[0]);
  auto period = base::ParseUint(f[1]);
  if (!quota || !period || *period == 0) return 0;
  // Multiplying before dividing keeps the fraction that integer division would lose: 50000 /
  // 100000 on its own is 0, while this gives 50.
  return *quota * 100 / *period;
}

// Also used for pids.max, which has the same form of a number or "max". Zero stands for no limit.
uint64_t parseMemoryMax(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  if (t.empty() || t == "max") return 0;
  return parseUint(t);
}

uint64_t parseUint(std::string_view text) { return parseUintOr0(base::ascii::TrimSpace(text)); }

// Groups logins by the part before the first underscore and keeps the busiest login, not the sum:
// bob_shop with 3 and bob_blog with 5 give bob 5. This fits a limit that applies to each database
// user separately. A login that starts with an underscore keeps its whole name, so no empty
// account name arises from it.
std::map<std::string, uint64_t> foldDBConnections(std::string_view text) {
  std::map<std::string, uint64_t> out;
  eachPair(text, [&](std::string_view login, uint64_t n) {
    size_t us = login.find('_');
    std::string account(us != std::string_view::npos && us > 0 ? login.substr(0, us) : login);
    uint64_t& have = out[account];
    have = std::max(have, n);
  });
  return out;
}

// The first line is taken as the header and dropped whatever it says. Columns are found by
// position: 0 is the name, 3 the used space in units of 1024 bytes and 7 the number of files.
std::map<std::string, quotaUsage> parseRepquota(std::string_view text) {
  std::map<std::string, quotaUsage> out;
  bool header = true;
  eachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    if (base::ascii::TrimSpace(line).empty()) return;
    std::vector<std::string_view> f;
    while (true) {
      // Splits by hand so that empty columns keep their place: "a,,b" gives three fields, whereas
      // splitting on whitespace runs could not hold the gap.
      size_t c = line.find(',');
      f.push_back(line.substr(0, c));
      if (c == std::string_view::npos) break;
      line.remove_prefix(c + 1);
    }
    if (f.size() <= 7) return;
    out[std::string(f[0])] = {.DiskBytes = parseUint(f[3]) * 1024, .Inodes = parseUint(f[7])};
  });
  return out;
}

void collectAccounts(Snapshot& s) {
  auto accounts = state::ListAccounts();
  if (!accounts) return;
  // The quota report and the connection table each cover the whole node, so they are fetched once
  // here and only looked up in the loop.
  const auto quota = parseRepquota(sources().quotaReport());
  const auto [connections, dbNode] = collectDBConnections();
  for (const state::Account& a : *accounts) {
    const std::string dir = accountCgroupDir(a.Username) + "/";
    const cpuStat cpu = parseCPUStat(readOrEmpty(dir + "cpu.stat"));
    // Not const, because operator[] below inserts a zero for a missing key. An absent events file
    // therefore reads as no events.
    auto memEvents = parseCgroupEvents(readOrEmpty(dir + "memory.events"));
    auto pidEvents = parseCgroupEvents(readOrEmpty(dir + "pids.events"));
    Account m{.Name = a.Username,
              .CPUSeconds = cpu.Seconds,
              .MemoryBytes = parseUint(readOrEmpty(dir + "memory.current")),
              .MemoryLimitBytes = parseMemoryMax(readOrEmpty(dir + "memory.max")),
              .PIDs = parseUint(readOrEmpty(dir + "pids.current")),
              .CPUThrottled = cpu.Throttled,
              .CPUThrottledSeconds = cpu.ThrottledSeconds,
              .MemoryMaxEvents = memEvents["max"],
              .MemoryOOMKills = memEvents["oom_kill"],
              .PIDsMaxEvents = pidEvents["max"],
              .CPUQuotaPercent = parseCPUMax(readOrEmpty(dir + "cpu.max")),
              .PIDsLimit = parseMemoryMax(readOrEmpty(dir + "pids.max"))};
    // The sign is tested before the cast, since a negative value would turn into a huge unsigned
    // limit.
    if (a.Limits.PHPWorkers > 0) m.PHPWorkersLimit = static_cast<uint64_t>(a.Limits.PHPWorkers);
    m.PHPWorkers = static_cast<uint64_t>(std::max<int64_t>(0, sources().phpWorkers(a.Username)));
    if (dbNode) {
      if (auto it = connections.find(a.Username); it != connections.end()) m.DBConnections = it->second;
      // An account value of 0 means the node's default applies, so 0 with a default of 30 gives
      // 30. A negative account value blocks the default, and the check below then leaves the limit
      // unset.
      int64_t limit = a.Limits.DBMaxUserConnections != 0 ? a.Limits.DBMaxUserConnections
                                                         : dbNode->Database.Limits.MaxUserConnections;
      if (limit > 0) m.DBConnectionLimit = static_cast<uint64_t>(limit);
    }
    if (auto it = quota.find(a.Username); it != quota.end()) {
      m.DiskBytes = it->second.DiskBytes;
      m.Inodes = it->second.Inodes;
    }
    s.Accounts.push_back(std::move(m));
  }
}

// Decodes a single PEM block. In a full chain file the site's own certificate conventionally comes
// first, so the date is that of the site and not of an issuer.
base::Result<base::Time> certNotAfter(const std::string& path) {
  auto text = sources().readFile(path);
  if (!text) return base::Fail(text.error());
  ca::PEMBlock block;
  if (!ca::DecodePEM(*text, block)) return base::Fail(base::Errorf("%s is not PEM", path));
  auto cert = ca::Certificate::FromDER(block.der);
  if (!cert) return base::Fail(cert.error());
  return base::Time::Unix(cert->NotAfter());
}

void collectCertificates(Snapshot& s) {
  auto domains = state::ListDomains();
  if (!domains) return;
  // Read once, so the remaining times are measured from the same instant.
  const base::Time now = sources().now();
  for (const state::Domain& d : *domains) {
    // The name becomes part of a file path, so a record that fails the check is skipped before the
    // path is built.
    if (!state::CheckName("domain", d.Name)) continue;
    auto notAfter = certNotAfter(paths::At("/etc/kelvra/ssl/" + d.Name + "/fullchain.pem"));
    if (!notAfter) continue;
    // The result is negative once the certificate has expired.
    s.Certificates.push_back({.Domain = d.Name, .ExpirySeconds = notAfter->Sub(now).ns / base::Duration::Second});
  }
}

void collectTraffic(Snapshot& s) {
  // Web and mail totals go to separate lists, so a domain with both kinds of traffic appears in
  // both.
  auto [web, mail] = stats::ReadTotals("");
  for (const auto& [domain, t] : web)
    s.Domains.push_back({.Domain = domain, .Requests = t.Requests, .BytesOut = t.BytesOut, .BytesIn = t.BytesIn});
  for (const auto& [domain, t] : mail)
    s.MailDomains.push_back({.Domain = domain, .Sent = t.Sent, .Received = t.Received, .Rejected = t.Rejected});
}

void collectDNSSecondaries(Snapshot& s) {
  const advisor::AdvisorCache cache = advisor::LoadAdvisorCache();
  // If replication was never measured the list stays empty, instead of showing figures that nobody
  // took.
  if (!cache.Replication.Probe.Measured()) return;
  const base::Time now = sources().now();
  // Missing zones count as behind: 2 behind and 1 missing are reported as 3. The lag is worked out
  // against the current time, not the time the cache was written.
  for (const auto& p : cache.Replication.Secondaries)
    s.DNSSecondaries.push_back({.Host = p.Host,
                                .LagSeconds = p.LagSeconds(now),
                                .ZonesBehind = p.ZonesBehind + p.ZonesMissing,
                                .Answered = p.Answered});
  std::stable_sort(s.DNSSecondaries.begin(), s.DNSSecondaries.end(),
                   [](const DNSSecondary& a, const DNSSecondary& b) { return a.Host < b.Host; });
}

Snapshot Collect(const task::Store* store, std::string_view version) {
  const double start = sources().seconds();
  Snapshot s;
  s.Version = std::string(version);
  // Without a node record the provider, services and mail queue stay unset, and the collectors
  // below still run.
  if (auto node = state::LoadNode()) {
    s.Provider = node->Webserver;
    collectServices(s, *node);
    collectMailQueue(s, *node);
  }
  loadAverages(s);
  memory(s);
  uptime(s);
  filesystems(s);
  diskIO(s);
  networkIO(s);
  collectAccounts(s);
  collectCertificates(s);
  collectTraffic(s);
  collectDNSSecondaries(s);
  // The store may be null, and the task counts are then left empty.
  if (store)
    for (const auto& [state, n] : store->Counts()) s.Tasks[state] = n;
  // Has to stay last, so that the measured time covers the collectors and the task counts.
  s.ScrapeSeconds = sources().seconds() - start;
  return s;
}

}  // namespace kelvra::telemetry::metrics
