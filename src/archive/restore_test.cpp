// The whole-account restore without daemons: the plan of a dry run and its
// text, the room report, the refusals before anything changes, and the
// stage directory gone after a refused extraction.
#include "archive/restore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "archive/archive_testing.hpp"
#include "archive/item_restore.hpp"
#include "archive/items.hpp"
#include "archive/move.hpp"
#include "account/account.hpp"
#include "archive/restore_steps.hpp"
#include "archive/verify.hpp"
#include "archive/writer.hpp"
#include "backup/restic_testing.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::WriteFile;

using backup::testing::codeOf;

AccountMeta aliceMeta() {
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.CreatedAt = "2026-12-01T10:00:00Z";
  m.Producer = "kelvctl";
  m.SourceNode = "web0.test";
  m.Account = {.Username = "alice", .Type = "user", .State = "active", .Limits = {.DiskMB = 512}};
  m.Domains = {{.Name = "alice.test", .PHP = "8.2", .ZoneFile = "dns/alice.test.zone", .SSLDir = "ssl/alice.test"},
               {.Name = "www.alice.test", .PHP = "8.2", .ZoneInParent = "alice.test"}};
  m.Databases = {{.Name = "alice_shop", .Dump = "db/alice_shop.sql", .Users = {{.User = "alice_app"}}}};
  m.Mailboxes = {{.Address = "ann@alice.test", .Domain = "alice.test", .LocalPart = "ann"}};
  m.Cron = "cron/alice";
  m.Contents = {.HomeFiles = 3, .HomeBytes = 3072, .Databases = 1, .DatabaseBytes = 1024};
  return m;
}

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    node.Hostname = "web1.test";
    node.Roles = {"web"};  // neither mail nor db: the plan leaves those out
    ctx.Log = [this](const std::string& l) { logs += l + "\n"; };
  }
  // A tar holding meta.json for `m` and then `body` (makeTar's calls).
  std::string archive(const AccountMeta& m, const std::string& body = "") {
    const std::string meta = tmp.path() + "/meta.json";
    WriteFile(meta, metaJSON(m));
    const std::string tar = tmp.path() + "/alice.tar";
    makeTar(tar, "f('meta.json', open('" + meta + "', 'rb').read())\n" + body);
    return tar;
  }
  base::Result<AccountRestoreResult> restore(const std::string& tar, const std::string& account,
                                             restoreChoices c) {
    return restoreFromArchive(ctx, node, tar, "a.tar", account, c, nullptr,
                              [this](opreg::Ctx&, state::NodeState&) {
                                reconciled++;
                                return base::Error{};
                              });
  }
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  state::NodeState node;
  opreg::Ctx ctx;
  std::string logs;
  int reconciled = 0;
};

TEST_F(Restore, ADryRunPlansAndMeasures) {
  WriteFile(paths::At("/home/alice/index.html"), "live");
  state::Domain d;
  d.Name = "alice.test";
  d.Account = "alice";
  ASSERT_TRUE(d.Save());
  auto r = restore(archive(aliceMeta()), "alice", {.DryRun = true});
  ASSERT_TRUE(r) << codeOf(r.error());
  EXPECT_TRUE(r->DryRun);
  EXPECT_FALSE(r->Existing);
  ASSERT_TRUE(r->Meta && r->Space);
  EXPECT_EQ(r->Meta->SourceNode, "web0.test");
  EXPECT_EQ(r->Space->Target, paths::At("/var/lib/kelvra/restore"));
  EXPECT_EQ(r->Space->RequiredBytes, 4096);
  EXPECT_EQ(r->Space->MarginBytes, r->Space->FreeBytes - 4096);
  const std::string home = paths::At("/home/alice");
  EXPECT_EQ(r->Text(),
            "restore alice from a.tar (dry run — nothing was written)\n"
            "  account   alice                              created      user, 512 MB disk\n"
            "  domain    alice.test                         overwritten  php 8.2\n"
            "  domain    www.alice.test                     created      php 8.2\n" +
                base::Sprintf("  home      %-34s overwritten  3 files, 3.0 KiB\n", home) +
                "  zone      alice.test                         created      from dns/alice.test.zone; an existing "
                "zone is left alone\n"
                "  zone      www.alice.test                     skipped      records live in the zone alice.test\n"
                "  ssl       alice.test                         created      \n"
                "  cron      alice                              overwritten  \n" +
                base::Sprintf("space   4.0 KiB needed, %s free on %s (%s)", textfmt::humanBytes(r->Space->FreeBytes),
                              r->Space->Filesystem, r->Space->Headroom));
  EXPECT_EQ(reconciled, 0);
  EXPECT_FALSE(std::filesystem::exists(paths::At("/etc/kelvra/accounts/alice.yaml")));

  // No zones with --no-dns; nothing else changes.
  auto noDNS = restore(archive(aliceMeta()), "alice", {.DryRun = true, .NoDNS = true});
  for (const RestoreItem& it : noDNS->Items) EXPECT_NE(it.Kind, "zone");
}

