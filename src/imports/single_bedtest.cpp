// The single imports as an administrator runs them: kelvctl in the bed on a
// web node with the distribution's PHP and nginx, backups made by the foreign
// fixture library. A dry run changes nothing on the node; an applied import
// leaves the account, its home and its website, converged and verified,
// and no staging directory behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_steps.hpp"
#include "base/files.hpp"
#include "foreign/fixture_testing.hpp"
#include "imports/verify.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/maildb_testing.hpp"
#include "mailbox/schema.hpp"
#include "opreg/validator.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/undo.hpp"
#include "zone/pdns_bed_testing.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;
using kelvra::testing::Undo;
namespace fx = foreign::testing;

// Every test here drives the one bed that Bed::Shared() hands out, so accounts, archives and runs
// left by one test are still on the node for the next. A new test needs a user name and domain
// that no other test applies, or an Undo that removes what it made.
class SingleImportInBed : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test of the suite. The archives and the node configuration
  // written here are therefore shared, and a test that changes node.yaml must put it back for the
  // ones after it.
  static void SetUpTestSuite() {
    Bed& b = bed();
    // Offline: the node's package source is the bed's (as the main job's).
    BedResult packages = b.UseOfflinePackages();
    ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
    // The reconcile reloads the SSH server it manages, which runs as on any node.
    ASSERT_EQ(b.Sh("rm -f /etc/nginx/sites-enabled/default && systemctl start ssh.service").status, 0)
        << b.Diagnose("ssh");
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.bed.test\nroles: [web]\nwebserver: nginx\ndefault_php: \"82\"\nipv4: 127.0.0.1\n"
                "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
                "firewall:\n  watch:\n    disabled: [sshd]\n");
    // Both archives are written once and read by several tests. ann's is planned and applied in
    // one test and refused in Refusals; cory's is planned, refused and applied in three. The tests
    // that apply them remove the account again, because the others expect a node that does not
    // have it.
    b.WriteFile("/root/user.admin.ann.tar", fx::tarOf(fx::daLayout("ann", "ann.example")));
    b.WriteFile("/root/cpmove-cory.tar", fx::tarOf(fx::cpLayout("cory", "cory.example")));
  }
  static Bed& bed() { return Bed::Shared(); }
  // The argument list is taken by value, so putting the program's path in front touches only this
  // copy and callers can reuse theirs, as the case tables do. The exit status is returned
  // unchecked, since many tests want a failure.
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // Messages are searched in both streams together, so a refusal is found whether it was printed
  // to standard output or standard error. JSON is looked for in r.out alone.
  static std::string all(const BedResult& r) { return r.out + r.err; }
  // Lists hidden entries too, so a leftover dot directory would show. The error output is dropped,
  // which makes a restore directory that does not exist read the same as an empty one: both give
  // "".
  static std::string restoreRoot() { return bed().Sh("ls -A /var/lib/kelvra/restore 2>/dev/null").out; }
  // An account a test imported, removed with its site when the test ends:
  // the other tests plan and refuse the same archives for a node without it.
  static std::function<void()> removing(const std::string& account, const std::string& domain) {
    // The names are captured by value because the function runs at the end of the test, long after
    // the temporary strings passed to removing() are gone. The domain goes first, then the
    // account; only the account's removal is checked.
    return [account, domain] {
      kelvctl({"domain", "remove", domain, "--purge"});
      BedResult r = kelvctl({"account", "remove", account, "--force"});
      EXPECT_EQ(r.status, 0) << "removing " << account << ": " << all(r);
    };
  }
};

TEST_F(SingleImportInBed, DirectAdminPlannedThenApplied) {
  // Declared before the first import, so that a failed ASSERT, which returns from the test at
  // once, still leaves through the removal.
  Undo gone(removing("ann", "ann.example"));
  // The plan is asked for twice, as a report file and on standard output, and the two are checked
  // separately below.
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--dry-run", "--report",
                         "/root/ann-plan.json", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"source\": \"/root/user.admin.ann.tar\"", "\"format\": \"directadmin\"",
                           "\"account\": \"ann\"", "\"dry_run\": true", "\"account_existed\": false",
                           "\"kind\": \"account\"", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The "checks" list belongs to an applied import. Its absence here shows that the plan did not
  // go on to the verification step.
  EXPECT_EQ(r.out.find("\"checks\""), std::string::npos) << "a dry run verifies nothing";
  EXPECT_NE(bed().ReadFile("/root/ann-plan.json").find("\"account\": \"ann\""), std::string::npos);
  // The `id` command fails for an unknown user, so a status other than 0 is the proof wanted here.
  // The account's record and the staging directory are checked next, because each could be left
  // behind without the others.
  EXPECT_NE(bed().Sh("id ann").status, 0) << "a dry run makes no user";
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/accounts/ann.yaml").status, 0);
  EXPECT_EQ(restoreRoot(), "");

  // The same archive without --dry-run and without --account. This passes only because the dry run
  // made no account: for a user who is already on the node the import would be refused, as
  // AnExistingAccountOnlyWhenNamed shows.
  r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": false"), std::string::npos) << r.out;
  // The search text runs over several lines, with line breaks and indentation, so that the status
  // is tied to this very row and not to some other one. A change to the key order or the
  // indentation of the JSON output breaks these expectations.
  EXPECT_NE(r.out.find("\"resource\": \"account\",\n      \"name\": \"ann\",\n      \"status\": \"OK\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"home\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"domain\",\n      \"name\": \"ann.example\""), std::string::npos) << r.out;
  // nginx and php-fpm answer for the site by its name at the node's address.
  EXPECT_NE(r.out.find("\"resource\": \"site\",\n      \"name\": \"ann.example\",\n      \"status\": \"OK\",\n"
                       "      \"detail\": \"HTTP 200, 11 B, the imported index.html is what is served\""),
            std::string::npos)
      << r.out;
  // A database that cannot be loaded for want of the db role is a remark in the report and not a
  // failure: the overall "ok" below is still true.
  EXPECT_NE(r.out.find("\"detail\": \"this node has no db role; 1 database(s) were not loaded\""), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  // The user name is printed only if the record file exists, so one comparison covers both. If
  // either is missing the output is not "ann\n".
  EXPECT_EQ(bed().Sh("test -f /etc/kelvra/accounts/ann.yaml && id -un ann").out, "ann\n");
  // This body is what the site check measured: "<h1>" is 4 bytes, "da" 2 and "</h1>" 5, which
  // gives the 11 B in the detail above.
  EXPECT_EQ(bed().ReadFile("/home/ann/domains/ann.example/public_html/index.html"), "<h1>da</h1>");
  EXPECT_EQ(restoreRoot(), "") << "the staging directory is removed";

  // The account now exists, so --account is needed even for a plan. The report then says so and
  // marks what is already there as overwritten instead of created.
  r = kelvctl({"import", "directadmin", "/root/user.admin.ann.tar", "--dry-run", "--json", "--account", "ann"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"action\": \"overwritten\""), std::string::npos) << r.out;

  // Another backup naming ann's domain is refused before anything is made.
  bed().WriteFile("/root/user.admin.bobb.tar", fx::tarOf(fx::daLayout("bobb", "ann.example")));
  // bobb is a new user, so it is the domain alone that stops this import. No --dry-run is given:
  // the refusal has to come from a real import, ahead of its first change.
  r = kelvctl({"import", "directadmin", "/root/user.admin.bobb.tar"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("ann.example already belongs to the account ann on this node; remove it there first, or "
                        "import under that account with --account"),
            std::string::npos)
      << all(r);
  // The refusal is checked from both sides: nothing of bobb was made, and ann's page still holds
  // what her own import put there.
  EXPECT_NE(bed().Sh("id bobb").status, 0);
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/accounts/bobb.yaml").status, 0);
  EXPECT_EQ(bed().ReadFile("/home/ann/domains/ann.example/public_html/index.html"), "<h1>da</h1>");
  EXPECT_EQ(restoreRoot(), "");
}

TEST_F(SingleImportInBed, CPanelPlannedFromAFile) {
  // Only a plan, so the test needs no Undo; the checks for the missing user and the empty staging
  // root stand in for it. The zero counts show that the fixture archive has no parked domains and
  // nothing left out.
  BedResult r = kelvctl({"import", "cpanel", "/root/cpmove-cory.tar", "--dry-run", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"format\": \"cpanel\"", "\"account\": \"cory\"", "\"parked\": 0", "\"not_imported\": 0"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_NE(bed().Sh("id cory").status, 0);
  EXPECT_EQ(restoreRoot(), "");
}

TEST_F(SingleImportInBed, Refusals) {
  // Each case is a complete argument list and a piece of text its output must contain. The text
  // need not be the whole message.
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"import", "directadmin", "/root/user.admin.ann.tar", "--upload", "u-1-00000000"},
       "name a file or a staged upload, not both"},
      {{"import", "plesk"}, "name the Plesk backup, or a staged upload with --upload"},
      {{"import", "cpanel", "/root/none.tar"}, "stat /root/none.tar: no such file or directory"},
      {{"import", "cpanel", "/root/cpmove-cory.tar", "--php-default", "8.2", "--dry-run"},
       "PHP 8.2 is not installed on this node; install it with `kelvctl php add 8.2` or name one that is"},
      {{"import", "directadmin", "/root/user.admin.ann.tar", "--account", "../etc", "--dry-run"}, "account"},
  };
  // EXPECT is used throughout, so one wrong message does not hide the cases after it. The staging
  // root is looked at once at the end, because a directory left by any of the cases would still be
  // there.
  for (const Case& c : cases) {
    BedResult r = kelvctl(c.args);
    EXPECT_NE(r.status, 0) << c.says;
    EXPECT_NE(all(r).find(c.says), std::string::npos) << c.says << "\n" << all(r);
  }
  EXPECT_EQ(restoreRoot(), "");
}

