// The migration sources against real OpenSSH and MariaDB in the bed: an sshd
// on 127.0.0.1:2222 with a generated host key and root's key, reached as
// root@127.0.0.1 by the code under test, which runs inside the bed. The
// "source server" is the bed itself: a DirectAdmin layout of four users (one
// admin, one suspended), a dataskq stand-in that writes a real backup in two
// growing steps (DirectAdmin itself cannot run here), and a MariaDB of its
// own, on its own socket, as the source's database server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "foreign/tar.hpp"
#include "imports/bulk.hpp"
#include "imports/cp_source.hpp"
#include "imports/da_assemble.hpp"
#include "imports/da_mysql.hpp"
#include "imports/frames.hpp"
#include "imports/plesk_source.hpp"
#include "imports/da_source.hpp"
#include "imports/runner.hpp"
#include "imports/ssh.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "textfmt/text.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;
using kelvra::testing::Undo;

// The source as one job reaches it: each test's process is one job, whose
// commands share one connection, stopped once its tests are done.
importSSH& sharedSource() {
  // Being a function-local static, the object is built on the first call, so kSource below can
  // bind to it during static initialisation. Share is made here once, and the copies of kSource
  // that tests take keep it unless they set their own.
  static importSSH s{.Target = "root@127.0.0.1", .Port = 2222, .Share = sshShare::Make()};
  return s;
}
// Tests reach the source through a const view, so a test that wants other bounds or another share
// has to copy it first. The one change made to the object itself is the reset in sourceShareEnd.
const importSSH& kSource = sharedSource();
// GoogleTest runs an environment's TearDown after the last test and before static destruction.
// Dropping the share there ends its connection while the process is still fully alive; by then the
// tests' local copies, which also hold the share, are gone.
struct sourceShareEnd : ::testing::Environment {
  void TearDown() override { sharedSource().Share.reset(); }
};
// Registration has to happen before RUN_ALL_TESTS, so it is done by initialising this constant.
// GoogleTest owns the environment from here on, so nothing in this code deletes it.
const ::testing::Environment* const kShareEnd = ::testing::AddGlobalTestEnvironment(new sourceShareEnd);
// A tool placed here replaces the real one for commands that arrive over ssh, not for scripts run
// directly in the bed. It stays in force until it is removed, which is why tests empty the
// directory before and after using it.
constexpr const char* kStubs = "/srv/impbed/stubs";

using kelvra::testing::failureOf;

// Runs a script that is meant to succeed. It uses EXPECT, not ASSERT, so the result can be
// returned and the test goes on, with script, output and errors in the report. Scripts that may or
// should fail call ShellInBed directly.
sys::Completed sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.err.Message() << r.errout;
  return r;
}

// Declared here because the tests of the connection need it well before its definition beside the
// bulk runs.
void bulkNode();

// Once per bed: sshd, the DirectAdmin layout and the source's MariaDB.
void setUp() {
  // The marker is touched by the script's last line, and set -e ends the script at the first
  // failure, so a half-finished setup leaves no marker and is run again in full. The steps allow
  // for that: IF NOT EXISTS, REPLACE, and stopping a unit before starting it.
  if (!ShellInBed("test -e /run/impbed-ready").err) return;
  // The raw string hands backslashes, quotes and dollar signs to the shell unchanged, but a
  // closing parenthesis followed directly by a double quote would end it. The inner documents use
  // a quoted EOF, so the shell expands nothing in them; the SQL password, with its doubled quote,
  // and the printf at the end both come out as pa$s"w`o'rd.
  const std::string script = R"(set -e
mkdir -p /srv/impbed/stubs /root/.ssh /run/sshd
chmod 700 /root/.ssh
[ -f /srv/impbed/hostkey ] || ssh-keygen -q -t ed25519 -N '' -f /srv/impbed/hostkey
[ -f /root/.ssh/id_ed25519 ] || ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519
cp /root/.ssh/id_ed25519.pub /root/.ssh/authorized_keys
chmod 600 /root/.ssh/authorized_keys
# The stand-ins of a test go first on the login's PATH.
echo 'PATH=/srv/impbed/stubs:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin' > /root/.ssh/environment
cat > /srv/impbed/sshd_config <<'EOF'
Port 2222
ListenAddress 127.0.0.1
HostKey /srv/impbed/hostkey
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitUserEnvironment yes
UsePAM no
PidFile /run/impbed-sshd.pid
EOF
systemctl stop impbed-sshd 2>/dev/null || true
systemd-run --unit=impbed-sshd /usr/sbin/sshd -D -e -f /srv/impbed/sshd_config
for i in $(seq 50); do ss -ltn | grep -q '127.0.0.1:2222 ' && break; sleep 0.1; done

u=/usr/local/directadmin/data/users
mkdir -p $u/admin $u/bob $u/carol $u/dave /usr/local/directadmin/conf
printf 'creator=root\ndomain=admin.example\nusertype=admin\nsuspended=no\n' > $u/admin/user.conf
printf 'creator=admin\ndomain=bob.example\ndomain=second.example\nusertype=user\nsuspended=no\n' > $u/bob/user.conf
printf 'creator=res1\ndomain=carol.example\nusertype=reseller\nsuspended=no\n' > $u/carol/user.conf
printf 'creator=admin\ndomain=dave.example\nusertype=user\nsuspended=yes\n' > $u/dave/user.conf
mkdir -p $u/notauser
: > /usr/local/directadmin/data/task.queue
# DirectAdmin's task runner: the newest backup line of the queue becomes a
# small real backup of the account, written in two growing steps.
cat > /usr/local/directadmin/dataskq <<'EOF'
#!/bin/sh
line=$(grep '^action=backup' /usr/local/directadmin/data/task.queue | tail -1)
d=$(printf '%s' "$line" | sed -n 's/.*local_path=\([^&]*\).*/\1/p')
u=$(printf '%s' "$line" | sed -n 's/.*user_select0=\([^&]*\).*/\1/p')
conf=/usr/local/directadmin/data/users/$u/user.conf
[ -f "$conf" ] || exit 0
r=$(sed -n 's/^creator=//p' "$conf" | head -1)
t=$(mktemp -d)
mkdir -p "$t/backup"
cp "$conf" "$t/backup/user.conf"
head -c 300000 /dev/urandom > "$t/backup/payload"
tar -C "$t" -czf "$t/b.tar.gz" backup
out="$d/user.$r.$u.tar.gz"
(
  head -c 100000 "$t/b.tar.gz" > "$out"
  sleep 1
  tail -c +100001 "$t/b.tar.gz" >> "$out"
  cp "$t/b.tar.gz" /srv/impbed/last-backup.tar.gz
  rm -rf "$t"
) >/dev/null 2>&1 &
EOF
chmod 755 /usr/local/directadmin/dataskq

# The source's database server, on a socket of its own.
if [ ! -d /srv/impbed/srcdb/mysql ]; then
  mariadb-install-db --user=mysql --datadir=/srv/impbed/srcdb --auth-root-authentication-method=socket >/dev/null
fi
systemctl stop impbed-srcdb 2>/dev/null || true
mkdir -p /srv/impbed/srcrun && chown mysql:mysql /srv/impbed/srcrun
systemd-run --unit=impbed-srcdb -p User=mysql /usr/sbin/mariadbd --datadir=/srv/impbed/srcdb \
  --socket=/srv/impbed/srcrun/srcdb.sock --skip-networking --pid-file=/srv/impbed/srcrun/srcdb.pid
printf '[client]\nsocket=/srv/impbed/srcrun/srcdb.sock\n' > /root/.my.cnf
for i in $(seq 150); do mariadb -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done
mariadb <<'EOF'
CREATE USER IF NOT EXISTS 'da_admin'@'localhost' IDENTIFIED BY 'pa$s"w`o''rd';
GRANT ALL PRIVILEGES ON *.* TO 'da_admin'@'localhost' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS bob_wp;
CREATE DATABASE IF NOT EXISTS bob_shop;
CREATE DATABASE IF NOT EXISTS bobby_x;
CREATE DATABASE IF NOT EXISTS bob;
CREATE DATABASE IF NOT EXISTS `bob_a/b`;
CREATE DATABASE IF NOT EXISTS `bob_q'"$``x`;
CREATE TABLE IF NOT EXISTS bob_wp.posts (id INT PRIMARY KEY, title TEXT);
REPLACE INTO bob_wp.posts VALUES (1, 'hello'), (2, 'it''s'), (3, 'back\\slash');
CREATE TABLE IF NOT EXISTS bob_shop.items (id INT PRIMARY KEY);
REPLACE INTO bob_shop.items VALUES (1), (2);
CREATE TABLE IF NOT EXISTS `bob_q'"$``x`.t (id INT);
CREATE USER IF NOT EXISTS 'bob_wp'@'localhost' IDENTIFIED BY 'wp-secret';
GRANT ALL PRIVILEGES ON bob_wp.* TO 'bob_wp'@'localhost';
CREATE USER IF NOT EXISTS 'bob_q''"$`x'@'localhost' IDENTIFIED BY 'q';
GRANT SELECT ON bob_wp.* TO 'bob_q''"$`x'@'localhost';
CREATE USER IF NOT EXISTS 'bob@home'@'10.0.0.%' IDENTIFIED BY 'at';
GRANT SELECT ON bob_wp.* TO 'bob@home'@'10.0.0.%';
CREATE USER IF NOT EXISTS 'bob_quoted'@'localhost' IDENTIFIED BY 'x';
GRANT SELECT ON `bob_q'"$``x`.* TO 'bob_quoted'@'localhost';
EOF
printf 'user=da_admin\npasswd=pa$s"w`o'"'"'rd\n' > /usr/local/directadmin/conf/mysql.conf
touch /run/impbed-ready
)";
  sys::Completed r = ShellInBed(script);
  // The journal of both units is added because sshd and MariaDB run detached under systemd-run:
  // why one of them did not come up is found there, not in the script's output.
  ASSERT_FALSE(r.err) << r.out << r.errout << ShellInBed("journalctl -u impbed-sshd -u impbed-srcdb --no-pager | tail -30").out;
}

