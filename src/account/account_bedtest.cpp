// The shipped kelvctl inside the daemon test bed: a booted systemd with a
// real user database and MariaDB. The bed's kernel has no quota support on
// its root, so quotaon and setquota are stand-ins in /usr/local/sbin that
// record their calls; everything else (useradd, usermod, userdel, chmod,
// mysql, systemctl) is the real thing. The suite has a bed of its own: it
// watches the node's first reconcile, and counts every account on it.
#include <gtest/gtest.h>

#include <memory>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::testing {
namespace {

class AccountsInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    own() = std::make_unique<Bed>();
    Prepare(*own());
  }
  static void TearDownTestSuite() { own().reset(); }
  // The quota stand-ins, a web and db node, and its database server.
  static void Prepare(Bed& bed) {
    bed.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
    bed.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\necho \"setquota $*\" >>/run/quota.log\n", 0755);
    // The bed's fail2ban lacks python3-systemd, so the journal-reading sshd
    // jail is off and fail2ban keeps running with the jails it can serve.
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - web\n    - db\n"
                                           "firewall:\n    watch:\n        disabled:\n            - sshd\n");
    BedResult db = bed.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(db.status, 0) << db.err << bed.Diagnose("mariadb.service");
  }
  static std::unique_ptr<Bed>& own() {
    static std::unique_ptr<Bed> bed;
    return bed;
  }
  BedResult kelvctl(std::vector<std::string> args) { return kelvctl(*own(), std::move(args)); }
  static BedResult kelvctl(Bed& bed, std::vector<std::string> args) {
    args.insert(args.begin(), bed.Kelvctl());
    return bed.Exec(args);
  }
  std::string sh(const std::string& script) { return own()->Sh(script).out; }
  static std::string sh(Bed& bed, const std::string& script) { return bed.Sh(script).out; }
};