TEST_F(Restore, TheRoomVerdicts) {
  AccountMeta m = aliceMeta();
  RestoreSpace s = restoreSpace(m);
  EXPECT_NE(s.Headroom, "unknown");
  m.Contents.DatabaseBytes = 0;  // databases listed without their size: not measured
  s = restoreSpace(m);
  EXPECT_EQ(s.Headroom, "unknown");
  EXPECT_GT(s.TotalBytes, 0);
  EXPECT_EQ(s.MarginBytes, s.FreeBytes - 3072);
  m.Contents = {};
  EXPECT_EQ(restoreSpace(m).Headroom, "unknown");
}

TEST_F(Restore, RefusalsBeforeAnythingChanges) {
  EXPECT_EQ(codeOf(restore(archive(aliceMeta()), "bob", {}).error()),
            "account_mismatch/account: this archive holds account \"alice\", not \"bob\"");
  WriteFile(tmp.path() + "/junk.tar", "not a tar at all");
  EXPECT_TRUE(codeOf(restore(tmp.path() + "/junk.tar", "alice", {}).error()).starts_with("invalid_archive/file: "));
  EXPECT_EQ(codeOf(restore(archive(aliceMeta()), "alice", {.SelfService = true}).error()),
            "not_found/account: account alice does not exist on this node; recreating an account from a backup is "
            "an administrator's action");
  state::Account alice;
  alice.Username = "alice";
  ASSERT_TRUE(alice.Save());
  AccountMeta foreign = aliceMeta();
  foreign.Databases[0].Name = "bob_shop";
  EXPECT_TRUE(codeOf(restore(archive(foreign), "alice", {.SelfService = true}).error())
                  .starts_with("forbidden/database: this archive contains the database bob_shop"));
  // A domain of another account refuses the whole restore before the account step.
  state::Domain bobs;
  bobs.Name = "alice.test";
  bobs.Account = "bob";
  ASSERT_TRUE(bobs.Save());
  EXPECT_EQ(codeOf(restore(archive(aliceMeta()), "alice", {}).error()),
            "conflict/domain: alice.test already belongs to the account bob on this node; remove it there first, or "
            "import under that account with --account");
  // An account of a name the node keeps, planned or applied, even with a
  // record of that name left from before.
  AccountMeta kept = aliceMeta();
  kept.Account.Username = "kelvra";
  state::Account legacy;
  legacy.Username = "kelvra";
  ASSERT_TRUE(legacy.Save());
  for (const restoreChoices& c : {restoreChoices{}, restoreChoices{.DryRun = true}, restoreChoices{.SelfService = true}})
    EXPECT_EQ(codeOf(restore(archive(kept), "kelvra", c).error()),
              "invalid_parameter/account: \"kelvra\" is kept for the node's own names (kelvra_mail)");
  EXPECT_FALSE(std::filesystem::exists(paths::At("/home/kelvra")));
  AccountMeta slash = aliceMeta();
  slash.Domains[0].Name = "a/../b.test";
  EXPECT_TRUE(codeOf(refuseForeignDomains(slash)).starts_with("invalid_archive/domain: "));
  // A website's name of 230 octets is one too long, as domain add says.
  const std::string label(63, 'a');
  AccountMeta longName = aliceMeta();
  longName.Domains[0].Name = label + "." + label + "." + label + "." + std::string(33, 'b') + ".test";
  ASSERT_EQ(longName.Domains[0].Name.size(), 230u);
  EXPECT_TRUE(codeOf(refuseForeignDomains(longName)).starts_with("invalid_archive/domain: the archive names the website"))
      << codeOf(refuseForeignDomains(longName));
  longName.Domains[0].Name.erase(190, 1);
  EXPECT_FALSE(refuseForeignDomains(longName)) << "229 octets are a website's name";
  EXPECT_EQ(reconciled, 0);
  EXPECT_FALSE(std::filesystem::exists(paths::At("/home/alice")));
}

