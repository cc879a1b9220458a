// The destination operations with the shipped kelvctl inside the daemon test
// bed: as root on the command line, and as account users through the account
// socket served by `kelvctl user serve` under the bed's systemd, with real
// unix users, their homes, rclone and OpenSSL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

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
  bed.WriteFile("/etc/kelvra/accounts/ann.yaml", saved);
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

}  // namespace
}  // namespace kelvra::testing
