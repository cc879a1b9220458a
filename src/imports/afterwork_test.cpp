/*
 * Exercises the import after-work against temporary directory trees, checking whole results and
 * not just samples. The count tests build manifests in memory; the others lay out a home or a
 * stage on disk, run one pass and compare rows, warnings and files. Each list of websites mixes
 * good and bad entries, so the tests also show that one bad website does not stop the next. Rows
 * and warnings are expected in manifest order. The DKIM test with keys needs the openssl command
 * on the machine.
 */
#include "imports/afterwork.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "account/account.hpp"
#include "base/paths.hpp"
#include "mail/dkim.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

namespace fs = std::filesystem;

// An empty parent makes a website with its own zone; a parent name makes it a subdomain for the
// code under test.
archive::AccountMetaDomain site(std::string name, std::string parent = "") {
  archive::AccountMetaDomain d;
  d.Name = std::move(name);
  d.ZoneInParent = std::move(parent);
  return d;
}

// Two websites and one subdomain must land under separate keys, and one zone file and one
// certificate directory on different websites must each count once.
TEST(DACounts, WebsitesSubdomainsAndMail) {
  archive::AccountMeta m;
  m.Domains = {site("a.example"), site("b.example"), site("blog.a.example", "a.example")};
  m.Domains[0].ZoneFile = "zones/a.example.db";
  m.Domains[1].SSLDir = "ssl/b.example";
  // Only the exact "forward" is a forwarder, so the four entries split into two forwarders and two
  // aliases, with "Forward" among the aliases.
  m.Aliases = {{.Kind = "forward"}, {.Kind = "forward"}, {.Kind = "catchall"}, {.Kind = "Forward"}};
  m.Mailboxes.resize(3);
  m.Autoresponders.resize(1);
  m.Databases.resize(2);
  foreign::daArchive a;
  a.HomeFiles = 10;
  a.MailFiles = 4;
  // Comparing the whole map also catches a key too many or a zero entry left out, such as
  // ftp_accounts for an archive with no FTP data.
  EXPECT_EQ(daCounts(m, a), (std::map<std::string, int64_t>{{"domains", 2},
                                                            {"subdomains", 1},
                                                            {"mailboxes", 3},
                                                            {"forwarders", 2},
                                                            {"aliases", 2},
                                                            {"autoresponders", 1},
                                                            {"databases", 2},
                                                            {"zones", 1},
                                                            {"certificates", 1},
                                                            {"home_files", 10},
                                                            {"mail_files", 4},
                                                            {"ftp_accounts", 0}}));
}

// The same subdomain that a DirectAdmin import counts apart is a plain domain here, so domains is
// 3 and there is no subdomains key.
TEST(CPCounts, ParkedDomainsFTPAndWhatWasNotImported) {
  archive::AccountMeta m;
  // Three websites, one with three parked domains; a subdomain counts as a website.
  m.Domains = {site("a.example"), site("b.example"), site("blog.a.example", "a.example")};
  // All three parked names sit on one website: 0 + 3 + 0 gives parked 3, while domains stays at 3.
  m.Domains[1].Aliases = {{.Name = "p1.example"}, {.Name = "p2.example"}, {.Name = "p3.example"}};
  m.Domains[2].ZoneFile = "zones/blog.db";
  m.Aliases = {{.Kind = "forward"}, {.Kind = "alias"}};
  foreign::cpArchive a;
  a.HomeFiles = 7;
  a.MailFiles = 2;
  a.FTP = {"ftp1@a.example"};
  a.Unsupported = {"postgres", "mailman"};
  EXPECT_EQ(cpCounts(m, a), (std::map<std::string, int64_t>{{"domains", 3},
                                                           {"parked", 3},
                                                           {"mailboxes", 0},
                                                           {"forwarders", 1},
                                                           {"aliases", 1},
                                                           {"autoresponders", 0},
                                                           {"databases", 0},
                                                           {"zones", 1},
                                                           {"certificates", 0},
                                                           {"home_files", 7},
                                                           {"mail_files", 2},
                                                           {"ftp_accounts", 1},
                                                           {"not_imported", 2}}));
}

