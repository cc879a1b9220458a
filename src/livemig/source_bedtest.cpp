// Two Debian 12 beds joined by a private link: "source" (192.0.2.1) plays
// the old server, the shared bed "node" (192.0.2.2) runs the code under test.
// The source has a real sshd (password and key login for srcpw, public keys
// only for srckey), proftpd plain on 2121, with explicit TLS on 21 and with
// implicit TLS on 990, and MariaDB on 192.0.2.1 with a migration login. Both
// beds are booted and linked once per suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "livemig/conn.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/step.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

using kelvra::testing::ShellInBed;



// tls and port must change together, because each listener on the source speaks just one mode. A
// mismatched pair would fail at the connection and say nothing about the code under test.
liveFTPCredential ftp(std::string tls, int64_t port) {
  return {.Host = kSourceAddr, .Port = port, .User = "srcftp", .Password = kFTPPassword,
          .TLS = std::move(tls)};
}

// Calls installSourceKey itself, because authorizedKeypair may hand back a kept pair without any
// install taking place.
TEST(LiveSourceBed, KeyInstalledWithThePasswordThenKeyLogin) {
  // Outside the node the test has already been run inside it by this call, so the body must not go
  // on here as well.
  if (!OnLinkedNode()) return;
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0c0c0c", .Account = "web1"};
  auto keys = liveKeypair(m);
  ASSERT_TRUE(keys) << keys.error().Message();
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
  std::vector<std::string> lines;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { lines.push_back(l); }};
  base::Error e = installSourceKey(&ctx, m, c, keys->publicLine);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(lines.back(), "this migration's public key is installed on srcpw@192.0.2.1");
  // Asks for no error only; that the file gained nothing is shown by the count read over the key
  // login below.
  ASSERT_FALSE(installSourceKey(&ctx, m, c, keys->publicLine));  // a second time: no second line

  auto t = liveSSH(m, c);
  ASSERT_TRUE(t) << t.error().Message();
  // The grep counts only lines that carry this migration's id, so keys left by other tests on the
  // same bed do not matter. A 1 after two installs shows that the second found the line already
  // there.
  auto who = t->Output("id -un; grep -c 'kelvra-migration lm-1772366400-0c0c0c' ~/.ssh/authorized_keys");
  ASSERT_FALSE(who.err) << who.err.Message();
  EXPECT_EQ(who.out, "srcpw\n1\n");

  // A wrong password: refused, and the password is in no message.
  c.SSH->Password = "wrong-password-1";
  // The key installed above would open srcpw by now, so a refusal also shows that the install
  // relies on the password it is given and not on the key.
  e = installSourceKey(&ctx, m, c, keys->publicLine);
  EXPECT_EQ(failureCode(e), "source_unreachable");
  EXPECT_TRUE(e.Message().starts_with("installing this migration's key on srcpw@192.0.2.1 failed: exit status "))
      << e.Message();
  EXPECT_EQ(e.Message().find("wrong-password-1"), std::string::npos) << e.Message();
}

// An account that takes no password cannot get the key installed for it. The error must then carry
// all the user needs to do it by hand.
TEST(LiveSourceBed, PublicKeyOnlySourceExplainsAndShowsTheKey) {
  if (!OnLinkedNode()) return;
  kelvra::testing::ScopedRoot root;
  LiveMigration m{.ID = "lm-1772366400-0d0d0d", .Account = "web1"};
  auto keys = liveKeypair(m);
  ASSERT_TRUE(keys);
  liveCredentials c;
  // The same password opens srcpw in the test above, so the refusal comes from the login methods
  // of srckey and not from a mistyped constant.
  c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srckey", .Password = kSourcePassword};
  base::Error e = installSourceKey(nullptr, m, c, keys->publicLine);
  ASSERT_EQ(failureCode(e), "source_unreachable") << e.Message();
  // sshd lists the methods it still accepts in brackets at the end of its refusal; the hint about
  // public keys rests on that list.
  EXPECT_NE(e.Message().find("(publickey)"), std::string::npos) << e.Message();
  EXPECT_NE(e.Message().find("The source offered public-key authentication only"), std::string::npos);
  // The key stands last and on a line of its own, so it can be copied whole from a terminal.
  EXPECT_TRUE(e.Message().ends_with("and run this again:\n\n  " + keys->publicLine + "\n")) << e.Message();
}

