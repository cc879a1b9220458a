/*
 * Keeps a migration's record in memory and on disk as one run.json per directory. The
 * LiveMigration methods other than Save change or read the loaded struct alone, so a change lasts
 * only once it is saved. changeLiveMigration ties the parts together: it takes the lock, loads the
 * file afresh, lets the callback edit the record and saves it. Functions that take an id from a
 * caller check it before building a path. Times are stored as text and parsed again when an age or
 * a run time is needed.
 */
#include "livemig/record.hpp"

#include <errno.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "livemig/record_testing.hpp"
#include "state/errors.hpp"
#include "state/tables.hpp"

namespace kelvra::livemig {

namespace {

constexpr int kDirMode = 0700;

base::Error notExist(std::string_view id) { return state::NotFound("live migration %q does not exist", id); }

}  // namespace

// Rebuilding the time from its Unix seconds drops the fraction, so 10:00:00.9 is written as
// 10:00:00Z. One zone and one width let stamps be ordered as plain text, which ListLiveMigrations
// relies on.
std::string liveStamp(base::Time t) { return base::Time::Unix(t.Unix(), 0).UTC().RFC3339(); }

std::string LiveMigrationsDir() { return paths::At("/var/lib/kelvra/live-migrations"); }
std::string LiveMigrationDir(std::string_view id) { return LiveMigrationsDir() + "/" + std::string(id); }
std::string LiveMigrationLogDir(std::string_view id) { return LiveMigrationDir(id) + "/logs"; }
std::string LiveMigrationStateDir(std::string_view id) { return LiveMigrationDir(id) + "/state"; }

// ---- steps -------------------------------------------------------------------

void LiveStep::Finish(std::string_view state, std::string_view reason) {
  // The run time comes from this unrounded reading, not from FinishedAt, so Seconds can carry
  // milliseconds although the stamps hold whole seconds. When StartedAt does not parse, Seconds
  // keeps its old value.
  const base::Time now = base::Time::Now();
  State = std::string(state);
  Reason = std::string(reason);
  FinishedAt = liveStamp(now);
  if (auto started = base::ParseRFC3339(StartedAt)) {
    // Rounded half away from zero to whole milliseconds.
    const int64_t ms = base::Duration::Millisecond;
    int64_t ns = now.Sub(*started).ns;
    // Integer division cuts toward zero and the rest decides the last millisecond: 1,234,500,000
    // ns gives 1234 ms with 500,000 ns left, so 1235 ms and Seconds 1.235. The rest is negative
    // when the clock was set back below the start, hence the second test.
    int64_t rounded = ns / ms * ms;
    const int64_t rest = ns % ms;
    if (rest >= ms / 2) rounded += ms;
    if (rest <= -ms / 2) rounded -= ms;
    Seconds = base::Duration(rounded).SecondsF();
  }
}

LiveStep& LiveMigration::StartStep(std::string_view service, std::string_view name, std::string_view pass,
                                   std::string_view tool) {
  // The greatest number is searched for rather than taken from the list's length, so steps 1, 2
  // and 5 are followed by 6 and no log name is used twice. An empty list starts at 1.
  int64_t top = 0;
  for (const LiveStep& s : Steps) top = std::max(top, s.Seq);
  LiveStep s;
  s.Seq = top + 1;
  s.Service = std::string(service);
  s.Name = std::string(name);
  s.Pass = std::string(pass);
  s.Tool = std::string(tool);
  s.State = "running";
  s.StartedAt = liveStamp(base::Time::Now());
  // Step 12 of "mysql" gets logs/0012-mysql.log. Only the name is set here; no file is created.
  s.Log = "logs/" + base::Sprintf("%04d-%s.log", s.Seq, service);
  Steps.push_back(std::move(s));
  return Steps.back();
}

// The pointer leads into Steps, so a later StartStep can invalidate it.
LiveStep* LiveMigration::Step(int64_t seq) {
  for (LiveStep& s : Steps)
    if (s.Seq == seq) return &s;
  return nullptr;
}

LiveStep* LiveMigration::LastStep(std::string_view service) {
  for (auto it = Steps.rbegin(); it != Steps.rend(); ++it)
    if (it->Service == service) return &*it;
  return nullptr;
}

int LiveMigration::ReconcileSteps(base::Time now, base::Duration stale) {
  int marked = 0;
  for (LiveStep& s : Steps) {
    // A step whose start does not parse has no known age and stays "running". One exactly `stale`
    // old is marked: with ten minutes, a step begun at 12:00:00 is marked at 12:10:00. Seconds is
    // left alone, since the moment the work stopped is unknown.
    if (s.State != "running") continue;
    auto started = base::ParseRFC3339(s.StartedAt);
    if (!started || now.Sub(*started) < stale) continue;
    s.State = "partial";
    s.Reason = base::Sprintf("interrupted — no progress since %s; run the pass again to resume",
                             liveStamp(*started));
    s.FinishedAt = liveStamp(now);
    marked++;
  }
  return marked;
}

// ---- services, credentials, phase ---------------------------------------------

bool LiveMigration::HasService(std::string_view service) const {
  return std::find(Services.begin(), Services.end(), service) != Services.end();
}

void LiveMigration::NoteService(std::string_view service) {
  if (HasService(service)) return;
  Services.emplace_back(service);
  std::sort(Services.begin(), Services.end());
}

// An empty or unparsable ExpiresAt counts as not expired, and so does the exact moment of expiry.
bool LiveMigration::CredentialsExpired(base::Time now) const {
  if (ExpiresAt.empty()) return false;
  auto at = base::ParseRFC3339(ExpiresAt);
  return at && now.After(*at);
}

bool LivePlan::Empty() const { return Files.empty() && DBs.empty() && Mail.empty() && Zones.empty(); }

bool Empty(const std::optional<LivePlan>& plan) { return !plan || plan->Empty(); }

// Tested from the last phase back, since earlier documents stay in the record: with an approved
// plan and a failed checklist the answer is "verify", not "sync". A cutover document holding just
// ReadyAt does not move the phase.
std::string LiveMigration::Phase() const {
  if (Cutover && !Cutover->FinalisedAt.empty()) return "done";
  if (Cutover && !Cutover->ConfirmedAt.empty()) return "cutover";
  if (Checklist && Checklist->OK) return "ready";
  if (Checklist) return "verify";
  if (Plan && !Plan->ApprovedAt.empty()) return "sync";
  if (DryRun) return "plan";
  if (Discovery) return "discover";
  return "connect";
}

// Stricter than the phase "ready", which a passed checklist reaches even without an approved plan.
bool LiveMigration::ReadyForCutover() const {
  return Checklist && Checklist->OK && Plan && !Plan->ApprovedAt.empty();
}

void LiveMigration::NoteReady(std::string_view ttl_advice) {
  if (!Cutover) Cutover.emplace();
  if (Cutover->ReadyAt.empty()) Cutover->ReadyAt = liveStamp(base::Time::Now());
  Cutover->TTLAdvice = std::string(ttl_advice);
}

// ---- the store ------------------------------------------------------------------

base::Result<std::string> NewLiveMigrationID() {
  // Three bytes make the six hex digits; %02x keeps leading zeros, so 0a ff 03 ends the id as
  // 0aff03.
  unsigned char b[3];
  if (RAND_bytes(b, sizeof b) != 1)
    return base::Fail(base::Errorf("live migration id: %w", base::New("the random source failed")));
  return base::Sprintf("lm-%d-%02x%02x%02x", base::Time::Now().Unix(), int(b[0]), int(b[1]), int(b[2]));
}

base::Result<LiveMigration> CreateLiveMigration(std::string_view account) {
  return createLiveMigration(account, NewLiveMigrationID);
}

// `draw` supplies the ids, so a caller can choose them and bring about a collision.
base::Result<LiveMigration> createLiveMigration(std::string_view account,
                                                const std::function<base::Result<std::string>()>& draw) {
  if (base::Error e = base::MkdirAll(LiveMigrationsDir(), kDirMode)) return base::Fail(e);
  for (int attempt = 0;; attempt++) {
    auto id = draw();
    if (!id) return base::Fail(id.error());
    const std::string dir = LiveMigrationDir(*id);
    // mkdir both tests and claims the name in one step, so two processes drawing the same id
    // cannot both get it. A taken id is redrawn up to 100 times; the next collision is returned as
    // an error, which keeps the loop finite.
    if (::mkdir(dir.c_str(), kDirMode) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      return base::Fail(base::PathError("mkdir", dir, errno));
    }
    LiveMigration m;
    m.ID = *id;
    m.Account = std::string(account);
    m.CreatedAt = liveStamp(base::Time::Now());
    if (auto saved = m.Save(); !saved) return base::Fail(saved.error());
    return m;
  }
}

base::Result<LiveMigration> LoadLiveMigration(std::string_view id) {
  // The check comes first because the id becomes part of a path.
  if (auto ok = state::validRunID(id); !ok) return base::Fail(ok.error());
  auto text = base::ReadFile(LiveMigrationDir(id) + "/run.json");
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return base::Fail(notExist(id));
    return base::Fail(text.error());
  }
  LiveMigration m;
  if (auto r = base::UnmarshalJSON(*text, m); !r)
    return base::Fail(base::Errorf("live migration %s: %w", id, r.error()));
  return m;
}