// A restore of the whole account runs beside the node write lock, one
// archive job of hers at a time: while her staging lock is held (her own
// restore placing her files, a backup of her) it waits, holding no node
// lock, and once the lock is free it goes on, here to the archive that is
// missing.
TEST_F(Restore, AWholeRestoreWaitsForHerOtherArchiveJob) {
  WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: web1.test\n");
  state::Account alice;
  alice.Username = "alice";
  ASSERT_TRUE(alice.Save());
  const std::string missing = tmp.path() + "/missing.tar";
  std::optional<base::Result<base::FileLock>> held(lockAccountStaging("alice"));
  ASSERT_TRUE(*held);
  std::atomic<bool> ended{false};
  std::string said;
  std::thread restore([&] {
    auto r = backupRestoreAccount(ctx, {.Account = "alice", .File = missing});
    said = r ? "done" : codeOf(r.error());
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto node = nodelock::AcquireWait(paths::Tasks(), base::Duration(base::Duration::Second));
  EXPECT_TRUE(node) << "the waiting restore holds no node lock";
  if (node) (*node)->Release();
  EXPECT_FALSE(ended.load()) << "it went on while her lock was held";
  held.reset();
  restore.join();
  EXPECT_NE(said.find(missing), std::string::npos) << said;
  EXPECT_FALSE(std::filesystem::exists(paths::At("/home/alice")));
}

// A file the administrator names is opened once and read by its
// descriptor; every reader's refusal still names the file as given.
TEST_F(Restore, AnArchiveWithoutItsManifestIsCalledByTheNameGiven) {
  WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: web1.test\n");
  state::Account alice;
  alice.Username = "alice";
  ASSERT_TRUE(alice.Save());
  const std::string tar = tmp.path() + "/nometa.tar";
  makeTar(tar, "f('home/a', b'x')");
  auto said = [](const auto& r) { return r ? std::string("done") : codeOf(r.error()); };
  const struct {
    std::string op, said;
  } cases[] = {
      {"backup restore account --dry-run", said(backupRestoreAccount(ctx, {.Account = "alice", .File = tar, .DryRun = true}))},
      {"backup restore account", said(backupRestoreAccount(ctx, {.Account = "alice", .File = tar}))},
      {"backup restore verify", said(backupRestoreVerify(ctx, {.Account = "alice", .File = tar}))},
      {"backup items", said(backupItems(ctx, {.Account = "alice", .File = tar}))},
      {"move import", said(moveImport(ctx, {.Account = "alice", .File = tar}))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.said, "invalid_archive/file: nometa.tar has no meta.json — this is not a Kelvra account backup")
        << c.op;
}

// A self-service dry run plans the account as the restore leaves it: its
// record and limits are the provider's and stay as they are.
TEST_F(Restore, ASelfServiceDryRunLeavesTheAccountUnchanged) {
  state::Account alice;
  alice.Username = "alice";
  alice.Type = "user";
  alice.Limits.DiskMB = 2048;
  ASSERT_TRUE(alice.Save());
  for (const AccountMetaDomain& d : aliceMeta().Domains)
    ASSERT_TRUE((state::Domain{.Name = d.Name, .Account = "alice"}).Save());
  auto r = restore(archive(aliceMeta()), "alice", {.DryRun = true, .SelfService = true});
  ASSERT_TRUE(r) << codeOf(r.error());
  ASSERT_FALSE(r->Items.empty());
  EXPECT_EQ(r->Items[0].Kind, "account");
  EXPECT_EQ(r->Items[0].Action, "unchanged");
  EXPECT_EQ(r->Items[0].Detail, "user, 2048 MB disk — set by your provider");
}

TEST_F(Restore, TheStageGoesAfterARefusedExtraction) {
  // (A link that leads out of the home is left out with a warning; a file
  // through a link is refused.)
  auto r = restore(archive(aliceMeta(), "f('home/a', b'x')\nl('home/l', 'a.d')\nf('home/l/f', b'y')"), "alice", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("refusing to extract through the symlink ")) << r.error().Message();
  const std::string dir = paths::At("/var/lib/kelvra/restore");
  ASSERT_TRUE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_NE(logs.find("unpacking alice.tar into " + dir + "/alice-"), std::string::npos) << logs;
  EXPECT_EQ(reconciled, 0);
}

// From a snapshot in a real repository on loopback: the newest of the
// account's or one picked by an id prefix, fetched into the restore
// directory and removed again; a dry run changes nothing else.
class RestoreFromSnapshot : public backup::testing::RestRepoTest {};

TEST_F(RestoreFromSnapshot, ADryRunFetchesAndRemovesTheArchive) {
  opreg::registerValidators();
  kelvra::testing::TempDir tmp;
  const std::string meta = tmp.path() + "/meta.json";
  const std::string dir = paths::At("/var/lib/kelvra/backup/accounts/alice");
  const std::string tar = dir + "/alice-20261201T100000Z.tar";
  std::filesystem::create_directories(dir);
  std::vector<std::string> ids;
  seed();
  ASSERT_TRUE(backup::ensureRepo(ctx, b));
  for (const char* node : {"old.test", "new.test"}) {
    AccountMeta m = aliceMeta();
    m.SourceNode = node;
    WriteFile(meta, metaJSON(m));
    makeTar(tar, "f('meta.json', open('" + meta + "', 'rb').read())");
    backup::resticSummary sum;
    ASSERT_FALSE(backup::resticBackup(ctx, b, {tar}, {"kelvra", "account", "account:alice"}, {}, false, sum));
    ids.push_back(sum.SnapshotID);
  }
  auto latest = backupRestoreAccount(ctx, {.Account = "alice", .DryRun = true});
  ASSERT_TRUE(latest) << codeOf(latest.error());
  EXPECT_EQ(latest->Meta->SourceNode, "new.test");
  EXPECT_TRUE(latest->Source.starts_with("snapshot " + ids[1].substr(0, 8) + " (")) << latest->Source;
  EXPECT_NE(logs.find("fetching snapshot " + ids[1].substr(0, 8) + " ("), std::string::npos) << logs;
  // `file` wins over `from`; `from` as an id prefix picks that snapshot.
  auto picked = backupRestoreAccount(ctx, {.Account = "alice", .From = ids[0].substr(0, 6), .DryRun = true});
  ASSERT_TRUE(picked) << codeOf(picked.error());
  EXPECT_EQ(picked->Meta->SourceNode, "old.test");
  auto file = backupRestoreAccount(ctx, {.Account = "alice", .From = ids[0], .File = tar, .DryRun = true});
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Source, tar);
  EXPECT_EQ(codeOf(backupRestoreAccount(ctx, {.Account = "alice", .File = "/nonexistent.tar"}).error()),
            "not_found/file: stat /nonexistent.tar: no such file or directory");
  EXPECT_EQ(codeOf(backupRestoreAccount(ctx, {.Account = "nobody", .DryRun = true}).error()),
            "not_found/snapshot: the repository holds no account:nobody snapshots yet");
  EXPECT_TRUE(std::filesystem::is_empty(paths::At("/var/lib/kelvra/restore")));
  EXPECT_FALSE(std::filesystem::exists(paths::At("/etc/kelvra/accounts/alice.yaml")));
}

TEST(RestoreNames, Stage) {
  EXPECT_EQ(stageName("ann", base::Time::Unix(1706745599, 0)), "ann-20240131T235959Z");
}

TEST(RestoredDomain, KeepsTheSameAccountsRecordOnly) {
  state::Domain live;
  live.Name = "a.test";
  live.Account = "ann";
  live.CertSource = "acme";
  live.CreatedAt = "2020-01-01T00:00:00Z";
  AccountMetaDomain d{.Name = "a.test", .PHP = "8.1", .SSL = true, .CreatedAt = "2021-01-01T00:00:00Z"};
  state::Domain same = restoredDomain(live, "ann", "83", d);
  EXPECT_EQ(same.CertSource, "acme");
  EXPECT_EQ(same.CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(same.PHP, "83");
  EXPECT_TRUE(same.SSL);
  state::Domain other = restoredDomain(live, "bob", "83", d);
  EXPECT_EQ(other.CertSource, "");
  EXPECT_EQ(other.Account, "bob");
  EXPECT_EQ(other.CreatedAt, "2021-01-01T00:00:00Z");
  live.Account.clear();
  EXPECT_EQ(restoredDomain(live, "ann", "83", d).CertSource, "");  // no owner: from the archive alone
}

}  // namespace
}  // namespace kelvra::archive

namespace kelvra::archive {
namespace {

// A restored domain keeps its parent only when that is another website of
// the same account above it, and its document root style only when it is
// one domain add knows: each claim dropped is a warning.
TEST(RestoredDomain, AParentOfHerOwnAboveItAndAKnownStyle) {
  opreg::registerValidators();
  kelvra::testing::ScopedRoot root;
  for (const auto& [name, owner] : {std::pair{"alice.test", "alice"}, std::pair{"bob.test", "bob"}}) {
    state::Domain d;
    d.Name = name;
    d.Account = owner;
    ASSERT_TRUE(d.Save());
  }
  const std::vector<AccountMetaDomain> archived{{.Name = "alice.example"}, {.Name = "shop.alice.example"}};
  const struct {
    const char* parent;
    const char* style;
    const char* name;
    const char* keptParent;
    const char* keptStyle;
    int warnings;
  } cases[] = {
      {"alice.test", "da", "blog.alice.test", "alice.test", "da", 0},          // hers on the node
      {"ALICE.example", "DA", "x.alice.example", "alice.example", "da", 0},  // hers in the archive
      {"", "own", "alice.example", "", "", 0},
      {"bob.test", "da", "x.bob.test", "", "", 1},                           // another account's
      {"../../bob/domains/bob.test", "da", "alice.test", "", "", 1},         // a path
      {"alice.example", "", "alice.test", "", "", 1},                        // not above it
      {"nowhere.test", "", "a.nowhere.test", "", "", 1},                     // nobody's
      {"", "da", "alice.example", "", "", 0},                                // da without a parent means nothing
      {"alice.test", "../..", "w.alice.test", "alice.test", "", 1},          // no such style
  };
  for (const auto& c : cases) {
    AccountMetaDomain d{.Name = c.name, .Parent = c.parent, .DocrootStyle = c.style};
    const std::vector<std::string> w = keepOwnParent(d, "alice", archived);
    EXPECT_EQ(d.Parent, c.keptParent) << c.parent;
    EXPECT_EQ(d.DocrootStyle, c.keptStyle) << c.parent << " " << c.style;
    EXPECT_EQ(static_cast<int>(w.size()), c.warnings) << c.parent << " " << c.style;
  }
  AccountMetaDomain hostile{.Name = "alice.test", .Parent = "../../bob/domains/bob.test", .DocrootStyle = "da"};
  EXPECT_EQ(keepOwnParent(hostile, "alice", archived),
            std::vector<std::string>{"the parent \"../../bob/domains/bob.test\" of alice.test in the archive is not a "
                                     "website of alice that holds it, and was not restored: alice.test is served "
                                     "from a document root of its own"});
  EXPECT_EQ(restoredDomain(std::nullopt, "alice", "82", hostile).Docroot(), "/home/alice/domains/alice.test/public_html");
}

// An archive she could have written leaves her account's record as the
// node keeps it, and says which of its limits were not applied.
TEST(RestoreAccountRecord, AnArchiveOfHersKeepsHerLimits) {
  kelvra::testing::ScopedRoot root;
  WriteFile(paths::At("/etc/passwd"), "rita:x:1001:1001::/home/rita:/bin/sh\n");
  state::Account live;
  live.Username = "rita";
  live.Type = "user";
  live.State = "suspended";
  live.Limits = {.MemoryMB = 512, .DiskMB = 10240, .Inodes = 100000};
  live.Brand = "blue";
  ASSERT_TRUE(live.Save());
  AccountMeta m;
  m.Account = {.Username = "rita", .Type = "reseller", .State = "active",
               .Limits = {.MemoryMB = 512, .DiskMB = 0, .Inodes = 5}};
  opreg::Ctx ctx;
  AccountRestoreResult res;
  auto kept = restoreAccountRecord(ctx, m, "", res, "rita", {.Untrusted = true});
  ASSERT_TRUE(kept) << kept.error().Message();
  auto again = state::LoadAccount("rita");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Type, "user");
  EXPECT_EQ(again->State, "suspended");
  EXPECT_EQ(again->Limits.DiskMB, 10240);
  EXPECT_EQ(again->Brand, "blue");
  EXPECT_EQ(res.Warnings, std::vector<std::string>{"the archive's limits were not applied, rita keeps its own: disk_mb "
                                                   "0 (no limit) (kept 10240), inodes 5 (kept 100000)"});
  ASSERT_EQ(res.Items.size(), 1u);
  EXPECT_EQ(res.Items[0].Action, "unchanged");
  EXPECT_EQ(limitsNotApplied(live.Limits, live.Limits), "");
}

// A new account takes an archive's word on the account itself only from
// the node's own archive; from any other the uid is left for a fresh one,
// and the type, limits, shell, owner, state, nameservers and age are account
// add's, each claim that differs said. An import's own mapping keeps all but
// the uid.
TEST(RestoreAccountRecord, ANewAccountFromAnArchiveOfHersTakesTheNodesDefaults) {
  const AccountMetaAccount claimed{.Username = "eve", .Type = "reseller", .Owner = "rita", .State = "suspended",
                                   .Limits = {}, .Nameservers = {"ns1.rita.test", "ns2.rita.test"},
                                   .CreatedAt = "2001-01-01T00:00:00Z", .UID = 1500, .Shell = "/bin/bash"};
  const std::string limits = "the archive's limits were not applied, eve has this node's defaults: cpu_percent 0 (no "
                             "limit) (default 100), memory_mb 0 (no limit) (default 1024), tasks_max 0 (no limit) "
                             "(default 100), io_weight 0 (no limit) (default 100), disk_mb 0 (no limit) (default "
                             "10240), inodes 0 (no limit) (default 1024000), php_workers 0 (no limit) (default 10)";
  const std::string uid = "uid 1500 is taken only from an archive this node wrote, eve gets a new one";
  const AccountMetaAccount fresh{.Username = "eve", .Type = "user", .State = "active",
                                 .Limits = account::DefaultLimits(), .UID = 0, .Shell = "/usr/sbin/nologin"};
  const struct {
    const char* name;
    restoreChoices choices;
    const AccountMetaAccount& want;
    bool today;
    std::vector<std::string> dropped;
  } cases[] = {
      {"the node's own", {}, claimed, false, {}},
      {"hers",
       {.Untrusted = true},
       fresh,
       true,
       {uid, "the archive's account type \"reseller\" was not applied; eve is a user account, as account add makes one",
        limits, "the archive's login shell /bin/bash was not applied; eve has /usr/sbin/nologin, as a new account has",
        "the archive's owner \"rita\" was not applied; eve has no owner",
        "the archive's state \"suspended\" was not applied; eve is active, as a new account is",
        "the archive's nameservers ns1.rita.test, ns2.rita.test were not applied; eve has this node's default ones",
        "the archive's creation time 2001-01-01T00:00:00Z was not applied; eve dates from this restore"}},
      {"an import's mapping", {.Untrusted = true, .AccountMapped = true}, claimed, false, {uid}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dropped;
    const auto before = base::Time::Now().Unix() - 1;
    const AccountMetaAccount a = judgedNewAccount(claimed, c.choices, dropped);
    EXPECT_EQ(a.Type, c.want.Type) << c.name;
    EXPECT_EQ(a.UID, c.choices.untrusted() ? 0 : c.want.UID) << c.name;
    EXPECT_EQ(a.Shell, c.want.Shell) << c.name;
    EXPECT_EQ(a.Limits.DiskMB, c.want.Limits.DiskMB) << c.name;
    EXPECT_EQ(a.Limits.CPUPercent, c.want.Limits.CPUPercent) << c.name;
    EXPECT_EQ(a.Owner, c.want.Owner) << c.name;
    EXPECT_EQ(a.State, c.want.State) << c.name;
    EXPECT_EQ(a.Nameservers, c.want.Nameservers) << c.name;
    if (c.today) {
      auto at = base::ParseRFC3339(a.CreatedAt);
      ASSERT_TRUE(at) << a.CreatedAt;
      EXPECT_GE(at->Unix(), before) << c.name;
    } else {
      EXPECT_EQ(a.CreatedAt, claimed.CreatedAt) << c.name;
    }
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
  // The node's type, limits and state, no uid, owner, nameservers or shell
  // claim nothing.
  std::vector<std::string> none;
  const AccountMetaAccount plain = judgedNewAccount(
      {.Username = "eve", .Type = "user", .State = "active", .Limits = account::DefaultLimits()}, {.Untrusted = true},
      none);
  EXPECT_EQ(plain.Shell, "/usr/sbin/nologin");
  EXPECT_TRUE(none.empty()) << none.front();
}

}  // namespace
}  // namespace kelvra::archive
