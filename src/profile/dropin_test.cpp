#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "profile/dropin_apply.hpp"
#include "profile/dropin_ops.hpp"
#include "profile/dropin_store.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

// Dereferences the result unchecked, so pass known names or aliases; a lookup that should fail has
// to call LookupDropinTarget itself.
DropinTarget target(const char* name) { return *LookupDropinTarget(name); }

TEST(DropinTargets, LookupAndAliases) {
  // Covers trimming, lowering and the alias in one go: " MySQL " becomes "mysql", then "mariadb".
  EXPECT_EQ(target(" MySQL ").Name, "mariadb");
  EXPECT_EQ(target("php-fpm").Name, "fpm");
  EXPECT_EQ(target("php.ini").Name, "php");
  EXPECT_EQ(target("apache2").Name, "apache");
  EXPECT_EQ(target("sysctl.conf").Name, "sysctl");
  // Names match whole, so a known name with one extra character is refused. The message lists the
  // targets alphabetically, and a new target changes this expected text.
  auto bad = LookupDropinTarget("nginx2");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "unknown drop-in target \"nginx2\" — this node accepts apache, fpm, mariadb, nginx, php, sysctl, valkey");
  auto fpm = target("fpm");
  EXPECT_TRUE(fpm.PerFPMSeries);
  // There is no single path for fpm: its render paths come from the installed series at the time
  // of the call.
  EXPECT_EQ(fpm.Path, "");
  EXPECT_EQ(fpm.HealthCheck, "the FPM pools are active after the restart");
  ASSERT_TRUE(fpm.HealthCheckMsg);
  // The message exists when the table row has a health key. The fpm check is a sentence and has
  // one; the nginx check is a shell command and has none.
  EXPECT_EQ(fpm.HealthCheckMsg->Key, "dropin.fpm.health");
  EXPECT_EQ(target("nginx").HealthCheck, "nginx -t && systemctl is-active nginx");
  EXPECT_FALSE(target("nginx").HealthCheckMsg);
  EXPECT_EQ(target("valkey").SummaryMsg->Key, "dropin.valkey.summary");
  // The rule numbers in the next test and the order of the reasons both rest on this table. When
  // the count changes, update all three together.
  EXPECT_EQ(dropinRules().size(), 14u);
}

TEST(DropinTargets, ForbiddenLines) {
  struct Case {
    const char* target;
    const char* line;
    const char* cls;  // "" when accepted
    // Needed beside cls because classes repeat: socket is rule 1 and 9, identity 2 and 14, logpath
    // 6 and 10. The class alone would not show that a reason had slipped to another rule.
    int rule;         // 1-based rule that refuses it
  } cases[] = {
      {"nginx", "listen 8080;", "socket", 1},
      {"nginx", "access_log off;", "logpath", 6},
      {"nginx", "user www-data;", "identity", 2},
      {"nginx", "include /etc/nginx/extra.conf;", "include", 5},
      {"nginx", "# listen 80", "", 0},
      {"nginx", "client_max_body_size 64m; # listen 80", "", 0},
      {"nginx", "client_max_body_size 64m;", "", 0},
      {"mariadb", "[mysqld]", "", 0},
      {"mariadb", "skip-networking", "bind-address", 3},
      {"mariadb", "!includedir /etc/mysql/extra.d", "include", 5},
      {"mariadb", "max_connections = 500", "", 0},
      {"mariadb", "datadir = /srv/db", "datadir", 4},
      {"fpm", "[global]", "", 0},
      {"fpm", "[ Global ]", "", 0},
      {"fpm", "[www]", "section", 11},
      {"fpm", "listen.owner = nobody", "socket", 9},
      {"fpm", "listen = 9000", "socket", 1},
      {"fpm", "pm.max_children = 5", "account-limit", 7},
      {"fpm", "php_admin_value[open_basedir] = /", "cage", 8},
      {"fpm", "php_value[error_log] = /tmp/x", "logpath", 10},
      {"sysctl", "net.ipv4.ip_forward = 1", "network-plane", 12},
      {"sysctl", "user.max_user_namespaces = 0", "isolation", 13},
      {"sysctl", "kernel.hostname = web1", "identity", 14},
      {"sysctl", "vm.swappiness = 10", "", 0},
      {"php", "memory_limit = 256M ; listen = 1", "", 0},
      {"php", "user = x", "identity", 2},
  };
  for (const auto& c : cases) {
    auto v = CheckDropin(c.line, target(c.target));
    // An empty cls marks an accepted line, and its rule of 0 must not reach the index below, which
    // would become -1.
    if (!*c.cls) {
      EXPECT_TRUE(v.empty()) << c.target << ": " << c.line << " refused as " << (v.empty() ? "" : v[0].Class);
      continue;
    }
    // Asserts rather than expects, since v[0] is read next. Exactly one also shows that a line
    // matching several rules is reported once.
    ASSERT_EQ(v.size(), 1u) << c.target << ": " << c.line;
    EXPECT_EQ(v[0].Class, c.cls) << c.line;
    EXPECT_EQ(v[0].Why, dropinRules()[c.rule - 1].Why) << c.line << " should be rule " << c.rule;
    EXPECT_EQ(v[0].Line, 1);
  }
  auto two = CheckDropin("worker_connections 512;\n  user nobody;  \n\n# ok\n\tinclude x;\n", target("nginx"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].Line, 2);
  // Text holds the raw line with its spaces; the trimming shows up in Error() further down.
  EXPECT_EQ(two[0].Text, "  user nobody;  ");
  EXPECT_EQ(two[1].Line, 5);
  EXPECT_EQ(two[1].Text, "\tinclude x;");
  EXPECT_EQ(two[0].Error(), "line 2: user nobody; — " + dropinRules()[1].Why + " (forbidden directive class: identity)");
}

