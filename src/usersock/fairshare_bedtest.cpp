// One account's burst against the real account socket in the daemon test
// bed: `kelvctl user serve` under the bed's systemd, accounts made by
// `kelvctl account add`, MariaDB for their databases, cron.run and the file
// manager as the account users. ali floods the queue of locked tasks, the
// unlocked slots, the node write lock (with a backup whose database dump
// cannot finish while a session of MariaDB holds her table) and the rate of
// new tasks. Meanwhile bob's ordinary change over the same socket and the
// administrator's command each finish within seconds; ali alone is refused
// past her share, and every task of hers that was accepted ends.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "textfmt/text.hpp"

namespace kelvra::testing {
namespace {

using Clock = std::chrono::steady_clock;

class FairShareInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n  - db\n");
    for (const char* u : {"ali", "bob"}) {
      BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", u});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    BedResult r = bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-fair-userd " + bed.Kelvctl() +
                         " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; "
                         "sleep 0.1; done; exit 1");
    ASSERT_EQ(r.status, 0) << bed.Diagnose("kv-fair-userd.service");
  }
  static void TearDownTestSuite() {
    Bed::Shared().Exec({"systemctl", "stop", "kv-fair-userd.service", "kv-fair-locker.service", "kv-fair-holder.service"});
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }

  // An account user's call over the socket, and how long it took.
  struct Timed {
    BedResult r;
    double seconds = 0;
  };
  static Timed as(const std::string& user, std::vector<std::string> args) {
    Bed& bed = Bed::Shared();
    args.insert(args.begin(), {"timeout", "120", "runuser", "-u", user, "--", bed.Kelvctl()});
    const auto t0 = Clock::now();
    Timed t{bed.Exec(args)};
    t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return t;
  }
  static Timed root(std::vector<std::string> args) {
    Bed& bed = Bed::Shared();
    args.insert(args.begin(), {"timeout", "120", bed.Kelvctl()});
    const auto t0 = Clock::now();
    Timed t{bed.Exec(args)};
    t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return t;
  }
};

// ali's calls as `workers` loops of `calls` each, in the background; every
// call's output and exit status in /tmp/kv-fair/<name>/<worker>-<call>.
// `args` names the worker and the call as $w and $j.
void flood(const std::string& name, int workers, int calls, const std::string& args) {
  const std::string dir = "/tmp/kv-fair/" + name;
  BedResult r = Bed::Shared().Sh(base::Sprintf(
      "rm -rf %s; mkdir -p %s; for w in $(seq %d); do (for j in $(seq %d); do runuser -u ali -- %s %s "
      ">%s/$w-$j.out 2>&1; echo $? >%s/$w-$j.rc; done) </dev/null >/dev/null 2>&1 & done",
      dir, dir, workers, calls, Bed::Shared().Kelvctl(), args, dir, dir));
  ASSERT_EQ(r.status, 0) << r.err;
}

// Waits until every call of the flood has ended; then the calls that
// succeeded, those refused with `counted`, and the output of every other
// failure that names none of `allowed` (`counted` included).
struct Outcome {
  int ok = 0, refused = 0;
  std::string other;
};
Outcome settle(const std::string& name, int calls, const std::string& counted, int seconds,
               std::vector<std::string> allowed = {}) {
  const std::string dir = "/tmp/kv-fair/" + name;
  BedResult r = Bed::Shared().Sh(base::Sprintf(
      "for i in $(seq %d); do test $(ls %s/*.rc 2>/dev/null | wc -l) -ge %d && exit 0; sleep 0.1; done; exit 1",
      seconds * 10, dir, calls));
  EXPECT_EQ(r.status, 0) << "ali's calls did not all end: " << Bed::Shared().Sh("ls " + dir).out;
  allowed.push_back(counted);
  std::string patterns;
  for (const std::string& a : allowed) patterns += " -e '" + a + "'";
  Outcome o;
  o.ok = std::stoi("0" + Bed::Shared().Sh("grep -lx 0 " + dir + "/*.rc | wc -l").out);
  o.other = Bed::Shared().Sh(base::Sprintf(
      "for f in %s/*.rc; do grep -qx 0 $f && continue; o=${f%%.rc}.out; grep -qF %s $o || cat $o; done", dir,
      patterns)).out;
  o.refused = std::stoi("0" + Bed::Shared().Sh(base::Sprintf("grep -lF -e '%s' %s/*.out | wc -l", counted, dir)).out);
  return o;
}

// ali's task records of `op` that have not ended done.
std::string notDone(const std::string& op) {
  return Bed::Shared().Sh(base::Sprintf(
      "cd /var/lib/kelvra/tasks && grep -l '\"actor\": \"user:ali\"' t-*.json | xargs -r grep -l '\"op\": \"%s\"' | "
      "xargs -r grep -L '\"state\": \"done\"'", op)).out;
}

