/*
 * Keeps one desired text per target on disk with up to five older ones, and works out where each
 * target's text is rendered. SaveDropin drives the writing: it compares with LoadDropin, rotates
 * the old text into the history, then replaces or removes the current file. The path helpers
 * return absolute paths, and paths::At places them under the configured root at the moment a file
 * is touched. Nothing here takes a lock, so callers must keep concurrent saves apart.
 */
#include "profile/dropin_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/php.hpp"

namespace kelvra::profile {

namespace {

// The zz- prefix sorts late, which matters where a service reads its directory in name order.
constexpr const char* kRendered = "zz-kelvra-custom";

}  // namespace

std::vector<std::string> FPMDropinDirs() {
  std::vector<std::string> dirs;
  for (const auto& [key, build] : state::PHPRegistryFor("fpm")) {
    if (build.SAPI != "fpm") continue;
    std::string prefix = state::phpPrefixOf(build);
    if (!prefix.empty()) dirs.push_back(prefix + "/etc/fpm.d");
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

std::vector<std::string> DropinRenderPaths(const DropinTarget& t) {
  std::vector<std::string> out;
  if (t.PerPHPSeries) {
    for (const auto& [key, build] : state::PHPRegistryFor("fpm")) {
      std::string prefix = state::phpPrefixOf(build);
      if (!prefix.empty()) out.push_back(prefix + "/etc/conf.d/" + kRendered + t.Extension);
    }
    std::sort(out.begin(), out.end());
  } else if (t.PerFPMSeries) {
    for (const auto& dir : FPMDropinDirs()) out.push_back(dir + "/" + kRendered + t.Extension);
  } else {
    out.push_back(t.Path);
  }
  return out;
}

std::string DropinFile(const DropinTarget& t) { return "/etc/kelvra/dropins/" + t.Name + ".conf"; }

std::string DropinHistoryPath(const DropinTarget& t, int version) {
  return base::Sprintf("/etc/kelvra/rendered/dropins/%s/%d%s", t.Name, version, t.Extension);
}

base::Result<std::string> LoadDropin(const DropinTarget& t) {
  auto text = base::ReadFile(paths::At(DropinFile(t)));
  if (!text) {
    // Only a missing file counts as no drop-in. Other read errors are passed on, so SaveDropin
    // can't mistake an unreadable text for an empty one and skip its rotation.
    if (base::Is(text.error(), base::ErrNotExist())) return std::string();
    return base::Fail(text.error());
  }
  return *text;
}

base::Error removeIfPresent(const std::string& absolute) {
  if (::unlink(paths::At(absolute).c_str()) == 0 || errno == ENOENT) return {};
  return base::Errorf("remove %s: %v", absolute, base::Errno(errno));
}

base::Error rotateDropinHistory(const std::string& previous, const DropinTarget& t) {
  if (base::Error err = base::MkdirAll(base::DirOf(paths::At(DropinHistoryPath(t, 1))), 0700)) return err;
  if (base::Error err = removeIfPresent(DropinHistoryPath(t, 5))) return err;
  // Runs from the oldest down, since rename replaces its target: 4 to 5 first, 1 to 2 last.
  // Upwards, version 1 would overwrite 2 and then be carried along to 5. ENOENT just means that
  // slot isn't filled yet.
  for (int n = 4; n >= 1; --n) {
    const std::string from = paths::At(DropinHistoryPath(t, n)), to = paths::At(DropinHistoryPath(t, n + 1));
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
      return base::Errorf("rename %s %s: %v", from, to, base::Errno(errno));
  }
  if (auto w = base::WriteFileAtomic(paths::At(DropinHistoryPath(t, 1)), previous, 0600); !w) return w.error();
  return {};
}

base::Result<bool> SaveDropin(const std::string& text, const DropinTarget& t) {
  auto stored = LoadDropin(t);
  if (!stored) return base::Fail(stored.error());
  if (*stored == text) return false;
  if (base::Error err = base::MkdirAll(paths::At("/etc/kelvra/dropins"), 0755)) return base::Fail(err);
  // Rotation comes before the change, so a failure here leaves the current file as it was. An
  // empty stored text has nothing to keep, so a first save adds no history.
  if (!stored->empty())
    if (base::Error err = rotateDropinHistory(*stored, t)) return base::Fail(err);
  if (text.empty()) {
    if (base::Error err = removeIfPresent(DropinFile(t))) return base::Fail(err);
    return true;
  }
  if (auto w = base::WriteFileAtomic(paths::At(DropinFile(t)), text, 0644); !w) return base::Fail(w.error());
  return true;
}

std::vector<std::string> DropinHistory(const DropinTarget& t) {
  std::vector<std::string> out;
  for (int n = 1; n <= 5; ++n) {
    auto text = base::ReadFile(paths::At(DropinHistoryPath(t, n)));
    if (!text) break;
    out.push_back(*text);
  }
  return out;
}

}  // namespace kelvra::profile
