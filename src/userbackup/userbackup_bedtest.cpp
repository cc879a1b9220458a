// The destination and schedule operations with the shipped kelvctl inside the
// daemon test bed: as root on the command line, and as account users through
// the account socket served by `kelvctl user serve` under the bed's systemd,
// with real unix users, their homes, rclone and OpenSSL; the schedules' units
// under the bed's systemd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/version.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/protocol.hpp"

namespace kelvra::testing {
namespace {

class DestsInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
    bed.WriteFile("/etc/kelvra/accounts/ann.yaml",
                  "username: ann\nstate: active\nbackup_package:\n  max_dests: 2\n");
    bed.WriteFile("/etc/kelvra/accounts/bob.yaml", "username: bob\nstate: active\n");
    for (const char* u : {"ann", "bob"}) {
      BedResult r = bed.Exec({"useradd", "-m", "-d", std::string("/home/") + u, "-s", "/bin/sh", u});
      ASSERT_TRUE(r.status == 0 || r.status == 9) << r.err;
    }
    BedResult rc = bed.Sh("command -v rclone");
    ASSERT_EQ(rc.status, 0) << "the bed image carries rclone";
    BedResult serve = bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-ub-userd " + bed.Kelvctl() +
                             " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; "
                             "sleep 0.1; done; exit 1");
    ASSERT_EQ(serve.status, 0) << bed.Diagnose("kv-ub-userd.service");
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "stop", "kv-ub-userd.service"}); }
  void SetUp() override { sh("rm -rf /etc/kelvra/accounts/ann /etc/kelvra/accounts/bob /home/ann/k* /home/ann/fifo"); }

  static BedResult root(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args, input);
  }
  static BedResult as(const std::string& user, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"runuser", "-u", user, "--", Bed::Shared().Kelvctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Bed::Shared().Exec(argv, input);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
};