TEST(DropinStore, SavesRotatesAndRemoves) {
  testing::ScopedRoot root;
  const auto t = target("mariadb");
  // A missing file reads as an empty text without an error.
  EXPECT_EQ(*LoadDropin(t), "");
  EXPECT_TRUE(*SaveDropin("v1\n", t));
  // The history is still empty after this: the first save had no earlier text to rotate, and this
  // one returns before rotating.
  EXPECT_FALSE(*SaveDropin("v1\n", t));  // unchanged: no rotation
  EXPECT_TRUE(DropinHistory(t).empty());
  // Six changes push v1 to v6 into the history. It has five slots, so v1 drops out and v6 to v2
  // remain, newest first.
  for (int i = 2; i <= 7; ++i) ASSERT_TRUE(*SaveDropin("v" + std::to_string(i) + "\n", t));
  EXPECT_EQ(*LoadDropin(t), "v7\n");
  EXPECT_EQ(DropinHistory(t), (std::vector<std::string>{"v6\n", "v5\n", "v4\n", "v3\n", "v2\n"}));
  struct stat st{};
  // History files take the target's own extension, here .cnf, while the desired text is stored as
  // .conf for any target.
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/rendered/dropins/mariadb/1.cnf").c_str(), &st), 0);
  // The kept versions are readable by their owner alone, in a directory closed to others, while
  // the current text is world-readable.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/rendered/dropins/mariadb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/dropins/mariadb.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Removing a drop-in is a save of the empty text. It rotates first, so v7 becomes version 1 and
  // can still be restored.
  EXPECT_TRUE(*SaveDropin("", t));
  EXPECT_EQ(::access(paths::At("/etc/kelvra/dropins/mariadb.conf").c_str(), F_OK), -1);
  EXPECT_EQ(DropinHistory(t).front(), "v7\n");
  // Nothing is stored any more, so this changes nothing and adds no empty version to the history.
  EXPECT_FALSE(*SaveDropin("", t));

  // A gap at version 2 ends the history.
  ASSERT_EQ(::unlink(paths::At("/etc/kelvra/rendered/dropins/mariadb/2.cnf").c_str()), 0);
  // Versions 3 to 5 are still on disk, but reading stops at the first slot that fails, so list
  // positions stay equal to version numbers.
  EXPECT_EQ(DropinHistory(t), (std::vector<std::string>{"v7\n"}));
  // No PHP builds of our own: nothing to render into.
  EXPECT_TRUE(DropinRenderPaths(target("php")).empty());
  EXPECT_TRUE(FPMDropinDirs().empty());
  // The path comes back without the sandbox root in front; whoever opens it has to pass it through
  // paths::At.
  EXPECT_EQ(DropinRenderPaths(t), (std::vector<std::string>{"/etc/mysql/conf.d/zz-kelvra-custom.cnf"}));
}