// Each of the five subdomains takes a different way through the loop: linked, already taken, no
// source folder, linked out of the home, and invalid name. Only the first may produce a row.
TEST(DASubdomainRoots, LinkedInsideTheHomeOnly) {
  testing::ScopedRoot root;
  testing::TempDir outside;
  // The account has to be one whose ids the host can look up, or the blog link would end in a
  // warning.
  const std::string home = account::homeOf("root");
  testing::WriteFile(home + "/domains/a.example/public_html/blog/index.html", "blog");
  // dev has content under the parent as well, so only the public_html already in place can be the
  // reason it is left alone.
  fs::create_directories(home + "/domains/dev.a.example/public_html");
  testing::WriteFile(home + "/domains/a.example/public_html/dev/index.html", "dev");
  testing::WriteFile(home + "/domains/a.example/public_html/evil/index.html", "evil");
  // A restored home whose subdomain folder is a link out of it.
  fs::create_directories(home + "/domains");
  // evil has a source folder with content too, which shows that the link at its place is what
  // stops it.
  fs::create_directory_symlink(outside.path(), home + "/domains/evil.a.example");

  archive::AccountMeta m;
  m.Account.Username = "root";
  m.Domains = {site("a.example"), site("blog.a.example", "a.example"), site("dev.a.example", "a.example"),
               site("shop.other.example", "a.example"), site("evil.a.example", "a.example"),
               site("../../x.a.example", "a.example")};
  std::vector<archive::RestoreItem> items;
  std::vector<std::string> warnings;
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&log](const std::string& l) { log.push_back(l); };
  // The braces build an afterWorkResult of references, so the two local vectors are filled
  // directly.
  daLinkSubdomainRoots(&ctx, m, {items, warnings});

  // Asserted, not just expected, because the lines below index the first row.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "subdomain");
  EXPECT_EQ(items[0].Name, "blog.a.example");
  EXPECT_EQ(items[0].Detail, "document root linked to domains/a.example/public_html/blog");
  const std::string link = home + "/domains/blog.a.example/public_html";
  EXPECT_TRUE(fs::is_symlink(link));
  // The target is the absolute path inside the home, while the row's detail shows it relative to
  // the home.
  EXPECT_EQ(fs::read_symlink(link), home + "/domains/a.example/public_html/blog");
  EXPECT_EQ(log, std::vector<std::string>{"subdomain blog.a.example serves from the DirectAdmin document root"});
  // The existing directory is left as it is.
  EXPECT_FALSE(fs::is_symlink(home + "/domains/dev.a.example/public_html"));
  // dev and evil are missing on purpose: a place already occupied is skipped silently. The full
  // name shop.other.example appears as the folder because it does not end in .a.example.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "subdomain shop.other.example has no document root in the backup (looked for "
                          "domains/a.example/public_html/shop.other.example); it is served from an empty directory",
                          "subdomain ../../x.a.example: not a valid domain name"}));
  // Nothing was made through the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Makes a real 2048-bit key in dir and returns its PEM text. The file stays at k.pem, where the
// DKIM test reads it again to derive the expected public key.
std::string rsaKey(const std::string& dir) {
  const std::string path = dir + "/k.pem";
  EXPECT_EQ(std::system(("openssl genrsa -out " + path + " 2048 2>/dev/null").c_str()), 0);
  return testing::ReadFile(path);
}

