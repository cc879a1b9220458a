/*
 * Turns restore point and run records into indented JSON on disk and back, and resolves which
 * update policy governs a site. A record is encoded before its file is opened, so one that cannot
 * be encoded leaves the previous file as it was. Saving a run goes on to list that site's runs and
 * prune the surplus, while a restore point is written alone, into a directory the caller has to
 * have made.
 */
#include "wpupdate/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "appengine/ids.hpp"
#include "appengine/runs.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/run.hpp"

namespace kelvra::wpupdate {

namespace {

base::Result<std::string> encode(base::Ref value) {
  auto text = base::TryMarshalJSON(value, {.indent = 2});
  if (!text) return base::Fail(text.error());
  *text += '\n';
  return text;
}

}  // namespace

WPPolicy EffectivePolicy(const wp::WPRecord* rec) {
  WPPolicy p;
  if (rec && rec->Policy) p = *rec->Policy;
  if (p.Core.empty()) p.Core = "minor";
  if (p.Plugins.empty()) p.Plugins = "security";
  if (p.Themes.empty()) p.Themes = "security";
  return p;
}

std::string PluginVerb(const WPPolicy& p, std::string_view slug) {
  // Only the slug is normalised, not the keys, so an entry in PerPlugin has to be stored in lower
  // case to be found.
  auto it = p.PerPlugin.find(base::ascii::ToLower(base::ascii::TrimSpace(slug)));
  if (it != p.PerPlugin.end() && !it->second.empty()) return it->second;
  // Returned as it stands, so pass a policy from EffectivePolicy or the verb may be empty.
  return p.Plugins;
}

std::string snapshotsRoot() { return paths::VarLib() + "/wp/snapshots"; }
std::string runsRoot() { return paths::VarLib() + "/wp/runs"; }

base::Error SaveWPSnapshot(const WPSnapshot& s) {
  auto text = encode(base::RefOf(s));
  if (!text) return text.error();
  const std::string path = s.Root + "/snapshot.json";
  // O_NOFOLLOW refuses a link in place of snapshot.json. The mode given here is cut by the umask
  // and ignored for an existing file, hence the fchmod that follows.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::PathError("open", path, errno);
  (void)::fchmod(fd, 0640);
  base::Error err = sys::WriteAll(fd, *text);
  // Closes even after a failed write, whose error is the one kept.
  if (::close(fd) != 0 && !err) err = base::PathError("close", path, errno);
  return err;
}

base::Result<WPSnapshot> LoadWPSnapshot(std::string_view id) {
  // Checked before the id becomes part of a path.
  if (!wpSafeID(id)) return base::Fail(base::Errorf("%q is not a snapshot id", id));
  return appengine::appReadRestorePoint<WPSnapshot>(snapshotsRoot(), id);
}

base::Result<std::vector<WPSnapshot>> ListWPSnapshots(std::string_view site) {
  return appengine::appListRestorePoints<WPSnapshot>(
      snapshotsRoot(), LoadWPSnapshot, [&](const WPSnapshot& s) { return site.empty() || s.Site == site; });
}

base::Error SaveWPRun(const WPRun& run) {
  if (!wpSafeID(run.ID)) return base::Errorf("%q is not a run id", run.ID);
  if (base::Error err = base::MkdirAll(runsRoot(), 0750)) return err;
  auto text = encode(base::RefOf(run));
  if (!text) return text.error();
  if (auto r = base::WriteFileAtomic(runsRoot() + "/" + run.ID + ".json", *text, 0640, {}); !r) return r.error();
  // Listed after the write, so the new run counts, and with limit 0, since a limit would hide the
  // runs to prune. A failed listing only skips the pruning; the save still succeeds.
  if (auto runs = ListWPRuns(run.Site, 0)) appengine::appPruneRunFiles(runsRoot(), *runs, kRunsKept, wpSafeID);
  return {};
}

base::Result<std::vector<WPRun>> ListWPRuns(std::string_view site, int limit) {
  return appengine::appListRunFiles<WPRun>(
      runsRoot(), [&](const WPRun& r) { return site.empty() || r.Site == site; }, limit);
}

}  // namespace kelvra::wpupdate