base::Result<void> LiveMigration::Save() {
  if (auto ok = state::validRunID(ID); !ok) return ok;
  const std::string dir = LiveMigrationDir(ID);
  if (base::Error e = base::MkdirAll(dir, kDirMode)) return base::Fail(e);
  // Stamped before the record is turned into JSON, so the file and the struct in memory carry the
  // same time.
  UpdatedAt = liveStamp(base::Time::Now());
  // A temporary file of this save's own (no shared name), flushed, renamed
  // and the directory flushed after.
  return base::WriteFileAtomic(dir + "/run.json", base::ToJSON(*this, {.indent = 2}) + "\n", 0600);
}

base::Result<std::vector<LiveMigration>> ListLiveMigrations() {
  std::vector<LiveMigration> out;
  auto entries = base::ReadDir(LiveMigrationsDir());
  if (!entries) {
    // Before the first migration there is no directory, which means an empty list and not an
    // error.
    if (base::Is(entries.error(), base::ErrNotExist())) return out;
    return base::Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (!e.dir) continue;
    if (auto m = LoadLiveMigration(e.name)) out.push_back(std::move(*m));
  }
  // Newest first by comparing stamps as text; records created in the same second keep the order in
  // which the directory was read.
  std::stable_sort(out.begin(), out.end(),
                   [](const LiveMigration& a, const LiveMigration& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<void> RemoveLiveMigration(std::string_view id) {
  if (auto ok = state::validRunID(id); !ok) return ok;
  const std::string dir = LiveMigrationDir(id);
  struct stat st {};
  // remove_all reports no error for a missing path, so this test is what yields "not found".
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(notExist(id));
    return base::Fail(base::PathError("lstat", dir, errno));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(base::PathError("unlinkat", dir, ec.value()));
  return base::Ok();
}

base::Result<void> withLiveLock(std::string_view id, const std::function<base::Result<void>()>& fn) {
  if (auto ok = state::validRunID(id); !ok) return ok;
  // The lock has a file of its own because each save replaces run.json by a rename, and a lock on
  // the replaced file would no longer keep others out. It is held until `fn` has returned.
  auto lock = base::FileLock::Acquire(LiveMigrationDir(id) + "/run.lock");
  if (!lock) {
    if (base::Is(lock.error(), base::ErrNotExist())) return base::Fail(notExist(id));
    return base::Fail(lock.error());
  }
  return fn();
}

base::Result<LiveMigration> changeLiveMigration(std::string_view id,
                                                const std::function<base::Result<void>(LiveMigration&)>& fn) {
  // Filled only after the save succeeded. `fn` must edit the record it is handed, not a copy
  // loaded earlier, or changes made in between would be lost.
  LiveMigration saved;
  auto locked = withLiveLock(id, [&]() -> base::Result<void> {
    auto m = LoadLiveMigration(id);
    if (!m) return base::Fail(m.error());
    if (auto changed = fn(*m); !changed) return changed;
    if (auto s = m->Save(); !s) return s;
    saved = std::move(*m);
    return base::Ok();
  });
  if (!locked) return base::Fail(locked.error());
  return saved;
}

}  // namespace kelvra::livemig
