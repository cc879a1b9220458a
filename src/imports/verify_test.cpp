/*
 * Tests the checks that work on files, certificates and plain values, using temporary directories
 * and a scoped root in place of a real node. Most cases flatten the rows to text with rowsOf and
 * compare that text, so a change in a row's wording or order shows up here. The mail, database and
 * zone checks are covered only up to their role and skip branches, which need no server.
 */
#include "imports/verify.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

// One line per row with its four fields joined by single blanks; an empty name therefore leaves
// two blanks in a row, as the skipped rows further down show.
std::string rowsOf(const std::vector<ImportCheck>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.Resource + " " + r.Name + " " + r.Status + " " + r.Detail + "\n";
  return out;
}

TEST(DumpTablesWithRows, InsertLinesAtTheirBeginningOnly) {
  testing::TempDir tmp;
  const std::string dump = tmp.path() + "/d.sql";
  // A long line whose rest, right where its first 64 KiB end, reads as
  // another insert.
  std::string longLine = "INSERT INTO `wide` VALUES ('";
  // Fills the first piece exactly: the text so far is padded to 65535 - 4 characters and the
  // closing "'); " adds the 4. fgets with a 64 KiB buffer stops after 65535, so the next piece
  // starts right at "INSERT INTO hidden". A different buffer size in dumpTablesWithRows needs this
  // sum changed too, or the case no longer tests the boundary.
  longLine += std::string((64 << 10) - 1 - longLine.size() - 4, 'x') + "'); ";
  longLine += "INSERT INTO hidden";
  testing::WriteFile(dump, "CREATE TABLE `posts` (id int);\n"
                           "INSERT INTO `posts` VALUES (1);\n"
                           "insert ignore into users (id) VALUES (2);\n"
                           "  INSERT INTO indented VALUES (3);\n"
                           "INSERT INTO posts VALUES (4);\n" +
                               longLine + " VALUES (5);\n" + "-- INSERT INTO comment VALUES (6);\n");
  // posts is inserted into twice but listed once. The indented, the hidden and the commented
  // insert are absent.
  EXPECT_EQ(dumpTablesWithRows(dump), (std::vector<std::string>{"posts", "users", "wide"}));
  EXPECT_TRUE(dumpTablesWithRows(tmp.path() + "/none.sql").empty());
}

TEST(CountMaildir, MessagesInCurAndNewOnly) {
  testing::TempDir tmp;
  // tmp/4, the index file and cur.x/6 are the entries that must not count.
  for (const char* f : {"cur/1", "cur/2", "new/3", "tmp/4", ".Sent/cur/5", "dovecot.index", "cur.x/6"})
    testing::WriteFile(tmp.path() + "/" + f, "m");
  // cur/1, cur/2, new/3 and .Sent/cur/5 make the 4.
  EXPECT_EQ(countMaildir(tmp.path()), 4);
  EXPECT_EQ(countMaildir(tmp.path() + "/missing"), 0);
  EXPECT_EQ(stagedMessages(tmp.path(), ""), 0);
  EXPECT_EQ(stagedMessages(tmp.path(), ".Sent"), 1);
}

TEST(CheckReason, DomainAndSubdomainRowsOnly) {
  struct Case {
    std::string resource, detail, key, php;
  } cases[] = {
      {"domain", "no domain state on this node", "import.reason.domainNoState", ""},
      {"subdomain", "no domain state on this node", "import.reason.subdomainNoState", ""},
      {"subdomain", "set to PHP 7.4, which is not installed", "import.reason.subdomainPhpMissing", "7.4"},
      {"domain", "set to PHP 81, which is not installed", "import.reason.domainPhpMissing", "81"},
      {"domain", "php 82, but the document root is empty", "", ""},
      {"mailbox", "no domain state on this node", "", ""},
  };
  // An empty key in a case stands for no message at all. The mailbox case has a detail that would
  // match, so it shows that the resource is tested as well.
  for (const Case& c : cases) {
    auto m = checkReason(c.resource, "x.example", "FAIL", c.detail);
    ASSERT_EQ(m.has_value(), !c.key.empty()) << c.resource << ": " << c.detail;
    // ASSERT_EQ has already confirmed that nothing was expected here; going on would read an empty
    // optional.
    if (!m) continue;
    EXPECT_EQ(m->Key, c.key);
    EXPECT_EQ(m->Text, c.resource + " x.example: " + c.detail);
    EXPECT_EQ(m->Args.at("name"), "x.example");
    EXPECT_EQ(m->Args.contains("php") ? m->Args.at("php") : "", c.php);
  }
}

