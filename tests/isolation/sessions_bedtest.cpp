// Every process of an account's uid within her bounds and her cage, on the
// real systemd, logind, PAM and su of the daemon test bed with the shipped
// kelvctl, under isolation basic: her login sessions (su -l through PAM, as
// sshd opens them: a logind session of hers), her run now of a job over the
// account socket, her own user manager and what she starts there, and the
// backup worker the node starts as her. The bed's kernel keeps the cgroup
// controllers on v1, where systemd enforces nothing of a slice: so instead
// of being held back, each process is shown to run in her slice, or in her
// logind slice carrying the same bounds. The bed is made a web node as
// webnode_testing.hpp says. None of her sessions reaches the system bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/cron_ops.hpp"
#include "base/ascii.hpp"
#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"
#include "webnode_testing.hpp"

namespace kelvra::testing {
namespace {

// Every process of the uid with the cgroup it runs in, one "pid cgroup
// command" line each, from the host's side: the unified hierarchy's path, or
// systemd's own where the host has none.
const std::string kProcessesOf =
    "for d in /proc/[0-9]*; do [ \"$(stat -c %u \"$d\" 2>/dev/null)\" = \"$U\" ] || continue; "
    "g=$(grep -m1 '^0::' \"$d/cgroup\" 2>/dev/null || grep -m1 'name=systemd:' \"$d/cgroup\" 2>/dev/null); "
    "echo \"${d#/proc/} ${g#*:*:} $(tr '\\0' ' ' <\"$d/cmdline\" 2>/dev/null | cut -c1-60)\"; done";

class SessionsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    ASSERT_EQ(prepareWebBed(b).status, 0);
    setWebNode(b, "nginx", "basic");
    // The login-shell wrapper links to the installed program's path.
    ASSERT_EQ(b.Exec({"ln", "-sfn", b.Kelvctl(), "/usr/bin/kelvctl"}).status, 0);
    BedResult r = kelvctl({"account", "add", "ali", "--mem", "768"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(b.Sh("printf 'ssh: shell\\nshell: /bin/bash\\n' >>/etc/kelvra/accounts/ali.yaml").status, 0);
    r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    uid = std::string(base::ascii::TrimSpace(b.Sh("id -u ali").out));
    ASSERT_FALSE(uid.empty());

    b.Exec({"systemctl", "reset-failed", "kelvra-userd-sessions.service"});
    BedResult srv = b.Exec({"systemd-run", "--unit=kelvra-userd-sessions", "--property=KillSignal=SIGTERM",
                            b.Kelvctl(), "user", "serve"});
    ASSERT_EQ(srv.status, 0) << srv.err;
    ASSERT_EQ(b.Sh("for i in $(seq 100); do [ -S /run/kelvra/user.sock ] && exit 0; sleep 0.1; done; exit 1").status, 0)
        << b.Diagnose("kelvra-userd-sessions.service");
  }
  static void TearDownTestSuite() {
    Bed& b = Bed::Shared();
    b.Exec({"systemctl", "stop", "kelvra-userd-sessions.service"});
    b.Exec({"pkill", "-KILL", "-u", "ali"});
  }
  void TearDown() override {
    Bed::Shared().Exec({"pkill", "-KILL", "-u", "ali"});
    Bed::Shared().Exec({"systemctl", "stop", "user@" + uid + ".service"});
  }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // A login session of hers, as sshd opens one (su's PAM stack holds the
  // same session modules), in a new session without a terminal.
  static BedResult session(const std::string& script) {
    return Bed::Shared().Exec({"setsid", "-w", "su", "-s", "/bin/sh", "-l", "ali", "--session-command", script});
  }
  // Her run now of a job, over the account socket from a session of hers
  // (so that no process of hers but the node's own runs uncaged): its
  // output, or what failed.
  static BedResult cronRun(const std::string& script) {
    BedResult r = session(Bed::Shared().Kelvctl() + " cron run --json --account ali --kind command --command " +
                          quoted(script));
    account::CronRunResult run;
    if (r.status != 0 || !base::UnmarshalJSON(r.out, run)) return r;
    return BedResult{.status = static_cast<int>(run.ExitCode), .out = run.Output, .err = r.err};
  }
  // The processes of hers (kProcessesOf) that run neither in her slice nor
  // in her logind slice.
  static std::string unbounded() {
    return Bed::Shared()
        .Sh("U=" + uid + "; { " + kProcessesOf + "; } | grep -v -e ' /kelvra.slice/kelvra-ali.slice/' "
                                                 "-e ' /user.slice/user-" + uid + ".slice/'; true")
        .out;
  }
  static std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // The cgroup a process runs in, as kProcessesOf gives it.
  static constexpr const char* kOwnCgroup =
      "{ grep -m1 '^0::' /proc/self/cgroup || grep -m1 'name=systemd:' /proc/self/cgroup; } | cut -d: -f3";
  // CPUQuotaPerSecUSec, MemoryMax and TasksMax of a unit, one line.
  static std::string bounds(const std::string& unit) {
    return Bed::Shared()
        .Sh("systemctl show " + unit + " -p CPUQuotaPerSecUSec -p MemoryMax -p TasksMax -p IOWeight | sort | "
            "tr '\\n' ' '")
        .out;
  }

  static inline std::string uid;
};

// A session and a run now that start more processes than her slice allows
// (150 against 100) run where her bounds hold: the session in her logind
// slice, which carries the bounds of her own slice, the run now in her slice
// itself, having opened no logind session.
TEST_F(SessionsBed, SessionsAndRunsNowStayWithinHerBounds) {
  Bed& b = Bed::Shared();
  const std::string hers = "CPUQuotaPerSecUSec=1s IOWeight=100 MemoryMax=805306368 TasksMax=100 ";
  EXPECT_EQ(bounds("kelvra-ali.slice"), hers);
  EXPECT_EQ(bounds("user-" + uid + ".slice"), hers);

  const std::string many = "i=0; while [ $i -lt 150 ]; do sleep 60 >/dev/null 2>&1 & i=$((i+1)); done; ";
  BedResult r = session(many + "echo started");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "started\n") << r.err;
  EXPECT_EQ(b.Sh("pgrep -c -u ali -x sleep").out, "150\n");
  EXPECT_EQ(unbounded(), "");
  EXPECT_NE(b.Sh("U=" + uid + "; " + kProcessesOf).out.find(" /user.slice/user-" + uid + ".slice/session-"),
            std::string::npos)
      << "the session is one of logind's";
  b.Exec({"pkill", "-KILL", "-u", "ali", "-x", "sleep"});

