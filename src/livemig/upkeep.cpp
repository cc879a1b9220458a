/*
 * Carries out the upkeep of a migration's source credentials: probing the services they cover,
 * forgetting them on request, and wiping those past their retention. The operations need root,
 * take the secrets from the vault and save the record through changeLiveMigration. Where the
 * record is kept, the files are wiped first and WipedAt is stamped after, so a failed wipe leaves
 * no stamp. Failed probes are collected as results, so one dead service does not hide the state of
 * the others.
 */
#include "livemig/upkeep.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "livemig/conn.hpp"
#include "livemig/probe.hpp"
#include "livemig/step.hpp"
#include "livemig/vault.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

// A problem with the record, the credentials or the key pair returns at once with an empty view,
// while a service that cannot be reached becomes a FAIL probe and lets the rest run. The key's
// details are saved even when probes failed.
std::pair<MigrateSourceView, base::Error> migrateSourceTest(const opreg::Ctx* ctx, const MigrateSourceTestParams& p) {
  if (base::Error e = sys::RequireRoot()) return {MigrateSourceView{}, e};
  auto loaded = loadLive(p.ID);
  if (!loaded) return {MigrateSourceView{}, loaded.error()};
  LiveMigration& m = loaded->migration;
  auto creds = requireLiveCredentials(ctx, m);
  if (!creds) return {MigrateSourceView{}, creds.error()};

  std::vector<liveProbe> probes;
  // A failed probe is said on the warning sink as it comes, so the lines
  // the failure points at are there on the command line and in the task log.
  auto add = [&](liveProbe probe) {
    if (probe.Status == "FAIL") opreg::Warnf(ctx, "warning: %s %s: %s", probe.Kind, probe.Target, probe.Detail);
    probes.push_back(std::move(probe));
  };
  std::optional<liveKeys> keys;
  if (creds->SSH) {
    auto made = liveKeypair(m);
    if (!made) return {MigrateSourceView{}, made.error()};
    keys = std::move(*made);
    // The key is installed before the SSH probe so that the probe runs with it in place. A failed
    // install is a FAIL probe of its own and the SSH probe still follows, so one test can show two
    // ssh lines.
    if (p.InstallKey) {
      if (base::Error e = installSourceKey(ctx, m, *creds, keys->publicLine))
        add({.Kind = "ssh",
             .Target = creds->SSH->User + "@" + creds->SSH->Host,
             .Status = "FAIL",
             .Detail = redactedLine(e.Message(), &*creds)});
    }
    add(probeSSH(ctx, m, *creds));
  }
  if (creds->FTP) add(probeFTP(ctx, m, *creds));
  if (creds->MySQL) add(probeMySQL(ctx, *creds));
  for (liveProbe& probe : probeIMAP(ctx, *creds)) add(std::move(probe));

  // The callback sets just the key fields on the freshly loaded record. Writing m back instead
  // would undo whatever another command saved while the probes ran.
  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
    if (keys) {
      stored.PublicKey = keys->publicLine;
      stored.KeyFingerprint = keyFingerprint(keys->privatePath + ".pub");
    }
    return base::Ok();
  });
  if (!saved) return {MigrateSourceView{}, saved.error()};
  // Worked out before the probes are moved into the view, after which the vector can no longer be
  // relied on to hold them.
  const bool failed = std::any_of(probes.begin(), probes.end(), [](const liveProbe& x) { return x.Status == "FAIL"; });
  MigrateSourceView view = liveViewOf(*saved, &*creds, std::move(probes));
  if (!failed) return {std::move(view), nullptr};
  return {std::move(view), opreg::Fail("source_unreachable", "",
                                       "one or more services on the source could not be reached — see the lines above")};
}

base::Result<MigrateSourceView> migrateSourceForget(const opreg::Ctx* ctx, const MigrateForgetParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto m = LoadLiveMigration(p.ID);
  if (!m) return base::Fail(m.error());
  // The wipe comes before the removal, so if it fails the purge stops with the record still there
  // to try again.
  if (p.Purge) {
    auto wiped = withLiveLock(m->ID, [&] { return wipeCredentials(m->ID); });
    if (!wiped) return base::Fail(wiped.error());
    if (auto removed = RemoveLiveMigration(m->ID); !removed) return base::Fail(removed.error());
    opreg::Logf(ctx, "live migration %s removed, credentials and all", m->ID);
    return MigrateSourceView{.ID = m->ID, .Account = m->Account};
  }
  auto saved = changeLiveMigration(m->ID, [&](LiveMigration& stored) -> base::Result<void> {
    if (auto w = wipeCredentials(stored.ID); !w) return w;
    stored.WipedAt = liveStamp(base::Time::Now());
    stored.KeepForDelta = false;
    // An explicit forget drops the expiry time, whereas migrateExpire leaves the time that ran out
    // in the record.
    stored.ExpiresAt.clear();
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  opreg::Logf(ctx, "the credentials of %s are wiped; the record and its logs are kept", saved->ID);
  // The wipe cannot reach the source's authorized_keys, so the line to delete there is shown,
  // provided a key was ever recorded.
  if (!saved->PublicKey.empty())
    opreg::Logf(ctx, "remove this line from the source's authorized_keys to revoke our access: %s", saved->PublicKey);
  return liveViewOf(*saved, nullptr);
}

base::Result<MigrateExpireResult> migrateExpire(const opreg::Ctx* ctx, const MigrateExpireParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto all = ListLiveMigrations();
  if (!all) return base::Fail(all.error());
  // One reading of the clock judges the whole list and stamps each wipe.
  const base::Time now = base::Time::Now();
  MigrateExpireResult r{.Checked = static_cast<int64_t>(all->size()), .DryRun = p.DryRun};
  for (const LiveMigration& m : *all) {
    // The test for a sealed file keeps an already wiped migration from being listed again, since
    // its ExpiresAt stays in the past.
    if (!hasCredentials(m.ID) || !m.CredentialsExpired(now)) continue;
    // Listed before the dry-run check so that both modes name the same migrations.
    r.Wiped.push_back(m.ID);
    if (p.DryRun) continue;
    auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
      if (auto w = wipeCredentials(stored.ID); !w) return w;
      stored.WipedAt = liveStamp(now);
      return base::Ok();
    });
    // The first failure ends the run: migrations wiped before it stay wiped, and the later ones
    // wait for another run.
    if (!saved) return base::Fail(saved.error());
    opreg::Logf(ctx, "the credentials of %s were past their retention and have been wiped", m.ID);
  }
  return r;
}

std::string MigrateExpireResult::Text() const {
  if (Wiped.empty()) return base::Sprintf("[kelvra] %d live migration(s) checked, none out of retention\n", Checked);
  return base::Sprintf("[kelvra] %d live migration(s) checked, %s the credentials of: %s\n", Checked,
                       DryRun ? "would wipe" : "wiped", textfmt::Join(Wiped, ", "));
}

}  // namespace kelvra::livemig
