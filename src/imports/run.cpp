/*
 * Keeps the records of bulk import runs on disk, one directory with a run.json for each run, and
 * offers the lock that keeps their writers apart. A record is loaded whole, changed in memory,
 * often through the pointers Account and Remaining return, and saved whole. The path helpers take
 * a run id as it is, so loading, saving and removing validate it before building a path. None of
 * these take the lock themselves: whoever saves or removes a run has to hold it already.
 */
#include "imports/run.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "state/errors.hpp"
#include "state/tables.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

constexpr mode_t kDirMode = 0700;

base::Error notExist(std::string_view run) { return state::NotFound("migration run %q does not exist", run); }

// Whether the run's directory is a directory (not a link) holding run.json.
bool isRun(const std::string& dir) {
  struct stat st{};
  // lstat does not follow a link in the last element, so a link to a directory is refused here,
  // and a run.json that is a link is refused below.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::lstat((dir + "/run.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string MigrationsDir() { return paths::At("/var/lib/kelvra/migrations"); }
std::string MigrationRunDir(std::string_view run) { return MigrationsDir() + "/" + std::string(run); }
std::string MigrationReportDir(std::string_view run) { return MigrationRunDir(run) + "/reports"; }
std::string MigrationPayloadDir(std::string_view run, std::string_view user) {
  return MigrationRunDir(run) + "/payload/" + std::string(user);
}

std::string utcNow() { return textfmt::nowRFC3339(); }

base::Result<homedoor::Fd> TakeMigrationRunnerLock(std::string_view refusal) {
  const std::string dir = MigrationsDir();
  // The directory comes first because O_CREAT makes the lock file but not its parents; on a new
  // node there may be none yet.
  if (base::Error e = base::MkdirAll(dir, kDirMode)) return base::Fail(e);
  const std::string path = dir + "/.runner.lock";
  // O_NOFOLLOW makes the open fail if the name is a symbolic link. O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile, which would otherwise go on holding the flock after this
  // owner closed it.
  homedoor::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::Fail(base::PathError("open", path, errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  // errno is copied at once, before another call can change it. EWOULDBLOCK means another open of
  // the file has the lock, even one in this same process; other values are real errors and do not
  // get the refusal text.
  const int e = errno;
  if (e == EWOULDBLOCK) return base::Fail(opreg::Fail("conflict", "", std::string(refusal)));
  return base::Fail(base::PathError("flock", path, e));
}

// Three random bytes tell apart ids made in the same second: at 1700000000 with bytes 0a, ff and
// 03 the id is "m-1700000000-0aff03".
base::Result<std::string> NewMigrationID() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof b) != 1)
    return base::Fail(base::Errorf("migration id: %w", base::New("the random source failed")));
  return base::Sprintf("m-%d-%02x%02x%02x", base::Time::Now().Unix(), int(b[0]), int(b[1]), int(b[2]));
}

base::Result<void> MigrationRun::Save() const {
  if (auto ok = state::validRunID(ID); !ok) return ok;
  const std::string dir = MigrationRunDir(ID);
  if (base::Error e = base::MkdirAll(dir, kDirMode)) return base::Fail(e);
  // Encoded to a tree first so that an empty account list can be turned into null before writing;
  // the record itself is not changed.
  base::Node doc = base::EncodeJSON(base::RefOf(*this));
  if (Accounts.empty())
    for (auto& [key, value] : doc.members)
      if (key == "accounts") value = base::Node::Null();
  // The temporary name is fixed, so two saves of one run at the same time would write the same
  // file. Callers must serialise them.
  return base::WriteFileAtomic(dir + "/run.json", base::WriteJSON(doc, {.indent = 2}) + "\n", 0600,
                               {.sync = true, .temp_name = "run.json.tmp"});
}

// The pointer leads into Accounts, so edits through it reach the next Save, but adding or removing
// accounts can leave it dangling.
MigrationAccount* MigrationRun::Account(std::string_view user) {
  for (auto& a : Accounts)
    if (a.User == user) return &a;
  return nullptr;
}

