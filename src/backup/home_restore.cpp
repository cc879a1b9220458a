/*
 * Carries snapshot files into accounts' homes by way of a staging directory. restoreHomesStaged
 * has restic fill the staging, works out which users are concerned, and calls moveIn for each;
 * moveIn checks the live home and copies into it as that user. Errors up to the opening of the
 * staging end the restore, while a failure of one user's copy only becomes a warning. homeSpot
 * supplies the user and the path that steer this.
 */
#include "backup/home_restore.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/ascopy.hpp"
#include "homedoor/door.hpp"
#include "homedoor/make.hpp"
#include "sys/account.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

// The live home of `user` through its door, checked to be that user's.
base::Result<homedoor::Door> liveHome(const std::string& user, const sys::UnixIDs& ids) {
  auto door = homedoor::Door::Open(paths::At("/home/" + user));
  if (!door) return base::Fail(door.error());
  // The name alone does not prove whose home this is: a directory of that name with another uid is
  // refused before anything is written into it.
  if (door->owner() != ids.uid)
    return base::Fail(base::Errorf("%s belongs to uid %d, not to %s", door->top(), door->owner(), user));
  return door;
}

// Copies into place as `user`: with `into` (a directory of the user's
// home), the whole staged selection; otherwise the staged home of the user
// (stage/home/<user>) over the live home, only `rel` of it when given.
base::Error moveIn(const homedoor::Door& stage, const std::string& user, const std::string& rel,
                   const std::optional<HomeSpot>& into) {
  auto ids = sys::userIDs(user);
  if (!ids) return ids.error();
  auto home = liveHome(user, *ids);
  if (!home) return home.error();
  std::string dest = home->top();
  // An empty rel means the home itself, which is already there, so no directory is made.
  if (into && !into->rel.empty()) {
    auto made = homedoor::MakeDirs(*home, into->rel, ids->uid, ids->gid, 0700);
    if (!made) return made.error();
    dest += "/" + into->rel;
  }
  // With `into`, the whole staged selection goes there as restic laid it
  // out (home/<user>/...); otherwise the staged home goes over the home.
  auto src = stage.OpenDir(into ? "" : "home/" + user);
  if (!src) return src.error();
  // For /home/ali/domains without `into`, the source is home/ali in the staging, rel is "domains"
  // and dest is the live home.
  return homedoor::CopyAsAccount(src->get(), dest, user, *ids, into ? "" : rel);
}

}  // namespace

std::optional<HomeSpot> homeSpot(std::string_view path) {
  // Cleaning comes before the split, so /home/ali/../bob/x counts as bob's and not as ali's.
  const std::string clean = base::CleanPath(std::string(path));
  if (!clean.starts_with("/home/")) return std::nullopt;
  const std::string tail = clean.substr(6);
  const size_t slash = tail.find('/');
  HomeSpot s{.user = tail.substr(0, slash), .rel = slash == std::string::npos ? "" : tail.substr(slash + 1)};
  if (s.user.empty() || s.user == "." || s.user == "..") return std::nullopt;
  return s;
}

bool holdsHomes(std::string_view path) {
  const std::string clean = base::CleanPath(std::string(path));
  return clean == "/" || clean == "/home";
}

std::vector<std::string> sparseFlag() {
  // Asked once per process and kept; a help run that fails counts as no support.
  static const bool takes = [] {
    sys::Captured help = sys::Output("restic", {"restore", "--help"});
    return !help.err && help.text.find("--sparse") != std::string::npos;
  }();
  if (takes) return {"--sparse"};
  return {};
}

base::Error restoreHomesStaged(opreg::Ctx& ctx, const state::BackupConfig& b, const resticSnapshot& snap,
                               const std::string& include, const std::optional<HomeSpot>& into,
                               BackupRunResult& r) {
  const std::string parent = paths::At(kRestoreDir);
  if (base::Error err = base::MkdirAll(parent, 0700)) return err;
  std::string dir = parent + "/" + snap.Short() + ".homes-XXXXXX";
  if (!::mkdtemp(dir.data())) return base::PathError("mkdtemp", dir, errno);
  // Taken only after mkdtemp has replaced the X's in dir, since RemoveTree is given the name below
  // parent.
  const std::string name = dir.substr(parent.size() + 1);
  std::vector<std::string> cmd{"restore", snap.ID, "--target", dir};
  if (!include.empty()) cmd.insert(cmd.end(), {"--include", include});
  for (std::string& f : sparseFlag()) cmd.push_back(std::move(f));
  ctx.Logf("restoring %s of snapshot %s into %s, to be copied into place by its account",
           include.empty() ? std::string("everything") : include, snap.Short(), dir);
  auto top = homedoor::Door::Open(parent, homedoor::kAnyOwner);
  if (!top) return top.error();
  if (base::Error err = restic(b, cmd).err) {
    (void)top->RemoveTree(name);
    return err;
  }
  auto stage = homedoor::Door::Open(dir, homedoor::kAnyOwner);
  if (!stage) return stage.error();

  std::vector<std::string> users;
  // Left unset with `into`, so neither the user nor the rel of `include` counts: /home/bob/x
  // restored into /home/ali/r is copied by ali alone and lands at r/home/bob/x.
  const std::optional<HomeSpot> spot = into ? std::optional<HomeSpot>() : homeSpot(include);
  if (into) {
    users.push_back(into->user);
  } else if (spot) {
    users.push_back(spot->user);
  } else if (auto listed = stage->List("home")) {
    for (const base::DirEntry& e : *listed)
      if (e.dir) users.push_back(e.name);
  }
  bool left = false;
  for (const std::string& user : users) {
    if (base::Error err = moveIn(*stage, user, spot ? spot->rel : "", into)) {
      left = true;
      r.Warnings.push_back(base::Sprintf("the home of %s was not restored (left in %s): %s", user, dir,
                                         textfmt::firstLine(err.Message())));
      ctx.Warnf("warning: %s", r.Warnings.back());
      continue;
    }
    ctx.Logf("restored the home of %s as %s", user, user);
  }
  // All homes share one staging tree, so a single failed copy keeps the whole of it, including
  // homes already copied. The caller still gets success and learns of the failure from r.Warnings.
  if (!left)
    if (base::Error err = top->RemoveTree(name))
      r.Warnings.push_back(base::Sprintf("the staging directory %s could not be removed: %s", dir,
                                         textfmt::firstLine(err.Message())));
  return {};
}

}  // namespace kelvra::backup
