/*
 * Checks how one account's backup from DirectAdmin, cPanel or Plesk is turned into an import plan,
 * and which inputs are refused on the way. The tests enter at three depths: the helpers that
 * settle the options and pick a subscription, the run functions fed with a hand-built importInput,
 * and the handlers that take a file path or an upload id. Refusals are compared as text, code and
 * field first and then the message, so a reworded message breaks a test here. The successful
 * imports are dry runs, judged by the returned result and by what is left in the staging
 * directories.
 */
#include "imports/single.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "foreign/fixture_testing.hpp"
#include "imports/upload.hpp"
#include "imports/failure_testing.hpp"
#include "imports/node_testing.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

namespace fs = std::filesystem;
using testing::installPHP;
using testing::savedNode;


// Each row joins a node default, a requested version and a web server. A request beats the
// default: with 82 on the node and 84 given, the result is 84. The request is matched as written,
// so "8.4" is refused although "84" is installed. The web server decides which installed builds
// count, and so the same default of 82 passes under nginx and fails under litespeed.
TEST(ImportOptionsFrom, PHPVersionsAndTheNodeAddresses) {
  testing::ScopedRoot root;
  installPHP();
  struct Case {
    std::string nodeDefault, given, webserver;
    std::string want;  // the version, or the failure
  } cases[] = {
      {"82", "", "nginx", "82"},
      {"82", "84", "nginx", "84"},
      {"82", "8.4", "nginx",
       "no_php/php_default: PHP 8.4 is not installed on this node; install it with `kelvctl php add 8.4` or name one "
       "that is"},
      {"", "", "nginx",
       "no_php/php_default: this node has no default PHP version and none was given; pass --php-default <version>"},
      // LiteSpeed's builds are another registry: none here.
      {"82", "", "litespeed",
       "no_php/php_default: PHP 82 is not installed on this node; install it with `kelvctl php add 82` or name one "
       "that is"},
  };
  for (const Case& c : cases) {
    state::NodeState node;
    node.DefaultPHP = c.nodeDefault;
    node.Webserver = c.webserver;
    node.IPv4 = "203.0.113.9";
    auto o = importOptionsFrom(node, {.PHPDefault = c.given, .KeepIP = true, .NoDB = true});
    EXPECT_EQ(o ? o->PHPDefault : testing::failureCode(o.error()), c.want) << c.nodeDefault << "/" << c.given;
    // A refused row ends here, because reading through o without a value is undefined behaviour.
    if (!o) continue;
    EXPECT_EQ(o->Owner, "admin");
    EXPECT_EQ(o->NodeIPv4, "203.0.113.9");
    // The node above was given no IPv6 address, and that must come through as an empty string and
    // not as a failure.
    EXPECT_EQ(o->NodeIPv6, "");
    // KeepIP and NoDB were set in the input and arrive as KeepAddresses and NoDatabases. The two
    // switches left alone must stay false, which catches a mix-up between the fields.
    EXPECT_TRUE(o->KeepAddresses && o->NoDatabases && !o->NoMail && !o->NoDNS);
    // The whole set of installed versions is passed on, not just the chosen one, so the set is the
    // same whether 82 or 84 was picked.
    EXPECT_EQ(o->PHPSeries, (std::set<std::string>{"82", "84"}));
  }
}

// Builds an archive whose domains carry a name and nothing else, in the order given. Names go in
// untouched, spaces and capitals included, so the matching rules are left to the code under test.
foreign::pleskArchive subscriptions(const std::vector<std::string>& names) {
  foreign::pleskArchive a;
  for (const std::string& n : names) {
    auto d = std::make_shared<foreign::pleskDomain>();
    d->Name = n;
    a.Domains.push_back({.Domain = d});
  }
  return a;
}