TEST_F(AccountsInBed, AddSuspendListAndRemoveWithTheShippedBinary) {
  // The node's first reconcile is watched on a bed of its own, whichever
  // cases of the suite ran before.
  Bed bed;
  ASSERT_NO_FATAL_FAILURE(Prepare(bed));
  BedResult r = kelvctl(bed, {"account", "add", "bob", "--disk", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first reconcile of a web and db node also starts the log watchers,
  // bounds sshd's connections before login, converges the database server
  // (its configuration files are new) and writes the default PHP policy.
  EXPECT_EQ(r.out, "[kelvra] watchers started: sshd (off)\n"
                   "[kelvra] sshd keeps 10 connections before login of one source\n"
                   "[kelvra] mariadb configuration changed — restarting\n"
                   "[kelvra] root@localhost authenticates by unix socket\n"
                   "[kelvra] wrote the default PHP policy to /etc/kelvra/php-policy.yaml\n"
                   "[kelvra] account bob created (type user, cpu 100%, mem 1024 MB, disk 100 MB)\n");
  EXPECT_EQ(sh(bed, "stat -c '%a %U:%G %n' /home/bob /home/bob/domains /home/bob/tmp /home/bob/logs"),
            "710 bob:www-data /home/bob\n755 bob:bob /home/bob/domains\n700 bob:bob /home/bob/tmp\n"
            "755 bob:bob /home/bob/logs\n");
  EXPECT_EQ(bed.ReadFile("/run/quota.log"), "setquota -u bob 97280 102400 9500 10000 /\n");
  EXPECT_EQ(sh(bed, "getent passwd bob | cut -d: -f6,7"), "/home/bob:/usr/sbin/nologin\n");

  r = kelvctl(bed, {"account", "suspend", "bob", "--reason", "payment", "--actor", "billing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[kelvra] account bob → suspended (payment)\n");
  EXPECT_EQ(sh(bed, "passwd -S bob | cut -d' ' -f2"), "L\n");
  r = kelvctl(bed, {"account", "list"});
  EXPECT_EQ(r.out,
            "ACCOUNT          TYPE      STATE      OWNER     LIMITS\n"
            "bob              user      suspended            cpu 100% · mem 1024M · disk 100M\n");

  // The account's phpMyAdmin sign-on login and its password file.
  ASSERT_EQ(bed.Exec({"mysql", "--protocol=socket", "-e", "CREATE USER `bob_pma`@`localhost`"}).status, 0);
  bed.WriteFile("/etc/kelvra/secrets/webapps/pma-bob.pass", "secret", 0600);
  // The account's databases and logins; bob1's share the prefix but not the account.
  ASSERT_EQ(bed.Exec({"mysql", "--protocol=socket", "-e",
                      "CREATE DATABASE `bob_shop`; CREATE DATABASE `bob1_x`; CREATE DATABASE `bobx`;"
                      "CREATE USER `bob_app`@`localhost`; CREATE USER `bob1_app`@`localhost`"})
                .status,
            0);

  // A process of the user makes userdel refuse: the record stays.
  ASSERT_EQ(bed.Sh("setpriv --reuid=bob --regid=bob --clear-groups sleep 300 >/dev/null 2>&1 &").status, 0);
  r = kelvctl(bed, {"account", "remove", "bob", "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("userdel --remove bob: exit status 8"), std::string::npos) << r.err;
  EXPECT_NE(bed.ReadFile("/etc/kelvra/accounts/bob.yaml"), "");
  bed.Exec({"pkill", "-KILL", "-u", "bob"});
  for (int i = 0; i < 50 && bed.Exec({"pgrep", "-u", "bob"}).status == 0; i++) bed.Exec({"sleep", "0.1"});

  r = kelvctl(bed, {"account", "remove", "bob", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[kelvra] account bob (user) removed\n");
  EXPECT_EQ(bed.Exec({"id", "bob"}).status, 1);
  EXPECT_EQ(sh(bed, "test -e /home/bob && echo home left; test -e /etc/kelvra/accounts/bob.yaml && echo record left; "
               "test -e /etc/kelvra/secrets/webapps/pma-bob.pass && echo password left; true"),
            "");
  EXPECT_EQ(sh(bed, "mysql --protocol=socket -N -e \"SELECT COUNT(*) FROM mysql.user WHERE user = 'bob_pma'\""), "0\n");
  EXPECT_EQ(sh(bed, "mysql --protocol=socket -N -e \"SHOW DATABASES LIKE 'bob%'\""), "bob1_x\nbobx\n");
  EXPECT_EQ(sh(bed, "mysql --protocol=socket -N -e \"SELECT user FROM mysql.user WHERE user LIKE 'bob%' ORDER BY user\""),
            "bob1_app\n");
  EXPECT_EQ(kelvctl(bed, {"account", "list"}).out, "no accounts\n");
}

// What an account leaves where any user can write, and in the kernel's IPC
// tables, goes with it: a 0600 file in /run/lock, a POSIX message queue and
// a System V segment, queue and semaphore set. The next account gets
// another uid, with no warning, and the departed uid finds none of them.
TEST_F(AccountsInBed, NothingOfARemovedAccountReachesTheNextOnItsUid) {
  Bed& bed = *own();
  ASSERT_EQ(sh("findmnt -n -o FSTYPE /dev/mqueue"), "mqueue\n") << "the bed has no POSIX message queues to leave";
  BedResult r = kelvctl({"account", "add", "jay"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string uid = sh("id -u jay");
  ASSERT_FALSE(uid.empty());
  // The uid's objects in the kernel's tables: type, id, owner (shm, msg: the
  // 8th and 10th columns; sem: the 5th and 7th).
  const std::string u = "u=" + uid.substr(0, uid.size() - 1) + "; ";
  const std::string ipcOfUid =
      u + "awk -v u=$u 'FNR>1 && ($8==u || $10==u) {print FILENAME, $2}' /proc/sysvipc/shm /proc/sysvipc/msg; " + u +
      "awk -v u=$u 'FNR>1 && ($5==u || $7==u) {print FILENAME, $2}' /proc/sysvipc/sem";
  // Makes (or only opens) the POSIX message queue /jay-queue.
  bed.WriteFile("/run/mq-try.py",
                "import ctypes, os, sys\n"
                "rt = ctypes.CDLL('librt.so.1', use_errno=True)\n"
                "flags = os.O_RDWR | (os.O_CREAT if sys.argv[1] == 'make' else 0)\n"
                "fd = rt.mq_open(b'/jay-queue', flags, 0o600, None)\n"
                "print('opened' if fd >= 0 else os.strerror(ctypes.get_errno()))\n",
                0644);
  ASSERT_EQ(bed.Sh("setpriv --reuid=jay --regid=jay --clear-groups sh -c "
                   "'umask 077; echo secret >/run/lock/jay-secret; ipcmk -M 4096 >/dev/null; ipcmk -Q >/dev/null; "
                   "ipcmk -S 1 >/dev/null; python3 /run/mq-try.py make'")
                .out,
            "opened\n");
  ASSERT_EQ(sh("stat -c '%a %U' /run/lock/jay-secret; ls /dev/mqueue"), "600 jay\njay-queue\n");
  ASSERT_EQ(sh("{ " + ipcOfUid + "; } | wc -l"), "3\n");

  r = kelvctl({"account", "remove", "jay", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh("ls /run/lock/jay-secret /dev/mqueue/jay-queue 2>/dev/null; " + ipcOfUid), "");

  r = kelvctl({"account", "add", "jay2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("still owns"), std::string::npos) << r.err;
  EXPECT_NE(sh("id -u jay2"), uid);
  const std::string n = uid.substr(0, uid.size() - 1);
  EXPECT_EQ(bed.Sh("setpriv --reuid=" + n + " --regid=" + n + " --clear-groups sh -c "
                   "'cat /run/lock/jay-secret 2>/dev/null | grep -c ^secret; python3 /run/mq-try.py open'")
                .out,
            "0\nNo such file or directory\n");
  EXPECT_EQ(kelvctl({"account", "remove", "jay2", "--force"}).status, 0);
  bed.Exec({"rm", "-f", "/run/mq-try.py"});
}

// The kernel keyrings that outlive a uid's processes (her persistent
// keyring, kept three days whether or not the user exists, and her user
// keyring) are emptied with the account: what kyla kept there is gone from
// her uid, which kyla2 does not get.
TEST_F(AccountsInBed, AKeyringKeyOfARemovedAccountIsGoneForTheNextOnItsUid) {
  Bed& bed = *own();
  BedResult r = kelvctl({"account", "add", "kyla"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string uid = sh("id -u kyla");
  // Puts a key in her persistent and her user keyring, or finds them.
  bed.WriteFile("/run/keys-try.py",
                "import ctypes, sys\n"
                "libc = ctypes.CDLL(None, use_errno=True)\n"
                "L = ctypes.c_long\n"
                "persistent = libc.syscall(L(250), L(22), L(-1), L(-2))\n"  // KEYCTL_GET_PERSISTENT, own uid
                "rings = ((persistent, b'kyla-persistent'), (-4, b'kyla-user'))\n"  // KEY_SPEC_USER_KEYRING
                "if sys.argv[1] == 'put':\n"
                "    for ring, name in rings:\n"
                "        libc.syscall(L(248), b'user', name, b's3cret', L(6), L(ring))\n"  // add_key
                "out = []\n"
                "for ring, name in rings:\n"
                "    found = libc.syscall(L(250), L(10), L(ring), b'user', name, L(0))\n"  // KEYCTL_SEARCH
                "    out.append('found' if found >= 0 else 'none')\n"
                "print(' '.join(out))\n",
                0644);
  ASSERT_EQ(bed.Sh("setpriv --reuid=kyla --regid=kyla --clear-groups python3 /run/keys-try.py put").out,
            "found found\n");

  r = kelvctl({"account", "remove", "kyla", "--force"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kelvctl({"account", "add", "kyla2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(sh("id -u kyla2"), uid);
  const std::string n = uid.substr(0, uid.size() - 1);
  EXPECT_EQ(bed.Sh("setpriv --reuid=" + n + " --regid=" + n + " --clear-groups python3 /run/keys-try.py find").out,
            "none none\n");
  EXPECT_EQ(kelvctl({"account", "remove", "kyla2", "--force"}).status, 0);
  bed.Exec({"rm", "-f", "/run/keys-try.py"});
}

// A departed account's set-uid copy of python3 where the removal cannot
// reach it (a world-writable chain 20 levels deep under /var/tmp, a 0770
// directory of bob's that an access list opens to her): the removal says
// where it could not look, and the next account never gets her uid, so
// what bob runs of the copy owns nothing of the new account's.
TEST_F(AccountsInBed, ASetUidCopyTheRemovalCannotReachOwnsNothingOfTheNextAccount) {
  Bed& bed = *own();
  Undo gone([&] {
    bed.Sh("rm -rf /var/tmp/kv-chain /var/tmp/kv-acl /run/kv-try.py /run/kv-acl.py; for a in kvbob kbleave kbnewc kbleavd kbnewd; "
           "do " + bed.Kelvctl() + " account remove $a --force >/dev/null 2>&1; done; true");
  });
  ASSERT_EQ(kelvctl({"account", "add", "kvbob"}).status, 0);
  const std::string asBob = "setpriv --reuid=kvbob --regid=kvbob --clear-groups ";
  BedResult r = bed.Sh("set -e; mkdir -p /var/tmp/kv-chain; chmod 1777 /var/tmp/kv-chain; d=/var/tmp/kv-chain; "
                       "for i in $(seq 20); do d=$d/d; " + asBob + "mkdir -m 0777 $d; done; " + asBob +
                       "mkdir -m 0770 /var/tmp/kv-acl; echo $d");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string deep = r.out.substr(0, r.out.size() - 1);
  // Run by the copy: its effective uid, then whether it reads the new
  // account's private file and writes into her home.
  bed.WriteFile("/run/kv-try.py",
                "import os, sys\n"
                "print(os.geteuid())\n"
                "for path, mode in ((sys.argv[1] + '/domains/private', 'r'), (sys.argv[1] + '/domains/planted', 'w')):\n"
                "    try:\n"
                "        open(path, mode)\n"
                "        print('reached')\n"
                "    except OSError:\n"
                "        print('refused')\n",
                0644);
  // Gives a uid rwx on a directory through its access list (what setfacl
  // -m u:<uid>:rwx writes): owner, the uid, group, mask, others.
  bed.WriteFile("/run/kv-acl.py",
                "import os, struct, sys\n"
                "entries = ((1, 7, 0xffffffff), (2, 7, int(sys.argv[2])), (4, 7, 0xffffffff), (0x10, 7, 0xffffffff),\n"
                "           (0x20, 0, 0xffffffff))\n"
                "os.setxattr(sys.argv[1], 'system.posix_acl_access',\n"
                "            struct.pack('<I', 2) + b''.join(struct.pack('<HHI', *e) for e in entries))\n",
                0644);
  // Each case: the departed account, where her copy lies, the next account,
  // and why the search did not look there.
  const struct {
    const char* leaving;
    std::string place;
    const char* next;
    const char* unlooked;
  } cases[] = {
      {"kbleave", deep, "kbnewc", "more than 16 levels below its mount point"},
      {"kbleavd", "/var/tmp/kv-acl", "kbnewd", "a directory others enter through its access list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaving);
    const std::string leaving = c.leaving, next = c.next;
    ASSERT_EQ(kelvctl({"account", "add", leaving}).status, 0);
    const std::string uidLine = sh("id -u " + leaving), uid = uidLine.substr(0, uidLine.size() - 1);
    const std::string copy = c.place + "/py-" + leaving;
    r = bed.Sh("set -e; test " + c.place + " != /var/tmp/kv-acl || python3 /run/kv-acl.py /var/tmp/kv-acl " + uid +
               "; setpriv --reuid=" + leaving +
               " --regid=" + leaving + " --clear-groups sh -c 'cp /usr/bin/python3 " + copy + " && chmod 4755 " +
               copy + "'; stat -c %U:%a " + copy);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, leaving + ":4755\n");
    r = kelvctl({"account", "remove", leaving, "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("could not look everywhere"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.unlooked), std::string::npos) << r.err;
    ASSERT_EQ(sh("stat -c %u " + copy), uidLine) << "the copy stays where the search did not go";

    r = kelvctl({"account", "add", next});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(sh("id -u " + next), uidLine);
    r = bed.Sh("set -e; cd /home/" + next + "/domains; echo secret >private; chown " + next + ": private; "
               "chmod 600 private");
    ASSERT_EQ(r.status, 0) << r.err;
    // bob runs the copy: it acts as the departed uid, which owns nothing of
    // the new account's.
    r = bed.Sh(asBob + copy + " /run/kv-try.py /home/" + next);
    EXPECT_EQ(r.out, uidLine + "refused\nrefused\n") << r.err;
    EXPECT_EQ(sh("find /home/" + next + " -uid " + uid), "");
  }
}

}  // namespace
}  // namespace kelvra::testing
