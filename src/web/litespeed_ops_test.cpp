// The LiteSpeed operations on a scratch root with a fake server tree: the
// status texts, the console's password and its hash (a stand-in admin_php
// that records how it was called, and openssl), and the purge of a fake
// cache tree with a stand-in curl.
#include "web/litespeed_ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "web/web_testing.hpp"

namespace kelvra::web {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits along with set-id and sticky; a missing file gives 0, which matches
// none of the modes expected below.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(paths::At(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LiteSpeedOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs and warnings are kept apart, so a test can check the exact text of one and the absence
    // of the other.
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    // dpkg-query knows the packages of $INSTALLED; curl records its call
    // and fails when $CURL_FAIL is set.
    standins.Add("dpkg-query",
                 "shift 3; for p in \"$@\"; do case \" $INSTALLED \" in *\" $p \"*) "
                 "printf '%s\\tinstall ok installed\\n' \"$p\";; esac; done");
    standins.Add("curl", "echo \"curl $*\" >> \"$LOG\"; [ -z \"$CURL_FAIL\" ] || { echo refused >&2; exit 7; }");
    setenv("INSTALLED", "openlitespeed", 1);
    unsetenv("CURL_FAIL");
    node.Hostname = "node1.example.net";
    node.Webserver = "litespeed";
    saveNode();
  }
  // The environment belongs to the whole test process and outlives the fixture, so it is cleared
  // for the next test.
  void TearDown() override {
    unsetenv("INSTALLED");
    unsetenv("CURL_FAIL");
  }
  // Must follow each change to `node` that an operation should see, because litespeedConsole and
  // litespeedPurge reload node.yaml; litespeedStatusOf takes the struct directly. The edition is
  // written only when set, which leaves the default in force otherwise.
  void saveNode() {
    std::string yaml = "hostname: " + node.Hostname + "\nwebserver: " + node.Webserver + "\n";
    if (!node.LiteSpeed.Edition.empty()) yaml += "litespeed:\n  edition: " + node.LiteSpeed.Edition + "\n";
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), yaml);
  }
  // The control script is enough to make the server count as installed. An empty version writes no
  // VERSION file, and the status then shows "-".
  void installLiteSpeed(const std::string& version) {
    testing::WriteFile(paths::At("/usr/local/lsws/bin/lswsctrl"), "#!/bin/sh\n");
    if (!version.empty()) testing::WriteFile(paths::At("/usr/local/lsws/VERSION"), version + "\n");
  }
  // A stand-in admin_php: records its arguments and KELVRA_PASS, and prints
  // `answer`.
  void adminPHP(const std::string& answer) {
    // The script finds its own directory through $0, so its records land beside it. The answer
    // sits in single quotes, which keeps the shell from expanding the $1$ of a hash; it must not
    // contain a single quote itself.
    const std::string path = paths::At("/usr/local/lsws/admin/fcgi-bin/admin_php");
    testing::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"$(dirname \"$0\")/args\"\n"
                             "printf '%s' \"$KELVRA_PASS\" > \"$(dirname \"$0\")/env\"\nprintf '%s' '" + answer + "'\n");
    ::chmod(path.c_str(), 0755);
  }
  std::string phpRecord(const std::string& name) {
    return testing::ReadFile(paths::At("/usr/local/lsws/admin/fcgi-bin/" + name));
  }

  // Declared first, so the scratch root is in place before the other members are built and is
  // destroyed after them.
  testing::ScopedRoot root;
  sys::StandIns standins;
  RecordingServices services;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
  state::NodeState node;
};