// Matching ignores surrounding spaces and letter case, yet the name comes back as the archive
// spells it: "  TWO.example" finds " Two.Example ". A lone subscription is taken whatever name was
// asked for. With several, an unknown name gives not_found and an empty one gives
// invalid_parameter. Both list the names sorted, so b and a are reported as a, b. An empty archive
// takes the same path as an unnamed choice, with a count of 0 and an empty list.
TEST(PleskPickSubscription, ByNameTheOnlyOneOrRefused) {
  struct Case {
    std::vector<std::string> held;
    std::string wanted;
    std::string want;  // the chosen name, or the failure
  } cases[] = {
      {{"one.example", " Two.Example "}, "  TWO.example", " Two.Example "},
      {{"one.example"}, "other.example", "one.example"},
      {{"one.example"}, "", "one.example"},
      {{"b.example", "a.example"}, "c.example",
       "not_found/subscription: the backup holds no subscription \"c.example\"; it holds: a.example, b.example"},
      {{"b.example", "a.example"}, "",
       "invalid_parameter/subscription: the backup holds 2 subscriptions (a.example, b.example); name the one to "
       "import with --subscription, or migrate them all with `kelvctl import plesk-server --mode dir`"},
      {{}, "",
       "invalid_parameter/subscription: the backup holds 0 subscriptions (); name the one to import with "
       "--subscription, or migrate them all with `kelvctl import plesk-server --mode dir`"},
  };
  for (const Case& c : cases) {
    const auto a = subscriptions(c.held);
    auto got = pleskPickSubscription(a, c.wanted);
    EXPECT_EQ(got ? got->Domain->Name : testing::failureCode(got.error()), c.want) << c.wanted;
  }
}

TEST(ImportHandlers, RefusalsBeforeAnythingIsRead) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  savedNode();
  opreg::Ctx ctx;
  const std::string restore = paths::At("/var/lib/kelvra/restore");
  // With both sources given, the conflict itself is reported, not whether the file or the upload
  // exists.
  EXPECT_EQ(testing::failureCode(importDirectAdmin(ctx, {.File = "/x.tar", .Upload = "u-1-00000000"}).error()),
            "invalid_parameter/upload: name a file or a staged upload, not both");
  EXPECT_EQ(testing::failureCode(importDirectAdmin(ctx, {}).error()),
            "invalid_parameter/file: name the backup file, or a staged upload with --upload");
  EXPECT_EQ(testing::failureCode(importCPanel(ctx, {}).error()),
            "invalid_parameter/file: name the cPanel archive, or a staged upload with --upload");
  EXPECT_EQ(testing::failureCode(importPlesk(ctx, {}).error()),
            "invalid_parameter/file: name the Plesk backup, or a staged upload with --upload");
  const std::string missing = root.path() + "/nothing.tar";
  // Here the path is well formed but absent, so the code changes to not_found and the message
  // carries the system's own reason.
  EXPECT_EQ(testing::failureCode(importCPanel(ctx, {.File = missing}).error()),
            "not_found/file: stat " + missing + ": no such file or directory");
  // The id is judged by its form: one holding "../" is an invalid parameter, not an upload that
  // could not be found.
  EXPECT_EQ(testing::failureCode(importPlesk(ctx, {.Upload = "u-1/../x"}).error()),
            "invalid_parameter/upload: \"u-1/../x\" is not a valid upload id");
  // Checked last, so that one look covers each refusal above.
  EXPECT_FALSE(fs::exists(restore)) << "no staging directory for a refused import";
}

// A DirectAdmin backup planned from a file: the plan, the counts, the
// report, nothing on the node, and the staging directory gone.
TEST(ImportPipeline, DryRunPlansWritesTheReportAndLeavesNoStage) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  installPHP();
  savedNode();
  const std::string backup = root.path() + "/user.admin.ann.tar";
  testing::WriteFile(backup, foreign::testing::tarOf(foreign::testing::daLayout("ann", "ann.example")));
  const std::string report = root.path() + "/report.json";
  opreg::Ctx ctx;
  auto r = importDirectAdmin(ctx, {.File = backup, .DryRun = true, .Report = report});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Source, backup);
  EXPECT_EQ(r->Format, "directadmin");
  EXPECT_EQ(r->Account, "ann");
  EXPECT_TRUE(r->DryRun);
  EXPECT_FALSE(r->Existing);
  EXPECT_TRUE(r->OK);
  EXPECT_FALSE(r->Items.empty());
  EXPECT_TRUE(r->Checks.empty());
  // The layout was built around the single domain ann.example, hence the count of 1.
  EXPECT_EQ(r->Counts.at("domains"), 1);
  auto written = base::ReadFile(report);
  ASSERT_TRUE(written.has_value());
  // The match is on raw text, including the space after the colon, so it also depends on how the
  // report is laid out.
  EXPECT_NE(written->find("\"account\": \"ann\""), std::string::npos) << *written;
  EXPECT_FALSE(fs::exists(paths::At("/etc/kelvra/accounts/ann.yaml")));
  std::error_code ec;
  // With an error code, is_empty returns false for a missing path. The restore directory must
  // therefore exist and be empty; its absence would fail the test.
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/restore"), ec)) << "the pipeline's stage is removed";
}

