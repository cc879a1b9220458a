/*
 * Keeps the update chain's state in memory as an UpdateTrust, moves it to and from one JSON file,
 * and puts time spans into words. Changes reach the disk only through Save, so a writer takes
 * LockUpdateTrust, loads, changes and saves while the lock object lives. recordRefusal joins the
 * steps: it picks a kind from the error, raises that alarm and saves.
 */
#include "update/trust.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/json_file.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::update {

namespace {
constexpr std::string_view kNote = "kelvctl keeps this file. Editing it by hand lowers the anti-rollback floor.";
}

std::string updateTrustPath() { return paths::At("/var/lib/kelvra/update-trust.json"); }

// The comparison is strict, so a statement is still current at the very second it expires. A
// channel with no recorded expiry counts as stale.
bool ChannelTrust::Stale(base::Time at) const { return ExpiresAt.IsZero() || at.After(ExpiresAt); }

base::Result<UpdateTrust> LoadUpdateTrust() {
  const std::string path = updateTrustPath();
  UpdateTrust trust;
  auto found = base::ReadJSONFile(
      path, trust, "repair it or remove it deliberately — removing it clears the anti-rollback floor");
  // Three outcomes stay apart here: a read or decode error is returned, a missing file gives the
  // empty state, and only a decoded file goes on. Treating an error as missing would silently drop
  // the floor.
  if (!found) return base::Fail(found.error());
  if (!*found) return trust;
  trust.Normalise();
  return trust;
}

base::Result<base::FileLock> LockUpdateTrust() {
  // The lock file lives in this directory, which may not exist before the first save.
  base::Error err = base::MkdirAll(paths::VarLib(), 0750);
  if (err) return base::Fail(err);
  // The lock is on a file of its own because Save replaces the JSON file: a flock on the replaced
  // file would not stop a writer that opened the new one.
  return base::FileLock::Acquire(updateTrustPath() + ".lock");
}

base::Error UpdateTrust::Save() {
  // Set on each save, so an edited or missing note is restored.
  Note = std::string(kNote);
  std::string data = base::ToJSON(*this, {.indent = 2}) + "\n";
  auto written = base::WriteFileAtomic(updateTrustPath(), data, 0600, {.sync = true, .dir_mode = 0750});
  return written ? base::Error() : written.error();
}

bool UpdateTrust::Raise(const std::string& kind, const std::string& message, base::Time at) {
  Normalise();
  auto it = Alarms.find(kind);
  // Must be read before Alarms[kind] below, which inserts the entry and would make each alarm look
  // old.
  const bool fresh = it == Alarms.end();
  TrustAlarm& alarm = Alarms[kind];
  if (fresh) alarm = TrustAlarm{.Kind = kind, .Since = at};
  alarm.Message = message;
  alarm.LastSeen = at;
  alarm.Count++;
  return fresh;
}

bool UpdateTrust::Clear(const std::string& kind) {
  Normalise();
  return Alarms.erase(kind) > 0;
}

std::vector<TrustAlarm> UpdateTrust::OpenAlarms() const {
  std::vector<TrustAlarm> out;
  for (const auto& [kind, alarm] : Alarms) out.push_back(alarm);
  // The map gives kind order; a stable sort by `since` keeps it for ties.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrustAlarm& a, const TrustAlarm& b) { return a.Since.Before(b.Since); });
  return out;
}

void recordRefusal(const opreg::Ctx* ctx, UpdateTrust& trust, const base::Error& err) {
  std::string kind = "signature";
  // As looks through wrapped errors, so a refusal keeps its kind after callers add context.
  if (const auto* refusal = base::As<errUpdateRefused>(err)) kind = refusal->Kind;
  // Only a new alarm is logged; a repeat still raises the count and is saved.
  if (trust.Raise(kind, err.Message(), base::Time::Now().UTC())) opreg::Logf(ctx, "ALARM: %v", err);
  if (base::Error saved = trust.Save())
    opreg::Logf(ctx, "could not record the refusal in %s: %v", updateTrustPath(), saved);
}

std::string roundDuration(base::Duration d) {
  // Both divisions drop the remainder, and minutes covers the whole span: 90 minutes gives hours 1
  // and 90 % 60 = 30, so "1h30m".
  const int64_t minutes = d.ns / base::Duration::Minute, hours = d.ns / base::Duration::Hour;
  if (hours < 1) return base::Sprintf("%dm", minutes);
  if (hours < 48) return base::Sprintf("%dh%02dm", hours, minutes % 60);
  return base::Sprintf("%d days", hours / 24);
}

std::string humanSince(base::Time t, base::Time now) {
  // Tested first, since the zero time would otherwise come out as an enormous number of days.
  if (t.IsZero()) return "— there has never been one";
  if (t.After(now)) return "in the future";
  return roundDuration(now.Sub(t)) + " ago";
}

std::string humanUntil(base::Time t, base::Time now) {
  // Strictly before: when t equals now the answer is "0m".
  if (t.Before(now)) return "no time at all";
  return roundDuration(t.Sub(now));
}

}  // namespace kelvra::update