TEST_F(LiteSpeedOps, StatusTexts) {
  // A copy, so the fixture's node stays on litespeed for the rest of the test.
  state::NodeState nginx = node;
  nginx.Webserver = "nginx";
  EXPECT_EQ(litespeedStatusOf(nginx).Text(),
            "node        node1.example.net\nprovider    nginx\n\n"
            "this node does not run the litespeed provider — kelvctl webserver set litespeed");

  installLiteSpeed("");
  // One file lies deeper in the public tree and the other under priv; both must be found to reach
  // the count of 2.
  testing::WriteFile(paths::At("/var/lib/kelvra/lscache/a.example/x/1"), "abc");
  testing::WriteFile(paths::At("/var/lib/kelvra/lscache/priv/a.example/2"), "de");
  // Both units have to fail, since one active unit is enough for Running.
  services.fail["systemctl is-active --quiet lshttpd"] = "inactive";
  services.fail["systemctl is-active --quiet lsws"] = "inactive";
  LiteSpeedStatus s = litespeedStatusOf(node);
  EXPECT_TRUE(s.QUIC);  // unset reads on
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Text(),
            "node        node1.example.net\nprovider    litespeed\nedition     OpenLiteSpeed (ols)\n"
            "version     -\nlscache     off (2 cached response(s))\nconsole     off");

  // The disk holds Enterprise (no openlitespeed package) while node.yaml
  // says OpenLiteSpeed; lsws answers, the console is on.
  setenv("INSTALLED", "", 1);
  installLiteSpeed("6.3.7");
  // With no failures listed both units answer as active, which the console state needs from
  // lshttpd.
  services.fail.clear();
  // Only the presence of the list matters for the status, so the hash can be a dummy; the password
  // file, though, must not be empty.
  testing::WriteFile(paths::At("/usr/local/lsws/admin/conf/htpasswd"), "admin:$1$x$y\n");
  testing::WriteFile(paths::At(std::string(kConsolePasswordFile)), "pw\n");
  s = litespeedStatusOf(node);
  // The command names the edition from node.yaml, ols, and not the lsws found on disk.
  EXPECT_EQ(s.Detail, "node.yaml and the disk disagree about the edition; an edition switch was interrupted. "
                      "`kelvctl webserver set litespeed --edition ols` finishes it.");
  EXPECT_EQ(s.Text(),
            "node        node1.example.net\nprovider    litespeed\nedition     OpenLiteSpeed (ols)\n"
            "            on disk: lsws — an edition switch did not finish\nversion     6.3.7\n"
            "lscache     off (2 cached response(s))\nconsole     https://node1.example.net:7080/\n\n" +
                s.Detail);
}

// Follows one password through its life: refused without a server, minted, handed out again,
// replaced by a reset and forgotten.
TEST_F(LiteSpeedOps, ConsolePasswordAndItsHash) {
  EXPECT_EQ(failureCode(litespeedConsole(ctx, {}).error()), "not_found");
  installLiteSpeed("1.8.1");
  // The trailing newline checks the trimming: the list below must end in exactly one newline.
  adminPHP("$1$tiblun$abcdefghijklmnopqrstu\n");

  auto first = litespeedConsole(ctx, {});
  ASSERT_TRUE(first) << first.error().Message();
  const std::string password = first->Ticket;
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(first->URL, "https://node1.example.net:7080/login.php");
  EXPECT_EQ(first->Field, "pass");
  EXPECT_EQ(first->Subject, "admin");
  EXPECT_EQ(testing::ReadFile(paths::At(std::string(kConsolePasswordFile))), password + "\n");
  EXPECT_EQ(modeOf(std::string(kConsolePasswordFile)), 0600u);
  // The secrets directory did not exist before, so this is the mode given by the mint.
  EXPECT_EQ(modeOf("/etc/kelvra/secrets"), 0700u);
  EXPECT_EQ(testing::ReadFile(paths::At("/usr/local/lsws/admin/conf/htpasswd")),
            "admin:$1$tiblun$abcdefghijklmnopqrstu\n");
  EXPECT_EQ(modeOf("/usr/local/lsws/admin/conf/htpasswd"), 0600u);
  // The password reached PHP through its environment only.
  EXPECT_EQ(phpRecord("env"), password);
  EXPECT_EQ(phpRecord("args"), "-r echo crypt(getenv('KELVRA_PASS'), '$1$tiblun$');\n");
  EXPECT_EQ(logs.back(), "a one-time WebAdmin sign-on was issued for node1.example.net (valid 1m30s); the console "
                        "password itself stays in /etc/kelvra/secrets/litespeed-console.pass");

  // A stored password is handed out as it is, without writing the list.
  fs::remove(paths::At("/usr/local/lsws/admin/conf/htpasswd"));
  auto again = litespeedConsole(ctx, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Ticket, password);
  EXPECT_FALSE(fs::exists(paths::At("/usr/local/lsws/admin/conf/htpasswd")));
  // The password is still stored, but without the list the console reads as off.
  EXPECT_FALSE(litespeedConsoleState(node).Enabled);

  // A reset mints a new one; off wins over reset and forgets both files.
  auto reset = litespeedConsole(ctx, {.Reset = true});
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->Ticket, password);
  // Only a mint writes the list, so its return shows that the reset did not reuse the stored
  // password.
  EXPECT_TRUE(fs::exists(paths::At("/usr/local/lsws/admin/conf/htpasswd")));
  auto off = litespeedConsole(ctx, {.Reset = true, .Off = true});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Subject, "litespeed-console");
  // Switching off yields a ticket record without a secret; only the fixed subject is filled in.
  EXPECT_EQ(off->Ticket, "");
  EXPECT_FALSE(fs::exists(paths::At(std::string(kConsolePasswordFile))));
  EXPECT_FALSE(fs::exists(paths::At("/usr/local/lsws/admin/conf/htpasswd")));
  EXPECT_EQ(litespeedConsoleState(node).CredentialState, "missing");
}