// A cPanel archive applied: the account, its home under public_html and
// its site, served by nginx and php-fpm; the archive's mail stays out on a
// node without the mail role.
TEST_F(SingleImportInBed, CPanelApplied) {
  Undo gone(removing("cory", "cory.example"));
  // Applied without --account, so cory must not be on the node yet. CPanelPlannedFromAFile leaves
  // no user behind, and the Undo above clears this one for whichever test comes later.
  BedResult r = kelvctl({"import", "cpanel", "/root/cpmove-cory.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"format\": \"cpanel\"", "\"account\": \"cory\"", "\"account_existed\": false",
                           "\"resource\": \"home\"", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"site\",\n      \"name\": \"cory.example\",\n      \"status\": \"OK\",\n"
                       "      \"detail\": \"HTTP 200, 11 B, the imported index.html is what is served\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().Sh("test -f /etc/kelvra/accounts/cory.yaml && id -un cory").out, "cory\n");
  // The cPanel archive's page ends up under the domain's own directory. That is the document root
  // nginx serves, and its 11 bytes are the ones counted in the site row.
  EXPECT_EQ(bed().ReadFile("/home/cory/domains/cory.example/public_html/index.html"), "<h1>cp</h1>");
  EXPECT_EQ(restoreRoot(), "");
}

// A Plesk export unpacked into a directory, its one subscription imported:
// the site's content comes out of its user-data archive and is served.
TEST_F(SingleImportInBed, PleskAppliedFromADirectory) {
  // The manifest ties the parts of the export together. The domain gives the site, the sysuser
  // gives the account "pat", and the cid path joined with the content-file name gives
  // "domains/pat.example/backup_user-data_2601010000.tgz". The layout below must hold an archive
  // under exactly that path, or the content is not found.
  const std::string manifest =
      "<migration-dump dump-version=\"18.0.52\"><domain name=\"pat.example\"><phosting "
      "www-root=\"/var/www/vhosts/pat.example/httpdocs\"><limits-and-permissions><scripting php=\"true\" "
      "php_version=\"8.2\"/></limits-and-permissions><preferences><sysuser name=\"pat\"><password "
      "type=\"crypt\">$6$salt$hash</password></sysuser></preferences><content><cid type=\"user-data\" "
      "path=\"domains/pat.example\"><content-file>backup_user-data_2601010000.tgz</content-file></cid></content>"
      "</phosting></domain></migration-dump>";
  bed().WriteFile("/root/pat-export.tar",
                  fx::tarOf(fx::pleskLayout(manifest,
                                            {{"domains/pat.example/backup_user-data_2601010000.tgz",
                                              {fx::file("httpdocs/index.html", "<h1>plesk</h1>")}}},
                                            "gzip")));
  // The tar is unpacked on the node first, since this test is about an import whose source is a
  // directory and not an archive file.
  ASSERT_EQ(bed().Sh("mkdir -p /root/pat-export && tar -xf /root/pat-export.tar -C /root/pat-export").status, 0);
  BedResult r = kelvctl({"import", "plesk", "/root/pat-export", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"format\": \"plesk\"", "\"account\": \"pat\"", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The length follows from the page in the user-data archive: "<h1>" 4, "plesk" 5 and "</h1>" 5
  // make 14 bytes.
  EXPECT_NE(r.out.find("\"resource\": \"site\",\n      \"name\": \"pat.example\",\n      \"status\": \"OK\",\n"
                       "      \"detail\": \"HTTP 200, 14 B, the imported index.html is what is served\""),
            std::string::npos)
      << r.out;
  // The page was httpdocs/index.html in the export. It is expected under public_html, so the
  // import has to map Plesk's document root to the node's own.
  EXPECT_EQ(bed().ReadFile("/home/pat/domains/pat.example/public_html/index.html"), "<h1>plesk</h1>");
  // The listing includes hidden names, so anything unpacked or left next to the source would
  // appear as an extra line.
  EXPECT_EQ(bed().Sh("ls -A /root/pat-export").out, "backup_info_2601010000.xml\ndomains\n")
      << "the export directory is only read";
  EXPECT_EQ(restoreRoot(), "");
}

// ali's Plesk folder is a link to a root-only export, and so is the folder
// she offers a server import: neither reads a byte of it. A folder of hers
// holding a link to the export lists nothing of it either.
TEST_F(SingleImportInBed, APleskFolderThatIsALinkReadsNothing) {
  Undo gone([] {
    bed().Sh("rm -rf /root/kbp /root/kvpexp; userdel -r kvali >/dev/null 2>&1; true");
  });
  // A manifest for a user ivy with no content. If it were read in spite of the links, the import
  // would have an account to plan, which is why the end of the test looks for a user of that name.
  const std::string manifest =
      "<migration-dump dump-version=\"18.0.52\"><domain name=\"ivy-plesk.test\"><phosting><preferences><sysuser "
      "name=\"ivy\"/></preferences></phosting></domain></migration-dump>";
  bed().WriteFile("/root/ivy-export.tar", fx::tarOf(fx::pleskLayout(manifest, {})));
  // The links are made by kvali herself through su, so they are hers and sit in her home, while
  // their targets are under /root with mode 700. With -n an existing link to a directory is
  // replaced and not followed, which lets the script run again on a bed where it ran before.
  ASSERT_EQ(bed().Sh("set -e; id kvali >/dev/null 2>&1 || useradd -m kvali\n"
                     "mkdir -p -m 700 /root/kbp /root/kvpexp/backup_ivy-plesk.test_2601010000\n"
                     "tar -xf /root/ivy-export.tar -C /root/kbp\n"
                     "tar -xf /root/ivy-export.tar -C /root/kvpexp/backup_ivy-plesk.test_2601010000\n"
                     "su -s /bin/sh kvali -c 'cd /home/kvali && ln -sfn /root/kbp pb && ln -sfn /root/kvpexp pexp && "
                     "mkdir -p own && ln -sfn /root/kvpexp/backup_ivy-plesk.test_2601010000 own/backup_ivy-plesk.test_2601010000'")
                .status,
            0);
  // `said` is the refusal expected for the source in args[2]; it names the path as it was given or
  // found, not the target of the link.
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"import", "plesk", "/home/kvali/pb", "--dry-run"}, "/home/kvali/pb: is a symbolic link"},
      {{"import", "plesk-server", "/home/kvali/pexp", "--mode", "dir", "--check"}, "/home/kvali/pexp: is a symbolic link"},
      // Her link is listed by its name alone, and refused where it stands.
      {{"import", "plesk-server", "/home/kvali/own", "--mode", "dir", "--check"},
       "/home/kvali/own/backup_ivy-plesk.test_2601010000: is a symbolic link"},
  };
  // Three things are asked of each case: it fails, it fails because of the link, and its output
  // has no trace of the manifest having been reached. The last one matters because a refusal given
  // after reading the export would still satisfy the first two.
  for (const Case& c : cases) {
    BedResult r = kelvctl(c.args);
    EXPECT_NE(r.status, 0) << c.args[2] << all(r);
    EXPECT_NE(all(r).find(c.said), std::string::npos) << c.args[2] << all(r);
    EXPECT_EQ(all(r).find("read the Plesk manifest"), std::string::npos) << "the export was read: " << all(r);
  }
  EXPECT_NE(bed().Sh("id ivy").status, 0);
  EXPECT_EQ(restoreRoot(), "");
}

// A backup the panel staged on the node is imported by its id, read
// through its seal; the upload stays staged for another attempt.
TEST_F(SingleImportInBed, AppliedFromAStagedUpload) {
  bed().WriteFile("/root/user.admin.dot.tar", fx::tarOf(fx::daLayout("dot", "dot.example")));
  // The staging goes through the testbed binary, which takes the place of the panel here; the
  // environment variable is set for this one command. It prints the id that --upload needs.
  BedResult up = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "import-stage",
                             "/root/user.admin.dot.tar", "--json"});
  ASSERT_EQ(up.status, 0) << all(up);
  // The id is cut out of the JSON by hand. The marker `"id": "` is 7 characters long, so the value
  // starts at `at + 7` and runs to the next quote. For `"id": "u-1-00000000"` at position 0 that
  // is from 7 up to 19, which is 12 characters.
  const size_t at = up.out.find("\"id\": \"");
  ASSERT_NE(at, std::string::npos) << up.out;
  const std::string id = up.out.substr(at + 7, up.out.find('"', at + 7) - at - 7);
  BedResult r = kelvctl({"import", "directadmin", "--upload", id, "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The report names the upload by its original file name and its id, not by the path where the
  // node keeps it.
  EXPECT_NE(r.out.find("\"source\": \"user.admin.dot.tar (upload " + id + ")\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"resource\": \"site\",\n      \"name\": \"dot.example\",\n      \"status\": \"OK\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(bed().ReadFile("/home/dot/domains/dot.example/public_html/index.html"), "<h1>da</h1>");
  // The meta.json of the upload is the sign that it was not consumed by the import that just
  // succeeded.
  EXPECT_EQ(bed().Sh("test -f /var/lib/kelvra/migrations/uploads/" + id + "/meta.json").status, 0)
      << "the upload stays staged";
  EXPECT_EQ(restoreRoot(), "");
}

// The DKIM keys of a DirectAdmin backup: installed for the rspamd group with
// their record when the node has none; a key the node already holds is
// kept with a warning; a key openssl cannot read is installed without a
// record. The node has no mail of its own for these domains, so nothing is
// published.
TEST_F(SingleImportInBed, DKIMKeysOfTheBackup) {
  // A real key is generated in the bed, because the record is derived from it and a made-up text
  // would end in the warning tested at the end. openssl's error output is discarded, so the line
  // after this makes sure that a key came out at all.
  const std::string key = bed().Sh("openssl genrsa 2048 2>/dev/null").out;
  ASSERT_NE(key.find("PRIVATE KEY"), std::string::npos) << key;
  // The ordinary fixture has one more member added to it: the key sits under
  // backup/<domain>/email/, which ties it to kim.example.
  auto layout = fx::daLayout("kim", "kim.example");
  layout.push_back(fx::file("backup/kim.example/email/dkim.private.key", key));
  bed().WriteFile("/root/user.admin.kim.tar", fx::tarOf(layout));
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.kim.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"kind\": \"dkim\",\n      \"name\": \"kim.example\",\n      \"action\": \"created\",\n"
                       "      \"detail\": \"key from the backup, selector kelvra\""),
            std::string::npos)
      << r.out;
  // The directory is listed before the key. The modes 750 and 640 let the _rspamd group enter and
  // read but not write, and give other users nothing.
  EXPECT_EQ(bed().Sh("stat -c '%a %G' /etc/kelvra/dkim/kim.example /etc/kelvra/dkim/kim.example/kelvra.key").out,
            "750 _rspamd\n640 _rspamd\n");
  // The key is compared whole, final newline included, so a key that was rewritten on the way
  // would show as well.
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dkim/kim.example/kelvra.key"), key);
  EXPECT_NE(bed().ReadFile("/etc/kelvra/dkim/kim.example/kelvra.txt").find("kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \""),
            std::string::npos);

  // Imported again into the account: the key on the node stays.
  bed().WriteFile("/etc/kelvra/dkim/kim.example/kelvra.key", "the node's own key\n", 0640);
  // kim exists since the first import, so the account must be named. The key file has just been
  // replaced by a recognisable text, which makes it visible which of the two keys is there
  // afterwards.
  r = kelvctl({"import", "directadmin", "/root/user.admin.kim.tar", "--json", "--account", "kim"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("kim.example already has a DKIM key on this node; the one from the backup was not installed. "
                       "Remove /etc/kelvra/dkim/kim.example/kelvra.key and re-import if you meant to keep the old key"),
            std::string::npos)
      << r.out;
  // There is no dkim row at all when the node's key is kept; the warning is the only mention of
  // it.
  EXPECT_EQ(r.out.find("\"kind\": \"dkim\""), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dkim/kim.example/kelvra.key"), "the node's own key\n");

  layout = fx::daLayout("kit", "kit.example");
  // This text cannot be parsed as a key. The import still has to pass and install it, so that only
  // the record is missing.
  layout.push_back(fx::file("backup/kit.example/email/dkim.private.key", "not a key\n"));
  bed().WriteFile("/root/user.admin.kit.tar", fx::tarOf(layout));
  r = kelvctl({"import", "directadmin", "/root/user.admin.kit.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The search stops at the opening parenthesis because what follows is the reason for the
  // failure, whose wording is left open here.
  EXPECT_NE(r.out.find("the DKIM record for kit.example could not be derived from the imported key ("),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"kind\": \"dkim\",\n      \"name\": \"kit.example\""), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/dkim/kit.example/kelvra.key"), "not a key\n");
  // The key file is installed but no kelvra.txt is written beside it, in contrast to kim.example
  // above.
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/dkim/kit.example/kelvra.txt").status, 0);
  EXPECT_EQ(restoreRoot(), "");
}

// A report path that cannot be written fails the import after it was
// applied and converged: the next attempt finds the account there.
TEST_F(SingleImportInBed, UnwritableReportFailsAfterTheImport) {
  bed().WriteFile("/root/user.admin.rue.tar", fx::tarOf(fx::daLayout("rue", "rue.example")));
  // The directory of the report path does not exist, so the file cannot be created. There is no
  // --dry-run, so everything before the report really happens.
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.rue.tar", "--report", "/root/no-such-dir/r.json"});
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("/root/no-such-dir/"), std::string::npos) << all(r);
  // The status was a failure, yet the user, the record and the page are all in place. Anyone who
  // reads only the exit status must not conclude that nothing was imported.
  EXPECT_EQ(bed().Sh("test -f /etc/kelvra/accounts/rue.yaml && id -un rue").out, "rue\n");
  EXPECT_EQ(bed().ReadFile("/home/rue/domains/rue.example/public_html/index.html"), "<h1>da</h1>");
  EXPECT_EQ(restoreRoot(), "") << "the staging directory is removed on the failing way out too";
  // A further attempt has to name the account, since the failed one made it.
  r = kelvctl({"import", "directadmin", "/root/user.admin.rue.tar", "--dry-run", "--json", "--account", "rue"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": true"), std::string::npos) << r.out;
}

// A Plesk export of one subscription for `user` at `domain`, its page
// `page`, with the domain aliases given.
std::string pleskExport(const std::string& user, const std::string& domain, const std::string& page,
                        const std::vector<std::string>& aliases = {}) {
  // The aliases go into the preferences of the domain itself. The second preferences element,
  // inside phosting, holds the system user. With no aliases the first one is simply empty.
  std::string prefs;
  for (const std::string& a : aliases) prefs += "<domain-alias name=\"" + a + "\"/>";
  const std::string manifest =
      "<migration-dump dump-version=\"18.0.52\"><domain name=\"" + domain + "\"><preferences>" + prefs +
      "</preferences><phosting www-root=\"/var/www/vhosts/" + domain + "/httpdocs\"><limits-and-permissions>"
      "<scripting php=\"true\" php_version=\"8.2\"/></limits-and-permissions><preferences><sysuser name=\"" + user +
      "\"><password type=\"crypt\">$6$salt$hash</password></sysuser></preferences><content><cid type=\"user-data\" "
      "path=\"domains/" + domain + "\"><content-file>backup_user-data_2601010000.tgz</content-file></cid></content>"
      "</phosting></domain></migration-dump>";
  // The archive's path must repeat the cid path and the content-file name of the manifest above.
  // All three are built from `domain`, so a change to one needs the same change in the others.
  return fx::tarOf(fx::pleskLayout(
      manifest, {{"domains/" + domain + "/backup_user-data_2601010000.tgz", {fx::file("httpdocs/index.html", page)}}},
      "gzip"));
}

// The page nginx serves for a host name at the node's address.
std::string servedPage(const std::string& host) {
  // The host name is sent as a header to the node's own address, so no name has to resolve. When
  // the request fails or takes over 5 seconds there is no error to check, only an empty or
  // shortened body.
  return Bed::Shared().Sh("curl -s --max-time 5 -H 'Host: " + host + "' http://127.0.0.1/").out;
}

// A backup of each panel whose user is an account already on this node is
// refused unless the administrator names that account, and changes nothing
// of it: its records, its home and what it serves are the same before and
// after. Named, the account is imported into. The ordinary import of a new
// account made it.
TEST_F(SingleImportInBed, AnExistingAccountOnlyWhenNamed) {
  bed().WriteFile("/root/user.admin.evy.tar", fx::tarOf(fx::daLayout("evy", "evy.example")));
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.evy.tar", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": false"), std::string::npos) << r.out;
  // The page is changed after the import, so it differs from what is in any of the backups. An
  // import that wrote over it could not pass unnoticed. The private file stands for data no
  // archive knows about.
  ASSERT_EQ(bed().Sh("set -e; echo 'evy lives here' > /home/evy/domains/evy.example/public_html/index.html\n"
                     "echo secret > /home/evy/private.txt; chown evy: /home/evy/private.txt "
                     "/home/evy/domains/evy.example/public_html/index.html").status,
            0);
  // One string holds everything that must not change: a hash of each file in the home, the owner
  // and mode of the home, both records, the list of domain records and the served page. The file
  // list is sorted so that two calls can be compared, and splitting at newlines keeps names with
  // spaces whole.
  auto evy = [] {
    return bed().Sh("cd /home/evy && find . -type f | sort | xargs -d '\\n' sha256sum; stat -c '%U %G %a' /home/evy; "
                    "cat /etc/kelvra/accounts/evy.yaml /etc/kelvra/domains/evy.example.yaml; ls /etc/kelvra/domains")
               .out +
           servedPage("evy.example");
  };
  const std::string before = evy();
  // The files enter the snapshot only as hashes, so this text can come only from the page fetched
  // at the end. It shows that nginx is serving her site before the comparisons begin.
  ASSERT_NE(before.find("evy lives here"), std::string::npos) << before;

  bed().WriteFile("/root/cpmove-evy.tar", fx::tarOf(fx::cpLayout("evy", "evy.example")));
  bed().WriteFile("/root/evy-plesk.tar", pleskExport("evy", "evy.example", "<h1>plesk</h1>"));
  // The same sentence is expected from all three panels and from a dry run, so the wording must
  // not depend on the format of the backup.
  const std::string refused =
      "the backup is for the account evy, which already exists on this node, and claims the domains evy.example; "
      "nothing was changed. Import into that account only by naming it with --account evy";
  // The snapshot is taken again after each attempt and not only at the end, so a change is blamed
  // on the command that made it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import", "directadmin", "/root/user.admin.evy.tar"},
           {"import", "directadmin", "/root/user.admin.evy.tar", "--dry-run"},
           {"import", "cpanel", "/root/cpmove-evy.tar"},
           {"import", "plesk", "/root/evy-plesk.tar"}}) {
    r = kelvctl(args);
    EXPECT_NE(r.status, 0) << args[1] << "\n" << all(r);
    EXPECT_NE(all(r).find(refused), std::string::npos) << args[1] << "\n" << all(r);
    EXPECT_EQ(evy(), before) << args[1];
    EXPECT_EQ(restoreRoot(), "");
  }

  // While a backup, move or restore of hers holds her staging lock beside
  // the node's, the import (whose steps hold the node's) refuses at once.
  const std::string staging = "/var/lib/kelvra/backup/accounts/evy";
  // flock takes the lock, runs kelvctl while holding it and passes on its exit status. The account
  // is named here, so that the refusal can only be about the lock and not about the existing
  // account.
  r = bed().Sh("mkdir -p " + staging + " && flock " + staging + "/.lock " + bed().Kelvctl() +
               " import cpanel /root/cpmove-evy.tar --account evy");
  // The directory is removed before the result is examined, so that it does not stay behind when
  // an expectation fails, and does not get in the way of the import below.
  bed().Sh("rm -rf " + staging);
  EXPECT_NE(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("a backup, move or restore of account evy is running; import it once it is done"),
            std::string::npos)
      << all(r);
  EXPECT_EQ(evy(), before);
  EXPECT_EQ(restoreRoot(), "");

  // Named, the account is imported into, and keeps her package's limits:
  // the backup's (no quota at all) are said, not applied.
  r = kelvctl({"account", "limits", "evy", "--disk", "10240"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The account already has a disk limit of 10240 from the command above, while the backup carries
  // 0, which stands for no limit. Taking over the backup's value would lift her limit.
  r = kelvctl({"import", "cpanel", "/root/cpmove-evy.tar", "--account", "evy", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("\"account_existed\": true"), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile("/home/evy/public_html/index.html"), "<h1>cp</h1>");
  EXPECT_EQ(restoreRoot(), "");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/accounts/evy.yaml").find("disk_mb: 10240"), std::string::npos)
      << bed().ReadFile("/etc/kelvra/accounts/evy.yaml");
  EXPECT_NE(r.out.find("the archive's limits were not applied, evy keeps its own: "), std::string::npos) << r.out;
  // The message gives both numbers: the 0 from the archive that was not applied and the 10240 that
  // stays. The record itself was checked just before, so message and fact are compared separately.
  EXPECT_NE(r.out.find("disk_mb 0 (no limit) (kept 10240)"), std::string::npos) << r.out;
}

// pia's own archive, edited so that a subdomain of hers names another
// account's website as its parent ("../../vic/domains/vic.example"), with
// the style that serves a subdomain from inside its parent's files: the
// administrator's restore drops the parent with a warning, and nginx serves
// nothing of vic's under her name. A record that says so already (written
// before this node checked) is not served at all.
TEST_F(SingleImportInBed, AParentOutsideHerHomeServesNothingOfAnothers) {
  Undo gone(removing("pia", "pia.example"));
  bed().WriteFile("/root/cpmove-pia.tar", fx::tarOf(fx::cpLayout("pia", "pia.example")));
  BedResult r = kelvctl({"import", "cpanel", "/root/cpmove-pia.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_EQ(servedPage("pia.example"), "<h1>cp</h1>") << "nginx serves her own site";
  // Declared after the removal of pia, so it runs first when the test ends: vic's files and the
  // two subdomain records are gone and the node is reconciled before her account and site are
  // removed.
  Undo vic([] {
    bed().Sh("rm -rf /home/vic /etc/kelvra/domains/sub.pia.example.yaml /etc/kelvra/domains/old.pia.example.yaml");
    kelvctl({"reconcile"});
  });
  // vic is only a tree of files, not an account. The note lies where the parent's files would hold
  // each subdomain, for example
  // /home/vic/domains/vic.example/public_html/sub.pia.example/note.txt. It is made readable for
  // everyone, so that file permissions cannot be what keeps nginx from serving it.
  ASSERT_EQ(bed().Sh("set -e; for s in sub old; do d=/home/vic/domains/vic.example/public_html/$s.pia.example; "
                     "mkdir -p $d; echo \"vic's note\" > $d/note.txt; done; chmod -R a+rX /home/vic")
                .status,
            0);
  // The archive's description is built by hand, and meta.json is the only member of the tar. The
  // restore thus has records to work on but no files of hers.
  archive::AccountMeta m;
  m.Format = "kelvra-account-backup";
  m.SchemaVersion = 1;
  m.Account = {.Username = "pia", .Type = "user", .State = "active"};
  // A parent is looked up beneath her domains directory.
  // /home/pia/domains/../../vic/domains/vic.example climbs two levels and comes out at
  // /home/vic/domains/vic.example, outside her home. The website pia.example itself is left as it
  // was.
  m.Domains = {{.Name = "pia.example", .PHP = "82"},
               {.Name = "sub.pia.example", .PHP = "82", .Parent = "../../vic/domains/vic.example",
                .DocrootStyle = "da"}};
  bed().WriteFile("/home/pia/edited.tar",
                  fx::tarOf({{.name = "meta.json", .body = archive::metaJSON(m)}}), 0600);
  // The file belongs to pia and lies in her home, as an archive she had changed herself would. The
  // restore is still run as the administrator.
  bed().Sh("chown pia: /home/pia/edited.tar");
  r = kelvctl({"backup", "restore", "account", "pia", "--file", "/home/pia/edited.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(all(r).find("the parent \"../../vic/domains/vic.example\" of sub.pia.example in the archive is not a "
                        "website of pia that holds it, and was not restored"),
            std::string::npos)
      << all(r);
  // The warning alone would not be enough: the record that was written must have no trace of the
  // other account either, since the site configuration is made from it.
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/domains/sub.pia.example.yaml").find("vic"), std::string::npos);
  auto served = [](const std::string& host) {
    return bed().Sh("curl -s --max-time 5 -H 'Host: " + host + "' http://127.0.0.1/note.txt").out;
  };
  EXPECT_EQ(served("sub.pia.example").find("vic's note"), std::string::npos);
  // With the parent dropped, the subdomain gets a document root of its own in her home. Looking at
  // the rendered file tells this apart from a site that merely fails to answer.
  EXPECT_NE(bed().ReadFile("/etc/kelvra/rendered/nginx/sub.pia.example.conf")
                .find("root /home/pia/domains/sub.pia.example/public_html;"),
            std::string::npos)
      << bed().ReadFile("/etc/kelvra/rendered/nginx/sub.pia.example.conf");
  EXPECT_EQ(servedPage("pia.example"), "<h1>cp</h1>") << "nginx serves her own site";

  // The record is written straight to disk, past the check that the restore makes, so that it is
  // the reconcile which has to notice the path.
  bed().WriteFile("/etc/kelvra/domains/old.pia.example.yaml",
                  "name: old.pia.example\naccount: pia\nphp: \"82\"\nparent: ../../vic/domains/vic.example\n"
                  "docroot_style: da\n");
  r = kelvctl({"reconcile"});
  // The message shows the path before it is resolved. Its text starts inside /home/pia, so
  // comparing the beginning of the string would not catch it; the ".." parts have to be worked out
  // first.
  EXPECT_NE(all(r).find("the document root /home/pia/domains/../../vic/domains/vic.example/public_html/old.pia.example of "
                        "old.pia.example is not inside /home/pia."),
            std::string::npos)
      << all(r);
  // "rendered" is printed only if the file exists. Empty output means the site was left out
  // entirely, rather than rendered with some other root.
  EXPECT_EQ(bed().Sh("test -e /etc/kelvra/rendered/nginx/old.pia.example.conf && echo rendered").out, "");
  EXPECT_EQ(served("old.pia.example").find("vic's note"), std::string::npos);
}

// New accounts' backups whose parked domains (cPanel), pointers
// (DirectAdmin) or aliases (Plesk) are another account's website or lie
// inside it: those names stay with that account, are named as skipped and
// in warnings, and the import does not pass; the names of their own come.
TEST_F(SingleImportInBed, OtherAccountsNamesStayOut) {
  bed().WriteFile("/root/user.admin.own.tar", fx::tarOf(fx::daLayout("own", "own.example")));
  BedResult r = kelvctl({"import", "directadmin", "/root/user.admin.own.tar"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The page is given a text found in no backup. Whoever ends up serving own.example can then be
  // told from the body alone.
  ASSERT_EQ(bed().Sh("echo 'own page' > /home/own/domains/own.example/public_html/index.html").status, 0);
  const std::string ownRecord = bed().ReadFile("/etc/kelvra/domains/own.example.yaml");
  ASSERT_EQ(servedPage("own.example"), "own page\n");

  auto cp = fx::cpLayout("cpx", "cpx.example");
  for (fx::Member& m : cp)
    if (m.name == "cpmove-cpx/userdata/main")
      m.body = "main_domain: cpx.example\nsub_domains: []\n"
                  "parked_domains: [own.example, www.own.example, cpx-park.example]\n";
  bed().WriteFile("/root/cpmove-cpx.tar", fx::tarOf(cp));
  auto da = fx::daLayout("dax", "dax.example");
  da.push_back(fx::file("backup/dax.example/domain.pointers",
                        "own.example=POINTER\nwww.own.example=POINTER\ndax-ptr.example=POINTER\n"));
  bed().WriteFile("/root/user.admin.dax.tar", fx::tarOf(da));
  bed().WriteFile("/root/plx-plesk.tar", pleskExport("plx", "plx.example", "<h1>plesk</h1>",
                                                     {"own.example", "www.own.example", "plx-alias.example"}));
  // `site` is the main domain of the backup, `own` is the alias that rightly belongs to it (not
  // the account called own), and `page` is the content its site serves.
  const struct {
    std::vector<std::string> args;
    std::string site, own, page;
  } cases[] = {
      {{"import", "cpanel", "/root/cpmove-cpx.tar", "--json"}, "cpx.example", "cpx-park.example", "<h1>cp</h1>"},
      {{"import", "directadmin", "/root/user.admin.dax.tar", "--json"}, "dax.example", "dax-ptr.example",
       "<h1>da</h1>"},
      {{"import", "plesk", "/root/plx-plesk.tar", "--json"}, "plx.example", "plx-alias.example", "<h1>plesk</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    r = kelvctl(c.args);
    // The command exits with 0 although the report says "ok": false, which is checked below. The
    // site was imported; it is the skipped names that keep the report from passing.
    ASSERT_EQ(r.status, 0) << all(r);
    for (const std::string& want : std::vector<std::string>{
             "\"own.example: own.example is already a website of another account\"",
          "\"www.own.example: www.own.example lies inside own.example, a website of another account\"",
          "\"the alias own.example of " + c.site + " was not restored: own.example is already a website of another "
          "account\"",
          std::string("\"ok\": false")})
      EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    const std::string site = bed().ReadFile("/etc/kelvra/domains/" + c.site + ".yaml");
    EXPECT_NE(site.find(c.own), std::string::npos) << site;
    EXPECT_EQ(site.find("own.example"), std::string::npos) << site;
    EXPECT_EQ(bed().ReadFile("/etc/kelvra/domains/own.example.yaml"), ownRecord);
    EXPECT_EQ(servedPage("own.example"), "own page\n");
    // Compared with "not equal" because nothing is said about what this name does serve, only that
    // it must not be the imported site.
    EXPECT_NE(servedPage("www.own.example"), c.page);
    EXPECT_EQ(servedPage(c.own), c.page) << "the backup's own alias serves its site";
    EXPECT_EQ(restoreRoot(), "");
  }
}

// Turns the check rows into one line each, "resource name status detail", so that a test can
// compare the rows, their order and their number in a single expectation. No rows give "".
std::string rowsOf(const std::vector<ImportCheck>& rows) {
  std::string out;
  for (const auto& r : rows) out += r.Resource + " " + r.Name + " " + r.Status + " " + r.Detail + "\n";
  return out;
}

// ASSERT works only in a function that returns void. A failure here ends this helper and marks the
// test as failed, but the calling test carries on with its next line.
void shInBed(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  ASSERT_FALSE(r.err) << script << "\n" << r.out << r.errout;
}

// The database rows against the bed's MariaDB: tables and rows counted one
// by one, the tables a dump fills that are empty here named, at most five.
TEST(VerifyInBed, DatabasesAgainstMariaDB) {
  // The code below calls the verification functions directly instead of going through kelvctl, so
  // it has to run inside the bed, next to the database server it asks. Where InBed() is false the
  // test ends here.
  if (!InBed()) return;
  // Seven tables, two more than the number of names a row lists, so that the shortened form of the
  // message is reached.
  std::string many;
  for (int i = 1; i <= 7; i++) many += " CREATE TABLE vb_many.t" + std::to_string(i) + " (id INT);";
  // The server is polled up to 50 times, 0.2 seconds apart, because a started unit may not answer
  // yet. Databases and user are dropped before they are created, so what an interrupted run left
  // behind does not matter.
  shInBed("set -e; systemctl start mariadb\n"
          "for i in $(seq 50); do mysql --protocol=socket -e 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.2; done\n"
          "mysql --protocol=socket -e \"DROP DATABASE IF EXISTS vb_wp; DROP DATABASE IF EXISTS vb_empty; "
          "DROP DATABASE IF EXISTS vb_many; CREATE DATABASE vb_wp; CREATE DATABASE vb_empty; CREATE DATABASE vb_many; "
          "CREATE TABLE vb_wp.posts (id INT); INSERT INTO vb_wp.posts VALUES (1), (2); "
          "CREATE TABLE vb_wp.users (id INT);" + many + " DROP USER IF EXISTS 'vb_app'@'localhost'; "
          "CREATE USER 'vb_app'@'localhost'\"");
  kelvra::testing::TempDir stage;
  // The dump fills posts only. The table users exists and is empty, but nothing in the dump says
  // it should have rows, so it does not count against vb_wp.
  kelvra::testing::WriteFile(stage.path() + "/db/vb_wp.sql", "INSERT INTO `posts` VALUES (1),(2);\n");
  std::string manyDump;
  // The dump has rows for t1 to t7 while the tables were created empty. These statements use
  // INSERT IGNORE and names without backticks, a second form that must be recognised.
  for (int i = 1; i <= 7; i++) manyDump += "INSERT IGNORE INTO t" + std::to_string(i) + " VALUES (1);\n";
  kelvra::testing::WriteFile(stage.path() + "/db/vb_many.sql", manyDump);
  archive::AccountMeta m;
  m.Account.Username = "vb";
  m.Databases = {{.Name = "vb_wp", .Dump = "db/vb_wp.sql"},
                 {.Name = "vb_empty", .Dump = "db/vb_empty.sql"},
                 {.Name = "vb_many", .Dump = "db/vb_many.sql"}};
  // vb_wp has the tables posts and users and the two rows of posts. vb_empty fails for having no
  // tables, and no dump was written for it. For vb_many five of the seven tables are named, which
  // leaves 2 more.
  EXPECT_EQ(rowsOf(verifyDatabases(m, stage.path())),
            "database vb_wp OK 2 table(s), 2 row(s), 1 db user(s)\n"
            "database vb_empty FAIL the schema exists but holds no tables — the dump did not load\n"
            "database vb_many FAIL 7 table(s) the dump filled are empty here: t1, t2, t3, t4, t5, and 2 more\n");
  // Now the dump fills users too, in lower-case SQL, while that table is still empty. The dump has
  // one row for posts and the server two; this makes no difference, since only tables without any
  // rows are reported.
  kelvra::testing::WriteFile(stage.path() + "/db/vb_wp.sql", "INSERT INTO `posts` VALUES (1);\ninsert into users VALUES (3);\n");
  m.Databases.resize(1);
  EXPECT_EQ(rowsOf(verifyDatabases(m, stage.path())),
            "database vb_wp FAIL 1 table(s) the dump filled are empty here: users\n");
  shInBed("mysql --protocol=socket -e \"DROP DATABASE vb_wp; DROP DATABASE vb_empty; DROP DATABASE vb_many; "
          "DROP USER 'vb_app'@'localhost'\"");
}

// The crontab as cron keeps it: variable settings are no jobs, a line
// beginning with an at sign is one even with an equals sign in it.
TEST(VerifyInBed, CrontabJobs) {
  if (!InBed()) return;
  // Of the four lines in vbc's crontab two are jobs: MAILTO is a setting and the second line is a
  // comment, while "@daily A=1 /bin/true" counts in spite of its equals sign, and so does the line
  // for 01:00. vbd is a user without any crontab.
  shInBed("id vbc >/dev/null 2>&1 || useradd --no-create-home vbc\n"
          "id vbd >/dev/null 2>&1 || useradd --no-create-home vbd\n"
          "crontab -r -u vbd 2>/dev/null || true\n"
          "printf 'MAILTO=admin@a.example\\n# nightly\\n@daily A=1 /bin/true\\n0 1 * * * /bin/true\\n' | crontab -u vbc -");
  archive::AccountMeta m;
  m.Account.Username = "vbc";
  EXPECT_EQ(rowsOf(verifyCron(m)), "") << "no crontab in the backup, no row";
  // The field only tells that the backup had a crontab; no such file exists in this test. The jobs
  // are counted in what cron has installed for the user.
  m.Cron = "cron/crontab";
  EXPECT_EQ(rowsOf(verifyCron(m)), "cron vbc OK 2 job(s) installed\n");
  // The same backup for a user without a crontab. The row carries the exit status of the failed
  // listing.
  m.Account.Username = "vbd";
  EXPECT_EQ(rowsOf(verifyCron(m)), "cron vbd FAIL no crontab installed: exit status 1\n");
  shInBed("userdel vbc; userdel vbd");
}

// Zones as the node's PowerDNS serves them (sqlite3 backend, its API on
// 8092), compared set by set with the backup's zone file: seven sets
// missing are five names and how many more; a zone file that cannot be
// read leaves the count of served records.
TEST(VerifyInBed, ZonesAsPowerDNSServesThem) {
  // The test has two halves. Outside the bed this block prepares PowerDNS and the node's
  // configuration, starts the other half with InBed() and cleans up. Inside the bed the variable
  // is set and only the code after the block runs. The variable is asked directly because the
  // preparation must come before InBed().
  if (!std::getenv("KELVRA_IN_BED")) {
    Bed& b = Bed::Shared();
    // The port and the API key appear again in dns.yaml and in pdns-api.key below. All of them
    // have to agree, or the node cannot talk to this server.
    b.WriteFile("/etc/pdns-vz/pdns.conf", zone::testing::pdnsConf("vz", "127.0.0.10", 8092, "verifyzonekey0123456789"));
    BedResult r = b.Sh(zone::testing::pdnsPrepare("vz") + " && systemd-run --quiet --unit=pdns-vz " +
                       zone::testing::kPDNSRun + " --config-dir=/etc/pdns-vz");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    b.WriteFile("/etc/kelvra/dns.yaml",
                "mode: primary\nnameservers: [ns1.bed.test, ns2.bed.test]\nsoa_contact: hostmaster@bed.test\n"
                "ttl: 600\napi_port: 8092\n");
    b.WriteFile("/etc/kelvra/secrets/pdns-api.key", "verifyzonekey0123456789\n", 0600);
    // A wrapper under the usual name, which hands every call on to the real pdnsutil with the
    // configuration directory of this instance.
    b.WriteFile("/usr/local/sbin/pdnsutil", "#!/bin/sh\nexec /usr/bin/pdnsutil --config-dir=/etc/pdns-vz \"$@\"\n",
                0755);
    // The file is shared with the import tests, which need the web role, so its content is kept
    // and written back at the end.
    const std::string node = b.ReadFile("/etc/kelvra/node.yaml");
    b.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.bed.test\nroles: [dns]\nipv4: 127.0.0.10\n");
    // Adding the zone doubles as the test for readiness: it is tried up to 100 times with 0.2
    // seconds between, about 20 seconds in all, until PowerDNS accepts it. It also creates the
    // zone that the other half compares.
    for (int i = 0; i < 100; i++) {
      r = b.Exec({b.Kelvctl(), "dns", "zone", "add", "vz.test"});
      if (r.status == 0) break;
      ::usleep(200000);
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns-vz");
    InBed();
    // Has to come after InBed(), because the half that runs in the bed needs the server, the
    // wrapper and the configuration.
    b.Sh("systemctl stop pdns-vz; rm -f /usr/local/sbin/pdnsutil /etc/kelvra/dns.yaml");
    // An empty string means there was nothing to save, and then no empty node.yaml is written in
    // its place.
    if (!node.empty()) b.WriteFile("/etc/kelvra/node.yaml", node);
    return;
  }
  kelvra::testing::TempDir stage;
  // The first file holds just the records at the top of the zone. The second one, written further
  // down, adds seven names that were never given to the server.
  std::string zoneFile = "$ORIGIN vz.test.\n$TTL 600\n@ IN SOA ns1.bed.test. hostmaster.bed.test. 1 3600 600 86400 600\n"
                         "@ IN NS ns1.bed.test.\n@ IN NS ns2.bed.test.\n";
  kelvra::testing::WriteFile(stage.path() + "/dns/served.zone", zoneFile);
  for (int i = 1; i <= 7; i++) zoneFile += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(i) + "\n";
  kelvra::testing::WriteFile(stage.path() + "/dns/missing.zone", zoneFile);
  state::NodeState node;
  node.Roles = {"dns"};
  archive::AccountMeta m;
  m.Domains.push_back({.Name = "vz.test", .ZoneFile = "dns/served.zone"});
  opreg::Ctx ctx;
  // The number of served records is left out of the comparison by checking the beginning and the
  // end only, so the test does not depend on how many records a new zone gets.
  const std::string served = rowsOf(verifyZones(ctx, node, m, stage.path()));
  EXPECT_TRUE(served.starts_with("zone vz.test OK ")) << served;
  EXPECT_TRUE(served.ends_with(" record(s) served, every record set of the backup among them\n")) << served;
  // None of h1 to h7 is served. Each address record is a set of its own, so 7 sets are missing, of
  // which five are named and 2 are counted.
  m.Domains[0].ZoneFile = "dns/missing.zone";
  EXPECT_EQ(rowsOf(verifyZones(ctx, node, m, stage.path())),
            "zone vz.test FAIL 7 record set(s) from the backup are not served: h1.vz.test A, h2.vz.test A, "
            "h3.vz.test A, h4.vz.test A, h5.vz.test A, and 2 more\n");
  // No file of this name was written. The zone is served, so the row stays OK, but it no longer
  // claims that the backup's sets are among the records.
  m.Domains[0].ZoneFile = "dns/unreadable.zone";
  const std::string broken = rowsOf(verifyZones(ctx, node, m, stage.path()));
  EXPECT_TRUE(broken.starts_with("zone vz.test OK ") && broken.ends_with(" record(s) served\n")) << broken;
  // For a zone the server does not have, the row fails even though the zone file is still the one
  // that cannot be read.
  m.Domains[0].Name = "absent.test";
  EXPECT_TRUE(rowsOf(verifyZones(ctx, node, m, stage.path())).starts_with("zone absent.test FAIL not served here: "));
}

// The mail rows against the mail database in the bed's MariaDB, restored
// as an import restores them; the mail server knows none of these users, so
// the served count is the maildir's on disk.
TEST(VerifyInBed, MailRowsAndMessageCounts) {
  if (!InBed()) return;
  opreg::registerValidators();
  // The old maildirs are removed because messages are counted on disk, and those of an earlier run
  // would be added to the count.
  shInBed("set -e; systemctl start mariadb\n"
          "id vmail >/dev/null 2>&1 || useradd --create-home --shell /bin/bash vmail\n"
          "rm -rf /home/vmail/imap");
  base::Error err = mailbox::mailDBEnsureSoon();
  ASSERT_FALSE(err) << err.Message();
  // Deletes only the rows of the account vmail. It is called before the restore, so that old rows
  // cannot stand in for restored ones, and again at the end.
  auto clearRows = [] {
    return mailbox::mailExecAll({"DELETE FROM mailboxes WHERE account='vmail';",
                                 "DELETE FROM aliases WHERE account='vmail';",
                                 "DELETE FROM autoresponders WHERE account='vmail';"});
  };
  ASSERT_FALSE(clearRows());
  kelvra::testing::TempDir stage;
  // ann gets ten messages in cur and bob one in new, so both maildir folders have to be counted.
  // cat gets none.
  for (int i = 1; i <= 10; i++)
    kelvra::testing::WriteFile(stage.path() + "/mail/vm.test/ann/cur/" + std::to_string(i), "a message");
  kelvra::testing::WriteFile(stage.path() + "/mail/vm.test/bob/new/1", "a message");
  archive::AccountMeta m;
  m.Account.Username = "vmail";
  // The three mailboxes are three different outcomes: ann has messages and a usable hash, bob has
  // a hash of "{CRYPT}*", which is reported as a password to be reset, and cat has no maildir in
  // the backup.
  m.Mailboxes = {{.Address = "ann@vm.test", .Domain = "vm.test", .LocalPart = "ann", .PasswordHash = "{X}ann",
                  .Maildir = "mail/vm.test/ann"},
                 {.Address = "bob@vm.test", .Domain = "vm.test", .LocalPart = "bob", .PasswordHash = "{CRYPT}*",
                  .Maildir = "mail/vm.test/bob"},
                 {.Address = "cat@vm.test", .Domain = "vm.test", .LocalPart = "cat", .PasswordHash = "{X}cat"}};
  m.Aliases = {{.Source = "info@vm.test", .Destination = "ann@vm.test", .Domain = "vm.test", .Kind = "forward"}};
  m.Autoresponders = {{.Address = "ann@vm.test", .Domain = "vm.test", .Subject = "Away \"now\"", .Interval = 1}};
  opreg::Ctx ctx;
  archive::AccountRestoreResult res;
  state::Account acct;
  acct.State = "active";
  // The rows and the maildirs are put in place by the real restore, so the checks below run
  // against what an import leaves and not against rows written by the test.
  archive::restoreMail(ctx, m, stage.path(), res, acct);
  ASSERT_EQ(res.Warnings, std::vector<std::string>{});
  // After this 9 of ann's 10 messages are on disk, while the stage still holds all ten. That
  // difference has to turn her row into a failure.
  shInBed("rm /home/vmail/imap/vm.test/ann/cur/10");
  // Added to the description only after the restore, so the database has no row for it and the
  // check must say so.
  m.Aliases.push_back({.Source = "sales@vm.test", .Destination = "bob@vm.test", .Domain = "vm.test", .Kind = "alias"});
  const std::string rows = rowsOf(verifyMail(m, stage.path()));
  // Mailboxes come first, then aliases, then autoresponders, each in the order of the backup. The
  // quotes in the subject are escaped in the detail.
  EXPECT_EQ(rows,
            "mailbox ann@vm.test FAIL the mail server serves 9 message(s), the backup held 10\n"
            "mailbox bob@vm.test WARN 1 of 1 message(s) served, password must be reset (`kelvctl mailbox passwd "
            "bob@vm.test`)\n"
            "mailbox cat@vm.test WARN row present and password carried over, but the maildir at "
            "/home/vmail/imap/vm.test/cat is empty\n"
            "forward info@vm.test OK → ann@vm.test\n"
            "alias sales@vm.test FAIL no row in kelvra_mail.aliases for bob@vm.test\n"
            "vacation ann@vm.test OK subject \"Away \\\"now\\\"\"\n");
  // An empty file in cur is enough to bring the count back to 10, since files are counted and not
  // read.
  shInBed("touch /home/vmail/imap/vm.test/ann/cur/10");
  // Changes the stored hash behind the importer's back. cat's row was only a warning about the
  // empty maildir before; a hash that differs from the backup's has to take precedence and fail.
  ASSERT_FALSE(mailbox::mailExec("UPDATE mailboxes SET password='{X}other' WHERE email='cat@vm.test';"));
  m.Mailboxes[2].Maildir.clear();
  const std::string again = rowsOf(verifyMail(m, stage.path()));
  EXPECT_TRUE(again.starts_with("mailbox ann@vm.test OK 10 of 10 message(s) served, password carried over\n"
                                "mailbox bob@vm.test WARN ")) << again;
  EXPECT_NE(again.find("\nmailbox cat@vm.test FAIL the stored password hash is not the one from the backup\n"),
            std::string::npos) << again;
  ASSERT_FALSE(clearRows());
  shInBed("userdel -r vmail 2>/dev/null || true");
}

// The run id a server import's JSON names.
std::string runIDOf(const std::string& json) {
  // The marker `"run_id": "` has 11 characters, so the value starts 11 after the match and ends at
  // the next quote. Without the marker the result is "", which the caller asserts against.
  const size_t at = json.find("\"run_id\": \"");
  if (at == std::string::npos) return "";
  const size_t from = at + 11;
  return json.substr(from, json.find('"', from) - from);
}

// A bulk run over a directory of three DirectAdmin backups: a check that
// records nothing, then the run resumed from it, the per-account reports,
// the staging gone, the run views and the removal.
TEST_F(SingleImportInBed, BulkRunOverADirectory) {
  // The whole migrations directory is cleared, staged uploads included, because the first checks
  // expect a node that has never had a run.
  ASSERT_EQ(bed().Sh("rm -rf /var/lib/kelvra/migrations /root/da3 && mkdir -p /root/da3").status, 0);
  BedResult r = kelvctl({"import", "runs", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // With no runs the JSON has null and not an empty list, while the plain form prints a sentence.
  EXPECT_NE(r.out.find("\"runs\": null"), std::string::npos) << r.out;
  EXPECT_EQ(kelvctl({"import", "runs"}).out, "no migration runs on this node\n\n");
  bed().WriteFile("/root/da3/user.admin.dan.tar", fx::tarOf(fx::daLayout("dan", "dan.example")));
  // The file name carries the creator and the user: "user.res7.eve.tar" is eve, created by res7.
  // No such reseller exists on this node, which leads to the note about the owner further down.
  bed().WriteFile("/root/da3/user.res7.eve.tar", fx::tarOf(fx::daLayout("eve", "eve.example")));
  bed().WriteFile("/root/da3/user.admin.fay.tar", fx::tarOf(fx::daLayout("fay", "fay.example")));

  r = kelvctl({"import", "directadmin-server", "/root/da3", "--check", "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The check gives the run an id that can be resumed, even though it imports nothing.
  const std::string id = runIDOf(r.out);
  ASSERT_FALSE(id.empty()) << r.out;
  for (const char* want : {"\"state\": \"planned\"", "\"check\": true", "\"mode\": \"dir\"",
                           "\"resource\": \"backup\",\n          \"name\": \"user.admin.dan.tar\"", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // The view of a single run exits with 1 as long as accounts are pending, so scripts can tell an
  // unfinished run from a finished one. All 3 are still pending after the check.
  r = kelvctl({"import", "run", id, "--json"});
  EXPECT_EQ(r.status, 1) << "pending accounts need attention\n" << all(r);
  EXPECT_NE(r.out.find("\"state\": \"running\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"pending\": 3"), std::string::npos) << "a check records nothing\n" << r.out;

  // The directory is not given again: the run knows its source by its id, as the summary below
  // shows by naming /root/da3.
  r = kelvctl({"import", "directadmin-server", "--resume", id, "--parallel", "2"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("[kelvra] migrated 3 account(s) from /root/da3\n  run " + id + ", directadmin, mode dir, "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  note: eve was created by the reseller res7 on the source, which does not exist here; "
                       "it is owned by admin."),
            std::string::npos)
      << r.out;
  // The check did not count any account as done, so the resumed run starts at 0 of 3.
  EXPECT_NE(all(r).find("resuming run " + id + ": 0 of 3 account(s) already done"), std::string::npos) << all(r);
  EXPECT_EQ(bed().Sh("id -un dan && id -un eve && id -un fay").out, "dan\neve\nfay\n");
  const std::string dir = "/var/lib/kelvra/migrations/" + id;
  EXPECT_EQ(bed().Sh("ls -A " + dir + "/reports").out, "dan.json\neve.json\nfay.json\n");
  EXPECT_NE(bed().ReadFile(dir + "/reports/eve.json").find("\"account\": \"eve\""), std::string::npos);
  EXPECT_EQ(bed().Sh("ls -A " + dir + "/payload").out, "") << "each staging directory goes after its import";
  EXPECT_EQ(restoreRoot(), "");

  // The same view as before now exits with 0, because nothing is pending any more.
  r = kelvctl({"import", "run", id, "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  for (const char* want : {"\"state\": \"done\"", "\"accounts\": 3", "\"ok\": true"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  // A count of failures appears only when there are some, so for a finished run the key itself
  // must be missing.
  EXPECT_EQ(r.out.find("\"fail\""), std::string::npos) << r.out;
  r = kelvctl({"import", "runs"});
  ASSERT_EQ(r.status, 0) << all(r);
  // The heading is compared together with its column widths, and the id has to begin the very next
  // line, so the run must be the first one listed.
  EXPECT_TRUE(r.out.starts_with("RUN                    SOURCE                     MODE      STATE     ACCOUNTS\n" +
                                id))
      << r.out;
  EXPECT_NE(r.out.find(" /root/da3                  dir       done      3 total, "), std::string::npos) << r.out;
  r = kelvctl({"import", "runs", "--json"});
  EXPECT_NE(r.out.find("\"platform\": \"directadmin\""), std::string::npos) << r.out;

  r = kelvctl({"import", "run", "remove", id});
  ASSERT_EQ(r.status, 0) << all(r);
  // The run's directory goes with its reports. From then on the id is unknown, and both viewing
  // and removing it again are errors.
  EXPECT_NE(bed().Sh("test -e " + dir).status, 0);
  r = kelvctl({"import", "run", id});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(all(r).find("migration run \"" + id + "\" does not exist"), std::string::npos) << all(r);
  r = kelvctl({"import", "run", "remove", id});
  EXPECT_NE(r.status, 0) << "removing a missing run fails";
}

// A dry run plans every account, keeps its staging and changes nothing.
TEST_F(SingleImportInBed, BulkDryRunPlans) {
  ASSERT_EQ(bed().Sh("rm -rf /root/dry && mkdir -p /root/dry").status, 0);
  bed().WriteFile("/root/dry/user.admin.gus.tar", fx::tarOf(fx::daLayout("gus", "gus.example")));
  BedResult r = kelvctl({"import", "directadmin-server", "/root/dry", "--dry-run"});
  ASSERT_EQ(r.status, 0) << all(r);
  EXPECT_NE(r.out.find("[kelvra] would migrate 1 account(s) from /root/dry\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n  nothing was changed\n\n")) << r.out;
  // The run is found through its source, since the plain output is not parsed for an id. In
  // /var/lib/kelvra/migrations/<id>/run.json the sixth field between slashes is the id, counting
  // the empty one before the first slash.
  const std::string id = bed().Sh("grep -l '\"source\": \"/root/dry\"' /var/lib/kelvra/migrations/*/run.json | "
                                  "cut -d/ -f6").out;
  ASSERT_FALSE(id.empty());
  // Drops the newline that ended the command's output. The assertion before this line makes sure
  // that the string is not empty, as the subtraction needs.
  const std::string dir = "/var/lib/kelvra/migrations/" + id.substr(0, id.size() - 1);
  EXPECT_NE(bed().ReadFile(dir + "/run.json").find("\"state\": \"planned\""), std::string::npos);
  // Here the staging directory of the account stays, whereas an applied run empties its payload
  // directory.
  EXPECT_EQ(bed().Sh("test -d " + dir + "/payload/gus && test -f " + dir + "/reports/gus.json").status, 0)
      << "a dry run keeps the staging and writes the report";
  EXPECT_NE(bed().Sh("id gus").status, 0) << "a dry run makes no user";
}

// The real command killed while its second account is running: the record
// shows both where they stood, and a resume finishes the run. The second
// backup is a FIFO that nobody writes, so its import waits in the open.
TEST_F(SingleImportInBed, BulkRunKilledAndResumed) {
  Undo hal(removing("hal", "hal.example")), ivy(removing("ivy", "ivy.example"));
  // Declared last and therefore run first: the command is killed before the accounts it may still
  // be working on are removed.
  Undo stopped([] { bed().Sh("systemctl kill -s KILL kelvra-bulk-killed 2>/dev/null; rm -rf /root/slow; true"); });
  // Opening a FIFO for reading blocks until someone opens it for writing. That holds the import of
  // ivy at a known place for as long as the test needs, without any timing.
  ASSERT_EQ(bed().Sh("rm -rf /root/slow && mkdir -p /root/slow && mkfifo /root/slow/user.admin.ivy.tar").status, 0);
  bed().WriteFile("/root/slow/user.admin.hal.tar", fx::tarOf(fx::daLayout("hal", "hal.example")));
  // Started as a unit of its own, so that the call returns at once and the command can later be
  // killed by name. One account at a time is essential: hal must be finished while ivy is still
  // waiting.
  ASSERT_EQ(bed().Sh("systemd-run --unit=kelvra-bulk-killed --collect " + bed().Kelvctl() +
                     " import directadmin-server /root/slow --parallel 1")
                .status,
            0);
  // A piece of shell that sets f to the run.json of this source, or to nothing while there is
  // none. It is used both for waiting and for reading the path.
  const std::string find = "f=$(grep -l '\"source\": \"/root/slow\"' /var/lib/kelvra/migrations/*/run.json "
                           "2>/dev/null | head -1); ";
  // Polls up to 600 times at 0.1 seconds, about a minute. Whitespace is removed so that the
  // pattern does not depend on the layout of the JSON, and `[^}]*` keeps the match inside ivy's
  // own entry, so hal's state cannot satisfy it.
  BedResult waited = bed().Sh("for i in $(seq 600); do " + find +
                              "[ -n \"$f\" ] && tr -d ' \\n' < \"$f\" | grep -q "
                              "'\"user\":\"ivy\",[^}]*\"state\":\"running\"' && exit 0; sleep 0.1; done; exit 1");
  ASSERT_EQ(waited.status, 0) << bed().Diagnose("kelvra-bulk-killed");
  const std::string path = bed().Sh(find + "printf %s \"$f\"").out;
  // The id lies between the directory prefix and "/run.json", which is 9 characters long.
  const std::string id = path.substr(std::string("/var/lib/kelvra/migrations/").size(),
                                     path.size() - std::string("/var/lib/kelvra/migrations/").size() - 9);
  // While the command waits in ivy's backup, the node write lock is free
  // for an administrator; a second server import and the run's removal are
  // refused meanwhile.
  EXPECT_EQ(bed().Sh("flock -n -E 9 /var/lib/kelvra/tasks/.lock true").status, 0) << "the node write lock is held";
  // Refused although it is only a check and would import nothing: server imports exclude each
  // other from the start.
  BedResult second = kelvctl({"import", "directadmin-server", "/root/slow", "--check"});
  EXPECT_EQ(second.status, 1) << all(second);
  EXPECT_NE(all(second).find("another server import is running on this node; this one did not start"),
            std::string::npos)
      << all(second);
  // The run's directory is still being written to, so the removal has to be turned down and not
  // carried out under the running command.
  BedResult removal = kelvctl({"import", "run", "remove", id});
  EXPECT_EQ(removal.status, 1) << all(removal);
  EXPECT_NE(all(removal).find("a server import is running on this node; remove the run once it has finished"),
            std::string::npos)
      << all(removal);
  // SIGKILL cannot be caught, so the command gets no chance to tidy its record. The loop waits up
  // to 10 seconds for the unit to end, since a resume would otherwise meet the same refusal as the
  // second import above.
  ASSERT_EQ(bed().Sh("systemctl kill -s KILL kelvra-bulk-killed; for i in $(seq 100); do systemctl is-active -q "
                     "kelvra-bulk-killed || exit 0; sleep 0.1; done; exit 1")
                .status,
            0);
  const std::string flat = bed().Sh("tr -d ' \\n' < " + path).out;
  // The run still says "running" after its process is gone. That state alone is therefore no proof
  // of a live import, and a resume has to accept it.
  EXPECT_NE(flat.find("\"mode\":\"dir\",\"state\":\"running\""), std::string::npos) << flat;
  EXPECT_NE(flat.find("\"user\":\"hal\",\"creator\":\"admin\",\"ref\":\"/root/slow/user.admin.hal.tar\","
                      "\"state\":\"done\""),
            std::string::npos)
      << flat;

  // The FIFO has to be removed first: writing to that path would go into the pipe instead of
  // making a regular file.
  ASSERT_EQ(bed().Sh("rm /root/slow/user.admin.ivy.tar").status, 0);
  bed().WriteFile("/root/slow/user.admin.ivy.tar", fx::tarOf(fx::daLayout("ivy", "ivy.example")));
  BedResult r = kelvctl({"import", "directadmin-server", "--resume", id, "--json"});
  ASSERT_EQ(r.status, 0) << all(r);
  // hal was recorded as done before the kill and is not imported again, so only ivy is left of the
  // two.
  EXPECT_NE(all(r).find("resuming run " + id + ": 1 of 2 account(s) already done"), std::string::npos) << all(r);
  EXPECT_NE(r.out.find("\"resumed\": true"), std::string::npos) << r.out;
  const std::string after = bed().Sh("tr -d ' \\n' < " + path).out;
  EXPECT_NE(after.find("\"user\":\"ivy\",\"creator\":\"admin\",\"ref\":\"/root/slow/user.admin.ivy.tar\","
                       "\"state\":\"done\""),
            std::string::npos)
      << after;
  // The attempt that was killed counts as well, so the entry has to show the second one.
  EXPECT_NE(after.find("\"attempts\":2"), std::string::npos) << after;
  EXPECT_NE(after.find("\"mode\":\"dir\",\"state\":\"done\""), std::string::npos) << after;
  EXPECT_EQ(bed().Sh("id -un ivy").out, "ivy\n");
}

}  // namespace
}  // namespace kelvra::imports
