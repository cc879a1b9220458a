// The migration sources against real OpenSSH and MariaDB in the bed: an sshd
// on 127.0.0.1:2222 with a generated host key and root's key, reached as
// root@127.0.0.1 by the code under test, which runs inside the bed. The
// "source server" is the bed itself: a DirectAdmin layout of four users (one
// admin, one suspended), a dataskq stand-in that writes a real backup in two
// growing steps (DirectAdmin itself cannot run here), and a MariaDB of its
// own, on its own socket, as the source's database server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "imports/da_mysql.hpp"
#include "imports/da_source.hpp"
#include "imports/ssh.hpp"
#include "opreg/failure.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

const importSSH kSource{.Target = "root@127.0.0.1", .Port = 2222};
constexpr const char* kStubs = "/srv/impbed/stubs";

const opreg::Failure* failureOf(const base::Error& e) { return base::As<opreg::Failure>(e); }

sys::Completed sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.err.Message() << r.errout;
  return r;
}

// Once per bed: sshd, the DirectAdmin layout and the source's MariaDB.
void setUp() {
  if (!ShellInBed("test -e /run/impbed-ready").err) return;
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
  ASSERT_FALSE(r.err) << r.out << r.errout << ShellInBed("journalctl -u impbed-sshd -u impbed-srcdb --no-pager | tail -30").out;
}

TEST(ImportsSSHBed, OutputDiagnosesFailures) {
  if (!InBed()) return;
  setUp();
  auto ok = kSource.Output("echo hello; echo to-stderr >&2");
  EXPECT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.out, "hello\n");

  struct Case {
    std::string command, message, out;
  };
  const Case cases[] = {
      {"exit 9", "root@127.0.0.1: exit status 9", ""},
      {"echo partial; printf '\\n first line\\nsecond\\n' >&2; exit 3", "root@127.0.0.1: exit status 3 — first line",
       "partial\n"},
  };
  for (const Case& c : cases) {
    auto a = kSource.Output(c.command);
    ASSERT_TRUE(a.err) << c.command;
    EXPECT_EQ(a.err.Message(), c.message);
    EXPECT_EQ(failureOf(a.err)->Code, "source_unreachable");
    EXPECT_EQ(failureOf(a.err)->Field, "source");
    EXPECT_EQ(a.out, c.out);
  }
  EXPECT_TRUE(kSource.Run("false"));
  EXPECT_FALSE(kSource.Run("true"));

  // An answer past 16 MiB stops ssh.
  auto big = kSource.Output("head -c 20971520 /dev/zero");
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.Message(),
            "root@127.0.0.1: the remote command printed more than 16 MiB; only short answers are read this way");
  EXPECT_LE(big.out.size(), kSSHOutputMax);
  auto noisy = kSource.Output("head -c 2097152 /dev/zero >&2");
  ASSERT_TRUE(noisy.err);
  EXPECT_EQ(noisy.err.Message(),
            "root@127.0.0.1: the remote command printed more than 1 MiB of errors; only short answers are read this way");

  // Nothing listens on this port.
  importSSH closed{.Target = "root@127.0.0.1", .Port = 2299};
  auto down = closed.Output("true");
  ASSERT_TRUE(down.err);
  EXPECT_EQ(failureOf(down.err)->Code, "source_unreachable");
  EXPECT_EQ(down.err.Message().rfind("root@127.0.0.1: exit status 255 — ", 0), 0u) << down.err.Message();
}

TEST(ImportsSSHBed, StreamsReadToTheEndOrClosedEarly) {
  if (!InBed()) return;
  setUp();
  auto s = kSource.Stream("printf abc; echo oops >&2; echo more >&2; exit 2");
  ASSERT_TRUE(s) << s.error().Message();
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abc");
  base::Error first = (*s)->Close();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.Message(), "root@127.0.0.1: exit status 2 — oops");
  EXPECT_EQ(failureOf(first), nullptr);
  EXPECT_EQ((*s)->Close().Message(), first.Message());

  // Half of 10 MiB read, then closed: the remote command is stopped, no error.
  auto half = kSource.Stream("head -c 10485760 /dev/zero");
  ASSERT_TRUE(half);
  size_t read = 0;
  std::vector<char> big(1 << 20);
  while (read < (5u << 20)) {
    auto n = (*half)->Read(big.data(), big.size());
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    read += *n;
  }
  EXPECT_FALSE((*half)->Close());
}

TEST(ImportsDABed, ListingOfTheServer) {
  if (!InBed()) return;
  setUp();
  auto list = daListAccounts(kSource);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].User, "admin");
  EXPECT_EQ((*list)[0].UserType, "admin");
  EXPECT_EQ((*list)[1].User, "bob");
  EXPECT_EQ((*list)[1].Creator, "admin");
  EXPECT_EQ((*list)[1].Domain, "bob.example");
  EXPECT_EQ((*list)[1].Ref, "bob");
  EXPECT_EQ((*list)[2].Creator, "res1");
  EXPECT_TRUE((*list)[3].Suspended);

  // Not a DirectAdmin server: the users directory is missing.
  sh("mv /usr/local/directadmin/data/users /usr/local/directadmin/data/users.off");
  auto none = daListAccounts(kSource);
  sh("mv /usr/local/directadmin/data/users.off /usr/local/directadmin/data/users");
  ASSERT_FALSE(none);
  EXPECT_EQ(failureOf(none.error())->Code, "not_directadmin");
  EXPECT_EQ(none.error().Message(),
            "root@127.0.0.1 has no /usr/local/directadmin/data/users — this does not look like a DirectAdmin server");

  auto down = daListAccounts({.Target = "root@127.0.0.1", .Port = 2299});
  ASSERT_FALSE(down);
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
  const Case cases[] = {
      {"df prints nothing", "#", "", "WARN", "free space on the source could not be read"},
      {"1 GiB free against a 5 GiB home", dfHead + "/dev/x 9999999 1 1048576 1% /\n", "5242880\t/home/bob\n", "FAIL",
       "1.0 GiB free, the home directory alone is 5.0 GiB — DirectAdmin cannot write the backup; use --mode assemble"},
      {"room enough", dfHead + "/dev/x 9999999 1 2097152 1% /\n", "1024\t/home/bob\n", "OK", "2.0 GiB free, home 1.0 MiB"},
  };
  sh("id bob >/dev/null 2>&1 || useradd -m bob");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sh(std::string("rm -f ") + kStubs + "/*");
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
  auto down = daNativeSource({.Target = "root@127.0.0.1", .Port = 2299}, "/w").Check(nullptr, {.User = "bob"});
  ASSERT_FALSE(down);
  EXPECT_EQ(failureOf(down.error())->Code, "source_unreachable");
}