TEST_F(DestsInBed, AccountUsersOnTheSocketAndRootOnTheCommandLine) {
  // An account user stores a destination for itself; the credential is sealed.
  BedResult r = as("ann", {"userbackup", "dest", "add", "mine", "--type", "ftp", "--host", "ftp.example", "--user", "u",
                           "--password-stdin"},
                   "s3cret-pw\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("destination mine (ftp) stored for ann: ftp://u@ftp.example/"), std::string::npos) << r.out;
  EXPECT_EQ(sh("stat -c '%a' /etc/kelvra/secrets/userbackup.key /etc/kelvra/accounts/ann/backup-dests "
               "/etc/kelvra/accounts/ann/backup-dests/mine.enc; wc -c < /etc/kelvra/secrets/userbackup.key"),
            "600\n700\n600\n45\n");
  EXPECT_EQ(sh("grep -rc s3cret-pw /etc/kelvra/accounts/ann/ | grep -v ':0$'"), "");

  // Not for another account.
  r = as("ann", {"userbackup", "dest", "add", "x", "--account", "bob", "--type", "ftp", "--host", "h", "--user", "u",
                 "--password-stdin"},
         "pw\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("account \"bob\" is not yours"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(sh("ls /etc/kelvra/accounts/bob/backup-dests 2>/dev/null"), "");

  // The limit of 2 counts an unreadable file too; replacing stays possible.
  sh("echo garbage > /etc/kelvra/accounts/ann/backup-dests/broken.enc");
  r = as("ann", {"userbackup", "dest", "add", "third", "--type", "ftp", "--host", "h", "--user", "u", "--password-stdin"},
         "pw\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("ann's package allows 2 destination(s); remove one first"), std::string::npos)
      << r.out << r.err;
  r = as("ann", {"userbackup", "dest", "list", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"broken\",\n      \"type\": \"unreadable\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"auth\": \"password\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  sh("rm /etc/kelvra/accounts/ann/backup-dests/broken.enc");

  // Key files: a link out of the home, a FIFO and a root-owned file in it are
  // refused at once; the account's own file is taken.
  sh("ln -s /etc/kelvra/secrets/userbackup.key /home/ann/klink; mkfifo /home/ann/fifo; chown -h ann:ann /home/ann/klink "
     "/home/ann/fifo; echo ROOTKEY > /home/ann/kroot; echo ANNKEY > /home/ann/kown; chown ann:ann /home/ann/kown");
  for (const char* refused : {"/home/ann/klink", "/home/ann/fifo", "/home/ann/kroot"}) {
    r = as("ann", {"userbackup", "dest", "add", "mine", "--type", "sftp", "--host", "h", "--user", "u", "--key-file",
                   refused});
    EXPECT_NE(r.status, 0) << refused;
    EXPECT_NE((r.out + r.err).find("--key-file must name a file in your own home directory, not "), std::string::npos)
        << refused << ": " << r.out << r.err;
  }
  r = as("ann", {"userbackup", "dest", "add", "mine", "--type", "sftp", "--host", "h", "--user", "u", "--key-file",
                 "/home/ann/kown"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = as("ann", {"userbackup", "dest", "list"});
  EXPECT_NE(r.out.find("sftp://u@h/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ssh key"), std::string::npos) << r.out;

  // Root names the account and may name any file.
  r = root({"userbackup", "dest", "add", "offsite", "--account", "bob", "--type", "sftp", "--host", "h", "--user", "u",
            "--key-file", "/home/ann/kroot"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "dest", "list", "--account", "bob"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("offsite      sftp      sftp://u@h/"), std::string::npos) << r.out;
  r = root({"userbackup", "dest", "list"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("name the account: --account <user>"), std::string::npos) << r.out << r.err;
}

// Removal through the socket runs as a task under the node write lock: the
// schedules of the destination go, the others stay in order, and the node
// reconverges.
TEST_F(DestsInBed, RemovalOnTheSocket) {
  Bed& bed = Bed::Shared();
  const std::string saved = bed.ReadFile("/etc/kelvra/accounts/ann.yaml");
  Undo restore([&] { bed.WriteFile("/etc/kelvra/accounts/ann.yaml", saved); });
  bed.WriteFile("/etc/kelvra/accounts/ann.yaml",
                saved + "backup_schedules:\n  - dest: gone\n    cron: 0 1 * * *\n  - dest: local\n    cron: 0 2 * * *\n"
                        "  - dest: gone\n    cron: 0 3 * * *\n");
  BedResult r = as("ann", {"userbackup", "dest", "add", "gone", "--type", "gdrive", "--refresh-token-stdin"}, "t\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = as("ann", {"userbackup", "dest", "remove", "gone"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("destination gone removed for ann — the stored credential is erased"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(sh("ls /etc/kelvra/accounts/ann/backup-dests"), "");
  const std::string after = bed.ReadFile("/etc/kelvra/accounts/ann.yaml");
  EXPECT_EQ(after.find("gone"), std::string::npos) << after;
  EXPECT_NE(after.find("dest: local"), std::string::npos) << after;
  r = as("ann", {"userbackup", "dest", "remove", "local"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("\"local\" is the built-in destination and cannot be removed"), std::string::npos)
      << r.out << r.err;
}

// A node without rclone installs it before storing the first remote
// destination. The bed is offline, so apt-get is a recording stand-in that
// puts the image's rclone back in place (the test says so).
TEST_F(DestsInBed, AddInstallsRcloneWhenMissing) {
  Bed& bed = Bed::Shared();
  sh("mkdir -p /tmp/kb-bin && mv /usr/bin/rclone /usr/bin/rclone.kb");
  bed.WriteFile("/tmp/kb-bin/apt-get", "#!/bin/sh\necho \"$@\" > /tmp/kb-apt\nmv /usr/bin/rclone.kb /usr/bin/rclone\n",
                0755);
  BedResult r = bed.Exec({"env", "PATH=/tmp/kb-bin:/usr/sbin:/usr/bin:/sbin:/bin", bed.Kelvctl(), "userbackup", "dest",
                          "add", "dbx", "--account", "bob", "--type", "dropbox", "--refresh-token-stdin"},
                         "tok\n");
  sh("test -e /usr/bin/rclone || mv /usr/bin/rclone.kb /usr/bin/rclone");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("installing rclone, the transport for dropbox destinations"), std::string::npos) << r.out;
  EXPECT_EQ(sh("cat /tmp/kb-apt"), "-o DPkg::Lock::Timeout=600 install -y -qq rclone\n");
  EXPECT_NE(r.out.find("destination dbx (dropbox) stored for bob: dropbox:/"), std::string::npos) << r.out;
}

// The schedules' units under the bed's systemd. The bed's kelvctl is linked
// to /usr/bin/kelvctl, where the units run it. Every kelvctl run goes
// through a systemctl on the front of PATH that notes its arguments and runs
// the real one, to count the reloads.
class SchedulesInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.Exec({"systemctl", "stop", "kv-ub-userd.service"});
    bed.Sh("rm -f /etc/kelvra/accounts/*.yaml /run/kelvra/user.sock; ln -sf " + bed.Kelvctl() + " /usr/bin/kelvctl");
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
    BedResult r = bed.Exec({"useradd", "-m", "-d", "/home/cara", "-s", "/bin/sh", "cara"});
    ASSERT_TRUE(r.status == 0 || r.status == 9) << r.err;
    bed.WriteFile("/tmp/kv-seam/systemctl", "#!/bin/sh\necho \"$*\" >> /tmp/kv-seam/calls\nexec /usr/bin/systemctl \"$@\"\n",
                  0755);
  }
  // The two accounts go, and with them their units and the account API's.
  static void TearDownTestSuite() {
    Bed& bed = Bed::Shared();
    bed.Sh("rm -rf /etc/kelvra/accounts/cara* /etc/kelvra/accounts/dave* /var/lib/kelvra/userbackup/cara.yaml "
           "/var/lib/kelvra/userbackup/dave.yaml");
    root({"reconcile"});
    bed.Sh("rm -rf /usr/bin/kelvctl /tmp/kv-seam");
  }
  // Each test starts with cara and dave as made: no schedule, destination,
  // policy or record of a run.
  void SetUp() override {
    Bed& bed = Bed::Shared();
    bed.Sh("rm -rf /etc/kelvra/accounts/cara /etc/kelvra/accounts/dave /var/lib/kelvra/userbackup/cara.yaml "
           "/var/lib/kelvra/userbackup/dave.yaml /tmp/kv-seam/calls");
    bed.WriteFile("/etc/kelvra/accounts/cara.yaml", "username: cara\nstate: active\n");
    bed.WriteFile("/etc/kelvra/accounts/dave.yaml", "username: dave\ntype: admin\nstate: active\n");
  }
  static BedResult root(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "PATH=/tmp/kv-seam:/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/kelvctl"});
    return Bed::Shared().Exec(args);
  }
  static BedResult asCara(std::vector<std::string> args) {
    args.insert(args.begin(), {"runuser", "-u", "cara", "--", "/usr/bin/kelvctl"});
    return Bed::Shared().Exec(args);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  static std::string units() {
    return sh("cd /etc/systemd/system && ls kelvra-userbackup-* kelvra-userd.service 2>/dev/null");
  }
  static std::string calls() { return sh("cat /tmp/kv-seam/calls 2>/dev/null; rm -f /tmp/kv-seam/calls"); }
  static std::string doc() { return "Documentation=" + std::string(opreg::DocsURL()) + "\n"; }
  // A reconcile through an operation that leaves the records as they are.
  static BedResult reconcile() { return root({"userbackup", "policy", "set", "--account", "dave", "--max-keep", "9"}); }
};

TEST_F(SchedulesInBed, UnitsFollowTheSchedules) {
  Bed& bed = Bed::Shared();
  BedResult r = root({"userbackup", "schedule", "--account", "cara", "--cron", "30 2 * * 1-5", "--no-mail"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("local        30 2 * * 1-5     3      on       Mon,Tue,Wed,Thu,Fri *-*-* 02:30:00"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(units(), "kelvra-userbackup-cara-local.service\nkelvra-userbackup-cara-local.timer\nkelvra-userd.service\n");
  const std::string userd = bed.ReadFile("/etc/systemd/system/kelvra-userd.service");
  const std::string service = bed.ReadFile("/etc/systemd/system/kelvra-userbackup-cara-local.service");
  const std::string timer = bed.ReadFile("/etc/systemd/system/kelvra-userbackup-cara-local.timer");
  EXPECT_EQ(userd, "[Unit]\nDescription=Kelvra account API (customer-facing operations over /run/kelvra/user.sock)\n" +
                       doc() +
                       "After=network.target\n\n[Service]\nType=simple\nExecStart=/usr/bin/kelvctl user serve\n"
                       "Restart=always\nRestartSec=5\n"
                       "# No sandboxing, for the reason kelvra-agent.service states at length: this\n"
                       "# process creates archives across /home and reads the node's own state. What\n"
                       "# confines it is the socket's own authorisation, not systemd's namespaces —\n"
                       "# every caller is identified by the kernel's peer credentials and may only\n"
                       "# reach the operations declared for its role.\n"
                       "KillSignal=SIGTERM\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\n");
  EXPECT_EQ(service, "[Unit]\nDescription=Kelvra customer backup: cara to local\n" + doc() +
                         "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=oneshot\n"
                         "Environment=KELVRA_USERBACKUP_TRIGGER=timer\n"
                         "ExecStart=/usr/bin/kelvctl userbackup create --account cara --dest local --keep 3 --no-mail\n"
                         "# A customer's backup must not compete with the sites on this node.\n"
                         "Nice=10\nIOSchedulingClass=idle\n");
  EXPECT_EQ(timer, "[Unit]\nDescription=Kelvra customer backup: cara to local (30 2 * * 1-5)\n" + doc() +
                       "\n[Timer]\nOnCalendar=Mon,Tue,Wed,Thu,Fri *-*-* 02:30:00\nRandomizedDelaySec=10m\n"
                       "Persistent=true\nAccuracySec=1m\nUnit=kelvra-userbackup-cara-local.service\n\n"
                       "[Install]\nWantedBy=timers.target\n");
  {
    // Verified against the image, which has no kelvctl: the copies name a
    // program it has.
    TempDir dir;
    auto put = [&](const std::string& name, std::string text) {
      for (size_t at; (at = text.find("/usr/bin/kelvctl ")) != std::string::npos;) text.replace(at, 16, "/usr/bin/true");
      WriteFile(dir.path() + "/" + name, text);
      return dir.path() + "/" + name;
    };
    EXPECT_EQ(bed.VerifyUnits({put("kelvra-userd.service", userd), put("kelvra-userbackup-cara-local.service", service),
                               put("kelvra-userbackup-cara-local.timer", timer)}),
              "");
  }
  std::string c = calls();
  EXPECT_NE(c.find("daemon-reload"), std::string::npos) << c;
  EXPECT_NE(sh("systemctl list-timers --all --no-legend"), "");
  EXPECT_NE(sh("systemctl list-timers --all --no-legend").find("kelvra-userbackup-cara-local.timer"), std::string::npos);
  EXPECT_EQ(sh("systemctl is-enabled kelvra-userbackup-cara-local.timer kelvra-userd.service"), "enabled\nenabled\n");

  // The account API answers on the socket: cara schedules her own backups,
  // and the policy is not hers to see.
  ASSERT_EQ(bed.Sh("for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done; exit 1").status, 0)
      << bed.Diagnose("kelvra-userd.service");
  r = asCara({"userbackup", "schedule", "--cron", "0 4 * * *", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"on_calendar\": \"*-*-* 04:00:00\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"next_run\": \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"timer_ok\": true"), std::string::npos) << r.out;
  EXPECT_NE(bed.ReadFile("/etc/systemd/system/kelvra-userbackup-cara-local.timer").find("OnCalendar=*-*-* 04:00:00\n"),
            std::string::npos);
  // The command line keeps an operation without the account role off the
  // socket, so the request is sent to it by hand.
  ASSERT_EQ(bed.Sh("command -v curl").status, 0) << "the bed image carries curl";
  r = bed.Exec({"runuser", "-u", "cara", "--", "curl", "-s", "--unix-socket", "/run/kelvra/user.sock", "-d",
                R"({"op":"userbackup.policy.show","params":{"account":"cara"}})", "http://localhost/call"});
  EXPECT_NE(r.out.find("role_forbidden"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("userbackup.policy.show is not something a hosting account may do"), std::string::npos)
      << r.out << r.err;
  r = asCara({"userbackup", "schedule", "--account", "dave", "--cron", "0 4 * * *"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("account \"dave\" is not yours"), std::string::npos) << r.out << r.err;

  // A stray unit goes; then a reconcile with everything in place writes
  // nothing and reloads nothing.
  bed.WriteFile("/etc/systemd/system/kelvra-userbackup-x-y.service", "[Service]\nExecStart=/bin/true\n");
  calls();
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed.ReadFile("/etc/systemd/system/kelvra-userbackup-x-y.service"), "");
  c = calls();
  EXPECT_NE(c.find("daemon-reload"), std::string::npos) << c;
  const std::string stamps = sh("stat -c '%n %Y.%y' /etc/systemd/system/kelvra-user*");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  c = calls();
  EXPECT_EQ(c.find("daemon-reload"), std::string::npos) << c;
  EXPECT_EQ(sh("stat -c '%n %Y.%y' /etc/systemd/system/kelvra-user*"), stamps);
}

TEST_F(SchedulesInBed, UnitsGoWhenTheScheduleMayNotRun) {
  Bed& bed = Bed::Shared();
  BedResult r = root({"userbackup", "schedule", "--account", "cara", "--cron", "0 3 * * *"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string local = "kelvra-userbackup-cara-local.service\nkelvra-userbackup-cara-local.timer\n";
  ASSERT_EQ(units(), local + "kelvra-userd.service\n");

  // The allowance switched off and on again: no warning, the units go and
  // come back.
  r = root({"userbackup", "policy", "set", "--account", "cara", "--enabled", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("warning: cara"), std::string::npos) << r.err;
  EXPECT_EQ(units(), "kelvra-userd.service\n");
  EXPECT_EQ(sh("systemctl list-timers --all --no-legend").find("kelvra-userbackup-cara"), std::string::npos);
  r = root({"userbackup", "policy", "set", "--account", "cara", "--enabled", "on"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(units(), local + "kelvra-userd.service\n");

  // The runs a day lowered below the schedule's: a warning, no units.
  r = root({"userbackup", "policy", "set", "--account", "cara", "--max-per-day", "4"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "schedule", "--account", "cara", "--cron", "0 */6 * * *"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "policy", "set", "--account", "cara", "--max-per-day", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("warning: cara's schedule to local runs 4 times a day and the package allows 2 — "
                                 "not installed"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(units(), "kelvra-userd.service\n");
  EXPECT_NE(bed.ReadFile("/etc/kelvra/accounts/cara.yaml").find("0 */6 * * *"), std::string::npos);
  r = root({"userbackup", "policy", "set", "--account", "cara", "--replace"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // A destination that left the store takes its units with it.
  r = root({"userbackup", "dest", "add", "nas", "--account", "dave", "--type", "ftp", "--host", "h", "--user", "u",
            "--password", "pw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "schedule", "--account", "dave", "--dest", "nas", "--cron", "*/30 * * * *"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(units().find("kelvra-userbackup-dave-nas.timer"), std::string::npos) << units();
  sh("rm /etc/kelvra/accounts/dave/backup-dests/nas.enc");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(units().find("dave-nas"), std::string::npos) << units();
}

// The doctor's row, from a node without accounts to failed runs; the last
// account gone takes the account API unit with it.
TEST_F(SchedulesInBed, DoctorRowAndTheLastAccount) {
  Bed& bed = Bed::Shared();
  // A schedule of each account's.
  BedResult r = root({"userbackup", "schedule", "--account", "cara", "--cron", "0 4 * * *"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "dest", "add", "nas", "--account", "dave", "--type", "ftp", "--host", "h", "--user", "u",
            "--password", "pw"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "schedule", "--account", "dave", "--dest", "nas", "--cron", "*/30 * * * *"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(bed.Sh("for i in $(seq 100); do systemctl is-active --quiet kelvra-userd.service && exit 0; sleep 0.1; "
                   "done; exit 1").status,
            0)
      << bed.Diagnose("kelvra-userd.service");
  auto row = [&] {
    BedResult r = root({"doctor", "--json"});
    const std::string& o = r.out;
    size_t at = o.find("\"name\": \"userbackups\"");
    if (at == std::string::npos) return "no row: " + o + r.err;
    size_t end = o.find("\"detail_msgs\"", at);
    return o.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string got = row();
  EXPECT_NE(got.find("\"ok\": true"), std::string::npos) << got;
  EXPECT_NE(got.find("\"detail\": \"2 of 2 account(s) may take their own backups, 2 schedule(s)\""), std::string::npos)
      << got << bed.ReadFile("/etc/kelvra/accounts/cara.yaml") << bed.ReadFile("/etc/kelvra/accounts/dave.yaml");

  // The newest run decides; the last failing account in list order is named;
  // an unreadable ledger is passed over.
  bed.WriteFile("/var/lib/kelvra/userbackup/cara.yaml",
                "runs:\n- dest: local\n  at: 2026-01-01T00:00:00Z\n  error: disk full\n- dest: local\n  at: "
                "2026-01-02T00:00:00Z\n  id: abc\n");
  bed.WriteFile("/var/lib/kelvra/userbackup/dave.yaml", "runs: [\n");
  got = row();
  EXPECT_NE(got.find("\"detail\": \"2 of 2 account(s) may take their own backups, 2 schedule(s)\""), std::string::npos)
      << got;
  bed.WriteFile("/var/lib/kelvra/userbackup/dave.yaml",
                "runs:\n- dest: nas\n  at: 2026-01-02T00:00:00Z\n  error: connection refused\n");
  bed.WriteFile("/var/lib/kelvra/userbackup/cara.yaml",
                "runs:\n- dest: local\n  at: 2026-01-02T00:00:00Z\n  error: disk full\n");
  got = row();
  EXPECT_NE(got.find("\"ok\": true"), std::string::npos) << got;
  EXPECT_NE(got.find("\"detail\": \"2 of 2 account(s) may take their own backups, 2 schedule(s) — 2 whose last "
                     "backup failed, e.g. dave → nas: connection refused\""),
            std::string::npos)
      << got;

  sh("systemctl stop kelvra-userd.service");
  got = row();
  EXPECT_NE(got.find("\"ok\": false"), std::string::npos) << got;
  EXPECT_NE(got.find("kelvra-userd.service is not running, so customers cannot reach their own backups (journalctl -u "
                     "kelvra-userd.service)"),
            std::string::npos)
      << got;
  sh("systemctl disable kelvra-userd.service; rm /etc/systemd/system/kelvra-userd.service; systemctl daemon-reload");
  got = row();
  EXPECT_NE(got.find("\"detail\": \"kelvra-userd.service is missing (kelvctl reconcile)\""), std::string::npos) << got;

  // The last account removed.
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(sh("systemctl is-active kelvra-userd.service"), "active\n");
  sh("rm /etc/kelvra/accounts/cara.yaml /etc/kelvra/accounts/dave.yaml");
  calls();
  r = root({"reconcile"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(units(), "");
  EXPECT_NE(calls().find("disable --now kelvra-userd.service"), std::string::npos);
  EXPECT_NE(sh("systemctl is-active kelvra-userd.service"), "active\n");
  got = row();
  EXPECT_NE(got.find("\"detail\": \"no hosting accounts on this node\""), std::string::npos) << got;
}


// The shipped kelvctl as the backup worker of a real account of the bed,
// started with descriptors 3 and 4 by the shell as the launcher would, at the
// local destination and at rclone's own sftp server on the bed's loopback.
class WorkerInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    BedResult r = bed.Exec({"useradd", "-m", "-d", "/home/carl", "-s", "/bin/sh", "carl"});
    ASSERT_TRUE(r.status == 0 || r.status == 9) << r.err;
    BedResult serve = bed.Sh("mkdir -p /srv/ubk && systemd-run --unit=kv-ub-sftp -E HOME=/root rclone serve sftp --addr "
                             "127.0.0.1:2022 --user bk --pass s3cret /srv/ubk && for i in $(seq 100); do "
                             "(exec 3<>/dev/tcp/127.0.0.1/2022) 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(serve.status, 0) << bed.Diagnose("kv-ub-sftp.service");
  }
  static void TearDownTestSuite() { Bed::Shared().Exec({"systemctl", "stop", "kv-ub-sftp.service"}); }

  // Runs the worker as carl with the control document on 3, the payload on
  // standard input; the result document and the standard error come back.
  static BedResult worker(const kelvra::userbackup::workerControl& c, const std::string& payload,
                          std::string& result) {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/tmp/kb-ctl.json", kelvra::base::ToJSON(c) + "\n");
    bed.WriteFile("/tmp/kb-payload", payload);
    BedResult r = bed.Sh("rm -f /tmp/kb-res.json; cd /home/carl && runuser -u carl -- " + bed.Kelvctl() +
                         " userbackup-worker 3</tmp/kb-ctl.json 4>/tmp/kb-res.json </tmp/kb-payload >/tmp/kb-out");
    result = bed.ReadFile("/tmp/kb-res.json");
    return r;
  }
  static kelvra::userbackup::workerControl control(std::string mode, std::string id) {
    kelvra::archive::AccountMeta meta;
    meta.Format = std::string(kelvra::archive::kMetaFormat);
    meta.SchemaVersion = kelvra::archive::kMetaSchemaVersion;
    meta.CreatedAt = "2025-03-14T09:30:05Z";
    meta.Producer = "kelvctl bed";
    meta.Account.Username = "carl";
    return {.Mode = std::move(mode), .Account = "carl", .Home = "/home/carl", .ID = std::move(id),
            .Meta = meta, .Files = {{.Name = "cron/crontab", .Mode = 0600, .Size = 6}}, .DestName = "local",
            .DestType = "local", .LocalDir = "/home/carl/backups"};
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
};

TEST_F(WorkerInBed, ByHandItRefuses) {
  BedResult r = Bed::Shared().Exec({"runuser", "-u", "carl", "--", Bed::Shared().Kelvctl(), "userbackup-worker"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: userbackup-worker is started by kelvctl, not by hand\n");
}

TEST_F(WorkerInBed, CreatesAtTheLocalDestinationAndThroughRcloneSftp) {
  sh("rm -rf /home/carl/.[a-z]* && mkdir -p /home/carl/site && echo hello > /home/carl/site/a.txt && chown -R carl: /home/carl/site");
  std::string result;
  BedResult r = worker(control("create", "carl-1"), "* * *\n", result);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("log: archiving 1 home files (6 B)"), std::string::npos) << r.err;
  kelvra::userbackup::workerResult res;
  ASSERT_TRUE(kelvra::base::UnmarshalJSON(result, res)) << result;
  ASSERT_TRUE(res.Backup);
  EXPECT_EQ(sh("sha256sum /home/carl/backups/carl-1.tar | cut -d' ' -f1"), res.Backup->SHA256 + "\n");
  EXPECT_EQ(sh("stat -c '%U %a' /home/carl/backups/carl-1.tar /home/carl/backups/carl-1.json"),
            "carl 600\ncarl 600\n");
  EXPECT_EQ(sh("tar -tf /home/carl/backups/carl-1.tar"), "meta.json\ncron/crontab\nhome/\nhome/site/\nhome/site/a.txt\n");

  // The same through rclone to the bed's sftp server.
  kelvra::userbackup::workerControl c = control("create", "carl-2");
  c.DestName = "off";
  c.DestType = "sftp";
  c.LocalDir.clear();
  auto remote = kelvra::userbackup::rcloneEnv(
      kelvra::userbackup::rcloneObscure,
      {.Type = "sftp", .Host = "127.0.0.1", .Port = 2022, .User = "bk", .Path = "/carl/", .Password = "s3cret"});
  ASSERT_TRUE(remote);
  c.RcloneBin = "/usr/bin/rclone";
  c.Remote = remote->root;
  c.RcloneEnv = remote->env;
  r = worker(c, "* * *\n", result);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  res = {};
  ASSERT_TRUE(kelvra::base::UnmarshalJSON(result, res)) << result;
  ASSERT_TRUE(res.Backup);
  EXPECT_EQ(sh("sha256sum /srv/ubk/carl/carl-2.tar | cut -d' ' -f1"), res.Backup->SHA256 + "\n");
  EXPECT_NE(sh("cat /srv/ubk/carl/carl-2.json").find("\"sha256\": \"" + res.Backup->SHA256 + "\""),
            std::string::npos);

  c.Mode = "list";
  r = worker(c, "", result);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(result.find("\"id\":\"carl-2\""), std::string::npos) << result;
  c.Mode = "fetch";
  c.HeadBytes = 512;
  r = worker(c, "", result);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("cmp -n 512 /tmp/kb-out /srv/ubk/carl/carl-2.tar && wc -c < /tmp/kb-out"), "512\n");
}

// userbackup create, list and remove with the shipped kelvctl: as root on the
// command line and as the account through the account socket (a task
// followed to its end), to the local destination and to the bed's sftp
// server stored as the account's destination.
TEST_F(WorkerInBed, CreateListRemoveAsRootAndOnTheSocket) {
  Bed& bed = Bed::Shared();
  // The bed's sftp server listens on loopback: the node allows such destinations.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nuser_backups:\n  allow_private_dests: true\n");
  bed.WriteFile("/etc/kelvra/accounts/carl.yaml", "username: carl\nstate: active\n");
  sh("rm -rf /home/carl/backups /var/lib/kelvra/userbackup/carl.yaml /srv/ubk/sock");
  Undo stop([&] { bed.Exec({"systemctl", "stop", "kv-ub-userd2.service"}); });
  BedResult serve = bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-ub-userd2 " + bed.Kelvctl() +
                           " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; "
                           "sleep 0.1; done; exit 1");
  ASSERT_EQ(serve.status, 0) << bed.Diagnose("kv-ub-userd2.service");
  auto root = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args, input);
  };
  auto as = [&](std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"runuser", "-u", "carl", "--", bed.Kelvctl()};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed.Exec(argv, input);
  };
  BedResult r = root({"userbackup", "create", "--account", "carl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("backup        carl-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("destination   local (~/backups)"), std::string::npos) << r.out;
  EXPECT_EQ(sh("stat -c '%U %a' /home/carl/backups/carl-*.tar | sort -u"), "carl 600\n");

  r = as({"userbackup", "dest", "add", "off", "--type", "sftp", "--host", "127.0.0.1", "--port", "2022", "--user",
          "bk", "--path", "/sock/", "--password-stdin"},
         "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = as({"userbackup", "create", "--dest", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("destination   off (sftp://bk@127.0.0.1:2022/sock/)"), std::string::npos) << r.out;
  EXPECT_EQ(sh("ls /srv/ubk/sock | sed 's/carl-[0-9TZ]*/ID/' | sort -u"), "ID.json\nID.tar\n");

  r = as({"userbackup", "list", "--dest", "off", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"dest\": \"off\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sha256\": \""), std::string::npos) << r.out;
  r = as({"userbackup", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("ID ", 0), 0u) << r.out;

  r = as({"userbackup", "remove", "--id", "carl-19990101T000000Z"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("no backup \"carl-19990101T000000Z\" at destination local"), std::string::npos)
      << r.out << r.err;
  const std::string id = sh("ls /srv/ubk/sock | sed -n 's/\\.tar$//p'");
  ASSERT_FALSE(id.empty());
  r = as({"userbackup", "remove", "--dest", "off", "--id", id.substr(0, id.size() - 1)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("ls /srv/ubk/sock"), "");
  r = as({"userbackup", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("WHEN"), std::string::npos) << r.out;
}

// Two backups of one account started together (two schedules whose timers
// meet, the panel beside a timer run): the second waits for the first and
// then runs; both are written and recorded, each under an id of its own,
// though they may start within one second.
TEST_F(WorkerInBed, TwoRunsOfOneAccountTogetherBothBackItUp) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
  // A package that allows both in one day.
  bed.WriteFile("/etc/kelvra/accounts/carl.yaml",
                "username: carl\nstate: active\nbackup_package:\n  max_per_day: 4\n  max_keep: 4\n");
  Undo clean([] {
    Bed::Shared().WriteFile("/etc/kelvra/accounts/carl.yaml", "username: carl\nstate: active\n");
    Bed::Shared().Sh("rm -rf /home/carl/backups /var/lib/kelvra/userbackup/carl.yaml /root/kb-two.*");
  });
  sh("rm -rf /home/carl/backups /var/lib/kelvra/userbackup/carl.yaml && mkdir -p /home/carl/site && "
     "echo hello > /home/carl/site/a.txt && chown -R carl: /home/carl/site");
  const std::string run = bed.Kelvctl() + " userbackup create --account carl";
  BedResult r = bed.Sh("(" + run + " >/root/kb-two.1 2>&1; echo rc=$? >>/root/kb-two.1) & (" + run +
                       " >/root/kb-two.2 2>&1; echo rc=$? >>/root/kb-two.2) & wait");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string one = bed.ReadFile("/root/kb-two.1"), two = bed.ReadFile("/root/kb-two.2");
  EXPECT_NE(one.find("rc=0\n"), std::string::npos) << one;
  EXPECT_NE(two.find("rc=0\n"), std::string::npos) << two;
  EXPECT_EQ(sh("ls /home/carl/backups | grep -c '^carl-[0-9]*T[0-9]*Z\\.tar$'"), "2\n") << sh("ls /home/carl/backups");
  const std::string ledger = bed.ReadFile("/var/lib/kelvra/userbackup/carl.yaml");
  std::vector<std::string> ids;
  for (size_t at = ledger.find("id: "); at != std::string::npos; at = ledger.find("id: ", at + 1))
    ids.push_back(ledger.substr(at + 4, ledger.find('\n', at) - at - 4));
  ASSERT_EQ(ids.size(), 2u) << ledger;
  EXPECT_NE(ids[0], ids[1]) << ledger;
  EXPECT_EQ(ledger.find("error:"), std::string::npos) << ledger;
}

// A destination named by a host name, on a node that allows no private
// destination: its name leads to an outside address (one the bed puts on its
// loopback for the test, with an sftp server of its own there), and the
// shipped kelvctl's host-key scan, worker and rclone reach it with nothing
// but the name and the address its check saw to resolve. A name whose check
// sees a private address is refused before any of them runs.
TEST_F(WorkerInBed, ANamedDestinationIsReachedAtTheAddressItsCheckSaw) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
  bed.WriteFile("/etc/kelvra/accounts/carl.yaml", "username: carl\nstate: active\n");
  Undo down([&] {
    bed.Exec({bed.Kelvctl(), "userbackup", "dest", "remove", "named", "--account", "carl"});
    bed.Sh("systemctl stop kv-ub-sftp2.service; sed -i '/bed.test$/d' /etc/hosts; ip addr del 203.0.113.5/32 dev lo; "
           "rm -rf /srv/ubk2");
  });
  BedResult up = bed.Sh(
      "ip addr add 203.0.113.5/32 dev lo && printf '203.0.113.5 backup.bed.test\\n127.0.0.1 inside.bed.test\\n' >> /etc/hosts && "
      "mkdir -p /srv/ubk2 && systemd-run --unit=kv-ub-sftp2 -E HOME=/root rclone serve sftp --addr 203.0.113.5:2023 "
      "--user bk --pass s3cret /srv/ubk2 && for i in $(seq 100); do (exec 3<>/dev/tcp/203.0.113.5/2023) 2>/dev/null "
      "&& exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(up.status, 0) << up.err << bed.Diagnose("kv-ub-sftp2.service");
  auto root = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args, input);
  };
  BedResult r = root({"userbackup", "dest", "add", "named", "--account", "carl", "--type", "sftp", "--host",
                      "backup.bed.test", "--port", "2023", "--user", "bk", "--path", "/n/", "--password-stdin"},
                     "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = root({"userbackup", "create", "--account", "carl", "--dest", "named"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("destination   named (sftp://bk@backup.bed.test:2023/n/)"), std::string::npos) << r.out;
  EXPECT_EQ(sh("ls /srv/ubk2/n | sed 's/carl-[0-9TZ]*/ID/' | sort -u"), "ID.json\nID.tar\n");
  r = root({"userbackup", "dest", "add", "inside", "--account", "carl", "--type", "sftp", "--host", "inside.bed.test",
            "--port", "2022", "--user", "bk", "--password-stdin"},
           "s3cret\n");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("inside.bed.test (127.0.0.1) is an address of this node or of a private network"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(root({"userbackup", "dest", "remove", "named", "--account", "carl"}).status, 0);
}

// An account whose destination accepts and never answers (a listener on the
// bed's loopback that stays silent) backs itself up through the account
// socket. Its upload runs without the node write lock: meanwhile another
// account's database user is made through the same socket and the panel
// sets the node's brand through the agent's HTTPS API (a CA, node and panel
// certificates made with openssl), each within seconds; another backup of the
// same account, asked for by the panel, is refused while the first runs, and
// the first ends once the destination goes.
TEST_F(WorkerInBed, ASilentDestinationHoldsItsOwnAccountOnly) {
  Bed& bed = Bed::Shared();
  ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: bed.host.test\nroles:\n  - db\nuser_backups:\n  allow_private_dests: true\n");
  for (const char* u : {"sela", "tomo"}) {
    BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", u});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  Undo stop([&] {
    bed.Exec({"systemctl", "stop", "kv-ub-silent.service", "kv-ub-userd5.service", "kv-ub-agent.service"});
    sh("rm -rf /etc/kelvra/agent /tmp/kv-pki");
  });
  bed.WriteFile("/tmp/kv-silent.php", "<?php\n$s = stream_socket_server('tcp://127.0.0.1:2099');\n$k = [];\n"
                                      "while ($c = stream_socket_accept($s, -1)) { $k[] = $c; }\n");
  BedResult r = bed.Sh("systemd-run --unit=kv-ub-silent php /tmp/kv-silent.php && for i in $(seq 100); do "
                       "(exec 3<>/dev/tcp/127.0.0.1/2099) 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << bed.Diagnose("kv-ub-silent.service");
  r = bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-ub-userd5 " + bed.Kelvctl() +
             " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << bed.Diagnose("kv-ub-userd5.service");
  r = bed.Sh(
      "set -e; rm -rf /tmp/kv-pki; mkdir /tmp/kv-pki; cd /tmp/kv-pki\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 2 "
      "-subj /CN=Bed-Root -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
      "2>/dev/null\n"
      "leaf() { openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.csr "
      "-subj \"$2\" 2>/dev/null; printf '%s\\n' \"$3\" > $1.ext; openssl x509 -req -in $1.csr -CA ca.crt -CAkey "
      "ca.key -set_serial $4 -days 2 -out $1.crt -extfile $1.ext 2>/dev/null; }\n"
      "leaf node /CN=node1 'subjectAltName=DNS:node1,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth' 0x1001\n"
      "leaf admin /OU=Admin/CN=panel 'extendedKeyUsage=clientAuth' 0x1002\n"
      "install -d -m 0700 /etc/kelvra/agent; cp node.crt node.key ca.crt /etc/kelvra/agent/\n"
      "systemd-run --unit=kv-ub-agent " + bed.Kelvctl() + " agent serve --listen 127.0.0.1:9871\n"
      "for i in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/9871) 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("kv-ub-agent.service");
  // The panel's call: the task it became, once the agent answered 202.
  auto panel = [&](const std::string& method, const std::string& path, const std::string& body) {
    BedResult c = bed.Exec({"curl", "-sS", "--max-time", "30", "--cacert", "/tmp/kv-pki/ca.crt", "--cert",
                            "/tmp/kv-pki/admin.crt", "--key", "/tmp/kv-pki/admin.key", "--resolve",
                            "node1:9871:127.0.0.1", "-X", method, "-d", body, "-w", "\n%{http_code}",
                            "https://node1:9871" + path});
    EXPECT_NE(c.out.find("\n202"), std::string::npos) << method << " " << path << ": " << c.out << c.err;
    const size_t at = c.out.find("\"task\": \"");
    return at == std::string::npos ? std::string() : c.out.substr(at + 9, c.out.find('"', at + 9) - at - 9);
  };
  // The task's record once it is terminal, within `seconds`; "" when it is not.
  auto finished = [&](const std::string& id, int seconds) {
    return sh(base::Sprintf("for i in $(seq %d); do grep -qE '\"state\": \"(done|failed|interrupted|cancelled)\"' "
                            "/var/lib/kelvra/tasks/%s.json && exec cat /var/lib/kelvra/tasks/%s.json; sleep 0.1; done",
                            seconds * 10, id, id));
  };
  auto as = [&](const std::string& user, std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"timeout", "60", "runuser", "-u", user, "--", bed.Kelvctl()});
    return bed.Exec(args, input);
  };
  // The node's own database port is no destination until the node allows
  // private ones, as the bed's silent listener needs.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n  - db\n");
  r = as("sela", {"userbackup", "dest", "add", "db", "--type", "ftp", "--host", "localhost", "--port", "3306",
                  "--user", "u", "--password-stdin"},
         "pw\n");
  EXPECT_NE(r.status, 0);
  for (const char* said : {"localhost (", ") is an address of this node or of a private network"})
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: bed.host.test\nroles:\n  - db\nuser_backups:\n  allow_private_dests: true\n");
  r = as("sela", {"userbackup", "dest", "add", "slow", "--type", "ftp", "--host", "127.0.0.1", "--port", "2099",
                  "--user", "u", "--password-stdin"},
         "pw\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  bed.Sh("rm -f /tmp/kv-slow.*; (runuser -u sela -- " + bed.Kelvctl() +
         " userbackup create --dest slow >/tmp/kv-slow.out 2>&1; echo $? >/tmp/kv-slow.rc) </dev/null >/dev/null "
         "2>&1 &");
  r = bed.Sh("for i in $(seq 300); do ss -Htn state established '( dport = :2099 )' | grep -q . && exit 0; "
             "sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "rclone never reached the silent destination: " << sh("cat /tmp/kv-slow.out");

  // The upload waits on its destination; the node's work goes on.
  const auto t0 = std::chrono::steady_clock::now();
  r = as("tomo", {"db", "user", "add", "tomo", "app"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string brand = panel("PUT", "/v1/brands/acme", R"({"product_name": "Acme Hosting"})");
  ASSERT_FALSE(brand.empty());
  const std::string branded = finished(brand, 20);
  EXPECT_NE(branded.find("\"state\": \"done\""), std::string::npos) << branded;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(sh("test -e /tmp/kv-slow.rc || echo running"), "running\n") << sh("cat /tmp/kv-slow.out");
  EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SELECT user FROM mysql.user WHERE user = 'tomo_app'\""), "tomo_app\n");
  EXPECT_NE(bed.ReadFile("/etc/kelvra/brands/acme.yaml").find("Acme Hosting"), std::string::npos);

  // One backup of an account at a time, whoever asks for it: a second run,
  // hers or the panel's, waits for the first rather than starting beside it.
  bed.Sh("rm -f /tmp/kv-second.*; (runuser -u sela -- " + bed.Kelvctl() +
         " userbackup create --dest slow >/tmp/kv-second.out 2>&1; echo $? >/tmp/kv-second.rc) </dev/null >/dev/null "
         "2>&1 &");
  const std::string second = panel("POST", "/v1/userbackups/sela/backups", R"({"dest": "slow"})");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(finished(second, 3), "") << "the panel's run did not wait for the first";
  EXPECT_EQ(sh("test -e /tmp/kv-second.rc || echo waiting"), "waiting\n") << sh("cat /tmp/kv-second.out");

  // The destination goes away: the run ends, failed and recorded.
  bed.Exec({"systemctl", "stop", "kv-ub-silent.service"});
  r = bed.Sh("for i in $(seq 900); do test -s /tmp/kv-slow.rc && exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(r.status, 0) << "the backup went on after its destination closed: " << sh("cat /tmp/kv-slow.out");
  EXPECT_NE(sh("cat /tmp/kv-slow.rc"), "0\n") << sh("cat /tmp/kv-slow.out");
  EXPECT_NE(sh("cat /var/lib/kelvra/userbackup/sela.yaml").find("error:"), std::string::npos);
  // Then the runs that waited have their turn, against the same closed destination.
  r = bed.Sh("for i in $(seq 900); do test -s /tmp/kv-second.rc && exit 0; sleep 0.1; done; exit 1");
  EXPECT_EQ(r.status, 0) << "the waiting run never ran: " << sh("cat /tmp/kv-second.out");
  EXPECT_NE(finished(second, 90), "") << "the panel's waiting run never ran";
}

// An account made by `kelvctl account add` on a node with the db role, with a
// MariaDB database of its own and a crontab: the archive taken as root to
// the local destination and the one the account takes through the socket to
// the bed's sftp server both carry the dump and the crontab, listed in
// meta.json, its first entry.
TEST_F(WorkerInBed, TheArchiveHoldsTheAccountsDatabaseAndCrontab) {
  Bed& bed = Bed::Shared();
  ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: bed.host.test\nroles:\n  - db\nuser_backups:\n  allow_private_dests: true\n");
  BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", "dina"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = bed.Sh("set -e; echo '0 3 * * * /usr/bin/true nightly' | crontab -u dina -\n"
             "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS dina_shop; CREATE DATABASE dina_shop; "
             "CREATE TABLE dina_shop.orders (id INT PRIMARY KEY, item VARCHAR(32)); "
             "INSERT INTO dina_shop.orders VALUES (7, 'kept-in-the-dump');\"\n"
             "rm -rf /srv/ubk/dina /home/dina/backups /var/lib/kelvra/userbackup/dina.yaml");
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // What every archive of dina must hold, whichever way it was taken.
  auto holds = [&](const std::string& tar) {
    SCOPED_TRACE(tar);
    const std::string names = sh("tar -tf " + tar);
    EXPECT_EQ(names.rfind("meta.json\n", 0), 0u) << names;
    EXPECT_NE(names.find("\ndb/dina_shop.sql\n"), std::string::npos) << names;
    EXPECT_NE(names.find("\ncron/crontab\n"), std::string::npos) << names;
    kelvra::archive::AccountMeta meta;
    const std::string text = sh("tar -xOf " + tar + " meta.json");
    ASSERT_TRUE(kelvra::base::UnmarshalJSON(text, meta)) << text;
    EXPECT_EQ(meta.Account.Username, "dina");
    ASSERT_EQ(meta.Databases.size(), 1u) << text;
    EXPECT_EQ(meta.Databases[0].Name, "dina_shop");
    EXPECT_EQ(meta.Databases[0].Dump, "db/dina_shop.sql");
    EXPECT_EQ(meta.Contents.Databases, 1);
    EXPECT_GT(meta.Contents.DatabaseBytes, 0);
    EXPECT_EQ(meta.Cron, "cron/crontab");
    EXPECT_EQ(sh("tar -xOf " + tar + " db/dina_shop.sql | grep -c -e 'CREATE TABLE .orders.' -e \"(7,'kept-in-the-dump')\""),
              "2\n");
    EXPECT_EQ(sh("tar -xOf " + tar + " cron/crontab"), "0 3 * * * /usr/bin/true nightly\n");
  };

  r = bed.Exec({bed.Kelvctl(), "userbackup", "create", "--account", "dina"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 databases"), std::string::npos) << r.out;
  const std::string local = sh("ls /home/dina/backups/*.tar");
  ASSERT_EQ(std::count(local.begin(), local.end(), '\n'), 1) << local;
  holds(local.substr(0, local.size() - 1));
  EXPECT_EQ(sh("stat -c '%U %a' " + local), "dina 600\n");

  Undo stop([&] { bed.Exec({"systemctl", "stop", "kv-ub-userd3.service"}); });
  BedResult serve = bed.Sh("rm -f /run/kelvra/user.sock; systemd-run --unit=kv-ub-userd3 " + bed.Kelvctl() +
                           " user serve && for i in $(seq 100); do test -S /run/kelvra/user.sock && exit 0; "
                           "sleep 0.1; done; exit 1");
  ASSERT_EQ(serve.status, 0) << bed.Diagnose("kv-ub-userd3.service");
  auto as = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"runuser", "-u", "dina", "--", bed.Kelvctl()});
    return bed.Exec(args, input);
  };
  r = as({"userbackup", "dest", "add", "off", "--type", "sftp", "--host", "127.0.0.1", "--port", "2022", "--user", "bk",
          "--path", "/dina/", "--password-stdin"},
         "s3cret\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  r = as({"userbackup", "create", "--dest", "off"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  bed.Exec({"systemctl", "stop", "kv-ub-userd3.service"});
  const std::string remote = sh("ls /srv/ubk/dina/*.tar");
  ASSERT_EQ(std::count(remote.begin(), remote.end(), '\n'), 1) << remote;
  holds(remote.substr(0, remote.size() - 1));
}

// Her backup under way, its dumps of three of her databases held by her
// own login's idle session that keeps their tables locked, each for its
// lock wait: her removal is refused at once and changes nothing (her user,
// home, databases and record stay); the backup then ends on its own, those
// three named and her other database in it, and a removal afterwards takes
// all of her.
TEST_F(WorkerInBed, ARemovalBesideHerBackupRefusesAndLeavesHerWhole) {
  Bed& bed = Bed::Shared();
  ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n  - db\n");
  BedResult r = bed.Exec({bed.Kelvctl(), "account", "add", "erin"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Undo clean([&] {
    bed.Exec({"systemctl", "stop", "kv-ub-hold.service"});
    bed.Sh("for i in $(seq 600); do test -s /root/kv-rmbk.rc && break; sleep 0.1; done; " + bed.Kelvctl() +
           " account remove erin --force >/dev/null 2>&1; rm -f /root/kv-rmbk.*; systemctl reset-failed "
           "kv-ub-hold.service kv-ub-rmbk.service 2>/dev/null; true");
  });
  const std::vector<std::string> held = {"erin_a", "erin_b", "erin_c"};
  std::string make = "CREATE DATABASE erin_shop; CREATE TABLE erin_shop.t (id INT PRIMARY KEY); INSERT INTO erin_shop.t "
                     "VALUES (41); CREATE USER erin_app@localhost IDENTIFIED BY 'app-password-1';";
  for (const std::string& d : held)
    make += "CREATE DATABASE " + d + "; CREATE TABLE " + d + ".t (id INT); GRANT ALL ON " + d +
            ".* TO erin_app@localhost;";
  r = bed.Exec({"mysql", "--protocol=socket", "-e", make});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  sh("rm -f /root/kv-rmbk.*");
  bed.WriteFile("/root/kv-ub-hold.sql", "LOCK TABLES erin_a.t WRITE, erin_b.t WRITE, erin_c.t WRITE;\n");
  r = bed.Exec({"systemd-run", "--unit=kv-ub-hold", "sh", "-c",
                "(cat /root/kv-ub-hold.sql; sleep 600) | MYSQL_PWD=app-password-1 mysql -u erin_app erin_a"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string locked = "mysql --protocol=socket -N -e 'SHOW OPEN TABLES FROM erin_c WHERE In_use > 0' | grep -q t";
  ASSERT_EQ(bed.Sh("for i in $(seq 600); do " + locked + " && exit 0; sleep 0.1; done; exit 1").status, 0)
      << "her tables were never locked";
  const std::string seen = "for i in $(seq 600); do mysql --protocol=socket -N -e 'SHOW PROCESSLIST' | grep -q ";
  r = bed.Exec({"systemd-run", "--unit=kv-ub-rmbk", "sh", "-c",
                bed.Kelvctl() + " userbackup create --account erin >/root/kv-rmbk.out 2>&1; echo $? >/root/kv-rmbk.rc"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(bed.Sh(seen + "'Waiting for table metadata lock' && exit 0; sleep 0.1; done; exit 1").status, 0)
      << "her backup never reached its dump: " << bed.ReadFile("/root/kv-rmbk.out");

  // Bounded: a removal that went ahead would wait for her table too.
  r = bed.Exec({"timeout", "60", bed.Kelvctl(), "account", "remove", "erin", "--force"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("a customer backup of account erin is running; remove the account once it is done"),
            std::string::npos)
      << r.err;
  // She is whole, her backup still under way.
  EXPECT_EQ(sh("test -f /etc/kelvra/accounts/erin.yaml && id -u erin >/dev/null && test -d /home/erin && "
               "test -d /var/lib/kelvra/backup/accounts/erin && echo whole"),
            "whole\n");
  EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SHOW DATABASES LIKE 'erin_shop'\""), "erin_shop\n");
  EXPECT_EQ(bed.ReadFile("/root/kv-rmbk.rc"), "") << "the backup ended before its dump could";

  // Her lock still held, the backup ends on its own.
  r = bed.Sh("for i in $(seq 1200); do test -s /root/kv-rmbk.rc && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(r.status, 0) << "her backup waited for her lock: " << bed.ReadFile("/root/kv-rmbk.out");
  EXPECT_EQ(bed.Sh(locked).status, 0) << "her lock went before her backup ended";
  ASSERT_EQ(bed.Exec({"systemctl", "stop", "kv-ub-hold.service"}).status, 0);
  EXPECT_EQ(bed.ReadFile("/root/kv-rmbk.rc"), "0\n") << bed.ReadFile("/root/kv-rmbk.out");
  for (const std::string& d : held)
    EXPECT_NE(bed.ReadFile("/root/kv-rmbk.out")
                  .find("the database " + d + " (account erin) was not archived: not taken: a session holds a lock "
                        "on \"t\", which its dump waited for past 10s"),
              std::string::npos)
        << d << "\n" << bed.ReadFile("/root/kv-rmbk.out");
  const std::string tar = sh("ls /home/erin/backups/erin-*.tar");
  ASSERT_EQ(std::count(tar.begin(), tar.end(), '\n'), 1) << tar;
  EXPECT_EQ(sh("tar -xOf " + tar.substr(0, tar.size() - 1) + " db/erin_shop.sql | grep -c '(41)'"), "1\n");
  EXPECT_NE(bed.ReadFile("/var/lib/kelvra/userbackup/erin.yaml").find("id: erin-"), std::string::npos);

  // Afterwards she goes whole.
  r = bed.Exec({bed.Kelvctl(), "account", "remove", "erin", "--force"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh("test -e /etc/kelvra/accounts/erin.yaml || id erin >/dev/null 2>&1 || test -e /home/erin || "
               "test -e /var/lib/kelvra/backup/accounts/erin || test -e /var/lib/kelvra/userbackup/erin.yaml || "
               "echo gone"),
            "gone\n");
  EXPECT_EQ(sh("mysql --protocol=socket -N -e \"SHOW DATABASES LIKE 'erin_shop'\""), "");
}

}  // namespace
}  // namespace kelvra::testing
