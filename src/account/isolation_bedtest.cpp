// The session cage for real: the shipped kelvctl turns isolation on in the
// daemon test bed (a booted systemd with the real pam_namespace, su, usermod
// and mount), and su sessions of two accounts are looked at from inside.
// Quotas are stand-ins as in account_bedtest.cpp: the bed's root has none.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class IsolationInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
    bed.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\nexit 0\n", 0755);
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
    // The wrapper links to the installed program's path.
    ASSERT_EQ(bed.Exec({"ln", "-sfn", bed.Kelvctl(), "/usr/bin/kelvctl"}).status, 0);
  }
  static void TearDownTestSuite() {
    Bed& bed = Bed::Shared();
    kelvctl({"isolation", "set", "off"});
    for (const char* u : {"isoalice", "isobob", "isocarol"}) kelvctl({"account", "remove", u, "--force"});
    bed.Exec({"rm", "-f", "/usr/bin/kelvctl", "/usr/sbin/kelvra-shell"});
  }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  static std::string sh(const std::string& script) { return Bed::Shared().Sh(script).out; }
  // A login session of the user, in a new session without a terminal.
  static BedResult session(const std::string& user, const std::string& script) {
    return Bed::Shared().Exec({"setsid", "-w", "su", "-s", "/bin/sh", "-l", user, "--session-command", script});
  }
};

TEST_F(IsolationInBed, SetBasicCagesSessionsAndOffRestoresEveryFile) {
  Bed& bed = Bed::Shared();
  for (const char* u : {"isoalice", "isobob", "isocarol"}) {
    BedResult r = kelvctl({"account", "add", u, "--disk", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ASSERT_EQ(bed.Sh("printf 'ssh: shell\\nshell: /bin/bash\\n' >>/etc/kelvra/accounts/isoalice.yaml && "
                   "printf 'ssh: sftp\\n' >>/etc/kelvra/accounts/isobob.yaml")
                .status,
            0);
  const std::string stacks =
      "cat /etc/pam.d/sshd /etc/pam.d/cron /etc/pam.d/su /etc/pam.d/runuser /etc/pam.d/systemd-user";
  const std::string stacksBefore = sh(stacks);
  // logind's runtime directories (/run/user/<uid>) come and go with the
  // accounts' sessions wherever pam_systemd is installed, as on most nodes.
  const std::string mounts = "cut -d' ' -f5 /proc/1/mountinfo | grep -v '^/run/user/' | sort";
  const std::string mountsBefore = sh(mounts);

  BedResult r = kelvctl({"isolation", "set", "basic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] isolation basic — accounts see their own home"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("PAM namespace module"), std::string::npos) << "the bed's libpam-modules is too old: " << r.err;
  EXPECT_EQ(sh("getent passwd isoalice isobob isocarol | cut -d: -f1,7"),
            "isoalice:/usr/sbin/kelvra-shell\nisobob:/usr/sbin/kelvra-shell\nisocarol:/usr/sbin/nologin\n");
  EXPECT_EQ(sh("grep ^iso /etc/kelvra/rendered/ssh/access"),
            "isoalice:shell:yes:/bin/bash\nisobob:sftp:yes:/bin/bash\nisocarol:off:yes:/bin/bash\n");
  r = kelvctl({"isolation", "status"});
  EXPECT_NE(r.out.find("sessions   sshd, cron, su, runuser, systemd-user\n"
                       "rendered   namespace.conf yes, namespace.init yes, kelvra-shell yes\n"),
            std::string::npos)
      << r.out;

  // A process of another account, which the cage must hide.
  ASSERT_EQ(bed.Sh("setpriv --reuid=isobob --regid=isobob --clear-groups sleep 120 >/dev/null 2>&1 &").status, 0);
  r = session("isoalice",
              "ls -A /home; echo ---; ls -A /etc/kelvra; echo ---; stat -c %U /proc/[0-9]* | sort -u; echo ---; "
              "cat /run/kelvra/cage/user /run/kelvra/cage/access /run/kelvra/cage/shell");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "isoalice\n---\n---\nisoalice\n---\nisoalice\nshell\n/bin/bash\n") << r.err;

  // Each caged session has a /tmp and a /dev/shm of its own: what one
  // leaves there, another (of any account) and the host never see.
  ASSERT_EQ(bed.Sh("rm -f /tmp/kv-mark /dev/shm/kv-mark").status, 0);
  r = session("isoalice", "echo a >/tmp/kv-mark && echo a >/dev/shm/kv-mark && ls -A /tmp /dev/shm && "
                          "stat -f -c %T /tmp /dev/shm");
  EXPECT_EQ(r.out, "/dev/shm:\nkv-mark\n\n/tmp:\nkv-mark\ntmpfs\ntmpfs\n") << r.err;
  for (const char* u : {"isobob", "isoalice"}) {
    r = session(u, "ls -A /tmp /dev/shm");
    EXPECT_EQ(r.out, "/dev/shm:\n\n/tmp:\n") << u << ": " << r.err;
  }
  EXPECT_EQ(sh("ls /tmp/kv-mark /dev/shm/kv-mark 2>/dev/null; true"), "");

  // Without a line in the access file: a cage, but no markers, and the
  // restricted shell refuses the session.
  ASSERT_EQ(bed.Sh("sed -i '/^isocarol:/d' /etc/kelvra/rendered/ssh/access").status, 0);
  r = session("isocarol", "ls -A /home; ls /run/kelvra/cage; /usr/sbin/kelvra-shell -c true 2>&1; echo status $?");
  EXPECT_EQ(r.out,
            "isocarol\nhome\nkelvra-shell: this account is not set up for SSH on this node — an administrator can "
            "repair it with `kelvctl reconcile` (account isocarol)\nstatus 1\n")
      << r.err;
  EXPECT_EQ(sh(mounts), mountsBefore) << "the host's mount table is unchanged";

  r = kelvctl({"isolation", "set", "off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh(stacks), stacksBefore);
  EXPECT_EQ(sh("test -e /etc/security/namespace.d/kelvra.conf && echo conf; "
               "test -e /etc/kelvra/rendered/isolation/namespace.init && echo init; true"),
            "");
  EXPECT_EQ(sh("getent passwd isoalice isobob isocarol | cut -d: -f1,7"),
            "isoalice:/bin/bash\nisobob:/usr/sbin/kelvra-shell\nisocarol:/usr/sbin/nologin\n");
  r = session("isoalice", "ls -A /home | wc -l");
  EXPECT_NE(r.out, "1\n") << "off: every home is visible again";
  bed.Exec({"pkill", "-KILL", "-u", "isobob"});
}

}  // namespace
}  // namespace kelvra::testing