TEST(LiveSourceBed, LftpRunsWithAHostilePasswordAndRefusesLineBreaks) {
  if (!OnLinkedNode()) return;
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir dir;
  // A marker left by an earlier run would look like a command run by this one.
  nodeSh("rm -f /tmp/lftp-marker");
  for (auto [tls, port] : {std::pair{"plain", 2121}, std::pair{"explicit", 21}, std::pair{"implicit", 990}}) {
    SCOPED_TRACE(tls);
    liveCredentials c;
    c.FTP = ftp(tls, port);
    // To lftp a semicolon ends a command and an exclamation mark starts a shell, and the space
    // would split the name. The quoted path has to reach cls as one argument, which the listing
    // proves by printing the name back unchanged.
    auto path = lftpPath("site/-odd name;!x", "source");
    ASSERT_TRUE(path);
    ToolRun r = runLFTP(nullptr, c, dir.path(), "cls -1 " + *path, base::Duration(60 * base::Duration::Second));
    ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.out;
    EXPECT_EQ(r.out, "site/-odd name;!x/index.html\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the command file is removed";
  }
  // test -e fails when the file is absent, so an error is the wanted outcome here and further
  // down.
  EXPECT_TRUE(ShellInBed("test -e /tmp/lftp-marker").err) << "a password ran a command";

  liveCredentials c;
  c.FTP = ftp("plain", 2121);
  // lftp takes its commands line by line, so the text after the break would be a command of its
  // own. The path is refused before any connection is made.
  auto path = lftpPath("site/a\nquit", "source");
  ASSERT_FALSE(path);
  EXPECT_EQ(failureCode(path.error()), "invalid_parameter");
  EXPECT_EQ(path.error().Message(), "source holds a line break or NUL; it cannot be handed to lftp");
  // The password goes through the same rule, but inside runLFTP. The touch would leave the marker
  // if the second line were ever run.
  c.FTP->Password = "pw\n!touch /tmp/lftp-marker";
  ToolRun r = runLFTP(nullptr, c, dir.path(), "ls", base::Duration(60 * base::Duration::Second));
  EXPECT_EQ(failureCode(r.err), "invalid_parameter");
  EXPECT_TRUE(ShellInBed("test -e /tmp/lftp-marker").err);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A wrong password: lftp's words, redacted, and a failure.
  c.FTP->Password = "not-the-password";
  r = runLFTP(nullptr, c, dir.path(), "ls", base::Duration(60 * base::Duration::Second));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.out.find("not-the-password"), std::string::npos) << r.out;
}

// Three outcomes of a query: rows, an error from a server that accepted the login, and a refused
// login.
TEST(LiveSourceBed, SourceMySQLQueries) {
  if (!OnLinkedNode()) return;
  liveCredentials c;
  c.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "migr", .Password = "migr-pw-42"};
  auto rows = sourceMySQLQuery(c, "SELECT COUNT(*) FROM srcdb.t1");
  ASSERT_TRUE(rows) << rows.error().Message();
  // The answer is the bare value and a newline, without a column heading, so a caller can parse it
  // directly.
  EXPECT_EQ(*rows, "3\n");
  // The login is good but the table does not exist, so the fault is the server's answer. The
  // message puts the source's address before the client's exit status and its ERROR text.
  auto bad = sourceMySQLQuery(c, "SELECT 'migr-pw-42' FROM nope.nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(failureCode(bad.error()), "source_unreachable");
  EXPECT_TRUE(bad.error().Message().starts_with("192.0.2.1: exit status 1 — ERROR ")) << bad.error().Message();
  c.MySQL->Password = "wrong-pw-77";
  bad = sourceMySQLQuery(c, "SELECT 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("Access denied"), std::string::npos) << bad.error().Message();
}

TEST(LiveSourceBed, NormaliseTreeRunsTheFindsAsTheOwner) {
  if (!OnLinkedNode()) return;
  // The tree starts at 600 and 700 so that both modes must change. The two links lead to a file
  // and a directory of root, which would change too if any step followed them. Old trees are
  // removed first, so a second run on the same bed starts alike.
  nodeSh(R"(set -e
id web1 >/dev/null 2>&1 || useradd -m web1
rm -rf /home/web1/t /root/outside; mkdir -p /home/web1/t/sub /root/outside
echo x > /home/web1/t/sub/f; chmod 600 /home/web1/t/sub/f; chmod 700 /home/web1/t/sub
echo s > /root/outside/secret; chmod 600 /root/outside/secret
ln -s /root/outside/secret /home/web1/t/link
ln -s /root/outside /home/web1/t/dirlink)");
  std::vector<std::string> lines;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { lines.push_back(l); }};
  std::vector<sys::Command> ran;
  sys::SetExecuteObserverForTesting([&](const sys::Command& c) { ran.push_back(c); });
  base::Error e = normaliseTree(&ctx, "web1", "/home/web1/t", true);
  // The observer holds a reference to the local vector, so it is taken out before the ASSERT below
  // can leave the test.
  sys::SetExecuteObserverForTesting(nullptr);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(lines, std::vector<std::string>{"normalising permissions under /home/web1/t to 755/644"});
  // The directory goes from 700 to 755 and the file from 600 to 644, while root's directory and
  // file keep their owner and mode.
  EXPECT_EQ(nodeSh("stat -c '%U %a' /home/web1/t/sub /home/web1/t/sub/f /root/outside /root/outside/secret"),
            "web1 755\nweb1 644\nroot 755\nroot 600\n");
  // stat without -L reads the link itself: the link now belongs to web1 and its target still to
  // root.
  EXPECT_EQ(nodeSh("stat -c '%U' /home/web1/t/link /root/outside/secret"), "web1\nroot\n");
  // chown as root; both finds with the account's uid and gid, no other group.
  int finds = 0;
  for (const sys::Command& c : ran) {
    if (c.program == "chown") { EXPECT_EQ(c.uid, -1); }
    if (c.program != "find") continue;
    finds++;
    // id ends its output with a newline, hence the trimming before the two numbers are compared as
    // text.
    EXPECT_EQ(std::to_string(c.uid), std::string(base::ascii::TrimSpace(nodeSh("id -u web1"))));
    EXPECT_EQ(std::to_string(c.gid), std::string(base::ascii::TrimSpace(nodeSh("id -g web1"))));
    EXPECT_EQ(c.supplementary_gid, -1);
  }
  // Without this count the loop would also pass if no find had run at all.
  EXPECT_EQ(finds, 2);
}

}  // namespace
}  // namespace kelvra::livemig
