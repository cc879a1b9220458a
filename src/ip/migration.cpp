/*
 * Keeps migration records on disk and answers from them how far a migration has come and whether
 * the old address can go. Save and LoadIPMigration check the id before it becomes part of a path;
 * the listing loads each directory by name, and the address lookup walks that listing.
 * DrainVerdict stores nothing: Phase reads the Ready flag, so a caller has to set it and call Save
 * before a verdict counts on disk.
 */
#include "ip/migration.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/errors.hpp"
#include "state/tables.hpp"

namespace kelvra::ip {

// Going through whole Unix seconds drops the fraction. Stamps of this one shape sort as text in
// time order, which the CreatedAt sort in ListIPMigrations needs.
std::string migrationStamp(base::Time t) { return base::Time::Unix(t.Unix(), 0).UTC().RFC3339(); }

// Division truncates toward zero, then a remainder of 30 s or more moves the result one minute
// away from zero: 45m30s becomes 46m0s, and -90s becomes -2m0s.
std::string roundedLeft(base::Duration d) {
  const int64_t m = base::Duration::Minute;
  int64_t n = d.ns / m * m;
  const int64_t rest = d.ns % m;
  if (rest >= m / 2 + m % 2) n += m;
  if (rest <= -(m / 2 + m % 2)) n -= m;
  return base::Duration(n).String();
}

std::pair<bool, std::string> IPMigDrainResult::DrainVerdict(base::Time now) const {
  // Only the last sample counts; an unmeasured one hides an earlier low share.
  const IPMigSample* last = Samples.empty() ? nullptr : &Samples.back();
  const bool measured = last && last->Measured;
  if (measured && last->SharePct <= MaxPercent)  // a NaN share is never at or below
    return {true, base::Sprintf("%.2f%% of requests still arrive on the old address (at or below %.2f%%)",
                                last->SharePct, MaxPercent)};
  if (!Deadline.empty())
    if (auto deadline = base::ParseRFC3339(Deadline)) {
      // The comparison is strict, so at the deadline itself 0s is left. MinHours only fills the
      // message; the stored Deadline decides.
      if (now.After(*deadline)) return {true, base::Sprintf("the %d-hour phase-out period is over", MinHours)};
      const std::string left = roundedLeft(deadline->Sub(now));
      if (measured)
        return {false, base::Sprintf("%.2f%% of requests still arrive on the old address, and %s of the phase-out "
                                     "period is left",
                                     last->SharePct, left)};
      return {false, base::Sprintf("%s of the phase-out period is left", left)};
    }
  return {false, "the phase-out period has not been measured yet"};
}

std::pair<bool, std::string> DrainVerdict(const std::optional<IPMigDrainResult>& drain, base::Time now) {
  if (!drain) return {false, "the overlap has not started"};
  return drain->DrainVerdict(now);
}

// The furthest step is tested first, so later sections win over earlier ones and a stop wins over
// all. A drain section without Ready does not advance the phase.
std::string IPMigration::Phase() const {
  if (!StoppedAt.empty()) return "stopped";
  if (Released) return "done";
  if (Drain && Drain->Ready) return "release";
  if (Overlap) return "drain";
  if (TTL) return "overlap";
  if (Preflight) return "ttl";
  return "preflight";
}

bool IPMigration::Active() const { return StoppedAt.empty() && !Released; }

std::string IPMigrationsDir() { return paths::At("/var/lib/kelvra/ip-migrations"); }
std::string IPMigrationDir(std::string_view id) { return IPMigrationsDir() + "/" + std::string(id); }

base::Result<std::string> NewIPMigrationID() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof b) != 1) return base::Fail(base::Errorf("ip migration id: %w", base::New("the random source failed")));
  return base::Sprintf("ipm-%d-%02x%02x%02x", base::Time::Now().Unix(), int(b[0]), int(b[1]), int(b[2]));
}

base::Result<IPMigration> LoadIPMigration(std::string_view id) {
  if (auto ok = state::validRunID(id); !ok) return base::Fail(ok.error());
  auto text = base::ReadFile(IPMigrationDir(id) + "/run.json");
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return base::Fail(state::NotFound("ip migration %q does not exist", id));
    return base::Fail(text.error());
  }
  IPMigration m;
  if (auto r = base::UnmarshalJSON(*text, m); !r) return base::Fail(base::Errorf("ip migration %s: %w", id, r.error()));
  return m;
}

base::Result<void> IPMigration::Save() {
  if (auto ok = state::validRunID(ID); !ok) return ok;
  const std::string dir = IPMigrationDir(ID);
  if (base::Error e = base::MkdirAll(dir, 0700)) return base::Fail(e);
  // Set before the record is serialised so that the file carries it; it stays changed in memory
  // even if the write fails.
  UpdatedAt = migrationStamp(base::Time::Now());
  return base::WriteFileAtomic(dir + "/run.json", base::ToJSON(*this, {.indent = 2}) + "\n", 0600,
                               {.temp_name = "run.json.tmp"});
}

base::Result<std::vector<IPMigration>> ListIPMigrations() {
  std::vector<IPMigration> out;
  auto entries = base::ReadDir(IPMigrationsDir());
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist())) return out;
    return base::Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    // A load error drops this entry only, so one unreadable record does not hide the others.
    if (auto m = LoadIPMigration(e.name)) out.push_back(std::move(*m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const IPMigration& a, const IPMigration& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<std::optional<IPMigration>> ActiveIPMigrationFor(std::string_view address) {
  auto all = ListIPMigrations();
  if (!all) return base::Fail(all.error());
  // The list is newest first, so the first match is the newest. No match is a success holding an
  // empty optional, distinct from a failed listing.
  for (auto& m : *all)
    if (m.Active() && (m.From == address || m.To == address)) return std::optional<IPMigration>(std::move(m));
  return std::optional<IPMigration>();
}

}  // namespace kelvra::ip