TEST(DropinApply, RenderingAndTheValkeyInclude) {
  // The input has no final newline and the rendered file gets one. The header names the stored
  // file, because edits to the rendered copy are overwritten.
  EXPECT_EQ(renderedDropin("max_connections = 500", target("mariadb")),
            "# Kelvra — rendered by kelvctl from /etc/kelvra/dropins/mariadb.conf.\n"
            "# Edit it there (`kelvctl dropin set mariadb --file …`), not here: this file is\n"
            "# overwritten on every reconcile, and the previous five versions live in\n"
            "# /etc/kelvra/rendered/dropins/mariadb/.\n"
            "max_connections = 500\n");
  // A text of nothing but white space renders as empty, without even the header.
  EXPECT_EQ(renderedDropin(" \n\n", target("mariadb")), "");
  // The header uses the target's own comment marker; a # line would not suit a PHP ini file.
  EXPECT_TRUE(renderedDropin("x\n", target("php")).starts_with("; Kelvra — rendered"));

  testing::ScopedRoot root;
  const std::string conf = paths::At("/etc/valkey/valkey.conf");
  // The include starts in the middle, where the later maxmemory line would win over the drop-in,
  // and the file ends in extra blank lines.
  testing::WriteFile(conf, "port 6379\ninclude /etc/valkey/zz-kelvra-custom.conf\nmaxmemory 1gb\n\n\n");
  // True means the file was changed: the old include is taken out and a marked one is put at the
  // end.
  EXPECT_TRUE(*ensureCacheInclude(true));
  EXPECT_EQ(testing::ReadFile(conf),
            "port 6379\nmaxmemory 1gb\n# kelvra-dropin — the include below is written by kelvctl\n"
            "include /etc/valkey/zz-kelvra-custom.conf\n");
  // A second call finds the wanted state and reports no change, so a reconcile can repeat it.
  EXPECT_FALSE(*ensureCacheInclude(true));
  EXPECT_TRUE(*ensureCacheInclude(false));
  // Turning it off removes the marker comment along with the include.
  EXPECT_EQ(testing::ReadFile(conf), "port 6379\nmaxmemory 1gb\n");

  // The comment and the line without "=" are left out, a leading "-" is dropped, keys are lowered,
  // and values are trimmed at the ends while the inner tab stays.
  EXPECT_EQ(sysctlWanted("# c\nnet.core.somaxconn = 1024\n-Net.IPv4.tcp_rmem =  4096\t87380 6291456 \nbad line\n"),
            (std::vector<std::pair<std::string, std::string>>{{"net.core.somaxconn", "1024"},
                                                              {"net.ipv4.tcp_rmem", "4096\t87380 6291456"}}));
  // Fields are compared whatever white space separates them, so tabs against single spaces are no
  // difference; a changed number is.
  EXPECT_TRUE(sysctlValueEqual("4096\t87380   6291456", "4096 87380 6291456"));
  EXPECT_FALSE(sysctlValueEqual("4096 87380", "4096 87381"));
}