TEST(ImportsDABed, NativeFetchWaitsForAStableBackupAndStreamsIt) {
  if (!InBed()) return;
  setUp();
  sh("rm -rf /srv/impbed/work && mkdir -p /srv/impbed/work && : > /usr/local/directadmin/data/task.queue && "
     "echo other > /srv/impbed/work/user.admin.jimbob.tar.gz && echo old > /srv/impbed/work/user.aaa.bob.tar && echo old > /srv/impbed/work/user.bob.tar");
  daNativeSource src(kSource, "/srv/impbed/work");
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&log](const std::string& l) { log.push_back(l); };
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
  EXPECT_EQ(tar.size() % 512, 0u);
  EXPECT_NE(tar.find("backup/user.conf"), std::string::npos);
  EXPECT_NE(tar.find("domain=bob.example"), std::string::npos);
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
  base::WriteFileAtomic("/srv/impbed/fetch.sh", src.fetchScript("ghost"), 0644);
  sys::Completed r = ShellInBed("PATH=/srv/impbed/fast:$PATH sh /srv/impbed/fetch.sh");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "exit status 8");
  EXPECT_EQ(r.errout, "timeout waiting for DirectAdmin to write the backup of ghost\n");
  EXPECT_EQ(r.out, "");
}

TEST(ImportsDAMySQLBed, DatabasesGrantsAndDumps) {
  if (!InBed()) return;
  setUp();
  auto dbs = databases("bob", kSource);
  ASSERT_TRUE(dbs) << dbs.error().Message();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"bob_q'\"$`x", "bob_shop", "bob_wp"}));

  auto grants = grantsFor("bob_wp", kSource);
  ASSERT_TRUE(grants) << grants.error().Message();
  EXPECT_NE(grants->find("CREATE USER IF NOT EXISTS `bob_wp`@`localhost`"), std::string::npos) << *grants;
  EXPECT_NE(grants->find("GRANT ALL PRIVILEGES ON `bob_wp`.* TO `bob_wp`@`localhost`;\n"), std::string::npos)
      << *grants;
  EXPECT_NE(grants->find("`bob@home`@`10.0.0.%`"), std::string::npos) << *grants;
  EXPECT_NE(grants->find("bob_q'\"$"), std::string::npos) << *grants;
  auto none = grantsFor("bob_shop", kSource);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // The dumps load into a scratch server with their rows and users.
  sh("rm -rf /srv/impbed/stage");
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&warnings](const std::string& w) { warnings.push_back(w); };
  for (const std::string& db : *dbs) {
    const std::string path = "/srv/impbed/stage/db/" + db + ".sql";
    EXPECT_FALSE(dumpDatabase(&ctx, db, path, kSource)) << db;
  }
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(sh("stat -c %a /srv/impbed/stage/db /srv/impbed/stage/db/bob_wp.sql").out, "700\n600\n");
  const std::string shop = sh("head -c 200 /srv/impbed/stage/db/bob_shop.sql").out;
  EXPECT_EQ(shop.find("CREATE USER"), std::string::npos) << shop;
  sh(R"(set -e
systemctl start mariadb
for f in /srv/impbed/stage/db/*.sql; do mariadb --socket=/run/mysqld/mysqld.sock < "$f"; done)");
  EXPECT_EQ(sh("mariadb --socket=/run/mysqld/mysqld.sock -N -B -e 'SELECT COUNT(*) FROM bob_wp.posts; SELECT COUNT(*) "
               "FROM bob_shop.items; SELECT title FROM bob_wp.posts WHERE id = 3'")
                .out,
            "3\n2\nback\\\\slash\n");
  EXPECT_NE(sh("mariadb --socket=/run/mysqld/mysqld.sock -N -B -e \"SELECT User FROM mysql.user WHERE Host='localhost'\"")
                .out.find("bob_q'\"$`x"),
            std::string::npos);

  // Without the administrator's credentials the scripts stop at once.
  sh("mv /usr/local/directadmin/conf/mysql.conf /usr/local/directadmin/conf/mysql.conf.off");
  auto nocreds = databases("bob", kSource);
  sh("mv /usr/local/directadmin/conf/mysql.conf.off /usr/local/directadmin/conf/mysql.conf");
  ASSERT_FALSE(nocreds);
  EXPECT_EQ(failureOf(nocreds.error())->Code, "source_unreachable");
  EXPECT_EQ(nocreds.error().Message(),
            "root@127.0.0.1: exit status 7 — no MySQL credentials in /usr/local/directadmin/conf/mysql.conf");

  // The server gone: the grants are warned about and the dump's close fails.
  sh("systemctl stop impbed-srcdb");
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

}  // namespace
}  // namespace kelvra::imports
