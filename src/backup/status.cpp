/*
 * Loads and saves the backup run record as one YAML file and words a run for a status line. The
 * wording is built from the run's error, warnings and partial list, with backupRunExtra supplying
 * the part in brackets.
 */
#include "backup/status.hpp"

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "state/store.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

base::Error BackupStatus::Save() const {
  const std::string path = paths::At(kBackupStatusFile);
  if (base::Error err = base::MkdirAll(base::DirOf(path), 0755)) return err;
  auto saved = state::saveYAML(path, *this);
  return saved ? base::Error() : saved.error();
}

LoadedBackupStatus LoadBackupStatus() {
  LoadedBackupStatus out;
  auto loaded = state::loadYAML(paths::At(kBackupStatusFile), out.status);
  if (!loaded && !state::IsMissing(loaded.error())) out.err = loaded.error();
  return out;
}

std::string backupRunExtra(const BackupRunStatus& r) {
  if (r.Accounts > 0) return base::Sprintf(" (%d accounts)", r.Accounts);
  if (!r.SnapshotID.empty()) return " (" + r.SnapshotID + ")";
  return "";
}

std::string backupRunOutcome(const BackupRunStatus& r) {
  // The error is tested first, so a failed run shows neither its warnings nor its partial list.
  // With Warnings = 2, Accounts = 5 and nothing partial the text is "ok, 2 warnings (5 accounts)".
  if (!r.Error.empty()) return "FAILED: " + r.Error;
  const std::string warned =
      r.Warnings > 0 ? base::Sprintf(", %d warning%s", r.Warnings, r.Warnings == 1 ? "" : "s") : std::string();
  if (!r.Partial.empty()) return "partial" + warned + backupRunExtra(r) + ": not taken: " + textfmt::Join(r.Partial, ", ");
  return "ok" + warned + backupRunExtra(r);
}

std::string localRFC3339Now() { return base::Time::Now().RFC3339(); }

}  // namespace kelvra::backup