TEST(ImportsSSHBed, OutputDiagnosesFailures) {
  // Where InBed returns false the test ends without checking anything. The guard has to stay ahead
  // of setUp, since the scripts rewrite root's ssh files, system directories and units; the tests
  // below begin the same way.
  if (!InBed()) return;
  setUp();
  auto ok = kSource.Output("echo hello; echo to-stderr >&2");
  EXPECT_FALSE(ok.err) << ok.err.Message();
  // The line sent to stderr must not show up in out, since callers parse out as the answer.
  EXPECT_EQ(ok.out, "hello\n");

  struct Case {
    std::string command, message, out;
  };
  // In the second case stderr holds an empty line, " first line" and "second". The empty line is
  // skipped, the leading space trimmed and the rest dropped, which leaves "first line" after the
  // dash. The first case has no stderr, so its message stops at the exit status.
  const Case cases[] = {
      {"exit 9", "root@127.0.0.1: exit status 9", ""},
      {"echo partial; printf '\\n first line\\nsecond\\n' >&2; exit 3", "root@127.0.0.1: exit status 3 — first line",
       "partial\n"},
  };
  for (const Case& c : cases) {
    auto a = kSource.Output(c.command);
    ASSERT_TRUE(a.err) << c.command;
    EXPECT_EQ(a.err.Message(), c.message);
    // A command that ran and exited non-zero gets the same code and field as a connection that
    // failed, so a caller that needs to tell them apart has the message, not the code.
    EXPECT_EQ(failureOf(a.err)->Code, "source_unreachable");
    EXPECT_EQ(failureOf(a.err)->Field, "source");
    // What the command printed before it failed is still handed back beside the error.
    EXPECT_EQ(a.out, c.out);
  }
  // An Error converts to true when it holds a failure, so the command that fails is the one
  // expected to be true here.
  EXPECT_TRUE(kSource.Run("false"));
  EXPECT_FALSE(kSource.Run("true"));

  // An answer past 16 MiB stops ssh.
  auto big = kSource.Output("head -c 20971520 /dev/zero");
  // The command prints 20 MiB (20971520 bytes) against a limit of 16 MiB, so the limit is what
  // ends it, not the end of the data.
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.Message(),
            "root@127.0.0.1: the remote command printed more than 16 MiB; only short answers are read this way");
  // Whatever had been collected when the limit struck may be returned, but it may not exceed the
  // limit.
  EXPECT_LE(big.out.size(), kSSHOutputMax);
  // Errors have a smaller bound of their own: 2 MiB on stderr breaks the 1 MiB limit although
  // stdout stays empty, and the message says which of the two was too long.
  auto noisy = kSource.Output("head -c 2097152 /dev/zero >&2");
  ASSERT_TRUE(noisy.err);
  EXPECT_EQ(noisy.err.Message(),
            "root@127.0.0.1: the remote command printed more than 1 MiB of errors; only short answers are read this way");

  // Nothing listens on this port.
  importSSH closed{.Target = "root@127.0.0.1", .Port = 2299};
  auto down = closed.Output("true");
  ASSERT_TRUE(down.err);
  EXPECT_EQ(failureOf(down.err)->Code, "source_unreachable");
  // Status 255 is what ssh itself exits with when it cannot connect. Its wording after the dash
  // varies, so only the beginning is compared: rfind with position 0 gives 0 exactly when the text
  // starts with the given prefix.
  EXPECT_EQ(down.err.Message().rfind("root@127.0.0.1: exit status 255 — ", 0), 0u) << down.err.Message();
}

// On the first contact with a source, ssh's note that it added the host's
// key is no reason: the remote's own words are. The key goes into the run's
// own known-hosts file, never root's.
TEST(ImportsSSHBed, AFirstContactKeepsTheRemotesReason) {
  if (!InBed()) return;
  setUp();
  // Both places that could already know the key are cleared, root's file and the run's directory.
  // Without that ssh would recognise the host and print no note, and the test would pass without
  // testing anything. The trailing true is there because -R fails when the file does not exist.
  ASSERT_FALSE(sh("ssh-keygen -R '[127.0.0.1]:2222' -f /root/.ssh/known_hosts >/dev/null 2>&1 || true; "
                  "rm -rf /srv/impbed/run1 && mkdir -m 700 /srv/impbed/run1")
                   .err);
  const importSSH fresh{.Target = "root@127.0.0.1", .Port = 2222, .KnownHosts = "/srv/impbed/run1/known_hosts"};
  // No Share is set on this object, so the command makes its own connection and goes through the
  // host key check. Over an existing shared connection that check would not take place.
  auto a = fresh.Output("echo 'no such account' >&2; exit 3");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "root@127.0.0.1: exit status 3 \u2014 no such account");
  EXPECT_NE(sh("ssh-keygen -F '[127.0.0.1]:2222' -f /srv/impbed/run1/known_hosts").out, "") << "the key was still added";
  // ssh-keygen -F prints the matching entries and exits non-zero when there are none, which is the
  // wanted result here, so this goes through ShellInBed and not through sh. The brackets are how
  // known_hosts writes a host with a port other than 22.
  EXPECT_EQ(ShellInBed("ssh-keygen -F '[127.0.0.1]:2222' -f /root/.ssh/known_hosts").out, "")
      << "root's own known_hosts learnt nothing";
}

// An account's ssh_config names another host, login and port, and a trust
// for every host: the administrator's import still reaches root@127.0.0.1 on
// port 2222 (the only place that answers root's key), the file's options
// are named as left out, and the host key lands in the run's own file as
// the source's own name; root's known_hosts stays byte for byte as it was,
// and root's next first contact with another name works.
TEST(ImportsSSHBed, AnAccountsConfigMovesNothingAndTrustsNothing) {
  if (!InBed()) return;
  setUp();
  // Set before the account is made, so the cleanup also runs when an ASSERT leaves the test early.
  // It takes out the localhost key that the last ssh adds and the marker line the script puts into
  // root's file.
  Undo gone([] {
    ShellInBed("userdel -r kvhers >/dev/null 2>&1; rm -rf /srv/impbed/run2; "
               "ssh-keygen -R '[localhost]:2222' -f /root/.ssh/known_hosts >/dev/null 2>&1; "
               "sed -i '/^# placed by the test$/d' /root/.ssh/known_hosts");
  });
  sh(R"(set -e
id kvhers >/dev/null 2>&1 || useradd -m kvhers
printf '# placed by the test
' >> /root/.ssh/known_hosts
rm -rf /srv/impbed/run2 && mkdir -m 700 /srv/impbed/run2
su -s /bin/sh kvhers -c "printf 'Host *
  Hostname 127.0.0.2
  User nobody
  Port 2299
  HostKeyAlias *
  CheckHostIP yes
  StrictHostKeyChecking no
  UserKnownHostsFile /root/.ssh/known_hosts
  GlobalKnownHostsFile /root/.ssh/known_hosts
  Ciphers aes256-ctr,chacha20-poly1305@openssh.com
' > /home/kvhers/ssh.conf"
)");
  // Taken after the script appended its marker line, so the comparison further down covers just
  // what the code under test does.
  const std::string before = sh("sha256sum < /root/.ssh/known_hosts").out;
  importSSH hers{.Target = "root@127.0.0.1", .Port = 2222, .Config = "/home/kvhers/ssh.conf",
                 .Share = sshShare::Make(), .KnownHosts = "/srv/impbed/run2/known_hosts"};
  std::vector<std::string> notes;
  // Runs before the first command, as it is what deals with the account's config file. It takes
  // the object by name, so the Output call below works with whatever it left in it, and it reports
  // all the options it dropped in a single note.
  ASSERT_FALSE(stageSSHFiles(hers, notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("left out: Hostname, User, Port, HostKeyAlias, CheckHostIP, StrictHostKeyChecking, "
                          "UserKnownHostsFile, GlobalKnownHostsFile"),
            std::string::npos)
      << notes[0];
  // SSH_CONNECTION holds client address, client port, server address and server port. Fields 3 and
  // 4 are therefore the end that sshd accepted, which proves where the command really arrived,
  // whatever the client believed.
  auto a = hers.Output("id -un; echo \"$SSH_CONNECTION\" | cut -d' ' -f3,4");
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.out, "root\n127.0.0.1 2222\n");
  EXPECT_NE(sh("ssh-keygen -F '[127.0.0.1]:2222' -f /srv/impbed/run2/known_hosts").out, "");
  // grep -c prints 0 but exits 1 when nothing matches, hence ShellInBed. The pattern finds entries
  // whose host name starts with a literal asterisk.
  EXPECT_EQ(ShellInBed("grep -c '^\\*' /srv/impbed/run2/known_hosts").out, "0\n") << "no key for every host";
  // This has to come before the plain ssh below, which does add a key for localhost to the same
  // file.
  EXPECT_EQ(sh("sha256sum < /root/.ssh/known_hosts").out, before) << "root's known_hosts was written";
  // Root's own ssh, to a name it never met, trusts as it did before.
  sys::Completed next = ShellInBed(
      "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -p 2222 root@localhost true 2>&1");
  EXPECT_FALSE(next.err) << next.out << next.errout;
}

// A source that accepts the connection and says nothing is given up at the
// connect time-out, naming it, and the runner lets go: the next server
// import starts. A remote command past its deadline and a stream silent
// past its bound are stopped the same way.
TEST(ImportsSSHBed, ASilentSourceFailsWithinItsDeadline) {
  if (!InBed()) return;
  setUp();
  bulkNode();
  Undo stop([] { ShellInBed("systemctl stop impbed-silent 2>/dev/null; true"); });
  // socat accepts each connection and attaches it to a sleep that prints nothing, so the TCP
  // connect succeeds and ssh is left waiting for the server's greeting. A closed port would be
  // refused at once and would not exercise the time-out. The loop waits up to five seconds for the
  // listener.
  sh("systemctl stop impbed-silent 2>/dev/null || true; systemd-run --unit=impbed-silent socat "
     "TCP-LISTEN:2298,bind=127.0.0.1,reuseaddr,fork SYSTEM:'sleep 600'; "
     "for i in $(seq 50); do ss -ltn | grep -q '127.0.0.1:2298 ' && break; sleep 0.1; done");
  opreg::Ctx ctx;
  const auto start = std::chrono::steady_clock::now();
  auto silent = runFleetImport(ctx, {.Platform = "directadmin", .Source = "root@127.0.0.1", .Mode = "native",
                                     .Check = true, .SSHPort = 2298});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(silent) << "a silent source was listed";
  EXPECT_LT(took, std::chrono::seconds(kSSHConnectTimeout + 15));
  EXPECT_EQ(failureOf(silent.error())->Code, "source_unreachable");
  EXPECT_EQ(silent.error().Message().rfind("root@127.0.0.1: exit status 255 — ", 0), 0u) << silent.error().Message();
  // These are ssh's own words for a peer that connected but never introduced itself, which tells
  // this failure from a refused connection with the same status 255.
  EXPECT_NE(silent.error().Message().find("banner exchange"), std::string::npos) << silent.error().Message();

  // Same process, same kind of import, but on the port that answers. It would not succeed if the
  // failed import still held whatever keeps two server imports apart.
  auto next = runFleetImport(ctx, {.Platform = "directadmin", .Source = "root@127.0.0.1", .Mode = "native",
                                   .Accounts = "bob", .Check = true, .SSHPort = 2222});
  ASSERT_TRUE(next) << next.error().Message();
  // Even a check leaves a run on record, so it is removed here to keep later tests from meeting
  // it.
  ASSERT_TRUE(RemoveMigrationRun(next->RunID));

  importSSH bounded = kSource;
  // The bounds are set on a copy, so kSource keeps its own for the other tests. Deadline limits a
  // whole Output command, while Idle limits how long a stream may stay silent.
  bounded.Deadline = base::Duration::Seconds(2);
  bounded.Idle = base::Duration::Seconds(2);
  const auto t0 = std::chrono::steady_clock::now();
  auto late = bounded.Output("sleep 30");
  ASSERT_TRUE(late.err);
  EXPECT_EQ(late.err.Message(), "root@127.0.0.1: the remote command did not end within 2s; it was stopped");
  // The stream's own deadline is a minute, so the two-second idle bound has to be what ends it.
  // The three letters arrive first and restart the silence, after which the remote sleeps for 30
  // seconds.
  auto s = bounded.Stream("printf abc; sleep 30", base::Duration(base::Duration::Minute));
  ASSERT_TRUE(s) << s.error().Message();
  std::string got;
  base::Error readErr;
  char buf[64];
  for (;;) {
    // Read returns the number of bytes, 0 at the end, or an error. A stall has to come out as the
    // error: a 0 would make a cut-off archive look complete. The bytes received before the stall
    // are still delivered.
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
  ASSERT_TRUE(readErr) << "a stalled stream read as a whole one";
  EXPECT_EQ(readErr.Message(), "root@127.0.0.1: the source sent nothing for 2s; the remote command was stopped");
  // After a stream was stopped for silence, Close reports a failure too, so a caller that checks
  // nothing but Close also learns of it.
  EXPECT_TRUE((*s)->Close());
  // Covers both halves together. Either remote command alone would have slept for 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST(ImportsSSHBed, StreamsReadToTheEndOrClosedEarly) {
  if (!InBed()) return;
  setUp();
  auto s = kSource.Stream("printf abc; echo oops >&2; echo more >&2; exit 2", kSource.Deadline);
  ASSERT_TRUE(s) << s.error().Message();
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    // The remote command's failure does not appear in Read: the data ends normally with 0 and the
    // exit status comes from Close. A reader therefore has to call Close and look at its result
    // before it trusts what it read.
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
  base::Error first = (*s)->Close();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "root@127.0.0.1: exit status 2 — oops");
  // Unlike the error of Output, the one from a stream's Close is a plain error without a failure
  // code, so a caller that wants a code has to wrap it.
  EXPECT_EQ(failureOf(first), nullptr);
  // Close may be called again; it gives the same answer instead of failing differently or
  // forgetting the error.
  EXPECT_EQ((*s)->Close().Message(), first.Message());

  // Half of 10 MiB read, then closed: the remote command is stopped, no error.
  auto half = kSource.Stream("head -c 10485760 /dev/zero", kSource.Deadline);
  ASSERT_TRUE(half);
  size_t read = 0;
  std::vector<char> big(1 << 20);
  // One read may return less than the 1 MiB buffer holds, so the bytes are added up until 5 MiB
  // are in. A 0 here would mean that the stream ended early, which the check inside the loop rules
  // out.
  while (read < (5u << 20)) {
    auto n = (*half)->Read(big.data(), big.size());
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    read += *n;
  }
  EXPECT_FALSE((*half)->Close());
}

