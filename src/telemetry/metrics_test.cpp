/*
 * Checks the metrics collection, its parsers, the text rendering and the /metrics handler. One
 * fixture swaps the process-wide `sources()` for tables held in the test object, so `Collect` runs
 * over an invented machine whose expected numbers can be worked out by hand. Rendering is checked
 * separately from a hand-filled snapshot, once against a golden file and once by a small reader of
 * the line format. The handler tests replace its clock and its collection through `handlerSeams()`
 * and count how often a collection runs. Both fixtures put the global functions back in TearDown,
 * because the replacements capture the test object.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <cmath>
#include <limits>
#include <thread>

#include "advisor/cache.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "ca/openssl.hpp"
#include "http/server.hpp"
#include "re2/re2.h"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "telemetry/metrics.hpp"
#include "testsupport/source_dir.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::telemetry::metrics {
namespace {

// The sources seam over a fixture machine: kernel files and directory
// listings from tables, fixed statfs answers, the unit probe, the database,
// the quota report and the queue as set by each test.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = sources();
    Sources& s = sources();
    // Looks in the table first, then refuses every other /proc and /sys path so that the host's
    // own counters cannot leak into an expectation. Other paths are read from disk, which is how
    // the certificates written by `certificate` are found.
    s.readFile = [this](const std::string& path) -> base::Result<std::string> {
      if (auto it = files.find(path); it != files.end()) return it->second;
      if (path.starts_with("/proc/") || path.starts_with("/sys/")) return base::Fail(base::New("no such file"));
      return base::ReadFile(path);
    };
    s.listDir = [this](const std::string& dir) -> base::Result<std::vector<std::string>> {
      if (auto it = dirs.find(dir); it != dirs.end()) return it->second;
      return base::Fail(base::New("no such directory"));
    };
    s.statFS = [this](const std::string& path) -> base::Result<FSStat> {
      if (auto it = fs.find(path); it != fs.end()) return it->second;
      return base::Fail(base::New("no such filesystem"));
    };
    // Reports nginx as the one unit that is down and counts the calls, so a test can see both the
    // result and the number of probes.
    s.unitActive = [this](const std::string& unit) {
      probes++;
      return unit != "nginx";
    };
    s.dbConnections = [this] { return database; };
    s.quotaReport = [this] { return quota; };
    s.mailQueue = [] { return MailQueue{.Sizes = {{"deferred", 4}}, .OldestSeconds = 90, .OldestExact = true}; };
    s.phpWorkers = [](std::string_view account) { return account == "alice" ? 3 : 0; };
    // Reads the member at each call, so the clock follows `now` if a test changes it.
    s.now = [this] { return now; };
    s.seconds = [] { return 0.0; };
  }
  // The functions set above point into this object; left in place, they would be called after it
  // is destroyed, and `MetricsDefaults` would not get the real sources.
  void TearDown() override { sources() = saved_; }

  // A failed ASSERT in this and the other helpers returns from the helper alone; the test body
  // goes on with the failure recorded.
  void node(std::vector<std::string> roles, int64_t dbDefault = 0) {
    state::NodeState n;
    n.Hostname = "node1.test";
    n.Webserver = "nginx_apache";
    n.Roles = std::move(roles);
    n.Database.Limits.MaxUserConnections = dbDefault;
    ASSERT_TRUE(n.Save());
  }
  // A `dbLimit` of 0 means the account sets none of its own, so on a database node the node's
  // default applies.
  void account(const std::string& name, int64_t phpWorkers = 0, int64_t dbLimit = 0) {
    state::Account a;
    a.Username = name;
    a.Limits.PHPWorkers = phpWorkers;
    a.Limits.DBMaxUserConnections = dbLimit;
    ASSERT_TRUE(a.Save());
  }
  // The key must be the path as `paths::At` gives it, since the table is searched by the exact
  // string the collector asks for.
  void cgroup(const std::string& account, const std::string& file, const std::string& text) {
    files[paths::At("/sys/fs/cgroup/kelvra.slice/kelvra-" + account + ".slice/" + file)] = text;
  }
  // A certificate for the domain valid until `notAfter`.
  void certificate(const std::string& domain, base::Time notAfter) {
    state::Domain d;
    d.Name = domain;
    d.Account = "alice";
    ASSERT_TRUE(d.Save());
    auto key = ca::PrivateKey::GenerateP256();
    ASSERT_TRUE(key);
    // Self-signed: there is no issuer and the same key signs. The start lies one day before the
    // end, so a certificate that has already expired still has a well-formed validity period.
    ca::CertTemplate t{.serial = "\x01", .subject = {.common_name = domain},
                       .not_before = notAfter.Unix() - 86400, .not_after = notAfter.Unix()};
    auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
    ASSERT_TRUE(cert);
    kelvra::testing::WriteFile(paths::At("/etc/kelvra/ssl/" + domain + "/fullchain.pem"), cert->PEM());
  }

  // Constructed before SetUp runs and destroyed after TearDown, so the records the helpers save
  // have their root for the whole test.
  kelvra::testing::ScopedRoot root_;
  Sources saved_;
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, FSStat> fs;
  std::string database, quota;
  int probes = 0;
  // Fixed, so that certificate expiries and replication lags come out as exact numbers.
  base::Time now = *base::ParseRFC3339("2026-03-02T03:41:00Z");
};

// The edge cases of one collection over the fixture machine.
TEST_F(Metrics, CollectOverTheFixtureMachine) {
  // The db role makes the login counts and the default limit of 40 count; with no mail role, the
  // queue source must not show up in the snapshot.
  node({"web", "db"}, 40);
  account("alice", 8);
  account("bob", 0, 5);
  // The third field is not a number: it becomes 0 while the two before it keep their values.
  files["/proc/loadavg"] = "0.52 1.5 x 3/200 999\n";
  // The values are in kB: 1000 * 1024 = 1024000 total and 600 * 1024 = 614400 available. The last
  // line has no colon and must do no harm.
  files["/proc/meminfo"] = "MemTotal:  1000 kB\nMemFree: 10 kB\nMemAvailable: 600 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\nbad\n";
  files["/proc/uptime"] = "1234567.5 99.0\n";
  // One filesystem for /, /home and /var.
  fs["/"] = {.ID = "1:2", .Blocks = 100, .Available = 40, .BlockSize = 4096, .Files = 50, .FilesFree = 20};
  // The same ID as "/" marks the same filesystem, so only the first path asked about is reported:
  // 100 * 4096 = 409600 bytes in size, 40 * 4096 = 163840 free.
  fs["/home"] = fs["/"];
  fs["/var"] = fs["/"];
  // Only sda may come out. dm-0 has a slave, so its traffic is already counted on the disk beneath
  // it, and the partition sda1 appears in diskstats but not in this listing.
  dirs["/sys/block"] = {"dm-0", "loop0", "sda", "sr0", "zram0"};
  dirs["/sys/block/dm-0/slaves"] = {"sda2"};
  dirs["/sys/block/sda/slaves"] = {};
  // Sectors count 512 bytes, so sda's 200 read and 400 written give 102400 and 204800 bytes; its
  // 1500 milliseconds of I/O become 1.5 seconds.
  files["/proc/diskstats"] =
      "   8       0 sda 10 0 200 5 20 0 400 7 0 1500 12 0 0 0 0\n"
      "   8       1 sda1 10 0 100 5 20 0 300 7 0 1500 12 0 0 0 0\n"
      " 253       0 dm-0 10 0 100 5 20 0 300 7 0 1500 12 0 0 0 0\n";
  // Received bytes are the first number after the colon and transmitted bytes the ninth. lo is
  // dropped, and docker0 comes last here but first in the snapshot, which is sorted by name.
  files["/proc/net/dev"] =
      "Inter-|   Receive |  Transmit\n face |bytes    packets\n"
      "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
      "  eth0: 200 2 0 0 0 0 0 0 300 3 0 0 0 0 0 0\n"
      "docker0: 5 1 0 0 0 0 0 0 6 1 0 0 0 0 0 0\n";
  // Microseconds become seconds: 2500000 gives 2.5 and 500000 gives 0.5. The last line is not a
  // name with a number and is passed over.
  cgroup("alice", "cpu.stat", "usage_usec 2500000\nnr_periods 10\nnr_throttled 4\nthrottled_usec 500000\nodd line here\n");
  cgroup("alice", "cpu.max", "max 100000\n");
  cgroup("alice", "memory.max", "max\n");
  cgroup("alice", "memory.current", "4096\n");
  cgroup("alice", "memory.events", "low 0\nmax 2\noom 1\noom_kill 1\n");
  cgroup("alice", "pids.events", "max 3\n");
  // The blanks around the number must not stop it from parsing.
  cgroup("alice", "pids.current", " 7 \n");
  cgroup("alice", "pids.max", "64\n");
  // Quota over period as a percentage: 150000 * 100 / 100000 = 150, one and a half CPUs.
  cgroup("bob", "cpu.max", "150000 100000\n");
  cgroup("bob", "memory.max", "1073741824\n");
  // alice and alice_wp fold into alice with the larger count, 7. The count of bob_x does not
  // parse, so bob stays at 0, and root belongs to no account here.
  database = "alice\t3\nalice_wp\t7\nbob_x\tmany\nroot\t1\n";
  // BlockUsed is in units of 1024 bytes, so alice uses 2048 * 1024 = 2097152 bytes. The line for
  // bob ends before the usage columns.
  quota = "User,Status,BlockStatus,BlockUsed,BlockSoft,BlockHard,BlockGrace,FileUsed\n"
          "alice,ok,ok,2048,0,0,none,17\nbob,short\n";
  certificate("expired.test", now.Add(base::Duration(-3600 * base::Duration::Second)));
  certificate("fresh.test", now.Add(base::Duration(86400 * base::Duration::Second + 999'000'000)));
  // A replication section that was never measured, though the file exists.
  advisor::AdvisorCache cache;
  // `CheckedAt` is left unset, which marks the section as never measured; the listed host must
  // therefore not become a secondary in the snapshot.
  cache.Replication.Secondaries.push_back({{.Host = "ns2.test"}});
  // Returns an error that is empty on success, hence ASSERT_FALSE, whereas the `Save` calls of the
  // records are true on success.
  ASSERT_FALSE(advisor::SaveAdvisorCache(cache));

  Snapshot s = Collect(nullptr, "1.2.3");
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.Provider, "nginx_apache");
  EXPECT_EQ(s.Load1, 0.52);
  EXPECT_EQ(s.Load5, 1.5);
  EXPECT_EQ(s.Load15, 0) << "a field that does not parse";
  EXPECT_EQ(s.MemoryTotalBytes, 1024000u);
  EXPECT_EQ(s.MemoryFreeBytes, 614400u) << "MemAvailable, not MemFree";
  EXPECT_EQ(s.UptimeSeconds, 1234567.5);
  ASSERT_EQ(s.Filesystems.size(), 1u);
  EXPECT_EQ(s.Filesystems[0].Mount, "/");
  EXPECT_EQ(s.Filesystems[0].SizeBytes, 409600u);
  EXPECT_EQ(s.Filesystems[0].FreeBytes, 163840u);
  ASSERT_EQ(s.Disks.size(), 1u);
  EXPECT_EQ(s.Disks[0].Device, "sda");
  EXPECT_EQ(s.Disks[0].ReadBytes, 200u * 512);
  EXPECT_EQ(s.Disks[0].WrittenBytes, 400u * 512);
  EXPECT_EQ(s.Disks[0].IOSeconds, 1.5);
  ASSERT_EQ(s.Networks.size(), 2u);
  EXPECT_EQ(s.Networks[0].Interface, "docker0");
  EXPECT_EQ(s.Networks[1].Interface, "eth0");
  EXPECT_EQ(s.Networks[1].ReceiveBytes, 200u);
  EXPECT_EQ(s.Networks[1].TransmitBytes, 300u);
  // Without this, the next check would also hold for no units and no probes.
  ASSERT_FALSE(s.Services.empty());
  EXPECT_EQ(probes, static_cast<int>(s.Services.size())) << "one probe per unit";
  for (const Service& u : s.Services) EXPECT_EQ(u.Up, u.Unit != "nginx") << u.Unit;

  ASSERT_EQ(s.Accounts.size(), 2u);
  const Account& a = s.Accounts[0];
  EXPECT_EQ(a.Name, "alice");
  EXPECT_EQ(a.CPUSeconds, 2.5);
  EXPECT_EQ(a.CPUThrottled, 4u);
  EXPECT_EQ(a.CPUThrottledSeconds, 0.5);
  EXPECT_EQ(a.CPUQuotaPercent, 0u) << "max 100000";
  EXPECT_EQ(a.MemoryLimitBytes, 0u) << "max";
  EXPECT_EQ(a.MemoryBytes, 4096u);
  EXPECT_EQ(a.MemoryMaxEvents, 2u);
  EXPECT_EQ(a.MemoryOOMKills, 1u);
  EXPECT_EQ(a.PIDsMaxEvents, 3u);
  EXPECT_EQ(a.PIDs, 7u);
  EXPECT_EQ(a.PIDsLimit, 64u);
  EXPECT_EQ(a.PHPWorkersLimit, 8u);
  EXPECT_EQ(a.PHPWorkers, 3u);
  EXPECT_EQ(a.DBConnections, 7u) << "the busiest login, not the sum";
  EXPECT_EQ(a.DBConnectionLimit, 40u) << "the node's default";
  EXPECT_EQ(a.DiskBytes, 2048u * 1024);
  EXPECT_EQ(a.Inodes, 17u);
  const Account& b = s.Accounts[1];
  EXPECT_EQ(b.CPUQuotaPercent, 150u);
  EXPECT_EQ(b.MemoryLimitBytes, 1073741824u);
  EXPECT_EQ(b.DBConnections, 0u);
  EXPECT_EQ(b.DBConnectionLimit, 5u) << "the account's own";
  EXPECT_EQ(b.DiskBytes, 0u) << "a short quota line is not used";

  ASSERT_EQ(s.Certificates.size(), 2u);
  EXPECT_EQ(s.Certificates[0].Domain, "expired.test");
  EXPECT_EQ(s.Certificates[0].ExpirySeconds, -3600);
  EXPECT_EQ(s.Certificates[1].ExpirySeconds, 86400) << "whole seconds cut toward zero";
  EXPECT_TRUE(s.DNSSecondaries.empty());
  EXPECT_FALSE(s.MailQueue) << "no mail role";
  EXPECT_TRUE(s.Tasks.empty()) << "no task store";
}

TEST_F(Metrics, DatabaseLimitsOnlyOnADatabaseNodeAndTheQueueOnAMailNode) {
  // The database source and the default of 40 are set just as on a database node, so the zeros
  // below come from the missing db role.
  node({"web", "mail"}, 40);
  account("alice");
  database = "alice\t3\n";
  Snapshot s = Collect(nullptr, "v");
  ASSERT_EQ(s.Accounts.size(), 1u);
  EXPECT_EQ(s.Accounts[0].DBConnections, 0u);
  EXPECT_EQ(s.Accounts[0].DBConnectionLimit, 0u);
  ASSERT_TRUE(s.MailQueue);
  EXPECT_EQ(s.MailQueue->Sizes.at("deferred"), 4);
}

TEST_F(Metrics, MeasuredSecondariesSortedByHost) {
  advisor::AdvisorCache cache;
  // Marks the section as measured; without it the secondaries would be left out.
  cache.Replication.Probe.CheckedAt = now;
  // 2 zones behind plus 1 missing are reported as 3.
  advisor::AdvisorReplicationPeer late{{.Host = "ns3.test", .Answered = true, .ZonesBehind = 2, .ZonesMissing = 1}};
  late.BehindSince = now.Add(base::Duration(-90 * base::Duration::Second));
  // Stored with ns3 first to show the sorting. ns2 did not answer and is listed all the same.
  cache.Replication.Secondaries = {late, {{.Host = "ns2.test", .Answered = false}}};
  ASSERT_FALSE(advisor::SaveAdvisorCache(cache));
  Snapshot s = Collect(nullptr, "v");
  ASSERT_EQ(s.DNSSecondaries.size(), 2u);
  EXPECT_EQ(s.DNSSecondaries[0].Host, "ns2.test");
  EXPECT_EQ(s.DNSSecondaries[1].ZonesBehind, 3);
  EXPECT_EQ(s.DNSSecondaries[1].LagSeconds, 90);
  EXPECT_TRUE(s.DNSSecondaries[1].Answered);
  EXPECT_EQ(s.Provider, "") << "no node record";
  EXPECT_TRUE(s.Services.empty());
}

TEST(MetricsParsers, Table) {
  EXPECT_EQ(parseCPUMax("50000 100000"), 50u);
  // A period of 0 means no limit rather than a division by zero; a missing period on the next line
  // is treated likewise.
  EXPECT_EQ(parseCPUMax("50000 0"), 0u);
  EXPECT_EQ(parseCPUMax("50000"), 0u);
  EXPECT_EQ(parseMemoryMax(""), 0u);
  EXPECT_EQ(parseUint("x"), 0u);
  // The larger count comes before the smaller one for alice, so a fold that kept the last value
  // would give 1.
  auto folded = foldDBConnections("_odd 4\nalice_shop 2\nalice 1\n");
  EXPECT_EQ(folded["_odd"], 4u) << "a leading _ is not cut";
  EXPECT_EQ(folded["alice"], 2u);
  auto err = certNotAfter("/nonexistent/fullchain.pem");
  EXPECT_FALSE(err);
}

TEST_F(Metrics, CertificateWithoutPEM) {
  const std::string p = paths::At("/etc/kelvra/ssl/x.test/fullchain.pem");
  kelvra::testing::WriteFile(p, "not a certificate\n");
  auto r = certNotAfter(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), p + " is not PEM");
}

// Once over this machine's own /proc, /sys and statfs: the defaults work.
TEST(MetricsDefaults, ThisMachine) {
  // This test does not use the fixture, so the real sources are in place; the root keeps state
  // records apart from the machine's own.
  kelvra::testing::ScopedRoot root;
  Snapshot s = Collect(nullptr, "v");
  EXPECT_GT(s.MemoryTotalBytes, 0u);
  EXPECT_GT(s.MemoryFreeBytes, 0u);
  EXPECT_LE(s.MemoryFreeBytes, s.MemoryTotalBytes);
  EXPECT_GT(s.UptimeSeconds, 0);
  EXPECT_GE(s.Load1, 0);
  ASSERT_FALSE(s.Filesystems.empty());
  EXPECT_EQ(s.Filesystems[0].Mount, "/");
  EXPECT_GT(s.Filesystems[0].SizeBytes, 0u);
  // Neither loop demands an entry, since a container may show no disk or no interface besides lo.
  for (const NetworkIO& n : s.Networks) EXPECT_NE(n.Interface, "lo");
  for (const DiskIO& d : s.Disks) EXPECT_FALSE(d.Device.starts_with("loop")) << d.Device;
  EXPECT_GE(s.ScrapeSeconds, 0);
}

// Filled by hand with values that exercise the formatting: zero, a fraction, an exponent, NaN,
// both infinities and a unit name whose quotes need escaping.
Snapshot fixedSnapshot() {
  Snapshot s;
  s.Version = "1.0";
  s.Provider = "nginx";
  s.Load1 = 0;
  s.Load5 = 0.5;
  s.Load15 = 1e-05;
  s.MemoryTotalBytes = 2048;
  s.MemoryFreeBytes = 1024;
  s.SwapTotalBytes = 0;
  s.SwapFreeBytes = 0;
  s.UptimeSeconds = 1234567.5;
  s.Filesystems = {{"/", 10, 5, 4, 3}};
  s.Disks = {{"sda", 512, 1024, std::numeric_limits<double>::quiet_NaN()}};
  s.Networks = {{"eth0", 1, 2}};
  s.Services = {{"php\"8.2\"-fpm", true}, {"nginx", false}};
  Account a{.Name = "alice", .CPUSeconds = std::numeric_limits<double>::infinity()};
  a.CPUThrottledSeconds = -std::numeric_limits<double>::infinity();
  // Numbers the fifteen integer fields from 1 for `MemoryBytes` to 15 for `DBConnectionLimit`, so
  // two swapped fields change the text. A new integer field must be added to the list, or it
  // renders as 0 and a mix-up can go unnoticed.
  uint64_t k = 1;
  for (uint64_t* f : {&a.MemoryBytes, &a.MemoryLimitBytes, &a.PIDs, &a.DiskBytes, &a.Inodes, &a.CPUThrottled,
                      &a.MemoryMaxEvents, &a.MemoryOOMKills, &a.PIDsMaxEvents, &a.CPUQuotaPercent, &a.PIDsLimit,
                      &a.PHPWorkers, &a.PHPWorkersLimit, &a.DBConnections, &a.DBConnectionLimit})
    *f = k++;
  s.Accounts = {a};
  s.Certificates = {{"a.test", -3600}};
  s.Domains = {{"a.test", 1, 2, 3}};
  s.MailDomains = {{"a.test", 4, 5, 6}};
  s.DNSSecondaries = {{"ns2.test", 1.25, 2, true}};
  s.MailQueue = MailQueue{.Sizes = {{"active", 2}}, .OldestSeconds = 12.5, .OldestExact = false};
  s.Tasks = {{"done", 3}, {"cancelled", 9}};
  s.ScrapeSeconds = 0.25;
  return s;
}

// `out` keeps just the latest write, so the text is complete only because exactly one write is
// demanded.
std::string render(const Snapshot& s) {
  std::string out;
  int writes = 0;
  EXPECT_FALSE(Write(
      [&](std::string_view t) {
        writes++;
        out.assign(t);
        return base::Error();
      },
      s));
  EXPECT_EQ(writes, 1) << "one write";
  return out;
}

TEST(MetricsWrite, NumAndQuote) {
  // The form changes at both ends: 123456 and 0.0001 stay plain, while 1234567.5 and 1e-05 take an
  // exponent.
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1234567.5, "1.2345675e+06"}, {0.5, "0.5"}, {1e-05, "1e-05"}, {123456, "123456"}, {0, "0"},
               {0.0001, "0.0001"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
               {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const Case& c : cases) EXPECT_EQ(num(c.v), c.want) << c.want;
  // Backslash, quote and newline are escaped; the tab passes through unchanged.
  EXPECT_EQ(quote("a\\b\"c\nd\te"), "\"a\\\\b\\\"c\\nd\te\"");
}

// The exposition of a fixed snapshot, byte for byte.
TEST(MetricsWrite, EveryFamilyByteForByte) {
  const std::string got = render(fixedSnapshot());
  const std::string golden = std::string(KELVRA_SOURCE_DIR) + "/src/telemetry/testdata/metrics.txt";
  // With the variable set, the golden file is rewritten from the present output and the comparison
  // below passes, so the change to the file itself has to be read.
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) kelvra::testing::WriteFile(golden, got);
  const std::string want = kelvra::testing::ReadFile(golden);
  EXPECT_EQ(got, want);
}

// A strict reader of the line format: every family's HELP then TYPE, sample
// names of the family, labels well formed, values that parse.
void checkExposition(const std::string& text, int wantFamilies) {
  static const RE2 help(R"(# HELP (kelvra_[a-z0-9_]+) [^\n]+)");
  static const RE2 type(R"(# TYPE (kelvra_[a-z0-9_]+) (gauge|counter))");
  static const RE2 sample(R"((kelvra_[a-z0-9_]+)(\{[a-z]+="(?:[^"\\\n]|\\[\\"n])*"(?:,[a-z]+="(?:[^"\\\n]|\\[\\"n])*")*\})? (\S+))");
  // The split below needs the final newline: without it `find` returns npos, `nl + 1` wraps to 0
  // and the loop starts over without end.
  ASSERT_TRUE(text.ends_with("\n"));
  std::vector<std::string> lines;
  for (size_t i = 0; i < text.size();) {
    size_t nl = text.find('\n', i);
    lines.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  std::string family;
  std::set<std::string> seen;
  for (size_t i = 0; i < lines.size(); i++) {
    std::string name, name2, kind, labels, value;
    if (lines[i].starts_with("# HELP")) {
      ASSERT_TRUE(RE2::FullMatch(lines[i], help, &name)) << lines[i];
      ASSERT_LT(i + 1, lines.size());
      ASSERT_TRUE(RE2::FullMatch(lines[i + 1], type, &name2, &kind)) << lines[i + 1];
      ASSERT_EQ(name, name2);
      ASSERT_TRUE(seen.insert(name).second) << name << " twice";
      family = name;
      // Skips the TYPE line, which was checked together with its HELP line.
      i++;
      continue;
    }
    ASSERT_TRUE(RE2::FullMatch(lines[i], sample, &name, &labels, &value)) << lines[i];
    // `family` is empty until the first header, so a sample ahead of any header fails too.
    EXPECT_EQ(name, family) << lines[i];
    EXPECT_TRUE(base::ParseFloat(value) || value == "+Inf" || value == "-Inf" || value == "NaN") << lines[i];
  }
  EXPECT_EQ(static_cast<int>(seen.size()), wantFamilies);
}

TEST(MetricsWrite, ParsesBackAndOptionalGroups) {
  Snapshot s = fixedSnapshot();
  checkExposition(render(s), 51);
  s.MailQueue.reset();
  s.DNSSecondaries.clear();
  s.Accounts.clear();
  s.Tasks = {{"cancelled", 4}};
  const std::string bare = render(s);
  // Six families fewer than before: the mail queue and DNS secondary groups vanish with their
  // data, while the account families keep their headers.
  checkExposition(bare, 45);
  EXPECT_EQ(bare.find("kelvra_mail_queue"), std::string::npos);
  EXPECT_EQ(bare.find("kelvra_dns_secondary"), std::string::npos);
  EXPECT_NE(bare.find("# TYPE kelvra_account_pids gauge\n# HELP kelvra_account_disk_bytes"), std::string::npos)
      << "account headers without samples";
  for (const char* st : {"pending", "running", "done", "failed"})
    EXPECT_NE(bare.find(base::Sprintf("kelvra_tasks_total{state=\"%s\"} 0\n", st)), std::string::npos) << st;
  // A queue that is present but empty differs from none: the group returns, with a 0 for each
  // known queue name.
  s.MailQueue = MailQueue{};
  const std::string empty = render(s);
  for (const char* q : {"incoming", "active", "deferred", "hold", "maildrop"})
    EXPECT_NE(empty.find(base::Sprintf("kelvra_mail_queue_size{queue=\"%s\"} 0\n", q)), std::string::npos) << q;
}

// The handler: one collection per 15 seconds, whoever asks and however many.
class MetricsHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = handlerSeams();
    // The stored body belongs to the process, so one left by an earlier test could otherwise be
    // served here without any collection.
    resetHandlerForTesting();
    handlerSeams().now = [this] { return now.load() ? base::Time::Unix(now.load()) : base::Time::Unix(1); };
    // The sleep keeps a collection running long enough for other requests to arrive meanwhile.
    // `Load1` carries the number of the collection, so a body tells which one made it.
    handlerSeams().collect = [this](const task::Store*, std::string_view version) {
      int n = ++collections;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Snapshot s;
      s.Version = std::string(version);
      s.Load1 = n;
      return s;
    };
  }
  void TearDown() override {
    handlerSeams() = saved_;
    resetHandlerForTesting();
  }
  // The head when `head` is set, else the body.
  std::string scrape(const http::Handler& h, bool head = false) {
    std::string all = http::RoundTrip(h, "GET /metrics HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n");
    size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return all;
    // The head keeps the line end of its last header, so a search for a header with its "\r\n"
    // also works on the last one; the body starts after the blank line.
    return head ? all.substr(0, end + 2) : all.substr(end + 4);
  }
  HandlerSeams saved_;
  // Both are atomic because the handler may read the clock and collect on the threads of the
  // concurrent test.
  std::atomic<int64_t> now{1000};
  std::atomic<int> collections{0};
};

TEST_F(MetricsHandler, KeepsTheBodyFifteenSeconds) {
  http::Handler h = Handler(nullptr, "9.9");
  const std::string head = scrape(h, true);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << head;
  const std::string first = scrape(h);
  EXPECT_NE(first.find("kelvra_node_info{version=\"9.9\",provider=\"\"} 1\n"), std::string::npos);
  EXPECT_NE(first.find("kelvra_node_load1 1\n"), std::string::npos);
  now = 1010;
  EXPECT_EQ(scrape(h), first) << "10 s later: the same text";
  // Age 1015 - 1000 = 15 is still served from the store; at 1016 the age is 16 and a second
  // collection runs.
  now = 1015;
  EXPECT_EQ(scrape(h), first) << "exactly 15 s: still fresh";
  EXPECT_EQ(collections.load(), 1);
  now = 1016;
  const std::string later = scrape(h);
  EXPECT_EQ(collections.load(), 2);
  EXPECT_NE(later.find("kelvra_node_load1 2\n"), std::string::npos) << later;
  // Another handler of the process shares the stored body.
  EXPECT_EQ(scrape(Handler(nullptr, "9.9")), later);
}

TEST_F(MetricsHandler, ConcurrentScrapesCollectOnce) {
  http::Handler h = Handler(nullptr, "v");
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  // `i` is captured by value since the loop goes on changing it. `got` already has its full size,
  // so each thread writes its own element and nothing moves.
  for (size_t i = 0; i < got.size(); i++) threads.emplace_back([&, i] { got[i] = scrape(h); });
  for (auto& t : threads) t.join();
  // The handler's mutex is held through the collection, so the other seven requests wait and then
  // find the fresh text.
  EXPECT_EQ(collections.load(), 1);
  for (const std::string& g : got) EXPECT_EQ(g, got[0]);
}

}  // namespace
}  // namespace kelvra::telemetry::metrics
