// The source probes between the linked beds: SSH with the migration's key
// and a login that does not accept it, FTP over plain FTP, MySQL over TCP,
// and two IMAP logins of which the first is refused, against the source's
// Dovecot of the mail pass's tests (its \Noselect Work answers no STATUS);
// then the sources that answer little: no rsync or mysqldump, a login shell
// that prints nothing, an empty FTP directory and a database login that
// reads the system schemas only (discover_bed_testing.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "livemig/conn.hpp"
#include "livemig/discover_bed_testing.hpp"
#include "livemig/probe.hpp"
#include "livemig/source_bed_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {

void prepareSourceMail();  // mail_bedtest.cpp

namespace {

TEST(LiveProbeBed, EveryRoad) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  KeyedMigration n;
  const LiveMigration& m = n.m;
  liveCredentials c;
  c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srcpw", .Password = kSourcePassword};
  auto keys = authorizedKeypair(m, c);
  ASSERT_TRUE(keys) << keys.error().Message();
  std::vector<std::string> lines;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { lines.push_back(l); }};

  liveProbe ssh = probeSSH(&ctx, m, c);
  EXPECT_EQ(ssh.Target, "srcpw@192.0.2.1");
  EXPECT_EQ(ssh.Status, "OK") << ssh.Detail;
  EXPECT_TRUE(ssh.Detail.starts_with("logged in as srcpw on Linux ")) << ssh.Detail;
  EXPECT_EQ(ssh.Found, (std::vector<std::string>{"rsync", "mysqldump"}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ssh srcpw@192.0.2.1: " + ssh.Detail);

  // A login that takes public keys only and not this migration's.
  lines.clear();
  liveCredentials k;
  k.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srckey", .Password = kSourcePassword};
  liveProbe refused = probeSSH(&ctx, m, k);
  EXPECT_EQ(refused.Status, "FAIL");
  EXPECT_EQ(refused.Detail.find('\n'), std::string::npos);
  EXPECT_EQ(refused.Detail.find(kSourcePassword), std::string::npos);
  EXPECT_TRUE(lines.empty());  // nothing logged for a failed probe

  liveCredentials f;
  f.FTP = liveFTPCredential{.Host = kSourceAddr, .Port = 2121, .User = "srcftp", .Password = kFTPPassword,
                            .TLS = "none"};
  liveProbe ftp = probeFTP(&ctx, m, f);
  EXPECT_EQ(ftp.Status, "OK") << ftp.Detail;  // lftp marks directories with "/"
  EXPECT_NE(std::find(ftp.Found.begin(), ftp.Found.end(), "site/"), ftp.Found.end())
      << ::testing::PrintToString(ftp.Found);
  EXPECT_EQ(ftp.Detail, std::to_string(ftp.Found.size()) + " entries in the login directory");

  liveCredentials db;
  db.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "migr", .Password = kMySQLPassword};
  liveProbe my = probeMySQL(&ctx, db);
  EXPECT_EQ(my.Status, "OK") << my.Detail;
  EXPECT_EQ(my.Found, (std::vector<std::string>{"srcbig", "srcdb", "srcempty"}));  // information_schema, mysql gone
  EXPECT_EQ(my.Detail, "3 database(s) the login can read");
  db.MySQL->Password = "wrong-pw-77";
  liveProbe myBad = probeMySQL(&ctx, db);
  EXPECT_EQ(myBad.Status, "FAIL");
  EXPECT_EQ(myBad.Detail.find("wrong-pw-77"), std::string::npos);

  liveCredentials im;
  im.IMAP = {{.Host = "imap.source.test", .User = "ten@source.test", .Pass = "not-the-password", .Dest = "x@shop.test"},
             {.Host = "imap.source.test", .User = "ten@source.test", .Pass = "p\"w\\x #;{}", .Dest = "ann@shop.test"}};
  auto probes = probeIMAP(&ctx, im);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].Status, "FAIL");
  EXPECT_EQ(probes[0].Detail.find("not-the-password"), std::string::npos) << probes[0].Detail;
  EXPECT_EQ(probes[1].Status, "OK") << probes[1].Detail;
  // Work is listed but answers no STATUS: counted among the folders only.
  EXPECT_EQ(probes[1].Detail, "3 folder(s), 10 message(s) → ann@shop.test");
  std::vector<std::string> found = probes[1].Found;  // in the server's LIST order
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"INBOX (6)", "Work/Sub (4)"}));
  EXPECT_TRUE(probeIMAP(&ctx, liveCredentials{}).empty());
}

TEST(LiveProbeBed, SourcesThatAnswerLittle) {
  ASSERT_NO_FATAL_FAILURE(prepareDiscoverySource());
  if (!OnLinkedNode()) return;
  KeyedMigration n;
  const LiveMigration& m = n.m;
  ASSERT_NO_FATAL_FAILURE(authorizeAsRoot(m, n.publicLine, "srcbare srcquiet"));
  const std::string warn =
      " — neither rsync nor mysqldump is on the source; the FTP and MySQL-TCP paths are the way in";
  auto ssh = [&](const char* user) {
    liveCredentials c;
    c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = user, .Password = kSourcePassword};
    return probeSSH(nullptr, m, c);
  };
  liveProbe bare = ssh("srcbare");  // its PATH has id and uname only
  EXPECT_EQ(bare.Status, "WARN");
  EXPECT_TRUE(bare.Detail.starts_with("logged in as srcbare on Linux ")) << bare.Detail;
  EXPECT_TRUE(bare.Detail.ends_with(warn)) << bare.Detail;
  EXPECT_TRUE(bare.Found.empty());
  liveProbe quiet = ssh("srcquiet");  // its login shell is /bin/true
  EXPECT_EQ(quiet.Status, "WARN");
  EXPECT_EQ(quiet.Detail, "logged in as " + warn);
  EXPECT_TRUE(quiet.Found.empty());

  liveCredentials f;
  f.FTP = liveFTPCredential{.Host = kSourceAddr, .Port = 2121, .User = "srcftpe", .Password = kSourcePassword,
                            .TLS = "none"};
  liveProbe ftp = probeFTP(nullptr, m, f);
  EXPECT_EQ(ftp.Status, "OK") << ftp.Detail;
  EXPECT_EQ(ftp.Detail, "0 entries in the login directory");
  EXPECT_TRUE(ftp.Found.empty());

  liveCredentials db;
  db.MySQL = liveMySQLCredential{.Host = kSourceAddr, .User = "sysonly", .Password = kDiscPassword};
  liveProbe my = probeMySQL(nullptr, db);
  EXPECT_EQ(my.Status, "OK") << my.Detail;
  EXPECT_EQ(my.Detail, "0 database(s) the login can read");
  EXPECT_TRUE(my.Found.empty());
}

}  // namespace
}  // namespace kelvra::livemig
