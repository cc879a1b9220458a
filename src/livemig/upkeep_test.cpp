// Forgetting and expiring source credentials.
#include "livemig/upkeep.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "livemig/vault.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A migration of web1 with sealed FTP credentials expiring at `expires`.
std::string sealed(const std::string& expires, bool vault = true) {
  auto m = CreateLiveMigration("web1");
  EXPECT_TRUE(m);
  liveCredentials c;
  c.FTP = liveFTPCredential{.Host = "ftp.example.test", .User = "u", .Password = "pw-ftp-1"};
  // Without the vault the record still has its expiry and public key, which is how a migration
  // looks once its credentials are gone.
  if (vault) { EXPECT_TRUE(sealCredentials(m->ID, c)); }
  // Set directly and not through stampExpiry, so that a test can use a past, an empty or an
  // unreadable time.
  m->ExpiresAt = expires;
  m->PublicKey = "ssh-ed25519 AAAAC3 kelvra-migration " + m->ID;
  EXPECT_TRUE(m->Save());
  return m->ID;
}

// Of five records one qualifies. The far future, the empty and the unreadable time do not count as
// expired, and the last record is expired but has nothing left to wipe.
TEST(MigrateExpire, TheDryRunNamesWhatTheRunWipes) {
  kelvra::testing::ScopedRoot root;
  auto empty = migrateExpire(nullptr, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "[kelvra] 0 live migration(s) checked, none out of retention\n");

  const std::string past = sealed("2020-01-01T00:00:00Z");
  sealed("2999-01-01T00:00:00Z");
  sealed("");
  sealed("yesterday");
  sealed("2020-01-01T00:00:00Z", false);  // its vault is already gone
  // Kept as text to show that a dry run does not even rewrite the record.
  const std::string run = kelvra::testing::ReadFile(LiveMigrationDir(past) + "/run.json");

  auto dry = migrateExpire(nullptr, {.DryRun = true});
  ASSERT_TRUE(dry) << dry.error().Message();
  // Checked counts the records looked at, including the one without a vault.
  EXPECT_EQ(dry->Checked, 5);
  EXPECT_EQ(dry->Wiped, std::vector<std::string>{past});
  EXPECT_EQ(dry->Text(), "[kelvra] 5 live migration(s) checked, would wipe the credentials of: " + past + "\n");
  EXPECT_TRUE(hasCredentials(past));
  EXPECT_EQ(kelvra::testing::ReadFile(LiveMigrationDir(past) + "/run.json"), run);

  auto real = migrateExpire(nullptr, {});
  ASSERT_TRUE(real);
  EXPECT_EQ(real->Wiped, dry->Wiped);
  EXPECT_EQ(real->Text(), "[kelvra] 5 live migration(s) checked, wiped the credentials of: " + past + "\n");
  EXPECT_FALSE(hasCredentials(past));
  auto m = LoadLiveMigration(past);
  EXPECT_FALSE(m->WipedAt.empty());
  EXPECT_EQ(m->ExpiresAt, "2020-01-01T00:00:00Z");  // kept
  // The expiry is still in the past, so it is the missing sealed file that keeps this run from
  // wiping again.
  EXPECT_TRUE(migrateExpire(nullptr, {})->Wiped.empty());
}

// One migration is forgotten twice, first plainly and then with a purge, so the purge also has to
// cope with credentials that are already gone.
TEST(MigrateSourceForget, KeepsTheRecordOrPurgesIt) {
  kelvra::testing::ScopedRoot root;
  const std::string id = sealed("2999-01-01T00:00:00Z");
  {
    // The step and the flag, with the log file below, are in place before the wipe, to tell what a
    // forget keeps (step and log) from what it resets (KeepForDelta).
    auto m = LoadLiveMigration(id);
    m->KeepForDelta = true;
    m->StartStep("files", "/srv", "initial", "rsync").Finish("done", "");
    ASSERT_TRUE(m->Save());
  }
  kelvra::testing::WriteFile(LiveMigrationDir(id) + "/logs/0001-files.log", "kept\n");
  std::vector<std::string> lines;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { lines.push_back(l); };
  auto v = migrateSourceForget(&ctx, {.ID = id});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->HasCredentials);
  EXPECT_NE(v->Text().find("  credentials: wiped "), std::string::npos) << v->Text();
  auto m = LoadLiveMigration(id);
  EXPECT_FALSE(m->WipedAt.empty());
  EXPECT_TRUE(m->ExpiresAt.empty());
  EXPECT_FALSE(m->KeepForDelta);
  EXPECT_EQ(m->Steps.size(), 1u);
  EXPECT_TRUE(exists(LiveMigrationDir(id) + "/logs/0001-files.log"));
  // The second line is there because the record has a public key; without one just the first would
  // be logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "the credentials of " + id + " are wiped; the record and its logs are kept");
  EXPECT_EQ(lines[1], "remove this line from the source's authorized_keys to revoke our access: " + m->PublicKey);

  auto purged = migrateSourceForget(&ctx, {.ID = id, .Purge = true});
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->ID, id);
  EXPECT_EQ(purged->Account, "web1");
  // The whole directory goes, so the log that outlived the plain forget is removed here.
  EXPECT_FALSE(exists(LiveMigrationDir(id)));
  EXPECT_EQ(lines.back(), "live migration " + id + " removed, credentials and all");
  auto gone = migrateSourceShow(nullptr, {.ID = id});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), state::ErrNotFound));
  // Forgetting a removed migration fails on loading its record, unlike a repeated wipe of its
  // files, which succeeds.
  EXPECT_TRUE(base::Is(migrateSourceForget(&ctx, {.ID = id}).error(), state::ErrNotFound));
}

}  // namespace
}  // namespace kelvra::livemig