// On a node without roles and without the account's record: one account
// row, and every other check still runs.
TEST(VerifyImport, AMissingAccountIsOneRowAndTheRestStillRun) {
  testing::ScopedRoot root;
  archive::AccountMeta m;
  m.Account.Username = "ann";
  m.Domains.push_back({.Name = "ann.example", .ZoneFile = "zones/ann.example.db"});
  m.Databases.push_back({.Name = "ann_wp", .Dump = "db/ann_wp.sql"});
  // Only the number of mailboxes matters, as without the mail role verifyMail is not called.
  m.Mailboxes.resize(2);
  // A default node has no roles, so no site rows appear and no mail, database or DNS server is
  // asked.
  state::NodeState node;
  opreg::Ctx ctx;
  const std::string rows = rowsOf(verifyImport(ctx, node, m, {"ftp1", "ftp2"}, root.path(), {}));
  EXPECT_TRUE(rows.starts_with("account ann FAIL no account state on this node: ")) << rows;
  // The first line is cut off because its end is the text of a load error. There is no cert row,
  // since the domain has no SSLDir, and no cron row, since the backup has no cron.
  EXPECT_EQ(rows.substr(rows.find('\n') + 1),
            "domain ann.example FAIL no domain state on this node\n"
            "mail ann WARN this node has no mail role; 2 mailbox(es) and 0 alias(es) were not created\n"
            "database ann WARN this node has no db role; 1 database(s) were not loaded\n"
            "zone ann.example WARN this node has no dns role; the zone was not published\n"
            "ftp ftp1, ftp2 WARN 2 extra FTP account(s) in the backup were not created: Kelvra has no FTPS role yet. "
            "SFTP works with the account's own unix login\n");
  // The account name is empty here, hence the two blanks after each resource in the expected text.
  const std::string skipped = rowsOf(verifyImport(ctx, node, {}, {}, "", {.NoMail = true, .NoDB = true, .NoDNS = true}));
  EXPECT_NE(skipped.find("mail  WARN skipped with --no-mail\ndatabase  WARN skipped with --no-db\n"
                         "zone  WARN skipped with --no-dns\n"),
            std::string::npos)
      << skipped;
}

// A certificate of a.example (and www.) ending `secondsLeft` from now,
// installed where the node keeps it, with its own key or another one.
void installCert(int64_t secondsLeft, bool matchingKey = true) {
  auto key = ca::PrivateKey::GenerateP256();
  auto other = ca::PrivateKey::GenerateP256();
  // A fatal assertion in a helper leaves only the helper; the calling test goes on and then fails
  // on its rows.
  ASSERT_TRUE(key && other);
  const int64_t now = base::Time::Now().Unix();
  ca::CertTemplate t{.serial = "\x01", .subject = {.common_name = "a.example", .dns = {"a.example", "www.a.example"}},
                     .not_before = now - 86400 * 90, .not_after = now + secondsLeft, .digital_signature = true};
  // Self-signed: there is no issuer certificate, and the same key is both certified and used to
  // sign.
  auto cert = ca::Certificate::Sign(t, *key, nullptr, *key);
  ASSERT_TRUE(cert.has_value()) << cert.error().Message();
  const std::string dir = paths::At("/etc/kelvra/ssl/a.example");
  testing::WriteFile(dir + "/fullchain.pem", cert->PEM());
  testing::WriteFile(dir + "/privkey.pem", ca::EncodePEM("EC PRIVATE KEY", *(matchingKey ? key : other)->SEC1()));
}

TEST(VerifyCerts, DaysLeftCutTowardZero) {
  testing::ScopedRoot root;
  archive::AccountMeta m;
  m.Domains.push_back({.Name = "a.example", .SSLDir = "ssl/a.example"});
  m.Domains.push_back({.Name = "nocert.example"});  // carried no certificate: no row
  const std::string issue = " — run `kelvctl ssl issue a.example`";
  EXPECT_EQ(rowsOf(verifyCerts(m)), "cert a.example FAIL no certificate at " + paths::At("/etc/kelvra/ssl/a.example") + "\n");
  // The cases keep a margin to the next whole hour or day, so the moments between signing and
  // checking do not change the result: 15 days and 600 seconds is still 15 days when it is read.
  struct Case {
    int64_t secondsLeft;
    std::string row;
  } cases[] = {
      {15 * 86400 + 600, "OK 15 day(s) left, a.example www.a.example"},
      {15 * 86400 - 60, "WARN expires in 14 day(s)" + issue},
      {-(23 * 3600), "WARN expires in 0 day(s)" + issue},
      {-(2 * 86400 + 3600), "WARN expired 2 day(s) ago" + issue},
  };
  for (const Case& c : cases) {
    // Overwrites the pair of the case before, at the path verifyCerts reads.
    installCert(c.secondsLeft);
    EXPECT_EQ(rowsOf(verifyCerts(m)), "cert a.example " + c.row + "\n") << c.secondsLeft;
  }
  // With 30 days left the dates are fine, so only the foreign key can cause the failure.
  installCert(30 * 86400, false);
  EXPECT_TRUE(rowsOf(verifyCerts(m)).starts_with("cert a.example FAIL key does not match: ")) << rowsOf(verifyCerts(m));
}

}  // namespace
}  // namespace kelvra::imports