  // In her slice, so in no logind session's scope.
  r = cronRun(many + kOwnCgroup + "; sleep 1");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("/kelvra.slice/kelvra-ali.slice/", 0), 0u) << r.out << b.Diagnose("kelvra-ali.slice");
  EXPECT_EQ(b.Sh("pgrep -c -u ali -x sleep").out, "150\n");
  EXPECT_EQ(unbounded(), "");
}

// Her scheduled job, which the cron daemon starts in a PAM session but no
// logind one, runs in her slice, caged, beside a hundred more processes.
TEST_F(SessionsBed, CronJobsRunInHerSlice) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(b.Exec({"systemctl", "start", "cron.service"}).status, 0) << b.Diagnose("cron.service");
  b.Exec({"rm", "-f", "/home/ali/cron-seen"});
  BedResult r = b.RunKelvctlAs(
      "ali", {"cron", "add", "--account", "ali", "--schedule", "* * * * *", "--mail", "off", "--command",
              std::string("i=0; while [ $i -lt 120 ]; do sleep 30 >/dev/null 2>&1 & i=$((i+1)); done; { ") +
                  kOwnCgroup + "; ls -A /home; } >/home/ali/cron-seen.part; "
                  "mv /home/ali/cron-seen.part /home/ali/cron-seen"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // cron starts it at the next full minute.
  r = b.Sh("for i in $(seq 700); do [ -e /home/ali/cron-seen ] && cat /home/ali/cron-seen && exit 0; sleep 0.1; done; "
           "exit 1");
  EXPECT_EQ(r.status, 0) << b.Diagnose("cron.service");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')).rfind("/kelvra.slice/kelvra-ali.slice/", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), "ali\n") << "caged: " << r.out;
  EXPECT_EQ(unbounded(), "");
  b.Exec({"crontab", "-r", "-u", "ali"});
  b.Exec({"systemctl", "stop", "cron.service"});
}

// systemd-run --user from her caged session reaches her own user manager,
// which runs in her cage: what it starts sees her home alone and no node
// state. The node finds every user manager of its accounts caged.
TEST_F(SessionsBed, HerUserManagerRunsInHerCage) {
  Bed& b = Bed::Shared();
  BedResult r = session(
      "systemd-run --user --quiet --wait --pipe sh -c 'ls -A /home; echo ---; ls -A /etc/kelvra; echo ---; "
      "cat /run/kelvra/cage/user' 2>&1; echo \"exit $?\"");
  // Either her manager runs the command caged, or nothing runs at all.
  if (r.out.find("exit 0\n") != std::string::npos)
    EXPECT_EQ(r.out, "ali\n---\n---\nali\nexit 0\n") << r.err;
  else
    EXPECT_EQ(r.out.find("/home/"), std::string::npos) << r.out << r.err;
  const std::string pid =
      std::string(base::ascii::TrimSpace(b.Sh("systemctl show -p MainPID --value user@" + uid + ".service").out));
  if (pid != "0" && !pid.empty()) {
    EXPECT_NE(b.Sh("readlink /proc/" + pid + "/ns/mnt").out, b.Sh("readlink /proc/1/ns/mnt").out)
        << "her user manager runs in a mount namespace of its own";
    EXPECT_EQ(b.Sh("ls -A /proc/" + pid + "/root/home").out, "ali\n");
    EXPECT_EQ(unbounded(), "");
  }
  r = kelvctl({"isolation", "status"});
  EXPECT_EQ(r.out.find("runs outside her cage"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sessions   sshd, cron, su, runuser, systemd-user\n"), std::string::npos) << r.out;
}

// While the node's backup worker runs as her (held in its rclone), a caged
// process of hers looks at every process of her uid it can see: none has the
// machine's tree as its root, the worker among them.
TEST_F(SessionsBed, NoProcessOfHersHasTheMachinesRoot) {
  Bed& b = Bed::Shared();
  // rclone's own sftp server on the bed's loopback as her destination, and
  // an rclone in front of the real one that waits while /home/ali/hold
  // exists, saying what it sees.
  b.WriteFile("/etc/kelvra/node.yaml",
              b.ReadFile("/etc/kelvra/node.yaml") + "user_backups:\n  allow_private_dests: true\n");
  BedResult serve = b.Sh("mkdir -p /srv/ubk && systemd-run --unit=kv-sessions-sftp -E HOME=/root rclone serve sftp "
                         "--addr 127.0.0.1:2023 --user bk --pass s3cret /srv/ubk && for i in $(seq 100); do "
                         "(exec 3<>/dev/tcp/127.0.0.1/2023) 2>/dev/null && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(serve.status, 0) << b.Diagnose("kv-sessions-sftp.service");
  BedResult r = b.RunKelvctlAs("ali", {"userbackup", "dest", "add", "far", "--type", "sftp", "--host", "127.0.0.1",
                                       "--port", "2023", "--user", "bk", "--path", "/ali/", "--password-stdin"},
                               "s3cret\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  b.WriteFile("/usr/local/bin/rclone",
              "#!/bin/sh\n"
              "if [ \"$(id -un)\" = ali ] && [ -e /home/ali/hold ]; then\n"
              "  echo \"homes=$(ls -A /home | tr '\\n' ,) etc=$(ls -A /etc/kelvra | tr '\\n' ,)\" >/home/ali/seen\n"
              "  while [ -e /home/ali/hold ]; do sleep 0.1; done\n"
              "fi\n"
              "exec /usr/bin/rclone \"$@\"\n",
              0755);
  ASSERT_EQ(b.Sh("rm -f /home/ali/seen && touch /home/ali/hold && chown ali: /home/ali/hold").status, 0);
  ASSERT_EQ(b.Sh("(" + b.Kelvctl() +
                 " userbackup create --account ali --dest far >/tmp/kv-ub.out 2>&1 & echo $! >/tmp/kv-ub.pid)")
                .status,
            0);

  // Each process of hers it sees: whose root shows another home, or the
  // node's state, is the machine's.
  r = cronRun(
      "for i in $(seq 200); do [ -e /home/ali/seen ] && break; sleep 0.1; done; cat /home/ali/seen; "
      "for d in /proc/[0-9]*; do c=$( (tr '\\0' ' ' <$d/cmdline) 2>/dev/null | cut -c1-200); [ -n \"$c\" ] || continue; "
      "h=$(ls -A $d/root/home 2>/dev/null) || continue; h=$(printf '%s\\n' \"$h\" | tr '\\n' ,); "
      "e=$(ls -A $d/root/etc/kelvra 2>/dev/null | tr '\\n' ,); "
      "case \"$c\" in *backup-worke[r]*) echo worker seen;; esac; "
      "[ \"$h\" = ali, ] && [ -z \"$e\" ] || echo \"machine's root: $c ($h $e)\"; done; rm -f /home/ali/hold");
  b.Exec({"rm", "-f", "/home/ali/hold"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "homes=ali, etc=\nworker seen\n") << r.err;
  r = b.Sh("for i in $(seq 300); do kill -0 $(cat /tmp/kv-ub.pid) 2>/dev/null || break; sleep 0.1; done; "
           "cat /tmp/kv-ub.out");
  EXPECT_NE(r.out.find("destination   far (sftp://bk@127.0.0.1:2023/ali/)"), std::string::npos) << r.out;
  EXPECT_EQ(b.Sh("ls /srv/ubk/ali | sed 's/ali-[0-9TZ]*/ID/' | sort -u").out, "ID.json\nID.tar\n");
  b.Exec({"rm", "-f", "/usr/local/bin/rclone"});
  b.Exec({"systemctl", "stop", "kv-sessions-sftp.service"});
}

// Every other program the node starts as her runs where her own do: in her
// slice, and in her cage while the node isolates accounts. Each is started
// by the node's own function for it (a test-bed operation each), and a
// stand-in in front of the real program says where it runs before it goes
// on to the real one (or, for the clients of servers the bed does not run
// here, stands in for it).
TEST_F(SessionsBed, EveryProgramTheNodeStartsAsHerRunsInHerSliceAndCage) {
  Bed& b = Bed::Shared();
  struct Launch {
    std::vector<std::string> words;  // after `testbed`
    const char* program;
    bool real;  // the stand-in goes on to the real program
  };
  const std::vector<Launch> launches = {
      {{"launch-as", "--launch", "db-export"}, "rclone", true},  // the database export's copy
      {{"launch-as", "--launch", "db-client"}, "mysql", false},  // the database client of an import
      {{"launch-as", "--launch", "home-copy"}, "rsync", true},   // a restore's copy into her home
      {{"launch-as", "--launch", "lftp"}, "lftp", false},        // the live migration's transfer
      {{"launch-wp"}, "cp", true},                               // a WordPress staging copy
      {{"launch-as", "--launch", "normalise"}, "find", true},    // the live migration's modes, twice
  };
  Undo undo([&] {
    for (const Launch& l : launches) b.Exec({"rm", "-f", std::string("/usr/local/bin/") + l.program});
    b.Exec({"rm", "-rf", "/home/ali/launch", "/var/tmp/kelvra-launch-stage", "/var/tmp/kelvra-launch-lftp"});
    setWebNode(b, "nginx", "basic");
    BedResult r = kelvctl({"reconcile"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  });
  for (const Launch& l : launches)
    b.WriteFile(std::string("/usr/local/bin/") + l.program,
                std::string("#!/bin/sh\n") + "if [ \"$(id -u)\" = " + uid + " ]; then\n" +
                    "  g=$( { grep -m1 '^0::' /proc/self/cgroup || grep -m1 'name=systemd:' /proc/self/cgroup; } | "
                    "cut -d: -f3)\n"
                    "  h=$(ls -A /home | tr '\\n' ,); e=$(ls -A /etc/kelvra 2>/dev/null | tr '\\n' ,)\n"
                    "  case \"$g\" in /kelvra.slice/kelvra-ali.slice/*) s=slice;; *) s=outside;; esac\n"
                    "  c=uncaged\n"
                    "  [ \"$h\" = ali, ] && [ -z \"$e\" ] && [ \"$(cat /run/kelvra/cage/user 2>/dev/null)\" = ali ] && "
                    "c=caged\n"
                    "  echo \"" + l.program + " $s $c\" >>/home/ali/launch/seen\n" +
                    "  echo \"" + l.program + " in $g, homes $h node state $e\" >>/home/ali/launch/seen.why\n" +
                    (l.real ? "" : "  cat >/dev/null; exit 0\n") + "fi\nexec /usr/bin/" + l.program + " \"$@\"\n",
                0755);
  for (const char* isolation : {"basic", "off"}) {
    SCOPED_TRACE(std::string("isolation ") + isolation);
    const std::string cage = std::string(isolation) == "off" ? "uncaged" : "caged";
    setWebNode(b, "nginx", isolation);
    BedResult r = kelvctl({"reconcile"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string dir = "/home/ali/launch";
    ASSERT_EQ(b.Sh("rm -rf " + dir + " && install -d -o ali -g ali " + dir + " " + dir + "/site " + dir + "/wpcopy " +
                   dir + "/copied && echo dump >" + dir + "/dump.sql && echo '<?php' >" + dir + "/site/index.php && "
                   "chmod 600 " + dir + "/site/index.php && chown ali: " + dir + "/dump.sql " + dir + "/site/index.php")
                  .status,
              0);
    std::string want;
    for (const Launch& l : launches) {
      std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed"};
      argv.insert(argv.end(), l.words.begin(), l.words.end());
      argv.insert(argv.end(), {"--account", "ali"});
      r = b.Exec(argv);
      EXPECT_EQ(r.status, 0) << l.program << ": " << r.out << r.err;
      want += std::string(l.program) + " slice " + cage + "\n";
    }
    want += "find slice " + cage + "\n";  // the files' modes after the directories'
    EXPECT_EQ(b.Sh("cat " + dir + "/seen").out, want) << b.Sh("cat " + dir + "/seen.why").out;
    // And each did its work.
    EXPECT_EQ(b.Sh("cat " + dir + "/far/db/dump.sql; stat -c '%U %n' " + dir + "/copied/restored.txt " + dir +
                   "/wpcopy/index.php; stat -c '%a' " + dir + "/site/index.php")
                  .out,
              "dump\nali " + dir + "/copied/restored.txt\nali " + dir + "/wpcopy/index.php\n644\n");
    EXPECT_EQ(unbounded(), "");
  }
}

// The system bus answers the node, but none of her sessions: neither her
// login nor her run now finds who is logged in or the node's units there.
TEST_F(SessionsBed, TheSystemBusIsOutOfHerReach) {
  Bed& b = Bed::Shared();
  BedResult root = b.Sh("busctl --system --no-pager list");
  ASSERT_EQ(root.status, 0) << root.err;
  ASSERT_NE(root.out.find("org.freedesktop.login1"), std::string::npos) << root.out;
  const std::string probe =
      "busctl --system --no-pager list 2>&1; echo \"bus $?\"; loginctl --no-pager list-sessions 2>&1; "
      "echo \"logins $?\"; ls -A /run/dbus; echo end";
  for (const bool run : {false, true}) {
    SCOPED_TRACE(run ? "her run now" : "her login");
    BedResult r = run ? cronRun(probe) : session(probe);
    EXPECT_EQ(r.out.find("org.freedesktop"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("bus 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("logins 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nend\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("system_bus_socket"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace kelvra::testing