// Covers both ways to reach openssl: no admin_php at all, and one that exits with 0 but prints
// something other than a hash.
TEST_F(LiteSpeedOps, OpensslHashesWhenPHPCannot) {
  const std::string password = "Az09Az09Az09Az09Az09Az09";
  for (bool php : {false, true}) {
    if (php) adminPHP("Warning: crypt() is broken");
    auto hash = litespeedPasswordHash(password);
    ASSERT_TRUE(hash) << hash.error().Message();
    ASSERT_TRUE(hash->starts_with("$1$")) << *hash;
    // The salt lies between the third and fourth dollar signs. In $1$abcdefgh$... the search from
    // position 3 finds the next one at 11, so 11 - 3 = 8 characters are taken.
    const std::string salt = hash->substr(3, hash->find('$', 3) - 3);
    sys::Captured check = sys::Output("openssl", {"passwd", "-1", "-salt", salt, password});
    EXPECT_EQ(check.text, *hash);
  }
}

TEST_F(LiteSpeedOps, PurgeCountsRemovesAndOnlyWarnsWhenLiteSpeedRefuses) {
  const std::string cache = paths::At("/var/lib/kelvra/lscache");
  testing::WriteFile(paths::At("/etc/kelvra/domains/a.example.yaml"),
                     "name: a.example\naccount: alice\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  // Five bytes here and three under priv make the 2 files and 8 bytes expected below, while
  // b.example is the neighbour that must survive.
  testing::WriteFile(cache + "/a.example/1/x", "12345");
  testing::WriteFile(cache + "/priv/a.example/y", "123");
  testing::WriteFile(cache + "/b.example/z", "keep");
  // An empty directory adds nothing to the counts, yet it goes with the tree because the tree also
  // holds a file.
  fs::create_directories(cache + "/a.example/empty");

  auto r = litespeedPurge(ctx, {.Domain = "a.example"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Removed, 2);
  EXPECT_EQ(r->Bytes, 8);
  EXPECT_EQ(r->Scope, "alice");
  EXPECT_EQ(r->Text(), "purged the LSCache for a.example: 2 file(s), 8 B");
  EXPECT_FALSE(fs::exists(cache + "/a.example"));
  EXPECT_TRUE(fs::exists(cache + "/b.example/z"));
  // The whole call record is compared, so a second curl call or a changed argument fails here.
  EXPECT_EQ(standins.Calls(),
            "curl -fsS -o /dev/null -m 10 -H Host: a.example -H X-LiteSpeed-Purge: * http://127.0.0.1/\n");
  EXPECT_TRUE(warnings.empty());

  // Only empty directories: nothing removed, they stay; LiteSpeed is still
  // asked, and its refusal is a warning.
  fs::create_directories(cache + "/a.example/empty");
  setenv("CURL_FAIL", "1", 1);
  r = litespeedPurge(ctx, {.Domain = "a.example"});
  ASSERT_TRUE(r) << r.error().Message();
  // The earlier purge removed the files and only an empty directory was recreated, so removeTree
  // returns before deleting anything.
  EXPECT_EQ(r->Removed, 0);
  EXPECT_EQ(r->Bytes, 0);
  EXPECT_TRUE(fs::exists(cache + "/a.example/empty"));
  ASSERT_EQ(warnings.size(), 1u);
  // The text is matched in two parts because the error between the parentheses is not pinned down.
  EXPECT_NE(warnings[0].find("warning: LiteSpeed did not accept the purge header ("), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("); 0 cached file(s) were removed from disk regardless"), std::string::npos);

  // Each row trips one check: the account filter, the domain lookup and the provider. The last
  // names an existing website, so only the provider can refuse it.
  struct {
    LiteSpeedPurgeParams params;
    std::string webserver, code, message;
  } refused[] = {
      {{.Domain = "a.example", .Account = "bob"}, "litespeed", "forbidden", "a.example does not belong to bob"},
      {{.Domain = "none.example"}, "litespeed", "not_found", "no website \"none.example\" on this node"},
      {{.Domain = "a.example"}, "nginx", "not_supported", "this node runs nginx, which has no LSCache to purge"},
  };
  for (const auto& c : refused) {
    node.Webserver = c.webserver;
    // litespeedPurge reads the webserver from node.yaml, so changing the struct alone would have
    // no effect.
    saveNode();
    auto got = litespeedPurge(ctx, c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(failureCode(got.error()), c.code);
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
}

}  // namespace
}  // namespace kelvra::web