// A caller's staging directory stays, after a failure as after success.
TEST(ImportPipeline, AGivenStageIsKept) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  installPHP();
  state::NodeState node = savedNode();
  node.DefaultPHP = "";  // the mapping is refused for want of a PHP version
  const std::string stage = root.path() + "/mine";
  opreg::Ctx ctx;
  const std::string tar = foreign::testing::tarOf(foreign::testing::daLayout("ann", "ann.example"));
  // The lambda holds tar by reference, so tar must outlive this input. Each call of Open builds a
  // new reader, which lets the same input serve both runs below.
  importInput in{.Source = "s", .Label = "ann.tar",
                 .Open = [&]() { return foreign::openBackupReader(std::make_unique<foreign::MemoryReader>(tar),
                                                                  "ann.tar", {}); },
                 .Stage = stage};
  auto r = runDAImport(ctx, node, in, {.DryRun = true});
  EXPECT_TRUE(testing::failureCode(r.error()).starts_with("no_php/php_default: ")) << testing::failureCode(r.error());
  // The test never creates this directory itself, so the refused run made it and left it in place.
  EXPECT_TRUE(fs::is_directory(stage));
  node.DefaultPHP = "82";
  // The second run gets a stage that already exists and must accept it.
  auto ok = runDAImport(ctx, node, in, {.DryRun = true});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(fs::is_directory(stage));
}

// The Plesk export must find twice its size free where it is unpacked; a
// size not given skips the test.
TEST(ImportPipeline, PleskRefusesAnExportTheStageCannotHoldTwice) {
  // The tmpfs holds 8 MiB. An export of 5 MiB needs 10 and is refused, while one of 3 MiB needs 6
  // and passes. The callback gathers what went wrong as text, and an empty string means success.
  const std::string got = foreign::testing::inSmallTmpfs("size=8m", [](const std::string& dir) -> std::string {
    state::NodeState node;
    opreg::Ctx ctx;
    bool opened = false;
    importInput in{.Source = "big.tar", .Label = "big.tar",
                   .Open = [&]() -> base::Result<std::unique_ptr<foreign::BackupStream>> {
                     opened = true;
                     // Open fails on purpose with a recognisable error. Seeing "error: opened"
                     // proves that a run got past the space test, without needing a real archive.
                     return base::Fail(base::New("opened"));
                   },
                   .Size = int64_t{5} << 20, .Stage = dir + "/stage"};
    std::string out;
    auto r = runPleskImport(ctx, node, in, {});
    const std::string want = ", the export is 5.0 MiB and unpacks to at least twice that; free space on this node first";
    const std::string code = testing::failureCode(r.error());
    // Only the start and the end of the message are compared; the amount of free space between
    // them is left open.
    if (!code.starts_with("no_space/file: ") || !code.ends_with(" free under " + dir + "/stage" + want))
      out += "refusal: " + code + "\n";
    // This has to be read before the next two runs, since they are expected to reach Open and set
    // the flag.
    if (opened) out += "the export was opened\n";
    in.Size = int64_t{3} << 20;
    if (std::string c = testing::failureCode(runPleskImport(ctx, node, in, {}).error()); c != "error: opened")
      out += "3 MiB: " + c + "\n";
    in.Size = 0;
    if (std::string c = testing::failureCode(runPleskImport(ctx, node, in, {}).error()); c != "error: opened")
      out += "no size: " + c + "\n";
    return out;
  });
  EXPECT_EQ(got, "");
}

