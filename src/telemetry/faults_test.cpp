/*
 * Runs the fault pass, the capture, the store and the operations against a fake node. The fixture
 * swaps the process-wide FaultSources for lambdas over its own maps, so a test changes a counter
 * or the clock and then calls Scan() or capture() directly. The journal, the state and the
 * snapshots are real files below the test's root, so what one pass leaves on disk is what the next
 * one reads. A first pass sets the reference values, which is why tests that expect events scan
 * once before they raise a counter. TearDown puts the saved sources back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/serve_hooks.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "state/errors.hpp"
#include "telemetry/faults_ops.hpp"
#include "telemetry/register.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::telemetry {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so it is meant for literals that are known to
// parse.
base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

// The sources seam: cgroup files and the account list in memory, /proc and
// /etc/passwd from a table (else the real file: the fake cgroup trees lie in
// the test's root), a fixed clock, no pause.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sources are global to the process. The lambdas below capture this, so they must not stay
    // installed once the fixture is gone.
    saved_ = faultSources();
    FaultSources& s = faultSources();
    s.readFile = [this](const std::string& path) -> base::Result<std::string> {
      if (auto it = files.find(path); it != files.end()) return it->second;
      if (path.starts_with("/proc/") || path == "/etc/passwd") return base::Fail(base::New("no such file"));
      return base::ReadFile(path);
    };
    // No time passes: the sleep lays the files of later over the current ones. A capture that
    // reads /proc, sleeps and reads again therefore sees the second state of each process.
    s.sleep = [this](base::Duration) {
      for (auto& [path, text] : later) files[path] = text;
    };
    s.processList = [this]() -> base::Result<std::string> {
      // An unset database stands for a server that does not answer; an empty string is an answer
      // without logins.
      if (!database) return base::Fail(base::New("mysql: cannot connect"));
      return *database;
    };
    s.listAccounts = [this]() -> base::Result<std::vector<state::Account>> { return accounts; };
    s.now = [this] { return now; };
    // A file that is not in the map reads as empty text, which is how a test gives an account no
    // cgroup.
    s.cgroupFile = [this](const std::string& account, const std::string& file) {
      auto it = cgroups.find(account + "/" + file);
      return it == cgroups.end() ? std::string() : it->second;
    };
    // The uid 1001 is the one that process() writes into each status file, so the fake processes
    // resolve to the user alice.
    files["/etc/passwd"] = "root:x:0:0:root:/root:/bin/bash\nalice:x:1001:1001::/home/alice:/bin/sh\n";
  }
  void TearDown() override { faultSources() = saved_; }

  // Accounts are listed in the order of these calls, and the order of the events is checked
  // against it.
  void account(const std::string& name, state::Limits limits = {}) {
    state::Account a;
    a.Username = name;
    a.Limits = limits;
    accounts.push_back(a);
  }
  // Replaces the three counter files of an account at once. The values are running totals, as the
  // kernel gives them, not increments.
  void counters(const std::string& name, uint64_t throttled, uint64_t usec, uint64_t memMax, uint64_t oom, uint64_t pids) {
    cgroups[name + "/cpu.stat"] =
        base::Sprintf("usage_usec 1\nnr_periods 9\nnr_throttled %d\nthrottled_usec %d\n", throttled, usec);
    cgroups[name + "/memory.events"] = base::Sprintf("low 0\nhigh 0\nmax %d\noom 0\noom_kill %d\n", memMax, oom);
    cgroups[name + "/pids.events"] = base::Sprintf("max %d\n", pids);
  }
  // A process of the fake /proc: stat with utime+stime = ticks.
  void process(int64_t pid, const std::string& comm, uint64_t ticks, uint64_t start, uint64_t rssKB,
               const std::string& cmdline = "") {
    files[base::Sprintf("/proc/%d/stat", pid)] = stat(pid, comm, ticks, start);
    files[base::Sprintf("/proc/%d/comm", pid)] = comm + "\n";
    files[base::Sprintf("/proc/%d/status", pid)] =
        base::Sprintf("Name:\t%s\nState:\tR (running)\nUid:\t1001\t1001\t1001\t1001\nVmRSS:\t   %d kB\n", comm, rssKB);
    files[base::Sprintf("/proc/%d/cmdline", pid)] = cmdline;
  }
  // The ticks are split over utime and stime, with the odd one going to stime: 25 becomes 12 and
  // 13. A reader that took only one of the two fields would come out too low.
  static std::string stat(int64_t pid, const std::string& comm, uint64_t ticks, uint64_t start) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    // priority nice threads itrealvalue starttime vsize rss
    return base::Sprintf("%d (%s) R 1 1 1 0 -1 4194560 10 0 0 0 %d %d 0 0 20 0 1 0 %d 1000 100\n", pid, comm,
                         ticks / 2, ticks - ticks / 2, start);
  }
  // Written to disk and not into files, because the cgroup tree is found by walking directories.
  // An empty rel means the account's own slice.
  void procs(const std::string& account, const std::string& rel, const std::string& text) {
    kelvra::testing::WriteFile(accountCgroupDir(account) + rel + "/cgroup.procs", text);
  }
  // files holds what a path reads as now, later what it reads as after the sleep; cgroups is keyed
  // by account/file, such as alice/cpu.stat.
  std::map<std::string, std::string> files, later, cgroups;
  std::optional<std::string> database = std::string();
  std::vector<state::Account> accounts;
  base::Time now = at("2026-12-16T10:00:00.123Z");
  kelvra::testing::ScopedRoot root_;
  FaultSources saved_;
};

// Puts the events on one line for comparison, for example alice cpu 5/15 k0 t2.5 snap; for a rise
// of 5 to a total of 15, no kills, 2.5 seconds throttled and a snapshot taken.
std::string events(const PassReport& r) {
  std::string out;
  for (const FaultEvent& e : r.Events)
    out += base::Sprintf("%s %s %d/%d k%d t%.1f %s%s;", e.Account, e.Resource, e.Count, e.Total, e.Kills,
                         e.ThrottledSeconds, e.SnapshotID.empty() ? "-" : "snap", e.Damped ? " damped" : "");
  return out;
}

// Each row moves the clock, changes some counters and scans, with the state file carrying the
// reference values from row to row. The order of the rows matters, since a row's expected events
// depend on the counters and damping windows left by those before it.
TEST_F(Faults, PassesOverTime) {
  account("alice", {.CPUPercent = 100, .MemoryMB = 256, .TasksMax = 64});
  account("bob");
  account("nocg");
  counters("alice", 10, 1000000, 3, 1, 0);
  counters("bob", 0, 0, 0, 0, 7);
  cgroups.erase("bob/memory.events");  // tracked for cpu and tasks only

  struct Pass {
    std::string name;
    // The last row lies at 920 seconds, exactly 900 after the snapshots of the second row, so a
    // window that has lasted its full 15 minutes counts as over.
    int64_t seconds;  // after the first pass
    std::function<void()> change;
    std::string events;
    bool baseline = false;
    int64_t snapshots = 0;
  } passes[] = {
      {"baseline", 0, [] {}, "", true},
      {"cpu and memory of alice, tasks of bob", 20,
       [&] {
         // nr_throttled goes from 10 to 15, a rise of 5, and throttled_usec by 2500000, shown as
         // 2.5 seconds. memory max stays at 3 while oom_kill goes from 1 to 3, so the memory event
         // has a count of 0 and 2 kills.
         counters("alice", 15, 3500000, 3, 3, 0);
         cgroups["bob/pids.events"] = "max 9\n";
       },
       "alice cpu 5/15 k0 t2.5 snap;alice memory 0/3 k2 t0.0 snap;bob tasks 2/9 k0 t0.0 snap;", false, 3},
      {"the same incident is damped per resource", 40,
       [&] { counters("alice", 16, 3500000, 4, 3, 0); },
       "alice cpu 1/16 k0 t0.0 - damped;alice memory 1/4 k0 t0.0 - damped;"},
      {"a counter that falls reports nothing", 60, [&] { counters("alice", 2, 0, 0, 0, 0); }, ""},
      {"and the next rise counts from the lower value", 80, [&] { counters("alice", 5, 0, 0, 0, 0); },
       "alice cpu 3/5 k0 t0.0 - damped;"},
      {"15 minutes after the capture, a new window", 20 + 15 * 60, [&] { counters("alice", 6, 0, 0, 0, 0); },
       "alice cpu 1/6 k0 t0.0 snap;", false, 1},
  };
  // The offsets count from this fixed start, not from the row before.
  const base::Time first = now;
  for (const Pass& p : passes) {
    now = first.Add(base::Duration(p.seconds * base::Duration::Second));
    p.change();
    auto r = Scan();
    ASSERT_TRUE(r) << p.name << ": " << r.error().Message();
    // nocg is counted too, although it has no counter files.
    EXPECT_EQ(r->Accounts, 3) << p.name;
    EXPECT_EQ(r->Baseline, p.baseline) << p.name;
    EXPECT_EQ(events(*r), p.events) << p.name;
    EXPECT_EQ(r->Snapshots, p.snapshots) << p.name;
    EXPECT_TRUE(r->Notes.empty()) << p.name;
    for (const FaultEvent& e : r->Events) {
      // An event and its snapshot share one id, built from account, resource and the pass's time.
      EXPECT_EQ(e.ID, eventID(e.Account, e.Resource, now));
      EXPECT_TRUE(e.SnapshotID.empty() || e.SnapshotID == e.ID);
      EXPECT_TRUE(e.At.Equal(now));
    }
  }
  // The state: nocg never seen, bob's memory counters untouched.
  watchState s = loadState();
  // The lookup with [] would add a default entry if the account were missing, so this holds for an
  // entry marked unseen as well as for none.
  EXPECT_FALSE(s.Accounts["nocg"].Seen);
  EXPECT_TRUE(s.Accounts["bob"].Seen);
  EXPECT_EQ(s.Accounts["bob"].PIDsMax, 9u);
  EXPECT_EQ(s.Accounts["alice"].CPUThrottled, 6u);
  // Two snapshots of one pass differ only in the resource.
  EXPECT_EQ(eventID("alice", "cpu", first.Add(base::Duration(20 * base::Duration::Second))),
            "alice-cpu-" + std::to_string((first.UnixNano() / 1000000) + 20000));
  // The journal holds every event of the passes, newest first.
  auto listed = List({}, "", "", 0, false);
  ASSERT_TRUE(listed);
  // Three events from the second pass, two from the third and one each from the fifth and sixth;
  // the baseline and the falling counter add none. The limit of 0 above means 500, so nothing is
  // cut.
  EXPECT_EQ(listed->size(), 7u);
  EXPECT_EQ((*listed)[0].Resource, "cpu");
  EXPECT_TRUE((*listed)[0].At.Equal(now));

  // An account removed from the node leaves the state at the next pass.
  accounts.erase(accounts.begin() + 1);
  ASSERT_TRUE(Scan());
  EXPECT_FALSE(loadState().Accounts.contains("bob"));
}

// A node of many accounts (their counters read on several threads): the
// events follow the accounts' order, and a pass that changes nothing leaves
// the state file as it was.
TEST_F(Faults, ManyAccountsAndAnUnchangedState) {
  // The three-digit padding makes the order of the names the same as the order of the accounts.
  for (int i = 0; i < 600; i++) {
    account(base::Sprintf("acct%03d", i));
    counters(base::Sprintf("acct%03d", i), 1, 10, 0, 0, 0);
  }
  ASSERT_TRUE(Scan());
  const std::string path = faultDir() + "/state.json";
  // Replacing the file by rename would give it another inode, and writing it in place another
  // modification time. Equal pairs therefore mean that the file was not written at all, which
  // comparing the text alone could not show.
  auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000);
  };
  const auto written = identity();
  const std::string text = kelvra::testing::MustRead(path);
  auto r = Scan();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Accounts, 600);
  EXPECT_EQ(events(*r), "");
  EXPECT_EQ(identity(), written);
  EXPECT_EQ(kelvra::testing::MustRead(path), text);

  // Raised in an order other than the accounts' own, so the expected order below cannot come from
  // the order of the changes. Each goes from 1 to 4, a count of 3.
  for (const char* name : {"acct599", "acct017", "acct300"}) counters(name, 4, 10, 0, 0, 0);
  now = now.Add(base::Duration(base::Duration::Second));
  r = Scan();
  ASSERT_TRUE(r);
  std::string order;
  for (const FaultEvent& e : r->Events) order += e.Account + " " + e.Resource + " " + std::to_string(e.Count) + ";";
  EXPECT_EQ(order, "acct017 cpu 3;acct300 cpu 3;acct599 cpu 3;");
  EXPECT_NE(kelvra::testing::MustRead(path), text);
  EXPECT_EQ(loadState().Accounts["acct300"].CPUThrottled, 4u);
  // An account that did not change keeps its old reference value in the rewritten file.
  EXPECT_EQ(loadState().Accounts["acct301"].CPUThrottled, 1u);
}

// What a counters file gives: lines of a name and a decimal number count,
// the last of a name winning; other lines are passed over, and a file
// without one such line gives no counters at all.
TEST_F(Faults, CounterFiles) {
  // counts says whether the text yields at least one usable line. A well-formed line of another
  // name is enough, as with usage_usec 7, which leaves both values at 0. The largest 64-bit number
  // is still taken, while a number beyond that range is passed over like a malformed line.
  struct Case {
    std::string cpu;
    bool counts;
    uint64_t throttled, usec;
  } cases[] = {
      {"nr_throttled 3\nthrottled_usec 40\n", true, 3, 40},
      {"  nr_throttled\t 3 \r\nthrottled_usec 40", true, 3, 40},
      {"nr_throttled 3\nnr_throttled 5\n", true, 5, 0},
      {"usage_usec 7\n", true, 0, 0},
      {"nr_throttled 3 4\nthrottled_usec -1\nnr_throttled\nthrottled_usec 1e3\n", false, 0, 0},
      {"nr_throttled 99999999999999999999\n", false, 0, 0},
      {"nr_throttled 18446744073709551615\n", true, 18446744073709551615u, 0},
      {"\n\n", false, 0, 0},
  };
  for (auto& c : cases) {
    cgroups["x/cpu.stat"] = c.cpu;
    // The second line has no number, so it does not displace the 2 read before it.
    cgroups["x/pids.events"] = "max 2\nmax x\n";
    const telemetry::counters got = readCounters("x");
    // pids.events has text in each case, so any is true even when cpu.stat holds just blank lines.
    EXPECT_TRUE(got.any) << c.cpu;
    EXPECT_EQ(got.cpu, c.counts) << c.cpu;
    EXPECT_EQ(got.nrThrottled, c.throttled) << c.cpu;
    EXPECT_EQ(got.throttledUsec, c.usec) << c.cpu;
    EXPECT_FALSE(got.memory);
    EXPECT_TRUE(got.pids);
    EXPECT_EQ(got.pidsMax, 2u);
    EXPECT_EQ(fields(c.cpu).empty(), !c.counts) << c.cpu;
  }
  // With no file at all even any is false, which tells an account without a cgroup from one whose
  // files gave nothing usable.
  cgroups.clear();
  EXPECT_FALSE(readCounters("x").any);
}

TEST_F(Faults, OOMKillsOnlyAndTheNodeWithoutAccounts) {
  auto r = Scan();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Baseline);  // a node without accounts: baseline every time
  EXPECT_TRUE(Scan()->Baseline);
  account("alice");
  // The 5 refusals are there before the first pass of this account, so they become the reference
  // and are not reported.
  counters("alice", 0, 0, 5, 0, 0);
  ASSERT_TRUE(Scan());
  counters("alice", 0, 0, 5, 2, 0);
  r = Scan();
  ASSERT_TRUE(r);
  // The max counter did not move, so the count is 0 against a total of 5; the two kills alone are
  // enough for a memory event.
  EXPECT_EQ(events(*r), "alice memory 0/5 k2 t0.0 snap;");
}

TEST_F(Faults, WhatGoesWrongDuringAPass) {
  account("alice");
  counters("alice", 0, 0, 0, 0, 0);
  ASSERT_TRUE(Scan());

  // Another pass holds the lock: refused at once, nothing changes.
  counters("alice", 4, 0, 0, 0, 0);
  {
    // flock belongs to the open file and not to the process, so a lock held here conflicts with
    // the one Scan() asks for in the same process.
    auto held = lockPass();
    ASSERT_TRUE(held);
    auto r = Scan();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "another fault pass is running on this node");
    (*held)();
  }
  // The refused pass saved no state. The rise from 0 to 4 is therefore still open and is reported
  // by the next successful pass below.
  EXPECT_EQ(loadState().Accounts["alice"].CPUThrottled, 0u);

  // The snapshot and the journal cannot be written: notes, and the event
  // keeps no snapshot id and is not damped.
  fs::create_directories(snapshotPath(eventID("alice", "cpu", now)));
  // A directory cannot be opened for writing, so one at each target path makes both writes fail.
  // The clock has not moved, which is how the snapshot's id is known in advance.
  fs::create_directories(eventFile(now));
  auto r = Scan();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(events(*r), "alice cpu 4/4 k0 t0.0 -;");
  // The snapshot is tried before the journal is written, so its note comes first.
  ASSERT_EQ(r->Notes.size(), 2u);
  EXPECT_EQ(r->Notes[0].rfind("alice: writing the snapshot failed: ", 0), 0u) << r->Notes[0];
  EXPECT_EQ(r->Notes[1].rfind("writing the fault journal failed: ", 0), 0u) << r->Notes[1];
  EXPECT_TRUE(loadState().Accounts["alice"].LastSnapshot.empty());  // the window stays closed

  // The state cannot be saved: the pass fails, and the next one reports the
  // same rise again.
  fs::remove_all(eventFile(now));
  counters("alice", 6, 0, 0, 0, 0);
  fs::remove(faultDir() + "/state.json");
  // Makes state.json a directory with a file in it; a rename of a regular file onto a directory
  // fails, so the new state cannot be put in place.
  kelvra::testing::WriteFile(faultDir() + "/state.json/keep", "");
  now = now.Add(base::Duration(base::Duration::Second));
  EXPECT_FALSE(Scan());
  fs::remove_all(faultDir() + "/state.json");
  // state.json is gone: a baseline pass, and a broken file reads the same.
  auto again = Scan();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Baseline);
  // Valid JSON, but a number where the map of accounts belongs, so it does not decode into the
  // state.
  kelvra::testing::WriteFile(faultDir() + "/state.json", "{\"accounts\": 7}");
  EXPECT_TRUE(Scan()->Baseline);
  // A failure to list the accounts ends the pass, and its message reaches the caller unchanged.
  faultSources().listAccounts = []() -> base::Result<std::vector<state::Account>> {
    return base::Fail(base::New("accounts unreadable"));
  };
  EXPECT_EQ(Scan().error().Message(), "accounts unreadable");
}

// Builds an account with three processes and five lines of database output, then checks which of
// them reach the snapshot and in what form.
TEST_F(Faults, CaptureOfAnAccount) {
  state::Account a;
  a.Username = "alice";
  // A memory limit of 0 and a task limit of -1 both appear as 0 in the usage expected below.
  a.Limits = {.CPUPercent = 150, .MemoryMB = 0, .TasksMax = -1, .PHPWorkers = 4, .DBMaxUserConnections = 10};
  cgroups["alice/memory.current"] = "123456\n";
  // The word max is not a number, so the task count is read as 0.
  cgroups["alice/pids.current"] = "max\n";
  // Process 101 started at tick 50000, which is 500 seconds at 100 ticks a second. An uptime of
  // 1000.50 makes it 500.5 seconds old.
  files["/proc/uptime"] = "1000.50 4000.00\n";
  // Process ids at several levels; level 7 is too deep to be read.
  procs("alice", "", "");
  procs("alice", "/php-fpm.service", "101\n102\n");
  procs("alice", "/a/b/c/d/e/f", "103\n");
  procs("alice", "/a/b/c/d/e/f/g", "999\n");
  // The arguments are separated by NUL bytes, so the length is given: built from the pointer
  // alone, the string would end at the first NUL.
  process(101, "php-fpm8.3", 100, 50000, 2048, std::string("php-fpm: pool alice\0", 20));
  process(102, "PHP-FPM8.3", 100, 60000, 4096);
  // The name itself holds spaces and parentheses. The fields of stat must therefore be counted
  // from the last closing parenthesis; counting from the first would shift them.
  process(103, "php (a) b", 10, 90000, 1024,
          std::string("php\0/home/alice/public_html/cron.php\0--quiet\0", 44));
  later[base::Sprintf("/proc/%d/stat", 101)] = stat(101, "php-fpm8.3", 150, 50000);  // 50 ticks in 250 ms
  // The start time differs from the first reading's 60000, so the id now belongs to another
  // process and the difference of the two tick counts would mean nothing.
  later[base::Sprintf("/proc/%d/stat", 102)] = stat(102, "PHP-FPM8.3", 125, 77777);  // a new process: dropped
  later[base::Sprintf("/proc/%d/stat", 103)] = stat(103, "php (a) b", 10, 90000);
  // Logins named alice or starting with alice_ belong to the account; alice2 and bob_alice only
  // resemble it, and the last line has too few columns. The 30-second login is expected before the
  // 7-second one, although it comes second here.
  database = "5\talice_wp\tlocalhost\twp\tQuery\t7\tSending data\tSELECT * FROM wp2_posts WHERE id = 42\n"
             "6\talice\tlocalhost\tNULL\tSleep\t30\t\tNULL\n"
             "7\talice2\tlocalhost\tx\tQuery\t99\t\tSELECT 1\n"
             "8\tbob_alice\tlocalhost\tx\tQuery\t99\t\tSELECT 1\n"
             "short\tline\n";
  FaultSnapshot s = capture(a, "cpu", now);
  // The clock's fraction of .123 seconds shows as the last three digits.
  EXPECT_EQ(s.ID, "alice-cpu-1797415200123");
  EXPECT_EQ(base::ToJSON(s.Usage),
            R"({"cpu_percent_limit":150,"memory_bytes":123456,"memory_limit_bytes":0,"pids":0,"pids_limit":0,"php_workers_limit":4,"db_max_user_connections":10})");
  ASSERT_TRUE(s.Processes);
  ASSERT_EQ(s.Processes->size(), 2u);
  const FaultProcess& busy = (*s.Processes)[0];
  EXPECT_EQ(busy.PID, 101);
  EXPECT_DOUBLE_EQ(busy.CPUPercent, 200.0);  // 50 ticks at 100 a second in a quarter second
  EXPECT_EQ(busy.User, "alice");
  EXPECT_EQ(busy.RSSBytes, 2048u * 1024);
  EXPECT_DOUBLE_EQ(busy.ElapsedSeconds, 500.5);
  EXPECT_EQ(busy.State, "R");
  EXPECT_EQ(busy.ArgsDropped, 0);  // php-fpm: pool alice is one word: no arguments
  const FaultProcess& cron = (*s.Processes)[1];
  EXPECT_EQ(cron.Command, "php (a) b");
  // The path is recorded relative to the account's home directory, and the argument after it is
  // only counted.
  EXPECT_EQ(cron.Script, "public_html/cron.php");
  EXPECT_EQ(cron.ArgsDropped, 1);
  EXPECT_EQ(s.Workers, (std::map<std::string, int64_t>{{"php (a) b", 1}, {"php-fpm8.3", 1}}));
  ASSERT_EQ(s.Queries.size(), 2u);
  // The NULL columns and the empty state are left out of the JSON instead of appearing as text.
  EXPECT_EQ(base::ToJSON(s.Queries[0]), R"({"user":"alice","command":"Sleep","seconds":30})");
  EXPECT_EQ(base::ToJSON(s.Queries[1]),
            R"({"user":"alice_wp","db":"wp","command":"Query","state":"Sending data","seconds":7,"statement":"SELECT * FROM wpN_posts WHERE id = N"})");
  EXPECT_TRUE(s.Notes.empty());

  // No process id: null processes, no workers, the note; no database: its note.
  state::Account b;
  b.Username = "empty";
  database.reset();
  FaultSnapshot none = capture(b, "memory", now);
  const std::string json = base::ToJSON(none);
  // processes is null and not an empty list, so a reader can tell that no process id was found.
  EXPECT_NE(json.find(R"("processes":null,"notes":[{"code":"no_processes"},{"code":"no_database"}]})"), std::string::npos)
      << json;

  // An account of a name the node keeps, left from before: the node's own
  // logins are not its queries.
  state::Account kept;
  kept.Username = "kelvra";
  database = "9\tkelvra_mail\tlocalhost\tkelvra_mail\tQuery\t5\t\tSELECT password FROM mailbox\n"
             "10\tkelvra\tlocalhost\tNULL\tSleep\t3\t\tNULL\n";
  EXPECT_TRUE(capture(kept, "cpu", now).Queries.empty());
}

TEST_F(Faults, ThirtyProcessesAreCutAt25) {
  state::Account a;
  a.Username = "alice";
  std::string ids;
  for (int pid = 1; pid <= 30; pid++) {
    ids += std::to_string(pid) + "\n";
    // Memory grows with the id, from 1 kB to 30 kB, so among processes with equal CPU use the
    // highest id has to come first.
    process(pid, pid % 2 ? "php-fpm8.2" : "nginx", 0, 100, static_cast<uint64_t>(pid));
    // In the second reading ids 1 to 10 have gained 25 ticks, a quarter second of CPU time over
    // the quarter second of the pause; the others gained none.
    later[base::Sprintf("/proc/%d/stat", pid)] = stat(pid, "x", pid <= 10 ? 25 : 0, 100);
  }
  procs("alice", "", ids);
  FaultSnapshot s = capture(a, "tasks", now);
  ASSERT_TRUE(s.Processes);
  ASSERT_EQ(s.Processes->size(), 25u);
  // By CPU (the ten busy ones, lowest id first on a tie of CPU and memory
  // falls to memory: highest first), then memory, then id.
  EXPECT_EQ((*s.Processes)[0].PID, 10);
  EXPECT_EQ((*s.Processes)[9].PID, 1);
  EXPECT_EQ((*s.Processes)[10].PID, 30);
  EXPECT_EQ(s.Notes.size(), 1u);
  EXPECT_EQ(base::ToJSON(s.Notes[0]), R"({"code":"processes_truncated","count":30})");
  int64_t workers = 0;
  // The list keeps ids 1 to 10 and then 30 down to 16. Twelve of those are odd and carry the PHP
  // name, so this total differs from the 15 of the whole tree.
  for (const FaultProcess& p : *s.Processes) workers += isWorker(p.Command);
  EXPECT_EQ(s.Workers["php-fpm8.2"], workers);
  EXPECT_EQ(WorkerCount("alice"), 15);  // every process of the tree, not only the listed
}

TEST(FaultPieces, MaskScriptWorkersAndNumbers) {
  // Quoted text, backquoted names included, becomes a question mark, and a run of digits becomes N
  // even inside a word, as in 0x1F. Runs of white space shrink to one space and vanish at the
  // ends. A quote that is never closed hides the rest of the statement.
  struct Mask {
    std::string in, out;
  } masks[] = {
      {"SELECT * FROM t WHERE id = 42 AND name = 'bob'", "SELECT * FROM t WHERE id = N AND name = ?"},
      {"SELECT 'it''s' , \"a\\\"b\" FROM `t1`", "SELECT ? , ? FROM ?"},
      {"SELECT * FROM t LIMIT 10, 20", "SELECT * FROM t LIMIT N, N"},
      {"SELECT 0x1F", "SELECT NxNF"},
      {"  SELECT\n\t1\r\n  FROM   dual  ", "SELECT N FROM dual"},
      {"SELECT 'unclosed", "SELECT ?"},
      {"SELECT 'ünïcødé' AS été", "SELECT ? AS été"},
  };
  for (const Mask& m : masks) EXPECT_EQ(maskStatement(m.in), m.out) << m.in;
  // 7 characters plus 493 make 500, which are cut to 400 and an ellipsis.
  const std::string longer = "SELECT " + std::string(493, 'a');
  EXPECT_EQ(maskStatement(longer), longer.substr(0, 400) + "\u2026");
  const std::string accented = std::string(450, 'e') + "é";
  // The limit counts characters, not bytes: 399 letters and the first accented one make 400, and
  // the two bytes of that letter stay together. The next line shows that a text of exactly 400
  // gets no ellipsis.
  EXPECT_EQ(maskStatement(std::string(399, 'x') + "éé"), std::string(399, 'x') + "é\u2026");
  EXPECT_EQ(maskStatement(std::string(400, 'x')), std::string(400, 'x'));

  // A script is named only when its path lies in the account's own home: a path with .. in it
  // gives none, nor does /home/alice2. Arguments that are not recorded are counted, so php -r with
  // its code gives 2.
  struct Script {
    std::string cmdline, script;
    int64_t dropped;
  } scripts[] = {
      {std::string("php\0/home/alice/public_html/cron.php\0--quiet\0", 44), "public_html/cron.php", 1},
      {std::string("php\0/home/alice/../bob/x.php\0", 29), "", 1},
      {std::string("php\0-r\0echo 1;\0", 15), "", 2},
      {std::string("php\0", 4), "", 0},
      {std::string("php\0/home/alice2/x.php\0", 23), "", 1},
      {"", "", 0},
  };
  for (const Script& s : scripts) {
    scriptFound f = scriptIn(s.cmdline, "alice");
    EXPECT_EQ(f.script, s.script) << s.cmdline;
    EXPECT_EQ(f.dropped, s.dropped) << s.cmdline;
  }
  // The comparison ignores case.
  for (const char* w : {"PHP-FPM8.3", "lsphp", "php"}) EXPECT_TRUE(isWorker(w)) << w;
  for (const char* w : {"nginx", "sh", ""}) EXPECT_FALSE(isWorker(w)) << w;
  EXPECT_EQ(parseFirstUint("4096 extra\n"), 4096u);
  // Text that does not start with digits gives 0 and no error; a minus sign counts as such text.
  EXPECT_EQ(parseFirstUint("max\n"), 0u);
  EXPECT_EQ(parseFirstUint(""), 0u);
  EXPECT_EQ(parseFirstUint("-1"), 0u);
}

// Reads the real /proc for a child process whose name, argument and age are known. Only the
// cgroup.procs file and the database answer are made up.
TEST_F(Faults, TheRealProcAndAChildOfThisTest) {
  // Replaces the fixture's fakes, the fixed clock and the pause included, so this test really
  // waits between the two readings.
  faultSources() = defaultFaultSources();
  faultSources().processList = []() -> base::Result<std::string> { return base::Fail(base::New("no server here")); };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child turns into sleep at once. If that fails it leaves through _exit, so it never goes on
  // to run the rest of the test program.
  if (child == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  procs("alice", "", std::to_string(child) + "\n");
  // Gives the child time to reach its exec; before that it would still carry the name of the test
  // program.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  state::Account a;
  a.Username = "alice";
  FaultSnapshot s = capture(a, "cpu", base::Time::Now().UTC());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been killed and reaped by now, so a failed assertion that leaves the test early
  // leaves no process behind.
  ASSERT_TRUE(s.Processes);
  ASSERT_EQ(s.Processes->size(), 1u);
  const FaultProcess& p = (*s.Processes)[0];
  EXPECT_EQ(p.PID, child);
  EXPECT_EQ(p.Command, "sleep");
  // The child inherits the user of the test run, so this expects the tests to run as root.
  EXPECT_EQ(p.User, "root");
  EXPECT_GT(p.RSSBytes, 0u);
  EXPECT_EQ(p.State, "S");
  EXPECT_EQ(p.ArgsDropped, 1);
  EXPECT_GE(p.ElapsedSeconds, 0.0);
  EXPECT_LT(p.ElapsedSeconds, 30.0);
  EXPECT_LT(p.CPUPercent, 50.0);
  EXPECT_EQ(base::ToJSON(s.Notes), R"([{"code":"no_database"}])");
}

TEST_F(Faults, TheJournalAndTheSnapshots) {
  // Replaces a whole day file without going through appendEvents, so a test can also put in lines
  // that the writer would not produce.
  auto write = [](const std::string& day, const std::string& text) {
    kelvra::testing::WriteFile(faultDir() + "/events-" + day + ".jsonl", text);
  };
  auto line = [](const char* when, const char* account, const char* resource) {
    FaultEvent e{.ID = "x", .At = at(when), .Account = account, .Resource = resource, .Count = 1, .Total = 1};
    return base::ToJSON(e) + "\n";
  };
  EXPECT_TRUE(List({}, "", "", 0, false)->empty());  // no fault directory: nothing, no error
  write("2026-12-14", line("2026-12-14T23:00:00Z", "alice", "cpu"));
  write("2026-12-15", line("2026-12-15T10:00:00Z", "alice", "cpu") + "not json\n\n" +
                          line("2026-12-15T23:59:59Z", "bob", "memory"));
  write("2026-12-16", line("2026-12-16T00:00:00Z", "alice", "tasks"));
  // There is no month 13, so the name has no day and the file is not read, although its line is
  // well formed. The file after it fails on its ending.
  write("2026-13-45", line("2026-12-16T00:00:00Z", "ghost", "cpu"));
  kelvra::testing::WriteFile(faultDir() + "/events-2026-12-16.jsonl.bak", line("2026-12-16T00:00:00Z", "ghost", "cpu"));
  auto whom = [](const std::vector<FaultEvent>& v) {
    std::string s;
    for (const FaultEvent& e : v) s += e.Account + "/" + e.Resource + " ";
    return s;
  };
  EXPECT_EQ(whom(*List({}, "", "", 0, false)), "alice/tasks bob/memory alice/cpu alice/cpu ");
  EXPECT_EQ(whom(*List({}, "", "", 0, true)), "alice/cpu alice/cpu bob/memory alice/tasks ");
  // The file of the 15th ends exactly at since, so it is still opened; its events are then dropped
  // by their own times.
  EXPECT_EQ(whom(*List(at("2026-12-16T00:00:00Z"), "", "", 0, false)), "alice/tasks ");  // exactly at since
  EXPECT_EQ(whom(*List({}, "alice", "", 0, false)), "alice/tasks alice/cpu alice/cpu ");
  EXPECT_EQ(whom(*List({}, "", "memory", 0, false)), "bob/memory ");
  // The limit is applied after sorting, so oldest first with a limit of 2 gives the two oldest
  // events.
  EXPECT_EQ(whom(*List({}, "", "", 2, true)), "alice/cpu alice/cpu ");

  // Limits: 0, below 0 and above 5000 mean 500.
  std::string many;
  for (int i = 0; i < 600; i++) many += line("2026-12-16T01:00:00Z", "carol", "cpu");
  write("2026-12-16", many);
  for (int64_t limit : {0, -1, 6000}) EXPECT_EQ(List({}, "carol", "", limit, false)->size(), 500u) << limit;
  EXPECT_EQ(List({}, "carol", "", 5000, false)->size(), 600u);

  // Snapshot ids.
  for (const std::string& id : std::vector<std::string>{"../x", "a..b", "", std::string(129, 'a'), "a/b", "a b"}) {
    // The id is refused before a path is built from it, so the error names the id and not a
    // missing file.
    EXPECT_FALSE(validID(id)) << id;
    auto r = ReadSnapshot(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), base::Sprintf("%q is not a snapshot id", id));
  }
  EXPECT_TRUE(validID(std::string(128, 'a')));
  FaultSnapshot snap{.ID = "alice-cpu-1", .At = at("2026-12-16T00:00:00Z"), .Account = "alice", .Resource = "cpu"};
  // An Error counts as true when something failed, so ASSERT_FALSE here means that the write
  // succeeded.
  ASSERT_FALSE(writeSnapshot(snap));
  struct stat st{};
  ASSERT_EQ(::stat(snapshotPath("alice-cpu-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::ToJSON(*ReadSnapshot("alice-cpu-1")), base::ToJSON(snap));

  // Retention: day files whose whole day is over 14 days back; snapshots
  // older than 14 days, then the oldest beyond 500.
  const base::Time pruneAt = at("2026-12-30T12:00:00Z");
  write("2026-12-01", line("2026-12-01T00:00:00Z", "a", "cpu"));
  write("2026-12-15", line("2026-12-15T00:00:00Z", "a", "cpu"));
  // Every snapshot's time is set here, the one written above too, so the
  // pruning's verdict never depends on the day the test runs.
  auto setTime = [](const std::string& path, base::Time t) {
    struct timespec ts[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  };
  auto touch = [&](const std::string& path, base::Time t) {
    kelvra::testing::WriteFile(path, "{}");
    setTime(path, t);
  };
  setTime(snapshotPath("alice-cpu-1"), pruneAt.Add(base::Duration(-2 * base::Duration::Hour)));
  // The 501 files lie from 3600 to 3100 seconds back, one second apart, with s000 the oldest.
  // Together with the snapshot of two hours back they are 502, so two have to go.
  for (int i = 0; i < 501; i++)
    touch(snapshotPath(base::Sprintf("s%03d", i)), pruneAt.Add(base::Duration((-3600 + i) * base::Duration::Second)));
  // Removed for its age, so it does not count towards the 500.
  touch(snapshotPath("old"), pruneAt.Add(base::Duration(-15 * 24 * base::Duration::Hour)));
  prune(pruneAt);
  EXPECT_FALSE(fs::exists(faultDir() + "/events-2026-12-01.jsonl"));
  EXPECT_FALSE(fs::exists(faultDir() + "/events-2026-12-14.jsonl"));
  EXPECT_FALSE(fs::exists(faultDir() + "/events-2026-12-15.jsonl"));  // its day ended 14.5 days back
  EXPECT_TRUE(fs::exists(faultDir() + "/events-2026-12-16.jsonl"));   // its day ends within the 14 days
  // Without a day in its name a file is never judged by age, so it stays.
  EXPECT_TRUE(fs::exists(faultDir() + "/events-2026-13-45.jsonl"));
  EXPECT_FALSE(fs::exists(snapshotPath("old")));
  EXPECT_FALSE(fs::exists(snapshotPath("s000")));
  EXPECT_TRUE(fs::exists(snapshotPath("s001")));
  EXPECT_FALSE(fs::exists(snapshotPath("alice-cpu-1")));  // the oldest two beyond 500: it and s000
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(snapshotDir())) left++;
  EXPECT_EQ(left, 500u);
}

TEST_F(Faults, TheOperationsTexts) {
  // For a baseline pass the text gives only the accounts read, with no counts of faults or
  // snapshots.
  FaultsScanned first{.At = now, .Accounts = 3, .Baseline = true};
  EXPECT_EQ(first.Text(), "3 account(s) read; this was the first pass, so nothing is reported yet");
  FaultsScanned scanned{.At = now,
                        .Accounts = 2,
                        .Events = {{.Account = "alice", .Resource = "cpu", .Count = 5, .ThrottledSeconds = 2.54},
                                   {.Account = "alice", .Resource = "memory", .Count = 0, .Kills = 2},
                                   {.Account = "bob", .Resource = "memory", .Count = 1},
                                   {.Account = "bob", .Resource = "tasks", .Count = 3},
                                   {.Account = "bob", .Resource = "cpu", .Count = 1}},
                        .Snapshots = 1,
                        .Notes = {"writing the fault journal failed: disk full"}};
  EXPECT_EQ(scanned.Text(),
            "2 account(s) read, 5 fault(s), 1 snapshot(s)\n"
            "  alice            cpu     5\u00d7 held at its CPU quota for 2.5s\n"
            "  alice            memory  0\u00d7 out of memory, 2 process(es) killed\n"
            "  bob              memory  1\u00d7 refused memory at its ceiling\n"
            "  bob              tasks   3\u00d7 refused a new process at its task limit\n"
            "  bob              cpu     1\u00d7 held at its CPU quota\n"
            "  note: writing the fault journal failed: disk full");

  EXPECT_EQ(FaultsList{}.Text(), "no faults recorded") << "the renderer adds the one line break";
  // The three rows cover an event with a snapshot, a damped one and one that has neither; only the
  // damped one is marked as the same incident.
  FaultsList list{.Events = {{.At = at("2026-12-16T10:00:20Z"), .Account = "alice", .Resource = "cpu", .Count = 12,
                              .SnapshotID = "alice-cpu-1797415220000"},
                             {.At = at("2026-12-16T10:00:40Z"), .Account = "alice", .Resource = "cpu", .Count = 3, .Damped = true},
                             {.At = at("2026-12-16T10:01:00Z"), .Account = "bob", .Resource = "tasks", .Count = 1}}};
  EXPECT_EQ(list.Text(),
            "WHEN                 ACCOUNT          CEILING  TIMES  SNAPSHOT\n"
            "2026-12-16 10:00:20  alice            cpu      12     alice-cpu-1797415220000\n"
            "2026-12-16 10:00:40  alice            cpu      3      \u2014 (same incident)\n"
            "2026-12-16 10:01:00  bob              tasks    1      \u2014");

  // The sizes are chosen to show the units: 1536 * 1024 bytes read as 1.5 MiB, 52428800 as 50.0
  // MiB and 512 stay bytes. The worker names are expected by count, 10 before 2, although the map
  // holds lsphp first. A note code without a text of its own is printed as it is.
  FaultSnapshot s{.ID = "alice-cpu-1",
                  .At = at("2026-12-16T10:00:20Z"),
                  .Account = "alice",
                  .Resource = "cpu",
                  .Usage = {.CPUPercentLimit = 100, .MemoryBytes = 1536 * 1024, .MemoryLimit = 256 << 20, .PIDs = 9,
                            .PIDsLimit = 64, .PHPWorkersLimit = 4},
                  .Processes = std::vector<FaultProcess>{
                      {.PID = 4242, .User = "alice", .Command = "php-fpm8.3", .CPUPercent = 97.25, .RSSBytes = 52428800,
                       .ElapsedSeconds = 3600.4},
                      {.PID = 77, .User = "alice", .Command = "php", .Script = "cron.php", .ArgsDropped = 2,
                       .CPUPercent = 0, .RSSBytes = 512, .ElapsedSeconds = 2}},
                  .Workers = {{"php-fpm8.3", 10}, {"lsphp", 2}},
                  .Queries = {{.User = "alice_wp", .Command = "Query", .Seconds = 12, .Statement = "SELECT N"}},
                  .Notes = {{.Code = "processes_truncated", .Count = 30}, {.Code = "no_database"}, {.Code = "odd"}}};
  EXPECT_EQ(FaultsSnapshot{s}.Text(),
            "alice hit its cpu ceiling at 2026-12-16 10:00:20\n"
            "memory 1.5 MiB of 256.0 MiB   tasks 9 of 64   cpu quota 100%\n"
            "workers 10\u00d7 php-fpm8.3, 2\u00d7 lsphp (limit 4 per website)\n"
            "\n"
            "   PID  USER             CPU%   MEMORY    AGE  COMMAND\n"
            "  4242  alice             97.2  50.0 MiB  3600s  php-fpm8.3\n"
            "    77  alice              0.0     512 B     2s  php cron.php (+2 argument(s) not recorded)\n"
            "\n"
            "DATABASE\n"
            "   12s  alice_wp             Query      SELECT N\n"
            "\n"
            "note: 30 processes were running; the 25 busiest are listed\n"
            "\n"
            "note: the database server did not answer, so no queries are listed\n"
            "\n"
            "note: odd");
  // Sections without content are left out entirely, while the usage line stays and shows zeros.
  FaultSnapshot bare{.At = at("2026-12-16T10:00:20Z"), .Account = "bob", .Resource = "tasks"};
  EXPECT_EQ(FaultsSnapshot{bare}.Text(),
            "bob hit its tasks ceiling at 2026-12-16 10:00:20\nmemory 0 B of 0 B   tasks 0 of 0   cpu quota 0%");
}

TEST_F(Faults, TheOperations) {
  opreg::Ctx ctx;
  auto first = faultsScan(ctx, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Baseline);
  // Position 0 means that the output starts with this text. An empty list of events is written as
  // [] and not as null.
  EXPECT_EQ(base::ToJSON(*first).find(R"({"at":"2026-12-16T10:00:00.123Z","accounts":0,"events":[],"snapshots":0,"baseline":true})"), 0u)
      << base::ToJSON(*first);
  account("alice");
  counters("alice", 0, 0, 0, 0, 0);
  ASSERT_TRUE(faultsScan(ctx, {}));
  counters("alice", 2, 0, 0, 0, 0);
  auto r = faultsScan(ctx, {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Events.size(), 1u);
  const std::string id = r->Events[0].SnapshotID;

  // A since of blanks counts as not given.
  auto listed = faultsList(ctx, {.Since = " ", .Limit = 200, .Snapshots = true});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Events.size(), 1u);
  EXPECT_TRUE(listed->Snapshots.contains(id));
  std::filesystem::remove(snapshotPath(id));  // pruned: the event stays, the table lacks it
  listed = faultsList(ctx, {.Snapshots = true});
  ASSERT_TRUE(listed);
  // With no snapshot file left to point at, the whole table is left out of the JSON.
  EXPECT_EQ(base::ToJSON(*listed).find("\"snapshots\""), std::string::npos);
  auto bad = faultsList(ctx, {.Since = "2026-12-16"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(since: "2026-12-16" is not an RFC3339 time)");
  // An offset other than Z is accepted; this is 08:00 UTC.
  EXPECT_TRUE(faultsList(ctx, {.Since = "2026-12-16T10:00:00+02:00"}));

  // The second id is well formed, but its file was removed above. It gets the same error as the
  // malformed ones, and the message quotes the text as given, with its blanks.
  for (const std::string& wrong : {std::string(" ../x "), id, std::string("a/b")}) {
    auto shown = faultsShow(ctx, {.ID = wrong});
    ASSERT_FALSE(shown);
    EXPECT_TRUE(base::Is(shown.error(), state::ErrNotFound));
    EXPECT_EQ(shown.error().Message(), base::Sprintf("no snapshot %q on this node", wrong));
  }
}

TEST_F(Faults, TheAgentsFaultLoopStep) {
  // The hooks are global to the process, so they are copied here and put back at the end.
  agent::ServeHooks saved = agent::serveHooks();
  registerAgentHooks();
  ASSERT_TRUE(agent::serveHooks().Faults);
  account("alice");
  counters("alice", 0, 0, 0, 0, 0);
  std::string out, err;
  auto pass = [&] {
    agent::FaultPass(agent::serveHooks(), [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; });
  };
  // The baseline pass of the account; it prints nothing.
  pass();
  counters("alice", 0, 0, 3, 0, 0);
  pass();
  // The count is the rise from 0 to 3, in one line for the event.
  EXPECT_EQ(out, "[kelvra] alice was stopped at its memory ceiling 3 time(s)\n");
  EXPECT_EQ(err, "");
  auto held = lockPass();
  ASSERT_TRUE(held);
  pass();  // another pass runs: not news
  (*held)();
  EXPECT_EQ(err, "");
  agent::serveHooks() = saved;
}

}  // namespace
}  // namespace kelvra::telemetry
