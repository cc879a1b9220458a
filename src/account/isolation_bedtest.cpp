// The session cage for real: the shipped kelvctl turns isolation on in the
// daemon test bed (a booted systemd with the real pam_namespace, su, usermod
// and mount), and su sessions of two accounts are looked at from inside.
// Quotas are stand-ins as in account_bedtest.cpp: the bed's root has none.
#include <gtest/gtest.h>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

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
  // Adds the account, its record's SSH settings (YAML lines) then appended.
  static void addAccount(const std::string& user, const std::string& ssh = "") {
    BedResult r = kelvctl({"account", "add", user, "--disk", "100"});
    ASSERT_EQ(r.status, 0) << user << ": " << r.err;
    if (!ssh.empty()) {
      ASSERT_EQ(Bed::Shared().Sh("printf '%s' '" + ssh + "' >>/etc/kelvra/accounts/" + user + ".yaml").status, 0);
    }
  }
  // A login session of the user, in a new session without a terminal.
  static BedResult session(const std::string& user, const std::string& script) {
    return Bed::Shared().Exec({"setsid", "-w", "su", "-s", "/bin/sh", "-l", user, "--session-command", script});
  }
};

TEST_F(IsolationInBed, SetBasicCagesSessionsAndOffRestoresEveryFile) {
  Bed& bed = Bed::Shared();
  for (const auto& [u, ssh] : std::vector<std::pair<std::string, std::string>>{
           {"isoalice", "ssh: shell\nshell: /bin/bash\n"}, {"isobob", "ssh: sftp\n"}, {"isocarol", ""}}) {
    addAccount(u, ssh);
    if (HasFatalFailure()) return;
  }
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
            "isocarol\ncopies\nhome\nkelvra-shell: this account is not set up for SSH on this node — an administrator can "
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

// The login records name whoever logs in, when and from where: utmp (who,
// w, users), wtmp and its rolled copy (last), btmp (lastb), lastlog and
// faillog, and so do systemd's sessions, users, scopes and units, and the
// user and group databases. Beside a session of isofrank's over the bed's
// real sshd and a failed login of his, records of isogus written into the
// node's own files (all of them open to all before isolation) and a group of
// the system's with both isoerin and isofrank in it, isoerin's sessions read
// none of it: the login records are closed to her, systemd's records are
// empty, and the tools and the databases name nobody but her. The node's
// files keep what they held and still gain the caged sessions' logins from
// sshd; isolation off gives them Debian's modes again.
TEST_F(IsolationInBed, HerSessionsReadNoOtherAccountsLoginsNorNames) {
  Bed& bed = Bed::Shared();
  const std::vector<std::string> recordFiles = {"/run/utmp",        "/var/log/wtmp",    "/var/log/wtmp.1",
                                                "/var/log/btmp",    "/var/log/lastlog", "/var/log/faillog",
                                                "/etc/logrotate.d/wtmp"};
  std::string files;
  for (const std::string& f : recordFiles) files += " " + f;
  ASSERT_EQ(bed.Sh("rm -rf /root/kv-records && mkdir /root/kv-records && for f in" + files +
                   "; do [ ! -e $f ] || cp -a $f /root/kv-records/; done")
                .status,
            0);
  const bool sshWasUp = bed.Sh("systemctl is-active --quiet ssh").status == 0;
  Undo undo([&] {
    for (const char* u : {"isoerin", "isofrank"}) bed.Exec({"pkill", "-KILL", "-u", u});
    if (!sshWasUp) bed.Exec({"systemctl", "stop", "ssh"});
    kelvctl({"isolation", "set", "off"});
    bed.Sh("for f in" + files + "; do if [ -e /root/kv-records/${f##*/} ]; then cp -a /root/kv-records/${f##*/} $f; "
           "else rm -f $f; fi; done; rm -rf /root/kv-records");
    for (const char* u : {"isoerin", "isofrank", "isogus"}) kelvctl({"account", "remove", u, "--force"});
    bed.Exec({"groupdel", "kvshare"});
    bed.Sh("rm -f /run/kelvra/php/isofrank-82.sock /var/log/kelvra/php/isofrank-82.error.log; "
           "rmdir /run/kelvra/php /var/log/kelvra/php 2>/dev/null; true");
  });
  for (const char* u : {"isoerin", "isofrank", "isogus"}) {
    addAccount(u, std::string(u) == "isogus" ? "" : "ssh: shell\nshell: /bin/bash\n");
    if (HasFatalFailure()) return;
  }
  // The bed has no logrotate; its wtmp rule as the logrotate package ships
  // it stands in for one.
  const std::string rule = "# no packages own wtmp -- we'll rotate it here\n/var/log/wtmp {\n    missingok\n"
                           "    monthly\n    create 0664 root utmp\n    minsize 1M\n    rotate 1\n}\n";
  bed.WriteFile("/etc/logrotate.d/wtmp", rule);

  // isogus's records in the node's files, as a login of his from afar and
  // its end, an earlier one in the rolled wtmp, a failed one, his last login
  // and his failure count.
  const std::string gus = "[7] [04242] [ts/7] [isogus  ] [pts/7       ] [203.0.113.7         ] [203.0.113.7    ] "
                          "[2026-12-28T22:10:00,000000+00:00]\n";
  const std::string gusGone = "[8] [04242] [ts/7] [        ] [pts/7       ] [                    ] [0.0.0.0        ] "
                              "[2026-12-28T22:40:00,000000+00:00]\n";
  const std::string gusFailed = "[6] [04243] [    ] [isogus  ] [ssh:notty   ] [203.0.113.7         ] "
                                "[203.0.113.7    ] [2026-12-28T22:09:00,000000+00:00]\n";
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"/run/utmp", gus}, {"/var/log/wtmp", gus + gusGone}, {"/var/log/wtmp.1", gus}, {"/var/log/btmp", gusFailed}})
    ASSERT_EQ(bed.Exec({"sh", "-c", "utmpdump -r >>" + file + " 2>/dev/null && chown root:utmp " + file}, text).status, 0)
        << file;
  ASSERT_EQ(bed.Sh("lastlog -S -u isogus && faillog -u isogus -m 3 >/dev/null").status, 0);
  // Before isolation every record is open to all, btmp too, as a node may
  // have it with what other programs wrote.
  const std::string modes = "stat -c '%n %a %U:%G' /run/utmp /var/log/wtmp /var/log/wtmp.1 /var/log/btmp "
                            "/var/log/lastlog /var/log/faillog";
  ASSERT_EQ(bed.Sh("chmod 0664 /run/utmp /var/log/wtmp /var/log/wtmp.1 /var/log/btmp /var/log/lastlog && "
                   "chmod 0644 /var/log/faillog")
                .status,
            0);

  BedResult r = kelvctl({"isolation", "set", "basic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(sh(modes), "/run/utmp 660 root:utmp\n/var/log/wtmp 660 root:utmp\n/var/log/wtmp.1 660 root:utmp\n"
                       "/var/log/btmp 660 root:utmp\n/var/log/lastlog 660 root:utmp\n/var/log/faillog 660 root:root\n");
  EXPECT_EQ(sh("cat /etc/logrotate.d/wtmp"),
            "# no packages own wtmp -- we'll rotate it here\n/var/log/wtmp {\n    missingok\n    monthly\n"
            "    # Kelvra: group utmp alone reads wtmp while accounts are isolated; `kelvctl isolation set off` "
            "restores 0664.\n    create 0660 root utmp\n    minsize 1M\n    rotate 1\n}\n");
  // The node's tmpfiles lines win over var.conf's: systemd-tmpfiles keeps
  // the records closed, as at every boot.
  const std::string tmpfiles = "chmod 0664 /var/log/wtmp /var/log/lastlog && systemd-tmpfiles --create "
                               "--prefix=/var/log/wtmp --prefix=/var/log/lastlog 2>/dev/null; "
                               "stat -c '%a' /var/log/wtmp /var/log/lastlog";
  EXPECT_EQ(sh(tmpfiles), "660\n660\n");

  ASSERT_EQ(bed.Exec({"chpasswd"}, "isoerin:Erin-own-7\nisofrank:Frank-own-7\n").status, 0);
  ASSERT_EQ(bed.Sh("groupadd -r kvshare && usermod -aG kvshare isoerin && usermod -aG kvshare isofrank").status, 0);
  const std::string share = sh("getent group kvshare | cut -d: -f1-3");
  ASSERT_EQ(bed.Exec({"systemctl", "start", "ssh"}).status, 0) << bed.Diagnose("ssh.service");
  // A login over sshd on the bed's loopback, by password; `how` adds
  // options of ssh's own.
  auto login = [](const std::string& user, const std::string& password, const std::string& how) {
    return "sshpass -p " + password + " ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
           "-o PubkeyAuthentication=no -o ConnectTimeout=10 " + how + " " + user + "@127.0.0.1 ";
  };
  // A caged session over sshd with a terminal that stays; the node's utmp
  // shows it from the host while it lasts.
  auto stay = [&](const std::string& user, const std::string& password) {
    return bed.Sh("setsid " + login(user, password, "-tt") + "'sleep 120' </dev/null >/dev/null 2>&1 & "
                  "for i in $(seq 100); do utmpdump /run/utmp 2>/dev/null | "
                  "grep -q '^\\[7\\] .*\\[" + user + " *\\] .*\\[127.0.0.1 ' && exit 0; sleep 0.1; done; exit 1");
  };
  // isofrank: a session that stays, and a failed login (sshpass's status 5).
  EXPECT_EQ(stay("isofrank", "Frank-own-7").status, 0) << sh("utmpdump /run/utmp") << bed.Diagnose("ssh.service");
  EXPECT_EQ(bed.Sh(login("isofrank", "wrong", "") + "true").status, 5);
  // The directories of the PHP pools' sockets and error logs, which this
  // node without the web role lacks, with a stand-in of each for isofrank's.
  ASSERT_EQ(bed.Sh("install -d /run/kelvra/php /var/log/kelvra/php && touch /run/kelvra/php/isofrank-82.sock "
                   "/var/log/kelvra/php/isofrank-82.error.log")
                .status,
            0);

  // Each record as a line: its path and how many entries or bytes it holds,
  // or "closed".
  const std::vector<std::string> logins = {"/run/utmp",     "/var/log/wtmp",    "/var/log/wtmp.1",
                                           "/var/log/btmp", "/var/log/lastlog", "/var/log/faillog"};
  const std::vector<std::string> dirs = {"/run/systemd/sessions",  "/run/systemd/users", "/run/systemd/transient",
                                         "/run/systemd/units",     "/etc/systemd/system", "/run/kelvra/php",
                                         "/var/log/kelvra/php"};
  std::string look = "for p in";
  for (const auto* list : {&logins, &dirs})
    for (const std::string& p : *list) look += " " + p;
  look += "; do if [ -d $p ]; then n=$(ls -A $p 2>/dev/null | wc -l); elif [ -r $p ]; then n=$(wc -c <$p); "
          "else n=closed; fi; echo \"$p $n\"; done";
  std::string hidden;
  for (const std::string& p : logins) hidden += p + " closed\n";
  for (const std::string& p : dirs) hidden += p + " 0\n";
  const std::string onHost = sh(look);
  for (const auto* list : {&logins, &dirs})
    for (const std::string& p : *list) {
      EXPECT_NE(onHost.find(p + " "), std::string::npos) << p << " is there to hide:\n" << onHost;
      EXPECT_EQ(onHost.find(p + " 0\n"), std::string::npos) << p << " holds something to hide:\n" << onHost;
      EXPECT_EQ(onHost.find(p + " closed\n"), std::string::npos) << p << " is readable by root:\n" << onHost;
    }

  // Her sessions: a login of hers through su's PAM stack, and one over sshd
  // without a terminal.
  r = session("isoerin", look);
  EXPECT_EQ(r.out, hidden) << r.err;
  r = bed.Sh(login("isoerin", "Erin-own-7", "") + "'" + look + "'");
  EXPECT_EQ(r.out, hidden) << r.err;

  // The databases and their backups name the others outside her cage; in
  // it, her entries are there, and the shared group lists her alone.
  const std::string databases = "/etc/passwd /etc/passwd- /etc/group /etc/group- /etc/subuid /etc/subuid- "
                                "/etc/subgid /etc/subgid-";
  EXPECT_EQ(sh("grep -l -e isofrank -e isogus /etc/passwd /etc/group /etc/subuid /etc/subgid"),
            "/etc/passwd\n/etc/group\n/etc/subuid\n/etc/subgid\n");
  r = session("isoerin", "grep -l -e isofrank -e isogus " + databases + " 2>/dev/null; getent passwd isofrank isogus; "
                         "getent group isofrank isogus; id -un; id -nG; getent group kvshare; "
                         "grep -c isoerin /etc/subuid; echo end");
  EXPECT_EQ(r.out, "isoerin\nisoerin kvshare\n" + share.substr(0, share.size() - 1) + ":isoerin\n1\nend\n") << r.err;

  // Her caged logins over sshd with a terminal: one that stays, which the
  // node's utmp shows, and one running the tools, which name nobody (they
  // cannot open the records, or print nothing).
  EXPECT_EQ(stay("isoerin", "Erin-own-7").status, 0) << sh("utmpdump /run/utmp");
  const std::string tools = "who; echo ---; w -h; echo ---; users; echo ---; last -w; echo ---; "
                            "lastlog | grep -v Never; echo ---; lastb -w 2>&1; echo end";
  r = bed.Sh(login("isoerin", "Erin-own-7", "-tt") + "'" + tools + "' </dev/null | tr -d '\\r'");
  EXPECT_NE(r.out.find("\nend\n"), std::string::npos) << r.out << r.err;
  for (const char* never : {"isofrank", "isogus", "203.0.113.7"})
    EXPECT_EQ(r.out.find(never), std::string::npos) << never << " in her session:\n" << r.out;

  // The node's own files: isogus's records are all still there, sshd wrote
  // isofrank's failed login into btmp, and her logins went into wtmp and
  // lastlog.
  EXPECT_EQ(sh("for f in /run/utmp /var/log/wtmp /var/log/wtmp.1 /var/log/btmp; do utmpdump $f 2>/dev/null | "
               "grep -q '\\[isogus *\\] .*\\[203.0.113.7 ' && echo \"$f isogus\"; done; lastlog -u isogus | "
               "grep -q '^isogus .*20[0-9][0-9]$' && echo lastlog isogus; utmpdump /var/log/btmp 2>/dev/null | "
               "grep -q '\\[isofrank\\]' && echo btmp isofrank; utmpdump /var/log/wtmp 2>/dev/null | "
               "grep -c '^\\[7\\] .*\\[isoerin *\\] .*\\[127.0.0.1 '; lastlog -u isoerin | grep -c ' 127.0.0.1 '"),
            "/run/utmp isogus\n/var/log/wtmp isogus\n/var/log/wtmp.1 isogus\n/var/log/btmp isogus\nlastlog isogus\n"
            "btmp isofrank\n2\n1\n")
      << sh("utmpdump /var/log/wtmp");

  // Off: Debian's modes, its wtmp rule as shipped, and var.conf's lines in
  // charge again.
  for (const char* u : {"isoerin", "isofrank"}) bed.Exec({"pkill", "-KILL", "-u", u});
  r = kelvctl({"isolation", "set", "off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sh(modes), "/run/utmp 664 root:utmp\n/var/log/wtmp 664 root:utmp\n/var/log/wtmp.1 664 root:utmp\n"
                       "/var/log/btmp 660 root:utmp\n/var/log/lastlog 664 root:utmp\n/var/log/faillog 644 root:root\n");
  EXPECT_EQ(sh("cat /etc/logrotate.d/wtmp"), rule);
  EXPECT_EQ(sh("ls /etc/tmpfiles.d/kelvra-login-records.conf 2>/dev/null; true"), "");
  EXPECT_EQ(sh(tmpfiles), "664\n664\n");
}

}  // namespace
}  // namespace kelvra::testing