TEST(DropinApply, ApacheLinkAndTheQuietReconcile) {
  testing::ScopedRoot root;
  sys::StandIns standins;
  // Every program the engine could start records itself; systemd knows no unit.
  for (const char* p : {"systemctl", "nginx", "apachectl", "sysctl", "php", "valkey-cli", "mysql", "mysqladmin"})
    standins.Add(p, std::string("echo ") + p + " \"$@\" >> \"$LOG\"; exit 1");
  state::NodeState node;
  opreg::Ctx ctx;
  ASSERT_FALSE(reconcileDropins(ctx, node));
  EXPECT_EQ(standins.Calls(), "") << "a node without drop-ins runs nothing";

  // The sandbox starts without Apache's directories, so the one that receives the link is made by
  // hand.
  std::filesystem::create_directories(paths::At("/etc/apache2/conf-enabled"));
  const auto apache = target("apache");
  // The result is an error value, so false means success.
  ASSERT_FALSE(applyDropin(ctx, node, "ServerTokens Prod\n", apache));
  char buf[256] = {};
  // readlink adds no terminating zero. The zeroed buffer and the one byte held back supply it for
  // the comparison below.
  ASSERT_GT(::readlink(paths::At("/etc/apache2/conf-enabled/zz-kelvra-custom.conf").c_str(), buf, sizeof buf - 1), 0);
  // The link is relative, so it also resolves inside the sandbox root.
  EXPECT_STREQ(buf, "../conf-available/zz-kelvra-custom.conf");
  EXPECT_NE(testing::ReadFile(paths::At("/etc/apache2/conf-available/zz-kelvra-custom.conf")).find("ServerTokens Prod"),
            std::string::npos);
  // An empty text must take away both the link and the file; a link left alone would dangle.
  ASSERT_FALSE(applyDropin(ctx, node, "", apache));
  EXPECT_EQ(::access(paths::At("/etc/apache2/conf-enabled/zz-kelvra-custom.conf").c_str(), F_OK), -1);
  EXPECT_EQ(::access(paths::At("/etc/apache2/conf-available/zz-kelvra-custom.conf").c_str(), F_OK), -1);

  // Refusals before anything is written.
  auto refused = applyDropin(ctx, node, "ServerTokens Prod\nUser nobody\n", apache);
  const auto* f = base::As<opreg::Failure>(refused);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "forbidden_directive");
  // The forbidden line is the second one, and its number survives into the message.
  EXPECT_TRUE(f->Message.starts_with("this drop-in sets 1 thing(s) a drop-in may not set:\n  line 2: User nobody — "));
  EXPECT_TRUE(f->Message.ends_with("invisible source of truth. See docs/dropins.md."));
  // The "=" is missing. sysctlWanted would skip such a line silently, so applying has to refuse it
  // with its line number.
  auto notSysctl = applyDropin(ctx, node, "net.ipv4.tcp_fin_timeout 30\n", target("sysctl"));
  f = base::As<opreg::Failure>(notSysctl);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Message, "line 1 is not a sysctl setting: \"net.ipv4.tcp_fin_timeout 30\" — a sysctl drop-in is "
                        "`key = value`, one per line");
  auto unknown = applyDropin(ctx, node, "# tuning\nvm.swappiness = 10\n", target("sysctl"));
  f = base::As<opreg::Failure>(unknown);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Message, "this kernel has no sysctl called vm.swappiness (line 2). systemd-sysctl reports one unknown "
                        "key as a failure for the whole file, so the rest of this drop-in would not be applied either");
  // Neither refusal may leave a file behind, since systemd-sysctl would read it at the next boot.
  EXPECT_EQ(::access(paths::At("/etc/sysctl.d/zz-kelvra-custom.conf").c_str(), F_OK), -1);
}

TEST(DropinApply, ValkeyAnswersOnTheThirdTryOrNever) {
  testing::ScopedRoot root;
  sys::StandIns standins;
  standins.Add("systemctl", "echo systemctl \"$@\" >> \"$LOG\"");
  standins.Units("valkey-server.service");
  // A valkey-cli that answers PONG from its third call on (a stand-in: this
  // machine runs no Valkey; the bed suite pings a real server).
  standins.Add("valkey-cli", "n=$(cat \"$LOG.n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$LOG.n\";"
                             "[ $n -ge 3 ] && echo PONG && exit 0; echo 'Could not connect'; exit 1");
  int64_t fake = 0;
  // Replaces waiting with arithmetic: sleeping adds to fake, and now() reads it. Making a new
  // clock resets fake to 0, so each health check is timed from its own start.
  SetDropinClockForTesting([&] {
    fake = 0;
    return DropinClock{[&] { return base::Duration(fake); }, [&](base::Duration d) { fake += d.ns; }};
  });
  state::NodeState node;
  const auto valkey = target("valkey");
  EXPECT_FALSE(healthCheck(node, valkey));
  // The third try succeeds after pauses that add up to two seconds, none of them spent for real.
  EXPECT_EQ(fake, 2 * base::Duration::Second);
  // Exits with success but prints no PONG, so the check has to read the answer and not just the
  // exit status.
  standins.Add("valkey-cli", "echo LOADING; exit 0");
  base::Error never = healthCheck(node, valkey);
  ASSERT_TRUE(never);
  // The command itself did not fail, so the error printed after the colon is <nil>.
  EXPECT_EQ(never.Message(), "valkey does not answer PING: <nil>");
  // A server that is still loading gets at least 30 seconds on the clock before the check gives
  // up.
  EXPECT_GE(fake, 30 * base::Duration::Second);
  // The installed clock refers to the local variable fake, so it must be taken out before this
  // function returns.
  SetDropinClockForTesting(nullptr);
}