// Waits until one of the calls in /tmp/kv-fair/<name> was refused with
// `share`, or 60 s.
void waitForRefusal(const std::string& name, const std::string& share) {
  Bed::Shared().Sh(base::Sprintf("for i in $(seq 600); do grep -qlF -e '%s' /tmp/kv-fair/%s/*.out 2>/dev/null && "
                                 "break; sleep 0.1; done",
                                 share, name));
}

// The node write lock held by a process of the test (kv-fair-holder).
void holdTheNode() {
  BedResult r = Bed::Shared().Sh(
      "systemd-run --unit=kv-fair-holder flock /var/lib/kelvra/tasks/.lock sleep 600 && for i in $(seq 100); do "
      "flock -n /var/lib/kelvra/tasks/.lock true || exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << Bed::Shared().Diagnose("kv-fair-holder.service");
}
void letTheNodeGo() { Bed::Shared().Exec({"systemctl", "stop", "kv-fair-holder.service"}); }

// A command of ali's that runs until the test opens its gate (a file in her
// home), or 25 s, within what a run of hers may take.
constexpr const char* kGated = "for i in $(seq 250); do test -e kv-fair-gate && exit 0; sleep 0.1; done";
void openTheGate() { Bed::Shared().Exec({"touch", "/home/ali/kv-fair-gate"}); }
void closeTheGate() { Bed::Shared().Exec({"rm", "-f", "/home/ali/kv-fair-gate"}); }

// While ali floods, bob's ordinary change and the administrator's command
// each finish within a few seconds; she alone is refused past her share,
// and each of her accepted tasks ends done. Where a call takes longer to
// start than one of hers to run (a sanitized kelvctl takes over a second,
// a loaded machine as much), her loops would never keep her share full, so
// what her calls wait for is held by the test until one was refused: the
// node write lock for her changes (let go before bob and the administrator
// are timed, as their changes need it too), the end of her commands for her
// slots (held while they are timed).
TEST_F(FairShareInBed, OneAccountsBurstWaitsForItself) {
  enum class Hold { Node, Slots };
  struct Case {
    const char* name;
    int workers, calls;
    std::string args;   // ali's call ($w, $j: the worker and its call)
    std::string share;  // what a refusal of hers says
    std::string op;     // the operation of her calls
    std::vector<std::string> bob;
    int settle;  // seconds for her calls to end
    Hold hold;   // what her calls wait for, held until one was refused
  } cases[] = {
      {"queue", 12, 8, "db user add ali q${w}x$j", "ali already has 4 changes waiting for the node, as many as an account may",
       "db.user.add", {"db", "user", "add", "bob", "q1"}, 120, Hold::Node},
      {"slots", 8, 1, std::string("cron run --command '") + kGated + "'",
       "ali already runs 2 file operations and has 4 more waiting, as many as an account may", "cron.run",
       {"files", "mkdir", "--path", "fair-slots"}, 60, Hold::Slots},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    closeTheGate();
    Undo gate(c.hold == Hold::Slots ? std::function<void()>([] {
      openTheGate();
      // Her commands see it within a tenth of a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      closeTheGate();
    }) : nullptr);
    if (c.hold == Hold::Node) holdTheNode();
    Undo node(c.hold == Hold::Node ? std::function<void()>(letTheNodeGo) : nullptr);
    flood(c.name, c.workers, c.calls, c.args);
    waitForRefusal(c.name, c.share);
    if (c.hold == Hold::Node) letTheNodeGo();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Timed b = as("bob", c.bob);
    EXPECT_EQ(b.r.status, 0) << b.r.out << b.r.err;
    EXPECT_LT(b.seconds, 5) << "bob waited for ali";
    Timed a = root({"db", "user", "add", "bob", base::Sprintf("adm%d", n++)});
    EXPECT_EQ(a.r.status, 0) << a.r.out << a.r.err;
    EXPECT_LT(a.seconds, 5) << "the administrator waited for ali";
    if (c.hold == Hold::Slots) openTheGate();
    // Her rate may refuse a call too: it is hers alone.
    Outcome o = settle(c.name, c.workers * c.calls, c.share, c.settle,
                       {"ali has started more changes than an account may in a short while"});
    EXPECT_GT(o.refused, 0) << "ali was never refused";
    EXPECT_GT(o.ok, 0);
    EXPECT_EQ(o.other, "") << "a call of ali's failed for another reason";
    EXPECT_EQ(notDone(c.op), "");
  }
}

// A reseller's sixteen accounts run two long commands each, 32 of hers, as
// many as the accounts' pool holds: she and her accounts are one party, so
// they run no more than the party's part of the pool and the rest wait for
// her own, and bob's file operation is done while every one of hers still
// runs: it waited for none of them to end.
TEST_F(FairShareInBed, AResellersAccountsAreOnePartyAndBobStartsBesideThem) {
  Bed& bed = Bed::Shared();
  std::vector<std::string> hers;
  for (int i = 0; i < 16; i++) hers.push_back(base::Sprintf("rea%02d", i));
  const std::string dir = "/tmp/kv-fair/party";
  Undo accounts([&] {
    bed.Sh("for a in /home/rea*; do touch $a/kv-fair-gate; done; for i in $(seq 300); do test $(ls " + dir +
           "/*.rc 2>/dev/null | wc -l) -ge 32 && break; sleep 0.1; done");
    for (const std::string& a : hers) bed.Exec({bed.Kelvctl(), "account", "remove", a, "--force"});
    bed.Exec({bed.Kelvctl(), "account", "remove", "rea", "--force"});
  });
  BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", "rea", "--type", "reseller"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& a : hers) {
    r = bed.Exec({bed.Kelvctl(), "account", "add", a, "--owner", "rea"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  r = bed.Sh(base::Sprintf("rm -rf %s; mkdir -p %s; for a in %s; do rm -f /home/$a/kv-fair-gate; for j in 1 2; do "
                           "(runuser -u $a -- %s cron run --command '%s' >%s/$a-$j.out 2>&1; echo $? >%s/$a-$j.rc) "
                           "</dev/null >/dev/null 2>&1 & done; done",
                           dir, dir, textfmt::Join(hers, " "), bed.Kelvctl(), kGated, dir, dir));
  ASSERT_EQ(r.status, 0) << r.err;
  // Her 32 tasks recorded, as many running as her party may.
  auto count = [](const std::string& state) {
    return "cd /var/lib/kelvra/tasks && grep -l '\"actor\": \"user:rea' t-*.json | xargs -r grep -l "
           "'\"op\": \"cron.run\"' | xargs -r grep -l '\"state\": \"" + state + "\"' | wc -l";
  };
  r = bed.Sh(base::Sprintf("for i in $(seq 600); do test $(%s) -eq 16 && test $(%s) -eq 16 && exit 0; sleep 0.1; "
                           "done; exit 1",
                           count("running"), count("pending")));
  ASSERT_EQ(r.status, 0) << "running " << sh(count("running")) << "pending "
                         << sh(count("pending")) << sh("cat " + dir + "/*.out");
  Timed b = as("bob", {"files", "mkdir", "--path", "fair-party"});
  EXPECT_EQ(b.r.status, 0) << b.r.out << b.r.err;
  EXPECT_EQ(sh("ls " + dir + "/*.rc 2>/dev/null"), "") << "bob waited until one of hers ended";
  EXPECT_EQ(sh(count("running")), "16\n");
  bed.Sh("for a in /home/rea*; do touch $a/kv-fair-gate; done");
  r = bed.Sh("for i in $(seq 600); do test $(ls " + dir + "/*.rc 2>/dev/null | wc -l) -ge 32 && exit 0; sleep 0.1; "
             "done; exit 1");
  ASSERT_EQ(r.status, 0) << sh("ls " + dir);
  EXPECT_EQ(sh("grep -Lx 0 " + dir + "/*.rc"), "") << sh("cat " + dir + "/*.out");
}

// ali's backup of databases whose dumps wait (her own login's idle session
// holds their tables with a write lock), each for its lock wait: the dumps
// run beside the node write lock, so bob's database user and the
// administrator's change are made meanwhile, and the backup ends on its own
// while her lock still stands.
TEST_F(FairShareInBed, ABackupsDumpHoldsOnlyItsOwnAccount) {
  std::string make = "DROP USER IF EXISTS ali_app@localhost; CREATE USER ali_app@localhost IDENTIFIED BY "
                     "'app-password-1';";
  for (const char* d : {"ali_big", "ali_big2", "ali_big3"})
    make += base::Sprintf("DROP DATABASE IF EXISTS %s; CREATE DATABASE %s; CREATE TABLE %s.t (id INT PRIMARY KEY); "
                          "GRANT ALL ON %s.* TO ali_app@localhost;",
                          d, d, d, d);
  BedResult r = Bed::Shared().Exec({"mysql", "--protocol=socket", "-e", make});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Bed::Shared().WriteFile("/root/kv-fair-lock.sql", "LOCK TABLES ali_big.t WRITE, ali_big2.t WRITE, ali_big3.t WRITE;\n");
  const std::string locked =
      "mysql --protocol=socket -N -e 'SHOW OPEN TABLES FROM ali_big3 WHERE In_use > 0' | grep -q t";
  r = Bed::Shared().Sh(
      "set -e; systemd-run --unit=kv-fair-locker sh -c '(cat /root/kv-fair-lock.sql; sleep 600) | "
      "MYSQL_PWD=app-password-1 mysql -u ali_app ali_big'\n"
      "for i in $(seq 100); do " + locked + " && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  flood("backup", 1, 1, "userbackup create");
  // The dump has started and waits for the table.
  r = Bed::Shared().Sh("for i in $(seq 300); do mysql --protocol=socket -N -e 'SHOW PROCESSLIST' | grep -q "
                       "'ali_big' && pgrep -f mariadb-dump >/dev/null && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "the dump never started: " << sh("cat /tmp/kv-fair/backup/*.out");
  Timed b = as("bob", {"db", "user", "add", "bob", "dump1"});
  EXPECT_EQ(b.r.status, 0) << b.r.out << b.r.err;
  EXPECT_LT(b.seconds, 5) << "bob waited for ali's dump";
  Timed a = root({"db", "user", "add", "bob", "dumpadm"});
  EXPECT_EQ(a.r.status, 0) << a.r.out << a.r.err;
  EXPECT_LT(a.seconds, 5) << "the administrator waited for ali's dump";
  EXPECT_EQ(sh("ls /tmp/kv-fair/backup/*.rc 2>/dev/null"), "") << "the dumps ended before their lock waits";
  Outcome o = settle("backup", 1, "-", 120);
  EXPECT_EQ(o.ok, 1) << sh("cat /tmp/kv-fair/backup/*.out");
  EXPECT_EQ(Bed::Shared().Sh(locked).status, 0) << "her lock went before her backup ended";
  Bed::Shared().Exec({"systemctl", "stop", "kv-fair-locker.service"});
  EXPECT_NE(sh("cat /tmp/kv-fair/backup/*.out").find("the database ali_big3 (account ali) was not archived: not taken: a "
                                                     "session holds a lock on \"t\""),
            std::string::npos)
      << sh("cat /tmp/kv-fair/backup/*.out");
  Bed::Shared().Exec({"mysql", "--protocol=socket", "-e",
                      "DROP DATABASE ali_big2; DROP DATABASE ali_big3; DROP USER IF EXISTS ali_app@localhost"});
  EXPECT_EQ(notDone("userbackup.create"), "");
  EXPECT_NE(sh("cat /var/lib/kelvra/userbackup/ali.yaml").find("id: ali-"), std::string::npos);
}

// ali's calls past her rate are refused, bob's still run; the store keeps
// only her newest records, however many she made. Her calls are refreshes
// of her disk usage, answered from what was measured within the hour, from
// sixteen loops: her slots pass them faster than her rate even where a file
// worker takes seconds to start (a sanitized build), and a call's own start
// is no longer what sets her pace.
TEST_F(FairShareInBed, AnAccountsRateAndItsRecords) {
  const std::string rate = "ali has started more changes than an account may in a short while (120 at once, then 2 a "
                           "second)";
  const std::string share = "ali already runs 2 file operations and has 4 more waiting, as many as an account may";
  flood("rate", 16, 40, "usage refresh");
  Outcome o = settle("rate", 640, rate, 300, {share});
  EXPECT_GT(o.refused, 0) << "ali was never refused";
  EXPECT_EQ(o.other, "");
  EXPECT_EQ(notDone("usage.breakdown-refresh"), "");
  Timed b = as("bob", {"files", "mkdir", "--path", "fair-rate"});
  EXPECT_EQ(b.r.status, 0) << b.r.out << b.r.err;
  // More than the store keeps of one account, then one more after the
  // store's next prune is due.
  const std::string bobs = sh("grep -l '\"actor\": \"user:bob\"' /var/lib/kelvra/tasks/t-*.json | wc -l");
  std::this_thread::sleep_for(std::chrono::seconds(45));
  flood("more", 8, 12, "files mkdir --path m${w}x$j");
  settle("more", 96, rate, 120, {share});
  std::this_thread::sleep_for(std::chrono::seconds(11));
  EXPECT_EQ(as("ali", {"files", "mkdir", "--path", "last"}).r.status, 0);
  const int made = std::stoi("0" + sh("cat /tmp/kv-fair/*/*.rc | grep -cx 0"));
  ASSERT_GT(made, 200) << "ali made too few tasks to fill her records";
  EXPECT_EQ(sh("grep -l '\"actor\": \"user:ali\"' /var/lib/kelvra/tasks/t-*.json | wc -l"), "200\n");
  EXPECT_EQ(sh("grep -l '\"actor\": \"user:bob\"' /var/lib/kelvra/tasks/t-*.json | wc -l"), bobs);
}

}  // namespace
}  // namespace kelvra::testing