// The TCP connection a command came in on, as the source sees it: the
// client's address and port.
std::string connectionOf(const importSSH& s) {
  auto a = s.Output("echo \"${SSH_CONNECTION% * *}\"");
  EXPECT_FALSE(a.err) << a.err.Message();
  return std::string(textfmt::TrimSpace(a.out));
}

// Lists the directories of the live shares, recognised by the ssh- prefix. A run directory that
// does not exist yet gives an empty list, and the result is sorted because a directory iterator
// has no fixed order and callers compare whole lists.
std::vector<std::string> shareDirs() {
  std::vector<std::string> out;
  if (!std::filesystem::exists(paths::Run())) return out;
  for (const auto& e : std::filesystem::directory_iterator(paths::Run()))
    if (e.path().filename().string().rfind("ssh-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// One job's commands, streams, copies and rsync shell ride one connection;
// another job to the same host and login gets its own; a master killed under
// a job is replaced; a burst beyond sshd's sessions per connection still
// runs; the job's end stops its master and removes its directory.
TEST(ImportsSSHBed, AJobSharesOneConnectionAndNoOtherJobDoes) {
  if (!InBed()) return;
  setUp();
  // The process-wide share may already have its directory when this test runs, so later counts are
  // taken relative to this list.
  const std::vector<std::string> before = shareDirs();
  {
    importSSH job = kSource;
    // The copy of kSource brought the process-wide share along. Replacing it makes this object a
    // job of its own.
    job.Share = sshShare::Make();
    importSSH other = kSource;
    other.Share = sshShare::Make();
    const std::string first = connectionOf(job);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(connectionOf(job), first);
    // Copying the object copies the reference to the share, not the connection, so the copy has to
    // turn up on the same client port.
    const importSSH copy = job;
    EXPECT_EQ(connectionOf(copy), first);
    auto s = job.Stream("echo \"${SSH_CONNECTION% * *}\"", job.Deadline);
    ASSERT_TRUE(s) << s.error().Message();
    char buf[256];
    std::string streamed;
    // The loop also ends on a read error. That is not lost, because Close on the next line would
    // then fail.
    for (auto n = (*s)->Read(buf, sizeof buf); n && *n > 0; n = (*s)->Read(buf, sizeof buf)) streamed.append(buf, *n);
    EXPECT_FALSE((*s)->Close());
    EXPECT_EQ(textfmt::TrimSpace(streamed), first);
    // rsync gets rsyncShell as its remote shell command, so it is run here the way rsync would run
    // it, with host and command appended. The single quotes keep the local shell from expanding
    // SSH_CONNECTION, which is set on the remote side.
    sys::Completed viaShell = sys::Execute(
        {.program = "sh",
         .args = {"-c", job.rsyncShell() + " -- root@127.0.0.1 'echo \"${SSH_CONNECTION% * *}\"'"},
         .out = sys::Stream::Capture,
         .err = sys::Stream::Capture});
    EXPECT_FALSE(viaShell.err) << viaShell.errout;
    EXPECT_EQ(textfmt::TrimSpace(viaShell.out), first);

    const std::string second = connectionOf(other);
    EXPECT_NE(second, first);
    EXPECT_EQ(connectionOf(other), second);

    // Each share's directory is root's alone.
    const std::vector<std::string> during = shareDirs();
    // Two new directories for three objects: job and other each made a share, copy uses job's.
    ASSERT_EQ(during.size(), before.size() + 2);
    for (const std::string& d : during) {
      struct stat st;
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      // The mask 07777 also takes in the set-id and sticky bits, so the mode must be exactly 0700.
      // The directory holds the control socket, and whoever can open that can run commands on the
      // source.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
      EXPECT_EQ(st.st_uid, 0u) << d;
    }

    // Twelve commands at once, more than sshd's ten sessions a connection.
    std::vector<std::thread> burst;
    // Guards errors, which the twelve threads append to. The sleep in the command keeps the
    // sessions open at the same time; without it they could finish one after another and never
    // pass sshd's limit.
    std::mutex mu;
    std::vector<std::string> errors;
    for (int i = 0; i < 12; ++i)
      burst.emplace_back([&] {
        auto a = job.Output("sleep 1; echo ok");
        std::lock_guard<std::mutex> l(mu);
        if (a.err || a.out != "ok\n") errors.push_back(a.err ? a.err.Message() : a.out);
      });
    for (auto& t : burst) t.join();
    // The message is evaluated only if the check fails, so front is not called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();

    // The master killed: the next command connects afresh.
    const std::string control = job.sshArgs()[job.sshArgs().size() - 3];  // ControlPath=...
    // The control path is found by its position, third from the end of sshArgs, so a change in the
    // order of those arguments has to be followed here. The check command asks the master for its
    // pid; the host name x is a placeholder, since the socket decides who answers. KILL gives the
    // master no chance to remove its socket, so the next command finds a dead one.
    sh("pid=$(ssh -o " + control + " -O check x 2>&1 | sed -n 's/^Master running (pid=\\([0-9]*\\)).*/\\1/p'); "
       "test -n \"$pid\" && kill -KILL $pid");
    std::string again;
    // A command sent right after the kill may get no useful answer or still report the old port,
    // so it is asked again, up to fifty times, until a different connection shows.
    for (int i = 0; i < 50 && (again.empty() || again == first); ++i) again = connectionOf(job);
    EXPECT_NE(again, first);
    EXPECT_FALSE(again.empty());

    // A refused connection reads as without a share.
    importSSH closed{.Target = "root@127.0.0.1", .Port = 2299, .Share = job.Share};
    // The object borrows job's share but names another port. It must not be answered through job's
    // live connection to port 2222; the refusal has to come through with the usual code and
    // message.
    auto down = closed.Output("true");
    ASSERT_TRUE(down.err);
    EXPECT_EQ(failureOf(down.err)->Code, "source_unreachable");
    EXPECT_EQ(down.err.Message().rfind("root@127.0.0.1: exit status 255 — ", 0), 0u) << down.err.Message();
  }
  // The inner scope has closed, so job, other, copy and the borrowed share are destroyed. With the
  // last holder gone the directories must be gone too, which leaves the list from before.
  EXPECT_EQ(shareDirs(), before);
  // A master shows in the process list under a title made of "ssh: " and its socket path. pgrep
  // fails when it finds nothing, so an error is the good outcome.
  EXPECT_TRUE(ShellInBed("pgrep -f '^ssh: " + paths::Run() + "/ssh-'").err) << "a master outlived its job";
}

TEST(ImportsDABed, ListingOfTheServer) {
  if (!InBed()) return;
  setUp();
  auto list = daListAccounts(kSource);
  ASSERT_TRUE(list) << list.error().Message();
  // The layout has five directories under users, but notauser has no user.conf and is not listed.
  // The others are expected in order of name, which the fixed indexes below rely on.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].User, "admin");
  EXPECT_EQ((*list)[0].UserType, "admin");
  EXPECT_EQ((*list)[1].User, "bob");
  EXPECT_EQ((*list)[1].Creator, "admin");
  // bob's user.conf names two domains, bob.example and second.example; the first one is reported.
  EXPECT_EQ((*list)[1].Domain, "bob.example");
  EXPECT_EQ((*list)[1].Ref, "bob");
  EXPECT_EQ((*list)[2].Creator, "res1");
  EXPECT_TRUE((*list)[3].Suspended);

  // Not a DirectAdmin server: the users directory is missing.
  sh("mv /usr/local/directadmin/data/users /usr/local/directadmin/data/users.off");
  // The answer is kept and the directory moved back before anything is asserted, so a failing
  // check cannot leave the bed without its layout for the tests that follow.
  auto none = daListAccounts(kSource);
  sh("mv /usr/local/directadmin/data/users.off /usr/local/directadmin/data/users");
  ASSERT_FALSE(none);
  EXPECT_EQ(failureOf(none.error())->Code, "not_directadmin");
  EXPECT_EQ(none.error().Message(),
            "root@127.0.0.1 has no /usr/local/directadmin/data/users — this does not look like a DirectAdmin server");

  auto down = daListAccounts({.Target = "root@127.0.0.1", .Port = 2299});
  ASSERT_FALSE(down);
  // A server that cannot be reached and a server that is not DirectAdmin keep separate codes, so
  // an operator is not told the wrong one.
  EXPECT_EQ(failureOf(down.error())->Code, "source_unreachable");
}

TEST(ImportsDABed, NativeCheckRows) {
  if (!InBed()) return;
  setUp();
  daNativeSource src(kSource, "/srv/impbed/work");
  struct Case {
    const char* what;
    std::string df, du;  // stand-ins' output; empty: the real tool
    std::string status, detail;
  };
  const std::string dfHead = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  // Both tools report KiB. In the second case 1048576 KiB free is 1.0 GiB and 5242880 KiB used is
  // 5.0 GiB, so the home does not fit. In the third 2097152 KiB is 2.0 GiB free against 1024 KiB,
  // which is 1.0 MiB. An unreadable figure warns and does not fail the row.
  const Case cases[] = {
      {"df prints nothing", "#", "", "WARN", "free space on the source could not be read"},
      {"1 GiB free against a 5 GiB home", dfHead + "/dev/x 9999999 1 1048576 1% /\n", "5242880\t/home/bob\n", "FAIL",
       "1.0 GiB free, the home directory alone is 5.0 GiB — DirectAdmin cannot write the backup; use --mode assemble"},
      {"room enough", dfHead + "/dev/x 9999999 1 2097152 1% /\n", "1024\t/home/bob\n", "OK", "2.0 GiB free, home 1.0 MiB"},
  };
  // The first case runs the real du, which needs a home directory for bob to measure.
  sh("id bob >/dev/null 2>&1 || useradd -m bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sh(std::string("rm -f ") + kStubs + "/*");
    // Writes the wanted output to a file and a small script that prints it whatever its arguments
    // are. Keeping the text in a file avoids quoting tabs and newlines through two shells. The
    // file can be written locally because the source is this same bed.
    const auto stub = [&](const std::string& tool, const std::string& out) {
      if (out.empty()) return;
      base::WriteFileAtomic(std::string(kStubs) + "/" + tool + ".out", out == "#" ? "" : out, 0644);
      sh("printf '#!/bin/sh\\ncat " + std::string(kStubs) + "/" + tool + ".out\\n' > " + kStubs + "/" + tool +
         " && chmod 755 " + kStubs + "/" + tool);
    };
    stub("df", c.df);
    stub("du", c.du);
    auto rows = src.Check(nullptr, {.User = "bob"});
    ASSERT_TRUE(rows) << rows.error().Message();
    // The rows are checked by position below, so their number and order matter here: user.conf
    // first and disk last.
    ASSERT_EQ(rows->size(), 5u);
    EXPECT_EQ((*rows)[0].Resource, "user.conf");
    EXPECT_EQ((*rows)[0].Status, "OK");
    EXPECT_EQ((*rows)[0].Detail, "/usr/local/directadmin/data/users/bob/user.conf");
    EXPECT_EQ((*rows)[1].Status, "OK");
    EXPECT_EQ((*rows)[2].Resource, "task queue");
    EXPECT_EQ((*rows)[2].Detail, "writable /usr/local/directadmin/data");
    EXPECT_EQ((*rows)[3].Detail, "/srv/impbed/work is writable");
    EXPECT_EQ((*rows)[4].Resource, "disk");
    EXPECT_EQ((*rows)[4].Name, "/srv/impbed/work");
    EXPECT_EQ((*rows)[4].Status, c.status);
    EXPECT_EQ((*rows)[4].Detail, c.detail);
  }
  sh(std::string("rm -f ") + kStubs + "/*");
  // No user.conf: its row fails, the others still come.
  auto ghost = src.Check(nullptr, {.User = "ghost"});
  ASSERT_TRUE(ghost);
  EXPECT_EQ((*ghost)[0].Status, "FAIL");
  // With no connection there are no rows at all but an error. This differs from the missing
  // user.conf above, which is a finding about the account and fails a row.
  auto down = daNativeSource({.Target = "root@127.0.0.1", .Port = 2299}, "/w").Check(nullptr, {.User = "bob"});
  ASSERT_FALSE(down);
  EXPECT_EQ(failureOf(down.error())->Code, "source_unreachable");
}

TEST(ImportsDABed, NativeFetchWaitsForAStableBackupAndStreamsIt) {
  if (!InBed()) return;
  setUp();
  // The queue is emptied so its content can be compared exactly later. The planted files test the
  // name matching: user.admin.jimbob.tar.gz ends in bob.tar.gz but is another account's, while
  // user.aaa.bob.tar and user.bob.tar count as bob's and have to go.
  sh("rm -rf /srv/impbed/work && mkdir -p /srv/impbed/work && : > /usr/local/directadmin/data/task.queue && "
     "echo other > /srv/impbed/work/user.admin.jimbob.tar.gz && echo old > /srv/impbed/work/user.aaa.bob.tar && echo old > /srv/impbed/work/user.bob.tar");
  daNativeSource src(kSource, "/srv/impbed/work");
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&log](const std::string& l) { log.push_back(l); };
  // The last argument is a local staging directory. This source streams straight from the server,
  // so the path is never meant to be used.
  auto f = src.Fetch(&ctx, {.User = "bob"}, "/unused");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Label, "user.admin.bob.tar.gz");
  EXPECT_EQ(f->Source, "root@127.0.0.1:/srv/impbed/work/user.admin.bob.tar.gz");
  const std::string whole = sh("cat /srv/impbed/last-backup.tar.gz").out;
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(f->Bytes, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(sh("cat /usr/local/directadmin/data/task.queue").out,
            "action=backup&owner=admin&type=admin&value=multiple&when=now&where=local&local_path=/srv/impbed/work"
            "&user_select0=bob\n");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "root@127.0.0.1: asking DirectAdmin for a backup of bob");
  EXPECT_EQ(log[1].rfind("root@127.0.0.1: streaming user.admin.bob.tar.gz (", 0), 0u) << log[1];
  // The earlier backups of bob are gone (a plain .tar too, which would sort
  // first and be taken), another user's is not.
  EXPECT_EQ(sh("ls /srv/impbed/work").out, "user.admin.bob.tar.gz\nuser.admin.jimbob.tar.gz\n");

  // Streamed and ungzipped: the tar holds backup/user.conf.
  auto s = f->Open();
  ASSERT_TRUE(s) << s.error().Message();
  std::string tar;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = (*s)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    tar.append(buf.data(), *n);
  }
  EXPECT_FALSE((*s)->Close());
  // A tar is made of 512-byte blocks, and the member name and file text can be found in it as
  // plain bytes. Both show that the gzip layer was taken off on the way.
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_NE(tar.find("backup/user.conf"), std::string::npos);
  EXPECT_NE(tar.find("domain=bob.example"), std::string::npos);
  // Removing the archive from the source is a step of its own, apart from closing the stream. The
  // caller runs it once it is done reading.
  f->Cleanup();
  EXPECT_EQ(sh("ls /srv/impbed/work").out.find("user.admin.bob.tar.gz"), std::string::npos);
}

TEST(ImportsDABed, NativeFetchGivesUpAfterTheLastPoll) {
  if (!InBed()) return;
  setUp();
  daNativeSource src(kSource, "/srv/impbed/work2");
  // A sleep that returns at once: the 1800 polls take seconds.
  sh("mkdir -p /srv/impbed/fast && printf '#!/bin/sh\\nexit 0\\n' > /srv/impbed/fast/sleep && chmod 755 "
     "/srv/impbed/fast/sleep");
  // The script is run directly in the bed and not over ssh, because the login's PATH is set by
  // root's ssh environment file. This way the directory with the instant sleep can be put in
  // front.
  base::WriteFileAtomic("/srv/impbed/fetch.sh", src.fetchScript("ghost"), 0644);
  sys::Completed r = ShellInBed("PATH=/srv/impbed/fast:$PATH sh /srv/impbed/fetch.sh");
  ASSERT_TRUE(r.err);
  // Status 8 is how the script itself reports that it gave up. The reason goes to stderr and
  // stdout stays empty, so nothing there can be taken for a finished backup.
  EXPECT_EQ(r.err.Message(), "exit status 8");
  EXPECT_EQ(r.errout, "timeout waiting for DirectAdmin to write the backup of ghost\n");
  EXPECT_EQ(r.out, "");
}

TEST(ImportsDAMySQLBed, DatabasesGrantsAndDumps) {
  if (!InBed()) return;
  setUp();
  auto dbs = databases("bob", kSource);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  // Three of the names in the bed that start with bob are left out: bob and bobby_x lack the
  // prefix bob_, and bob_a/b has a slash, which could not stand in the name of a dump file. The
  // name with quotes, dollar and backtick has to come through unharmed.
  EXPECT_EQ(*dbs, (std::vector<std::string>{"bob_q'\"$`x", "bob_shop", "bob_wp"}));

  auto grants = grantsFor("bob_wp", kSource);
  ASSERT_TRUE(grants) << grants.error().Message();
  EXPECT_NE(grants->find("CREATE USER IF NOT EXISTS `bob_wp`@`localhost`"), std::string::npos) << *grants;
  // The statements are ready to be replayed elsewhere, with the names quoted in backticks.
  EXPECT_NE(grants->find("GRANT ALL PRIVILEGES ON `bob_wp`.* TO `bob_wp`@`localhost`;\n"), std::string::npos)
      << *grants;
  EXPECT_NE(grants->find("`bob@home`@`10.0.0.%`"), std::string::npos) << *grants;
  EXPECT_NE(grants->find("bob_q'\"$"), std::string::npos) << *grants;
  // Only da_admin can reach bob_shop, through its rights on everything. Such a global grant does
  // not count as a user of the database, and having none is an empty text, not an error.
  auto none = grantsFor("bob_shop", kSource);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // The dumps load into a scratch server with their rows and users.
  sh("rm -rf /srv/impbed/stage");
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  // Collects the warnings, so the test can tell a dump that went through quietly from one that
  // lost its users.
  ctx.Warn = [&warnings](const std::string& w) { warnings.push_back(w); };
  for (const std::string& db : *dbs) {
    const std::string path = "/srv/impbed/stage/db/" + db + ".sql";
    EXPECT_FALSE(dumpDatabase(&ctx, db, path, kSource)) << db;
  }
  EXPECT_TRUE(warnings.empty());
  // The stage directory was removed above, so dumpDatabase created these itself. The dumps carry
  // users and their password data, hence nothing for group or others.
  EXPECT_EQ(sh("stat -c %a /srv/impbed/stage/db /srv/impbed/stage/db/bob_wp.sql").out, "700\n600\n");
  const std::string shop = sh("head -c 200 /srv/impbed/stage/db/bob_shop.sql").out;
  EXPECT_EQ(shop.find("CREATE USER"), std::string::npos) << shop;
  // root's .my.cnf points the client at the source's server, so the socket is named explicitly to
  // reach the bed's own MariaDB. No database is given on the command line, so each dump has to
  // create and select its own.
  sh(R"(set -e
systemctl start mariadb
for f in /srv/impbed/stage/db/*.sql; do mariadb --socket=/run/mysqld/mysqld.sock < "$f"; done)");
  // The third title is stored as back\slash. In batch mode the client prints a backslash doubled,
  // and the C++ literal doubles each of those again, which gives four in the expected text.
  EXPECT_EQ(sh("mariadb --socket=/run/mysqld/mysqld.sock -N -B -e 'SELECT COUNT(*) FROM bob_wp.posts; SELECT COUNT(*) "
               "FROM bob_shop.items; SELECT title FROM bob_wp.posts WHERE id = 3'")
                .out,
            "3\n2\nback\\\\slash\n");
  EXPECT_NE(sh("mariadb --socket=/run/mysqld/mysqld.sock -N -B -e \"SELECT User FROM mysql.user WHERE Host='localhost'\"")
                .out.find("bob_q'\"$`x"),
            std::string::npos);

  // Without the administrator's credentials the scripts stop at once.
  sh("mv /usr/local/directadmin/conf/mysql.conf /usr/local/directadmin/conf/mysql.conf.off");
  // The file is moved back right after this call and before the checks, for the same reason as the
  // users directory in the listing test.
  auto nocreds = databases("bob", kSource);
  sh("mv /usr/local/directadmin/conf/mysql.conf.off /usr/local/directadmin/conf/mysql.conf");
  ASSERT_FALSE(nocreds);
  EXPECT_EQ(failureOf(nocreds.error())->Code, "source_unreachable");
  EXPECT_EQ(nocreds.error().Message(),
            "root@127.0.0.1: exit status 7 — no MySQL credentials in /usr/local/directadmin/conf/mysql.conf");

  // The server gone: the grants are warned about and the dump's close fails.
  sh("systemctl stop impbed-srcdb");
  // Two things fail with the server down and they are treated differently. Unreadable grants add a
  // warning and the dump is still tried; a failed dump is returned as the error, since without it
  // there is no data.
  base::Error failed = dumpDatabase(&ctx, "bob_wp", "/srv/impbed/stage/db/again.sql", kSource);
  sh("rm -f /run/impbed-ready");  // the next case starts the server again
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Message().rfind("root@127.0.0.1: exit status 2 — mysqldump: ", 0), 0u) << failed.Message();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("warning: the users of database bob_wp could not be read (root@127.0.0.1: exit status 1",
                              0),
            0u)
      << warnings[0];
}

// The members of a tar stream as "name=bytes" lines, sorted, and its end.
std::string members(foreign::ByteReader& stream, std::string* err = nullptr) {
  // A stream that is no tar gives a text starting with "open: ", so a comparison shows the reason.
  // An error between members goes to err if the caller passed one, and the members read so far are
  // still returned.
  auto tar = foreign::TarReader::open(stream);
  if (!tar) return "open: " + tar.error().Message();
  std::vector<std::string> out;
  foreign::TarHeader h;
  for (;;) {
    auto more = (*tar)->Next(h);
    if (!more) {
      if (err) *err = more.error().Message();
      break;
    }
    if (!*more) break;
    std::string body;
    char buf[8192];
    for (;;) {
      auto got = (*tar)->Read(buf, sizeof buf);
      if (!got || *got == 0) break;
      body.append(buf, *got);
    }
    // A directory has no bytes and ends in "/=". Each entry gets a newline of its own, so a file
    // that ends in one is followed by an empty line in the expected texts.
    out.push_back(h.name + "=" + body);
  }
  std::sort(out.begin(), out.end());
  std::string joined;
  for (const auto& m : out) joined += m + "\n";
  return joined;
}

// amy's and zoe's DirectAdmin records go when a test that made them ends: the
// listing counts the layout's own users.
void amyGone() {
  // Only the DirectAdmin records go. Login, home directory and databases stay, which amy allows
  // for by creating them only where they are missing.
  ShellInBed("rm -rf /usr/local/directadmin/data/users/amy /usr/local/directadmin/data/users/zoe");
}

// amy: a DirectAdmin account on the bed, with a website and mail tree, two
// autoresponder texts, a crontab in the second place only, two databases,
// and in her website a device node, a FIFO, a setuid file and a file with a
// capability.
void amy() {
  // Each call clears amy's records, mail settings and websites before building them again, so
  // changes made by an earlier test do not carry over. The directory dir.msg matches the pattern
  // of the autoresponder texts without being a file, and must not become a member.
  sh(R"(set -e
id amy >/dev/null 2>&1 || useradd -m amy
u=/usr/local/directadmin/data/users/amy
rm -rf $u && mkdir -p $u/domains
printf 'username=amy\ndomain=amy.example\n' > $u/user.conf
printf 'domain=amy.example\n' > $u/domains/amy.example.conf
rm -f /var/spool/cron/crontabs/amy && mkdir -p /var/spool/cron && echo '* * * * * true' > /var/spool/cron/amy
rm -rf /etc/virtual/amy.example && mkdir -p /etc/virtual/amy.example/reply
echo 'info:$6$x$y' > /etc/virtual/amy.example/passwd
echo hello > /etc/virtual/amy.example/reply/info.msg
echo bye > /etc/virtual/amy.example/reply/sales.msg
mkdir /etc/virtual/amy.example/reply/dir.msg
h=/home/amy/domains/amy.example
rm -rf /home/amy/domains /home/amy/imap
mkdir -p $h/public_html /home/amy/imap/amy.example/info/Maildir/cur
echo index > $h/public_html/index.html
echo keep > $h/keep.txt
echo gone > $h/gone.txt
echo mail > /home/amy/imap/amy.example/info/Maildir/cur/1.eml
mknod $h/null c 1 3
mkfifo $h/fifo
echo suid > $h/suid && chmod 4755 $h/suid
echo cap > $h/cap && setcap cap_net_raw+ep $h/cap
mariadb -e 'CREATE DATABASE IF NOT EXISTS amy_wp; CREATE DATABASE IF NOT EXISTS amy_shop; CREATE TABLE IF NOT EXISTS amy_wp.t (id INT)'
)");
}

// Joins the four fields of each row into one line, so a single comparison covers all of them and a
// failure prints the whole row.
std::vector<std::string> rowLines(const std::vector<ImportCheck>& rows) {
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(r.Resource + "|" + r.Name + "|" + r.Status + "|" + r.Detail);
  return got;
}

TEST(ImportsAssembleBed, CheckRows) {
  if (!InBed()) return;
  setUp();
  Undo gone(amyGone);
  amy();
  daAssembleSource src(kSource);
  auto rows = src.Check(nullptr, {.User = "amy"});
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> got = rowLines(*rows);
  const std::string u = "/usr/local/directadmin/data/users/amy";
  // The shadow line first; the optional members that are missing add no row.
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  // The shadow entry is made up from the source's password data and is no file of its own, so its
  // detail is a dash where other rows name a path.
  EXPECT_EQ(got[0], "source|backup/.shadow|OK|-");
  EXPECT_EQ(got[1], "source|backup/user.conf|OK|" + u + "/user.conf");
  EXPECT_EQ(got[2], "source|backup/crontab.conf|OK|/var/spool/cron/amy");
  EXPECT_EQ(got[3], "source|backup/amy.example/domain.conf|OK|" + u + "/domains/amy.example.conf");
  EXPECT_EQ(got[4], "source|backup/amy.example/email/passwd|OK|/etc/virtual/amy.example/passwd");
  EXPECT_EQ(got[5], "rsync|amy|OK|rsync on the source");
  // The sizes depend on the file system, so just the start of the detail is fixed.
  EXPECT_EQ(got[6].rfind("payload|amy|OK|/home/amy: websites ", 0), 0u) << got[6];
  EXPECT_EQ(got[7], "database|amy|OK|2 database(s) readable");
  // A domain whose domain.conf is gone: the check form names the one path
  // it looked at.
  auto missing = kSource.Output(emitScript(daDomainMembers("amy", "ghost.example"), "", true));
  ASSERT_FALSE(missing.err) << missing.err.Message();
  // The check form prints one line per member: its name, its size and the path, separated by tabs.
  // A size of -1 stands for a missing file, which an empty file with size 0 must not be confused
  // with.
  EXPECT_EQ(textfmt::firstLine(missing.out),
            "backup/ghost.example/domain.conf\t-1\t" + u + "/domains/ghost.example.conf");

  // No user.conf: its row fails with the one path looked at; an empty
  // website tree warns; an account without domains has no domain rows and
  // cannot be fetched.
  sh("mkdir -p /usr/local/directadmin/data/users/zoe && rm -f /usr/local/directadmin/data/users/zoe/user.conf && "
     "(id zoe >/dev/null 2>&1 || useradd -m zoe)");
  rows = src.Check(nullptr, {.User = "zoe"});
  ASSERT_TRUE(rows) << rows.error().Message();
  got = rowLines(*rows);
  ASSERT_GE(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], "source|backup/user.conf|FAIL|not found; looked at /usr/local/directadmin/data/users/zoe/user.conf");
  // Counted from the end because the rows before it depend on which optional files exist. The
  // payload row comes just ahead of the last one.
  EXPECT_EQ(got[got.size() - 2], "payload|zoe|WARN|/home/zoe/domains is empty or unreadable");
  auto empty = src.Fetch(nullptr, {.User = "zoe"}, "/srv/impbed/stage-zoe");
  ASSERT_FALSE(empty);
  // Check merely warns about an account without websites, while Fetch refuses it, and the message
  // names the directory that was looked at.
  EXPECT_EQ(failureOf(empty.error())->Code, "empty_account");
  EXPECT_EQ(empty.error().Message(),
            "zoe has no domains on root@127.0.0.1 (/usr/local/directadmin/data/users/zoe/domains is empty)");
}

TEST(ImportsAssembleBed, PresyncThenFetchCopiesOnlyTheChange) {
  if (!InBed()) return;
  setUp();
  Undo gone(amyGone);
  amy();
  const std::string stage = "/srv/impbed/stage-amy";
  sh("rm -rf " + stage + " && mkdir -p " + stage);
  daAssembleSource src(kSource);
  // A file of holes on the source: 1 GiB that holds nothing.
  sh("truncate -s 1G /home/amy/domains/amy.example/sparse.bin && chown amy: /home/amy/domains/amy.example/sparse.bin");
  // The presync fills the staging directory that Fetch is given further down. Both have to get the
  // same path, or the second copy would start from nothing.
  auto pre = src.Presync(nullptr, {.User = "amy"}, stage);
  ASSERT_TRUE(pre) << pre.error().Message();
  const std::string site = stage + "/home/domains/amy.example";
  struct stat sparse{};
  ASSERT_EQ(::stat((site + "/sparse.bin").c_str(), &sparse), 0);
  EXPECT_EQ(sparse.st_size, int64_t{1} << 30);
  // st_blocks counts units of 512 bytes whatever the file system's block size is. A file of 1 GiB
  // by its length has to take up less than 1 MiB on disk.
  EXPECT_LT(int64_t{sparse.st_blocks} * 512, int64_t{1} << 20) << "staged sparse, as the source holds it";
  // Removed on the source before the fetch, so it does not count in the file and byte totals
  // checked later.
  sh("rm /home/amy/domains/amy.example/sparse.bin");
  struct stat keep{};
  // Remembers the inode. rsync writes a changed file under a temporary name and renames it into
  // place, which gives a new inode, so an unchanged number later means the file was left alone.
  ASSERT_EQ(::stat((site + "/keep.txt").c_str(), &keep), 0);
  // What must not reach the account: no device, no FIFO, no set-id bit, no
  // capability.
  struct stat st{};
  // lstat looks at the entry itself and does not open or follow anything. A result other than 0
  // means that no entry of that name was staged.
  EXPECT_NE(::lstat((site + "/null").c_str(), &st), 0);
  EXPECT_NE(::lstat((site + "/fifo").c_str(), &st), 0);
  ASSERT_EQ(::stat((site + "/suid").c_str(), &st), 0);
  // The source file has mode 4755; the staged one keeps 0755 and loses just the set-user-id bit.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((site + "/cap").c_str(), &st), 0);
  EXPECT_EQ(sh("getcap " + site + "/cap").out, "");
  EXPECT_NE(sh("getcap /home/amy/domains/amy.example/cap").out, "");  // the source still has it

  // One file changes and one disappears between the two copies. The fetch has to carry over the
  // new text and also delete the staged copy of the file that is gone.
  sh("echo changed-index > /home/amy/domains/amy.example/public_html/index.html && "
     "rm /home/amy/domains/amy.example/gone.txt");
  auto f = src.Fetch(nullptr, {.User = "amy"}, stage);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Label, "amy (read-only pull from root@127.0.0.1)");
  EXPECT_EQ(f->Source, "root@127.0.0.1:amy");
  // Prepared is set for a source that leaves the files in the staging directory. What Open then
  // streams is checked below for the account's settings.
  ASSERT_TRUE(f->Prepared);
  EXPECT_EQ(f->Prepared->Databases, (std::vector<std::string>{"amy_shop", "amy_wp"}));
  EXPECT_EQ(f->Prepared->MailFiles, 1);
  EXPECT_EQ(f->Prepared->HomeFiles, 4);  // index, keep, suid, cap
  // The account's size counts the website and mail files and leaves the database dumps out.
  EXPECT_EQ(f->Bytes, f->Prepared->HomeBytes + f->Prepared->MailBytes);
  EXPECT_TRUE(f->Warnings.empty()) << ::testing::PrintToString(f->Warnings);
  struct stat again{};
  ASSERT_EQ(::stat((site + "/keep.txt").c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, keep.st_ino);  // unchanged: not copied again
  EXPECT_NE(::lstat((site + "/gone.txt").c_str(), &st), 0);
  EXPECT_EQ(sh("cat " + site + "/public_html/index.html").out, "changed-index\n");
  EXPECT_NE(sh("cat " + stage + "/db/amy_wp.sql").out.find("CREATE TABLE"), std::string::npos);

  auto stream = f->Open();
  ASSERT_TRUE(stream) << stream.error().Message();
  std::string err;
  const std::string listed = members(**stream, &err);
  EXPECT_EQ(err, "");
  EXPECT_FALSE((*stream)->Close());
  // user.conf ends in a newline and members adds another, hence the two at the end.
  EXPECT_NE(listed.find("backup/user.conf=username=amy\ndomain=amy.example\n\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("backup/crontab.conf=* * * * * true\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("backup/amy.example/email/reply/info.msg=hello\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("backup/amy.example/email/reply/sales.msg=bye\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("backup/.shadow=amy:"), std::string::npos) << listed;
  // No user_limit file was made for amy. A file the account does not have gets no member at all,
  // not an empty one.
  EXPECT_EQ(listed.find("user_limit"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("dir.msg"), std::string::npos) << listed;
}

TEST(ImportsAssembleBed, TarStreamFailsWithTheRemoteScript) {
  if (!InBed()) return;
  setUp();
  // This is the framing that framesAsTar reads: a line with the name, a line with the length, then
  // that many bytes. Here it is one complete member, a with the 3 bytes abc, sent by a script that
  // fails afterwards.
  auto s = kSource.Stream("printf 'a\\n3\\nabc'; echo broken >&2; exit 3", kSource.Deadline);
  ASSERT_TRUE(s) << s.error().Message();
  // The stream is moved in, so the tar reader owns it and closing the reader also settles the
  // remote command.
  auto tar = framesAsTar(std::move(*s));
  std::string err;
  members(*tar, &err);
  // The one frame was whole, so nothing in the data shows that something went wrong. The script's
  // exit status has to turn the end of the tar into an error, or a cut-off list of files would
  // pass as complete.
  EXPECT_EQ(err, "root@127.0.0.1: exit status 3 — broken");
  // A reader that stops at once ends the writer and the remote command.
  s = kSource.Stream("i=0; while [ $i -lt 2000 ]; do printf 'm%s\\n65536\\n' $i; head -c 65536 /dev/zero; "
                     "i=$((i+1)); done",
                     kSource.Deadline);
  ASSERT_TRUE(s);
  tar = framesAsTar(std::move(*s));
  char buf[512];
  // The source would send 2000 members of 64 KiB, 125 MiB in all, and one 512-byte block is read.
  // Close must then neither wait for the rest nor report the stop it caused itself as a failure.
  ASSERT_TRUE(tar->Read(buf, sizeof buf));
  EXPECT_FALSE(tar->Close());
}

TEST(ImportsAssembleBed, RsyncToleratesVanishedFilesOnly) {
  if (!InBed()) return;
  setUp();
  sh("mkdir -p /srv/impbed/rsync24 /srv/impbed/rsync23 /srv/impbed/rsync23q && "
     "printf '#!/bin/sh\\nexit 24\\n' > /srv/impbed/rsync24/rsync && "
     "printf '#!/bin/sh\\necho \"rsync error: some files could not be transferred (code 23)\" >&2\\necho more >&2\\n"
     "exit 23\\n' > /srv/impbed/rsync23/rsync && printf '#!/bin/sh\\nexit 23\\n' > /srv/impbed/rsync23q/rsync && "
     "chmod 755 /srv/impbed/rsync24/rsync /srv/impbed/rsync23/rsync /srv/impbed/rsync23q/rsync");
  // Copied into a string before the first setenv, since the pointer that getenv returns may no
  // longer be valid after the environment changes.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  // Puts the given directory at the front of this process's PATH for a single call and restores it
  // before returning, so the commands run between the cases find the real rsync.
  const auto with = [&](const std::string& dir) {
    ::setenv("PATH", (dir + ":" + path).c_str(), 1);
    base::Error err = rsyncTolerant({"-a", "x", "y"});
    ::setenv("PATH", path.c_str(), 1);
    return err ? err.Message() : std::string("ok");
  };
  EXPECT_EQ(with("/srv/impbed/rsync24"), "ok");
  // Only the first line of the errors becomes the message and "more" is dropped. The silent
  // variant below falls back to the exit status.
  EXPECT_EQ(with("/srv/impbed/rsync23"), "rsync error: some files could not be transferred (code 23)");
  EXPECT_EQ(with("/srv/impbed/rsync23q"), "exit status 23");

  // A copy that goes on past its deadline (a stand-in rsync that would take
  // a minute, its child with it) is stopped there, its whole group.
  Undo slow([] { ShellInBed("rm -rf /srv/impbed/rsyncslow"); });
  // The script records the pid of its background sleep and then waits for it. Killing the script
  // alone would leave that child running, which the check on the recorded pid would show.
  sh("mkdir -p /srv/impbed/rsyncslow && printf '#!/bin/sh\nsleep 60 &\necho $! > /srv/impbed/rsyncslow/child\n"
     "wait\n' > /srv/impbed/rsyncslow/rsync && chmod 755 /srv/impbed/rsyncslow/rsync");
  ::setenv("PATH", ("/srv/impbed/rsyncslow:" + path).c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  // The deadline is a point in time, not a length, and the last argument is the text of the error
  // when it is reached.
  base::Error late = rsyncTolerant({"-a", "x", "y"}, t0 + std::chrono::seconds(1), "the copy was stopped");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "the copy was stopped");
  EXPECT_LT(took, std::chrono::seconds(30));
  // Gone, or only waiting to be reaped.
  EXPECT_FALSE(ShellInBed("p=$(cat /srv/impbed/rsyncslow/child); for i in $(seq 50); do "
                          "s=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null); { [ -z \"$s\" ] || [ \"$s\" = Z ]; } && exit 0; "
                          "sleep 0.1; done; exit 1")
                   .err)
      << "its child was left";
}

// The cPanel server: three users' files, a pkgacct that writes a real small
// archive (or fails, or writes nothing, as /srv/impbed/pkgacct.mode says),
// and a uapi that writes the account's backup in two growing steps.
void cpanel() {
  sh(R"(set -e
mkdir -p /var/cpanel/users /var/cpanel/userdata/alice /usr/local/cpanel/scripts /usr/local/cpanel/bin
printf 'OWNER=root\nDNS=alice.example\nSUSPENDED=1\n' > /var/cpanel/users/alice
printf 'OWNER=root\n' > /var/cpanel/users/system
printf 'DNS=root.example\n' > /var/cpanel/users/root
id alice >/dev/null 2>&1 || useradd -m alice
cat > /usr/local/cpanel/scripts/pkgacct <<'STUB'
#!/bin/sh
mode=$(cat /srv/impbed/pkgacct.mode 2>/dev/null)
[ "$mode" = fail ] && exit 1
[ "$mode" = none ] && exit 0
t=$(mktemp -d); mkdir -p "$t/cpmove-$1/cp"; printf 'USER=%s\n' "$1" > "$t/cpmove-$1/cp/$1"
tar -C "$t" -czf "$2/cpmove-$1.tar.gz" "cpmove-$1"; rm -rf "$t"
STUB
cat > /usr/local/cpanel/bin/uapi <<'STUB'
#!/bin/sh
[ "$1 $2" = "Backup fullbackup_to_homedir" ] || exit 2
t=$(mktemp -d); mkdir -p "$t/backup/cp"; head -c 200000 /dev/urandom > "$t/backup/payload"
tar -C "$t" -czf "$t/b.tar.gz" backup
out="$HOME/backup-1.1.2024_00-00-00_$(id -un).tar.gz"
( head -c 100000 "$t/b.tar.gz" > "$out"; sleep 1; tail -c +100001 "$t/b.tar.gz" >> "$out"; rm -rf "$t" ) >/dev/null 2>&1 &
STUB
chmod 755 /usr/local/cpanel/scripts/pkgacct /usr/local/cpanel/bin/uapi
)");
}

void stubTool(const std::string& tool, const std::string& out) {
  base::WriteFileAtomic(std::string(kStubs) + "/" + tool + ".out", out, 0644);
  sh("printf '#!/bin/sh\\ncat " + std::string(kStubs) + "/" + tool + ".out\\n' > " + kStubs + "/" + tool +
     " && chmod 755 " + kStubs + "/" + tool);
}

TEST(ImportsCPanelBed, ListCheckFetch) {
  if (!InBed()) return;
  setUp();
  cpanel();
  auto list = cpListAccounts(kSource);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);  // system and root left out
  EXPECT_EQ((*list)[0].User, "alice");
  EXPECT_EQ((*list)[0].Creator, "root");
  EXPECT_EQ((*list)[0].Domain, "alice.example");
  EXPECT_TRUE((*list)[0].Suspended);

  cpPkgacctSource pk(kSource, "/srv/impbed/cpwork");
  sh(std::string("rm -f ") + kStubs + "/*");
  auto rows = pk.Check(nullptr, {.User = "alice"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*rows)[i].Status, "OK") << (*rows)[i].Resource;
  EXPECT_EQ((*rows)[0].Detail, "/var/cpanel/users/alice");
  EXPECT_EQ((*rows)[3].Detail, "/srv/impbed/cpwork is writable");
  EXPECT_EQ((*rows)[4].Resource, "disk");
  const std::string dfHead = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Disk {
    std::string df, du, status;
  };
  // Here 100 KiB are free. A home of 200 KiB does not fit and fails, one of 0 KiB passes, and
  // tools that print nothing give a warning.
  for (const Disk& d : std::vector<Disk>{{"", "", "WARN"},
                                         {dfHead + "/dev/x 9 1 100 1% /\n", "200\t/home/alice\n", "FAIL"},
                                         {dfHead + "/dev/x 9 1 100 1% /\n", "0\t/home/alice\n", "OK"}}) {
    sh(std::string("rm -f ") + kStubs + "/*");
    stubTool("df", d.df);
    stubTool("du", d.du);
    rows = pk.Check(nullptr, {.User = "alice"});
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ((*rows)[4].Status, d.status) << d.df << "|" << d.du << "|" << (*rows)[4].Detail;
  }
  sh(std::string("rm -f ") + kStubs + "/*");

  sh("echo ok > /srv/impbed/pkgacct.mode && mkdir -p /srv/impbed/cpwork && "
     "echo stale > /srv/impbed/cpwork/cpmove-alice.tar.old");
  auto f = pk.Fetch(nullptr, {.User = "alice"}, "/unused");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Label, "cpmove-alice.tar.gz");
  EXPECT_EQ(f->Source, "root@127.0.0.1:/srv/impbed/cpwork/cpmove-alice.tar.gz");
  auto s = f->Open();
  ASSERT_TRUE(s) << s.error().Message();
  // The directories appear with nothing after the equals sign, and the file's own newline plus the
  // one from members give the empty line at the end.
  EXPECT_EQ(members(**s), "cpmove-alice/=\ncpmove-alice/cp/=\ncpmove-alice/cp/alice=USER=alice\n\n");
  EXPECT_FALSE((*s)->Close());
  f->Cleanup();
  EXPECT_EQ(sh("ls /srv/impbed/cpwork").out, "");  // the stale one went before pkgacct ran
  // pkgacct can fail in two ways: it exits non-zero, or it claims success and leaves no archive.
  // The script reports them with separate statuses, 8 and 9, and the second keeps a silent pkgacct
  // from passing as a backup.
  for (const auto& [mode, text] : std::vector<std::pair<std::string, std::string>>{
           {"fail", "exit status 8 — pkgacct failed for alice"},
           {"none", "exit status 9 — pkgacct wrote no archive for alice in /srv/impbed/cpwork"}}) {
    sh("echo " + mode + " > /srv/impbed/pkgacct.mode");
    auto bad = pk.Fetch(nullptr, {.User = "alice"}, "/unused");
    ASSERT_FALSE(bad) << mode;
    EXPECT_EQ(failureOf(bad.error())->Code, "backup_failed");
    // The source is named twice on purpose in this expectation: once by the sentence about the
    // archive and once by the error of the remote command that it wraps.
    EXPECT_EQ(bad.error().Message(),
              "cPanel did not produce an archive of alice on root@127.0.0.1: root@127.0.0.1: " + text);
  }

  // The account's own backup, as root here: the login differs from the
  // account named, and the backup is taken once its size holds still.
  cpUserSource us(kSource, "alice");
  rows = us.Check(nullptr, {.User = "alice"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].Detail, "logged in as root");
  EXPECT_EQ((*rows)[1].Status, "OK");
  EXPECT_EQ((*rows)[2].Status, "WARN");
  // The login can back up just itself. A mismatch with the requested name is a warning that says
  // whose archive will come, not a failure.
  EXPECT_EQ((*rows)[2].Detail, "this login is root, not alice; the archive will be that account's");
  EXPECT_EQ((*rows)[3].Name, "/root");
  // With a plain login the list is the login itself, so root is returned here although the
  // server-wide listing leaves it out.
  auto listed = cpUserSource(kSource, "").List(nullptr);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ((*listed)[0].User, "root");
  EXPECT_EQ((*listed)[0].Domain, "root.example");
  // Leftovers of an earlier run would match the same name pattern, so they are removed before the
  // backup is started.
  sh("rm -f /root/backup-*_root.tar.gz");
  auto full = us.Fetch(nullptr, {.User = "alice"}, "/unused");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(full->Source, "root@127.0.0.1:/root/backup-1.1.2024_00-00-00_root.tar.gz");
  // The first step writes 100000 bytes of a payload of 200000 random ones. A size above 150000 can
  // only be seen after the second step.
  EXPECT_GT(full->Bytes, 150000);
  s = full->Open();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_NE(members(**s).find("backup/payload="), std::string::npos);
  full->Cleanup();
  // grep -c exits 1 on a count of 0, and the added true keeps sh from reporting that as a failed
  // script.
  EXPECT_EQ(sh("ls /root | grep -c '^backup-' || true").out, "0\n");
}

// A source that trickles alice's archive, a byte a second, is never silent
// for its idle bound: its stream is stopped at its deadline, the idle bound
// and the size it announced at the floor rate, long before the whole would
// have come; the failure names the source, and the node's server import is
// free for the next at once.
TEST(ImportsCPanelBed, ATricklingSourceStopsAtItsDeadlineAndTheNextImportStarts) {
  if (!InBed()) return;
  setUp();
  cpanel();
  bulkNode();
  Undo stubs([] { ShellInBed(std::string("rm -f ") + kStubs + "/* /srv/impbed/pkgacct.mode; rm -rf /srv/impbed/cptrickle"); });
  sh("echo ok > /srv/impbed/pkgacct.mode; rm -rf /srv/impbed/cptrickle; mkdir -p /srv/impbed/cptrickle");
  // cat as the source runs it: an archive a byte a second, anything else at once.
  sh(std::string("cat > ") + kStubs + "/cat <<'EOF'\n#!/bin/sh\n"
     "case \"$1\" in *.tar.gz) ;; *) exec /bin/cat \"$@\";; esac\n"
     "n=$(wc -c < \"$1\"); i=1\n"
     "while [ $i -le $n ]; do tail -c +$i \"$1\" | head -c 1; i=$((i+1)); sleep 1; done\nEOF\n"
     "chmod 755 " + kStubs + "/cat");
  fleetSeams seams;
  // The pass hands over each source before using it, and this returns the same object. Only a
  // source that streams an archive over ssh has the SSH member to adjust, hence the cast; others
  // go through unchanged.
  seams.wrapSource = [](std::unique_ptr<importSource> s) {
    if (auto* ssh = dynamic_cast<sshArchiveSource*>(s.get())) ssh->SSH.Idle = base::Duration::Seconds(2);
    return s;
  };
  opreg::Ctx ctx;
  const auto t0 = std::chrono::steady_clock::now();
  auto got = runFleetImport(ctx, {.Platform = "cpanel", .Source = "root@127.0.0.1", .Mode = "pkgacct",
                                  .Accounts = "alice", .SSHPort = 2222, .WorkDir = "/srv/impbed/cptrickle"},
                            seams);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The import as a whole returns a result although its one account failed. The failure is found
  // in the run's record, under the account.
  ASSERT_TRUE(got) << got.error().Message();
  auto run = LoadMigrationRun(got->RunID);
  ASSERT_TRUE(run);
  // The record has already been loaded into memory, so the files can go before the checks that may
  // end the test.
  ASSERT_TRUE(RemoveMigrationRun(run->ID));
  ASSERT_EQ(run->Accounts.size(), 1u);
  const MigrationAccount& alice = run->Accounts[0];
  EXPECT_EQ(alice.State, "failed");
  // An archive like the one pkgacct wrote: its size, as wc -c told it.
  const int64_t whole = std::stoll(sh("t=$(mktemp -d); /usr/local/cpanel/scripts/pkgacct alice $t >/dev/null; "
                                      "/bin/cat $t/cpmove-alice.tar.gz | wc -c; rm -rf $t").out);
  // The allowed time is the idle bound plus the size at the floor rate. With 2 seconds idle this
  // small archive adds one more, which gives the 3 seconds the message names. Since a byte arrives
  // every second, the idle bound alone would never strike.
  const base::Duration deadline = importSSH{.Idle = base::Duration::Seconds(2)}.StreamDeadline(whole);
  EXPECT_EQ(deadline, base::Duration::Seconds(3));
  EXPECT_NE(alice.Reason.find("root@127.0.0.1: the remote command did not end within 3s; it was stopped"),
            std::string::npos)
      << alice.Reason;
  // Stopped long before the whole archive had trickled in (a second a byte).
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), whole / 2) << whole << " bytes";

  auto next = runFleetImport(ctx, {.Platform = "cpanel", .Source = "root@127.0.0.1", .Mode = "pkgacct",
                                   .Accounts = "alice", .Check = true, .SSHPort = 2222,
                                   .WorkDir = "/srv/impbed/cptrickle"});
  // Started in the same process straight after the failure, so a lock or a remote command left
  // over from the trickling import would show here.
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_TRUE(RemoveMigrationRun(next->RunID));
}

TEST(ImportsPleskBed, ListCheckFetch) {
  if (!InBed()) return;
  setUp();
  opreg::registerValidators();  // subscription names are checked as the program checks domains
  sh(R"(set -e
cat > /usr/sbin/plesk <<'STUB'
#!/bin/sh
case "$*" in
  "bin subscription --list") printf 'b.example\nA.EXAMPLE\n\na.example\nb.example\r\n' ;;
  version) printf 'Product version: Plesk Obsidian 18.0.52\nOS version: Debian\n' ;;
  "bin pleskbackup --domains-name "*)
    [ -z "$PLESK_BACKUP_PASSWORD" ] || exit 3
    t=$(mktemp -d); printf '<migration-dump/>' > "$t/backup_info_2405011200.xml"
    tar -C "$t" -cf "$7" backup_info_2405011200.xml; rm -rf "$t" ;;
  *) exit 2 ;;
esac
STUB
chmod 755 /usr/sbin/plesk
)");
  pleskNativeSource src(kSource, "/srv/impbed/pleskwork");
  auto list = src.List(nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  // The tool prints b.example, A.EXAMPLE, an empty line, a.example and b.example with a carriage
  // return. Lower-cased, trimmed, sorted and without duplicates, that leaves a.example and
  // b.example.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].User, "a.example");
  EXPECT_EQ((*list)[1].User, "b.example");
  auto rows = src.Check(nullptr, {.User = "a.example"});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  // The version command prints two lines, and just the first becomes the detail.
  EXPECT_EQ((*rows)[0].Detail, "Product version: Plesk Obsidian 18.0.52");
  EXPECT_EQ((*rows)[1].Status, "OK");
  EXPECT_EQ((*rows)[2].Detail, "/srv/impbed/pleskwork is writable");
  auto other = src.Check(nullptr, {.User = "c.example"});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)[1].Status, "FAIL");
  // The login's environment carries a backup password; the export is made
  // without it.
  sh("echo PLESK_BACKUP_PASSWORD=secret >> /root/.ssh/environment");
  auto f = src.Fetch(nullptr, {.User = "a.example"}, "/unused");
  // Taken out again before the result is checked, so a failure here does not leave the password in
  // the environment of later logins.
  sh("sed -i '/^PLESK_BACKUP_PASSWORD=/d' /root/.ssh/environment");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Label, "backup_a.example.tar");
  EXPECT_EQ(f->Source, "root@127.0.0.1:/srv/impbed/pleskwork/backup_a.example.tar");
  auto s = f->Open();
  ASSERT_TRUE(s) << s.error().Message();
  // This archive is a plain tar without gzip, and Open serves it just as well as the compressed
  // ones of the other sources.
  EXPECT_EQ(members(**s), "backup_info_2405011200.xml=<migration-dump/>\n");
  f->Cleanup();
  EXPECT_EQ(sh("ls /srv/impbed/pleskwork").out, "");
  // Cleanup removes the archive but leaves the work directory, which stays closed to other users
  // of the source.
  EXPECT_EQ(sh("stat -c %a /srv/impbed/pleskwork").out, "700\n");

  sh("rm -f /usr/sbin/plesk");
  auto none = src.List(nullptr);
  ASSERT_FALSE(none);
  // With the tool removed, the login still works, so the code says that this is no Plesk server
  // and not that the source is unreachable.
  EXPECT_EQ(failureOf(none.error())->Code, "not_plesk");
  EXPECT_EQ(none.error().Message(), "root@127.0.0.1 has no /usr/sbin/plesk: it does not look like a Plesk server (or "
                                    "this login cannot run it — native mode needs root)");
}

// ---- bulk runs over the source server ------------------------------------------

using spanClock = std::chrono::steady_clock;
struct span {
  spanClock::time_point from, to;
  // The comparison is strict, so spans that merely touch do not overlap: 0 to 3 and 3 to 5 do not,
  // 0 to 3 and 2 to 5 do.
  bool overlaps(const span& o) const { return from < o.to && o.from < to; }
};
// When each account's fetch and import ran, and what the record on disk
// said of the account while it was imported.
struct spans {
  // Guards the three maps, which the pass's threads fill. The tests read them without it, after
  // runFleetImport has returned.
  std::mutex mu;
  std::map<std::string, span> fetch, apply;
  std::map<std::string, std::string> recorded;
};

// The pass's source with its fetches timed; everything else is the source's.
class timedSource : public importSource {
 public:
  // Takes over the wrapped source but only refers to the spans, so those have to outlive the
  // import. The tests therefore declare them before the call.
  timedSource(std::unique_ptr<importSource> inner, spans& s) : inner_(std::move(inner)), s_(s) {}
  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx* c, const importSourceAccount& a) const override {
    return inner_->Check(c, a);
  }
  std::string Describe() const override { return inner_->Describe(); }
  base::Result<importFetch> Fetch(const opreg::Ctx* c, const importSourceAccount& a,
                                  const std::string& stage) const override {
    // The start is taken before the inner fetch and the lock only after it. Holding the lock
    // during the fetch would itself keep fetches apart and make the test pass for the wrong
    // reason.
    const auto from = spanClock::now();
    auto f = inner_->Fetch(c, a, stage);
    std::lock_guard lock(s_.mu);
    s_.fetch[a.User] = {from, spanClock::now()};
    return f;
  }
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx* c) const override { return inner_->List(c); }
  // Forwarded without timing. The presync test counts on fetch staying empty when nothing but a
  // presync ran.
  base::Result<int64_t> Presync(const opreg::Ctx* c, const importSourceAccount& a,
                                const std::string& stage) const override {
    return inner_->Presync(c, a, stage);
  }
  bool ReusesStage() const override { return inner_->ReusesStage(); }
  // The pass decides from this answer whether fetches may run side by side, so it has to be the
  // wrapped source's own; a constant here would change the very behaviour being measured.
  bool Serialised() const override { return inner_->Serialised(); }

 private:
  std::unique_ptr<importSource> inner_;
  spans& s_;
};

// Seams that time the pass: the import sleeps a little instead of running
// the pipeline, and "dave"'s import throws.
fleetSeams timedSeams(spans& s) {
  fleetSeams seams;
  seams.wrapSource = [&s](std::unique_ptr<importSource> inner) -> std::unique_ptr<importSource> {
    return std::make_unique<timedSource>(std::move(inner), s);
  };
  seams.pipeline = [&s](opreg::Ctx&, state::NodeState&, std::string_view, std::string_view user,
                        const importInput& in, const commonImportParams&) -> base::Result<ImportResult> {
    const auto from = spanClock::now();
    // The staging directory ends in the run, then payload, then the account. Going up twice from
    // R/payload/bob gives R, and its last part is the run's name.
    const std::string run = std::filesystem::path(in.Stage).parent_path().parent_path().filename();
    // Read from disk and not from the running pass, to see what a resume would find if the process
    // died during this import.
    auto rec = LoadMigrationRun(run);
    std::string seen = rec ? "" : rec.error().Message();
    if (rec)
      if (const MigrationAccount* a = rec->Account(user))
        seen = a->State + " bytes>0:" + (a->Bytes > 0 ? "yes" : "no") + " report:" + a->Report;
    // Thrown before anything is noted, so dave has a fetch but no entry in apply or recorded.
    if (user == "dave") throw std::runtime_error("seam fault");
    // Long enough for a second import to overlap this one if the pass allowed it, and for other
    // fetches to fall into the same time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(s.mu);
    s.recorded[std::string(user)] = seen;
    s.apply[std::string(user)] = {from, spanClock::now()};
    return ImportResult{.Account = std::string(user), .OK = true};
  };
  return seams;
}

// Gives the node the configuration that the fleet imports in these tests run with. A file that is
// already there is kept.
void bulkNode() {
  sh("mkdir -p /etc/kelvra && { [ -f /etc/kelvra/node.yaml ] || printf 'hostname: web1.bed.test\\nroles: [web]\\n' > "
     "/etc/kelvra/node.yaml; }");
}

// One line per account: user, state, status, reason and number of attempts, which lets a test
// compare the whole run at once.
std::vector<std::string> accountRows(const MigrationRun& run) {
  std::vector<std::string> rows;
  for (const auto& a : run.Accounts)
    rows.push_back(a.User + "|" + a.State + "|" + a.Status + "|" + a.Reason + "|" + std::to_string(a.Attempts));
  return rows;
}

// Four in flight over the native source, whose backups DirectAdmin's task
// runner makes one at a time: no two fetches overlap, no two imports
// overlap, and fetches do overlap imports. A name the source lists that
// cannot be a path, and a fault inside one attempt, fail only their account.
TEST(ImportsBulkBed, SerialisedFetchesOverlapOneImportAtATime) {
  if (!InBed()) return;
  setUp();
  bulkNode();
  // Inside double quotes the shell keeps the backslash before y, so the directory is really named
  // x\y, which a Linux file system allows. The same name is written with two backslashes in the
  // C++ literals.
  sh(R"(set -e
u=/usr/local/directadmin/data/users
mkdir -p "$u/x\y" && printf 'creator=admin\ndomain=xy.example\nusertype=user\n' > "$u/x\y/user.conf"
for n in erin fred; do mkdir -p $u/$n; printf 'creator=admin\ndomain=%s.example\nusertype=user\n' $n > $u/$n/user.conf; done
rm -rf /srv/impbed/bulkwork && mkdir -p /srv/impbed/bulkwork && : > /usr/local/directadmin/data/task.queue
)");
  spans s;
  opreg::Ctx ctx;
  auto got = runFleetImport(ctx,
                            {.Platform = "directadmin", .Source = "root@127.0.0.1", .Mode = "native",
                             .Accounts = "bob,dave,erin,fred,x\\y", .Parallel = 4, .SSHPort = 2222,
                             .WorkDir = "/srv/impbed/bulkwork"},
                            timedSeams(s));
  // The extra users go before the first ASSERT, because the listing test expects exactly the
  // accounts of the layout.
  sh("rm -rf '/usr/local/directadmin/data/users/x\\y' /usr/local/directadmin/data/users/erin "
     "/usr/local/directadmin/data/users/fred");
  ASSERT_TRUE(got) << got.error().Message();
  auto run = LoadMigrationRun(got->RunID);
  ASSERT_TRUE(run);
  // The fault thrown inside dave's import is turned into a failed account with its text, and the
  // others finish. The unusable name is printed quoted, with its backslash escaped.
  EXPECT_EQ(accountRows(*run), (std::vector<std::string>{
                                   "bob|done|OK||1", "dave|failed|FAIL|internal error: seam fault|1",
                                   "erin|done|OK||1", "fred|done|OK||1",
                                   "x\\y|failed|FAIL|\"x\\\\y\" is not usable as an account name on this node|1"}));
  // One failed account is enough to mark the run as failed, although three were imported.
  EXPECT_EQ(run->State, "failed");
  EXPECT_EQ(run->Parallel, 4);
  ASSERT_EQ(s.fetch.size(), 4u) << "no fetch for the unusable name";
  // Four accounts were fetched, but dave's import threw before it could be recorded.
  ASSERT_EQ(s.apply.size(), 3u);
  bool overlapped = false;
  for (const auto& [a, fa] : s.fetch) {
    // Comparing names with less-than visits each pair once and never sets a span against itself.
    for (const auto& [b, fb] : s.fetch)
      if (a < b) { EXPECT_FALSE(fa.overlaps(fb)) << "fetches of " << a << " and " << b; }
    for (const auto& [b, ab] : s.apply)
      if (a != b && fa.overlaps(ab)) overlapped = true;
  }
  for (const auto& [a, x] : s.apply)
    for (const auto& [b, y] : s.apply)
      if (a < b) { EXPECT_FALSE(x.overlaps(y)) << "imports of " << a << " and " << b; }
  EXPECT_TRUE(overlapped) << "a fetch runs while another account is imported";
  // Saved before the import: running, with the fetched bytes; the report
  // and the outcome come after it.
  for (const char* u : {"bob", "erin", "fred"}) {
    // The record was saved before the import began: bytes known and no report yet. A save made
    // only afterwards would show an older state or no bytes here.
    EXPECT_EQ(s.recorded[u], "running bytes>0:yes report:") << u;
    EXPECT_EQ(run->Account(u)->Report, MigrationReportDir(run->ID) + "/" + u + ".json");
  }
  EXPECT_FALSE(std::filesystem::exists(MigrationRunDir(run->ID) + "/payload/y"));
  ASSERT_TRUE(RemoveMigrationRun(run->ID));
}

// Over the native source, bob's fetched copy held on this node (the
// fetched hook): an administrator takes the node write lock at once, and
// the import's changing steps hold it afterwards as the server import.
TEST(ImportsBulkBed, AFetchedCopyLeavesTheNodeToTheAdministrator) {
  if (!InBed()) return;
  setUp();
  bulkNode();
  sh("rm -rf /srv/impbed/bulkwork && mkdir -p /srv/impbed/bulkwork && : > /usr/local/directadmin/data/task.queue");
  // Two signals in opposite directions: the hook reports that bob's copy has arrived, and the test
  // says when the import may go on.
  std::promise<void> fetched, go;
  std::shared_future<void> goOn = go.get_future().share();
  std::atomic<bool> once{false};
  accountFetchedHook() = [&](const std::string&) {
    // A promise can be fulfilled once and throws the second time, so the flag lets the first call
    // through alone. The wait that follows ends after 20 seconds at the latest, so a test that
    // goes wrong does not hang the import.
    if (!once.exchange(true)) fetched.set_value();
    goOn.wait_for(std::chrono::seconds(20));
  };
  Undo unhook([] { accountFetchedHook() = nullptr; });
  std::string holder = "the steps never ran";
  fleetSeams seams;
  seams.pipeline = [&](opreg::Ctx&, state::NodeState&, std::string_view, std::string_view user, const importInput& in,
                       const commonImportParams&) -> base::Result<ImportResult> {
    // Changing is the wrapper the pass provides for steps that alter the node: the steps are
    // handed in as a function and run under the node's lock. Without it this import could not show
    // who holds the lock, so its absence is an error.
    if (!in.Changing) return base::Fail(base::New("no changing steps of their own"));
    base::Error err = in.Changing([&]() -> base::Error {
      // Looks at the lock from inside the changing steps without taking it, and notes the
      // operation recorded as its holder.
      auto h = nodelock::Peek(paths::Tasks());
      holder = h && *h ? (*h)->Op : "nobody";
      return nullptr;
    });
    if (err) return base::Fail(err);
    return ImportResult{.Account = std::string(user), .OK = true};
  };
  opreg::Ctx ctx;
  // Starts as an error, so a thread that never got as far as assigning it cannot look like a
  // success.
  base::Result<ImportRunResult> got = base::Fail(base::New("the import never ran"));
  std::thread run([&] {
    got = runFleetImport(ctx,
                         {.Platform = "directadmin", .Source = "root@127.0.0.1", .Mode = "native", .Accounts = "bob",
                          .SSHPort = 2222, .WorkDir = "/srv/impbed/bulkwork"},
                         seams);
  });
  // From here to the join nothing may leave the function: returning with a joinable thread ends
  // the program. The outcomes are therefore kept in variables and asserted afterwards.
  const bool began = fetched.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  const auto asked = std::chrono::steady_clock::now();
  auto admin = began ? nodelock::AcquireWait(paths::Tasks(), base::Duration::Seconds(1))
                     : base::Result<std::unique_ptr<nodelock::Handle>>(base::Fail(base::New("bob was never fetched")));
  const auto waited = std::chrono::steady_clock::now() - asked;
  // Released before the import is told to go on, because its changing steps need the same lock.
  if (admin) (*admin)->Release();
  go.set_value();
  run.join();
  ASSERT_TRUE(admin) << admin.error().Message() << "\n" << (got ? "" : got.error().Message());
  // The request was ready to wait a full second. An answer within half of that means the lock was
  // free, not that it was given up in time.
  EXPECT_LT(waited, std::chrono::milliseconds(500));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OK);
  // The lock was free while the copy waited and was held under the import's own name during the
  // changing steps.
  EXPECT_EQ(holder, "import.directadmin-server");
  ASSERT_TRUE(RemoveMigrationRun(got->RunID));
}

// A presync over the assembled source copies and changes nothing on the
// node; a resume without it imports from the same staging directory.
TEST(ImportsBulkBed, PresyncThenResumeImports) {
  if (!InBed()) return;
  setUp();
  bulkNode();
  Undo gone(amyGone);
  amy();
  spans s;
  opreg::Ctx ctx;
  auto pre = runFleetImport(ctx,
                            {.Platform = "directadmin", .Source = "root@127.0.0.1", .Mode = "assemble",
                             .Accounts = "amy", .Presync = true, .SSHPort = 2222},
                            timedSeams(s));
  ASSERT_TRUE(pre) << pre.error().Message();
  EXPECT_EQ(pre->State, "presync");
  EXPECT_TRUE(pre->OK);
  // A presync only copies: it makes no timed fetch and starts no import, so both maps are still
  // empty.
  EXPECT_TRUE(s.fetch.empty() && s.apply.empty());
  const std::string stage = MigrationPayloadDir(pre->RunID, "amy");
  EXPECT_TRUE(std::filesystem::exists(stage + "/home/domains/amy.example/keep.txt"));
  EXPECT_NE(pre->Text().find("[kelvra] pre-synced 1 account(s) from root@127.0.0.1"), std::string::npos);

  // Apart from the platform just the run is named. Source, mode, account and port have to come
  // from its record.
  auto resumed = runFleetImport(ctx, {.Platform = "directadmin", .Resume = pre->RunID}, timedSeams(s));
  ASSERT_TRUE(resumed) << resumed.error().Message();
  EXPECT_EQ(resumed->State, "done");
  EXPECT_TRUE(resumed->Resumed);
  auto run = LoadMigrationRun(pre->RunID);
  ASSERT_TRUE(run);
  // The presync counted as the first attempt and the resume as the second.
  EXPECT_EQ(accountRows(*run), (std::vector<std::string>{"amy|done|OK||2"}));
  EXPECT_EQ(s.apply.size(), 1u);
  EXPECT_EQ(run->Options.at("port"), "2222") << "the recorded port served the resume";
  EXPECT_FALSE(std::filesystem::exists(stage)) << "the staging goes after the import";
  ASSERT_TRUE(RemoveMigrationRun(run->ID));
}

}  // namespace
}  // namespace kelvra::imports