// The five websites cover a good key, one that can't be parsed, one already on the node, none
// staged, and an invalid name. A sixth key is staged for a domain outside the manifest.
TEST(DADKIM, KeysInstalledRecordsWrittenExistingKept) {
  testing::ScopedRoot root;
  const std::string stage = root.path() + "/stage";
  const std::string key = rsaKey(root.path());
  testing::WriteFile(stage + "/dkim/a.example/kelvra.key", key);
  testing::WriteFile(stage + "/dkim/b.example/kelvra.key", "not a key\n");
  testing::WriteFile(stage + "/dkim/c.example/kelvra.key", key);
  testing::WriteFile(stage + "/dkim/notasite.example/kelvra.key", key);
  // The content need not be a key, since the file's presence alone makes the import keep it.
  testing::WriteFile(mail::dkimDir("c.example") + "/kelvra.key", "the node's own key");

  archive::AccountMeta m;
  m.Domains = {site("a.example"), site("b.example"), site("c.example"), site("d.example"), site("x/../e.example")};
  std::vector<archive::RestoreItem> items;
  std::vector<std::string> warnings;
  state::NodeState node;
  // Passing no context also covers the path where the pass falls back to its own empty one.
  daInstallDKIM(nullptr, node, m, stage, {items, warnings});

  // b.example gets a row as well: its key file was installed even though no record came out of it.
  // c.example gets none because its own key was kept.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Name, "a.example");
  EXPECT_EQ(items[0].Kind, "dkim");
  EXPECT_EQ(items[0].Detail, "key from the backup, selector kelvra");
  EXPECT_EQ(items[1].Name, "b.example");
  const std::string dir = mail::dkimDir("a.example");
  EXPECT_EQ(testing::ReadFile(dir + "/kelvra.key"), key);
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/kelvra.key").c_str(), &st), 0);
  // The key must be readable by its group but closed to others, so the mode is compared exactly.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The record holds the public key as openssl writes it.
  std::string pub;
  {
    // Derives the expected value apart from the code under test: openssl prints the public key as
    // PEM, grep drops the armour lines and tr joins the rest into one base64 string.
    const std::string cmd = "openssl rsa -in " + root.path() + "/k.pem -pubout 2>/dev/null | grep -v '^-----' | tr -d '\\n'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) pub.append(buf, n);
    ::pclose(p);
  }
  // If the command printed nothing, the test stops here and not at a confusing mismatch below.
  ASSERT_FALSE(pub.empty());
  EXPECT_EQ(testing::ReadFile(dir + "/kelvra.txt"),
            "kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=" + pub + "\" ) ; selector=kelvra\n");
  EXPECT_EQ(testing::ReadFile(mail::dkimDir("b.example") + "/kelvra.key"), "not a key\n");
  // A key that can't be parsed leaves the key file but no record file.
  EXPECT_FALSE(fs::exists(mail::dkimDir("b.example") + "/kelvra.txt"));
  EXPECT_EQ(testing::ReadFile(mail::dkimDir("c.example") + "/kelvra.key"), "the node's own key");
  // Not even the directory may appear for a staged key that belongs to no website of the manifest.
  EXPECT_FALSE(fs::exists(mail::dkimDir("notasite.example")));
  // Warnings follow the manifest: b, c, then the invalid name. a.example has none, and neither has
  // d.example, whose missing key is no problem.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "the DKIM record for b.example could not be derived from the imported key (the private key is not "
                "readable as PEM); `kelvctl mail dkim show b.example` will not print it",
                "c.example already has a DKIM key on this node; the one from the backup was not installed. Remove " +
                    mail::dkimDir("c.example") + "/kelvra.key and re-import if you meant to keep the old key",
                "DKIM for x/../e.example: not a valid domain name"}));
}

// The invalid name would give a warning if the loop ran; having none proves that the pass returned
// before it, and the last check that it made no DKIM directory.
TEST(DADKIM, NoStagedKeysNoWord) {
  testing::ScopedRoot root;
  archive::AccountMeta m;
  m.Domains = {site("a.example"), site("x/../bad")};
  std::vector<archive::RestoreItem> items;
  std::vector<std::string> warnings;
  state::NodeState node;
  daInstallDKIM(nullptr, node, m, root.path() + "/stage", {items, warnings});
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(warnings.empty());
  EXPECT_FALSE(fs::exists(paths::At("/etc/kelvra/dkim")));
}

}  // namespace
}  // namespace kelvra::imports