TEST(DropinOps, TextsAndRefusals) {
  DropinList list{.Node = "n1"};
  list.Targets.push_back({.Name = "apache", .Paths = {"/etc/apache2/conf-available/zz-kelvra-custom.conf"},
                          .ConfigTest = "apachectl configtest"});
  list.Targets.push_back({.Name = "php", .Paths = {"(no interpreter installed)"}, .Present = true, .Set = true,
                          .Lines = 3});
  list.Forbidden = {{"socket", "a"}, {"identity", "b"}};
  // The first row has neither a size nor a service on the node. The second has 3 lines but no
  // config test, so its last column names the health check and rollback instead.
  EXPECT_EQ(list.Text(),
            "Config drop-ins:\n"
            "  apache    —          /etc/apache2/conf-available/zz-kelvra-custom.conf config test  (not installed on this node)\n"
            "  php       3 lines    (no interpreter installed)                 health check + rollback\n"
            "\nA drop-in may not set: socket, identity — `kelvctl dropin targets` explains why.\n"
            "Accounts have no drop-ins: PHP goes through the policy, the database through its per-user limits.");
  DropinView v{.View = {.Name = "mariadb", .Paths = {"/a", "/b"}, .Service = "mariadb", .Set = true, .Versions = 2},
               .Content = "[mysqld]\nuser = x\n\n",
               .Violations = {{.Line = 2, .Text = "user = x", .Class = "identity", .Why = "why"}}};
  // Further paths line up under the first. The two newlines that end Content shrink to one before
  // the REFUSED line.
  EXPECT_EQ(v.Text(),
            "drop-in    mariadb (mariadb)\nrenders to /a\n           /b\n"
            "tested by  none — the health check and the automatic rollback are the whole net\n"
            "kept       2 previous version(s)\n\n[mysqld]\nuser = x\n"
            "REFUSED: line 2: user = x — why (forbidden directive class: identity)");
  DropinView unset{.View = {.Name = "nginx", .Paths = {"/n"}, .Service = "nginx", .ConfigTest = "nginx -t"}};
  EXPECT_TRUE(unset.Text().ends_with("tested by  nginx -t\nkept       0 previous version(s)\n\n(no drop-in set)"));
  DropinHistoryView none{.Target = "nginx"};
  // An empty history gets its own sentence and leaves out the hint about restoring.
  EXPECT_EQ(none.Text(), "Kept versions of the nginx drop-in (newest first):\n  (none — this drop-in has never been replaced)");
  DropinHistoryView some{.Target = "mariadb", .Versions = {{1, 2, 40, "innodb_buffer_pool_size = 1G"}, {2, 12, 12345, ""}}};
  // Numbers are right-aligned, and a version with an empty First keeps its two trailing spaces.
  EXPECT_EQ(some.Text(),
            "Kept versions of the mariadb drop-in (newest first):\n"
            "  1    2 lines     40 bytes  innodb_buffer_pool_size = 1G\n"
            "  2   12 lines  12345 bytes  \n"
            "\nRestore one with: kelvctl dropin rollback mariadb --version <n>");

  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // An unknown target comes back as not_found on the field "target", so a caller can point at the
  // wrong input.
  auto show = dropinShow(ctx, {.Target = "nope"});
  ASSERT_FALSE(show);
  const auto* f = base::As<opreg::Failure>(show.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "not_found");
  EXPECT_EQ(f->Field, "target");
  // The calls that would change a drop-in are tested as root only; under another user this block
  // is skipped.
  if (::geteuid() == 0) {
    // A file path in the parameters is refused even when the content is given as well.
    auto path = dropinSet(ctx, {.Target = "nginx", .Content = "x", .File = "/etc/passwd"});
    f = base::As<opreg::Failure>(path.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Code, "malformed_request");
    EXPECT_EQ(f->Field, "content_file");
    // The sandbox holds no history, so the message counts 0 kept versions.
    auto rollback = dropinRollback(ctx, {.Target = "mariadb", .Version = 6});
    f = base::As<opreg::Failure>(rollback.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Message, "the mariadb drop-in has 0 kept version(s); there is no version 6");
  }
}

}  // namespace
}  // namespace kelvra::profile