// A Plesk backup of two subscriptions, as a directory and as the export
// tar: one must be named; the named one is planned, and the spool goes
// once the mapping is done.
TEST(ImportPipeline, PleskSubscriptionsFromADirectoryAndATar) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  installPHP();
  state::NodeState node = savedNode();
  // The sysuser name is what later shows up as the account: b.example belongs to beez and
  // A.example to ayla. The capital A lets the test see that the listing keeps the spelling while
  // the lookup ignores case.
  const std::string manifest =
      "<migration-dump><domain name=\"b.example\"><phosting><preferences><sysuser name=\"beez\"/></preferences>"
      "</phosting></domain><domain name=\"A.example\"><phosting><preferences><sysuser name=\"ayla\"/></preferences>"
      "</phosting></domain></migration-dump>";
  const std::string dir = root.path() + "/export";
  testing::WriteFile(dir + "/backup_info_2601010000.xml", manifest);
  const std::string stage = root.path() + "/stage";
  opreg::Ctx ctx;
  auto opened = homedoor::OpenNamedDir(dir);
  ASSERT_TRUE(opened) << opened.error().Message();
  // The opened directory is shared, so the refused run and the successful one can both read from
  // the same handle.
  const auto held = std::make_shared<const homedoor::NamedDir>(std::move(*opened));
  auto r = runPleskImport(ctx, node, {.Source = dir, .Label = "export", .Dir = held, .Stage = stage}, {.DryRun = true});
  EXPECT_EQ(testing::failureCode(r.error()),
            "invalid_parameter/subscription: the backup holds 2 subscriptions (A.example, b.example); name the one to "
            "import with --subscription, or migrate them all with `kelvctl import plesk-server --mode dir`");
  EXPECT_FALSE(fs::exists(stage + "/plesk-src"));
  // The leading space and the swapped case must still select A.example.
  r = runPleskImport(ctx, node, {.Source = dir, .Label = "export", .Dir = held, .Stage = stage},
                     {.Subscription = " a.EXAMPLE", .DryRun = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Format, "plesk");
  EXPECT_EQ(r->Account, "ayla");
  EXPECT_FALSE(fs::exists(stage + "/plesk-src"));

  const std::string tar = root.path() + "/export.tar";
  testing::WriteFile(tar, foreign::testing::tarOf(foreign::testing::pleskLayout(manifest, {})));
  // The same manifest now goes through the handler, which is given no stage and works under the
  // restore directory.
  auto t = importPlesk(ctx, {.File = tar, .Subscription = "b.example", .DryRun = true});
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ(t->Account, "beez");
  EXPECT_EQ(t->Source, tar);
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/restore"), ec));
}

// A staged upload is read through its seal, named by its upload name and
// id; the upload itself stays staged.
TEST(ImportPipeline, FromAStagedUpload) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  installPHP();
  savedNode();
  const std::string tar = foreign::testing::compress(
      foreign::testing::tarOf(foreign::testing::cpLayout("cory", "cory.example")), "gzip");
  size_t at = 0;
  // Feeds the archive in pieces of at most n bytes and returns 0 once at reaches the end. For 10
  // bytes read 4 at a time it returns 4, 4, 2 and then 0.
  auto up = StageMigrationUpload("cpmove-cory.tar.gz", "admin", [&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min(n, tar.size() - at);
    std::copy_n(tar.data() + at, k, buf);
    at += k;
    return k;
  });
  ASSERT_TRUE(up.has_value()) << up.error().Message();
  opreg::Ctx ctx;
  auto r = importCPanel(ctx, {.Upload = up->ID, .DryRun = true});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Source, "cpmove-cory.tar.gz (upload " + up->ID + ")");
  EXPECT_EQ(r->Format, "cpanel");
  EXPECT_EQ(r->Account, "cory");
  // Loading the upload again after the import shows that it was not used up.
  EXPECT_TRUE(LoadMigrationUpload(up->ID).has_value());
}

// The handler takes a Plesk file's size from the file system: a sparse
// 10 GiB export is refused on a restore root with less than twice that
// free, before a byte of it is read.
TEST(ImportHandlers, APleskExportTooLargeForTheRestoreRoot) {
  testing::ScopedRoot root;
  savedNode();
  const std::string file = root.path() + "/big.tar";
  testing::WriteFile(file, "");
  // Truncating upwards sets the reported size to 10 GiB without writing that much data.
  ASSERT_EQ(::truncate(file.c_str(), int64_t{10} << 30), 0);
  const std::string restore = paths::At("/var/lib/kelvra/restore");
  // The directory has to exist before the mount, as it is the mount point.
  fs::create_directories(restore);
  const std::string got = foreign::testing::inPrivateMounts([&]() -> std::string {
    // A failed mount is returned as text, so the final comparison fails and names the cause.
    if (::mount("tmpfs", restore.c_str(), "tmpfs", 0, "size=16m") != 0) return "tmpfs on the restore root";
    opreg::Ctx ctx;
    const std::string code = testing::failureCode(importPlesk(ctx, {.File = file}).error());
    std::string out;
    if (!code.starts_with("no_space/file: ") ||
        !code.ends_with(", the export is 10.0 GiB and unpacks to at least twice that; free space on this node first"))
      out += code + "\n";
    std::error_code ec;
    // Looked at inside the callback, where the tmpfs is still what the path shows.
    if (!fs::is_empty(restore, ec)) out += "a staging directory was left\n";
    return out;
  });
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace kelvra::imports