const MigrationAccount* MigrationRun::Account(std::string_view user) const {
  // The cast is sound because the lookup changes nothing and the result is const again.
  return const_cast<MigrationRun*>(this)->Account(user);
}

// Besides pending accounts this returns failed, skipped, presynced and those left "running" by an
// interrupted run. The pointers last only while Accounts is not resized.
std::vector<MigrationAccount*> MigrationRun::Remaining() {
  std::vector<MigrationAccount*> out;
  for (auto& a : Accounts)
    if (a.State != "done") out.push_back(&a);
  return out;
}

// Each account adds to exactly one outcome key, so those keys sum to "accounts". Four accounts
// that are done with OK, done with WARN, failed and running give accounts 4, ok 1, warn 1, fail 1,
// pending 1.
std::map<std::string, int64_t> MigrationRun::Tally() const {
  std::map<std::string, int64_t> t{{"accounts", static_cast<int64_t>(Accounts.size())}};
  for (const auto& a : Accounts) {
    // The fallback also takes in "running" and any state not named below. A done account whose
    // Status is neither FAIL nor WARN, even empty, counts as ok.
    std::string key = "pending";
    if (a.State == "done")
      key = a.Status == "FAIL" ? "fail" : a.Status == "WARN" ? "warn" : "ok";
    else if (a.State == "failed")
      key = "fail";
    else if (a.State == "skipped" || a.State == "presynced")
      key = a.State;
    ++t[key];
  }
  return t;
}

std::string MigrationRun::PlatformOr() const { return Platform.empty() ? "directadmin" : Platform; }

base::Result<MigrationRun> LoadMigrationRun(std::string_view run) {
  if (auto ok = state::validRunID(run); !ok) return base::Fail(ok.error());
  auto text = base::ReadFile(MigrationRunDir(run) + "/run.json");
  if (!text) {
    // Only a missing file becomes "does not exist"; a permission or read error is passed on, so it
    // is not mistaken for an absent run.
    if (base::Is(text.error(), base::ErrNotExist())) return base::Fail(notExist(run));
    return base::Fail(text.error());
  }
  MigrationRun r;
  if (auto d = base::UnmarshalJSON(*text, r); !d) return base::Fail(base::Errorf("migration run %s: %w", run, d.error()));
  return r;
}

base::Result<std::vector<MigrationRun>> ListMigrationRuns() {
  auto entries = base::ReadDir(MigrationsDir());
  if (!entries) {
    if (base::Is(entries.error(), base::ErrNotExist())) return std::vector<MigrationRun>{};
    return base::Fail(entries.error());
  }
  std::vector<MigrationRun> out;
  for (const auto& e : *entries) {
    // Passes over plain files such as the runner lock, which lies beside the run directories.
    if (!e.dir) continue;
    // A load error is dropped on purpose of the listing: one damaged record, or the uploads
    // directory, must not hide the other runs.
    if (auto r = LoadMigrationRun(e.name)) out.push_back(std::move(*r));
  }
  // Comparing the stamps as text gives time order for the fixed-width UTC form utcNow returns.
  // Runs with equal stamps keep the order in which the directory was read.
  std::stable_sort(out.begin(), out.end(),
                   [](const MigrationRun& a, const MigrationRun& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

base::Result<void> RemoveMigrationRun(std::string_view run) {
  if (auto ok = state::validRunID(run); !ok) return ok;
  const std::string dir = MigrationRunDir(run);
  // The staged uploads' directory and anything else without a record are
  // not runs, whatever their names.
  if (!isRun(dir)) return base::Fail(notExist(run));
  std::error_code ec;
  // Links inside the run are removed themselves, not what they point to. With the error code
  // passed in, a file system failure is returned as an error instead of thrown.
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(base::Errorf("remove %s: %s", dir, ec.message()));
  return base::Ok();
}

}  // namespace kelvra::imports
