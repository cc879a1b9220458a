/*
 * Moves an engine's data directory between paths and keeps enough state to reverse an engine
 * change. The expected order is stop, moveAside where the directory must be kept, then record.
 * Each leaves a mark (stopped_, kept_, recorded_) that undo reads to choose what to reverse. Both
 * directions move data through moveDataDir, which renames or falls back to a copy.
 */
#include "dbserver/change.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "dbserver/engine.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::dbserver {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a dangling symlink counts as present.
bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the directory is the root of a file system of its own.
bool mountPoint(const std::string& dir) {
  struct stat self {}, parent {};
  if (::stat(dir.c_str(), &self) != 0) return false;
  if (::stat((dir + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

base::Error removeTree(const std::string& dir, bool keepTop) {
  std::error_code ec;
  if (!keepTop) {
    fs::remove_all(dir, ec);
    if (ec) return base::PathError("remove", dir, ec.value());
    return nullptr;
  }
  // A missing `dir` is an error here, whereas remove_all above takes it as success. An iterator
  // that fails to open or advance ends the loop and is reported after it.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::remove_all(it->path(), ec);
    if (ec) return base::PathError("remove", it->path().string(), ec.value());
  }
  if (ec) return base::PathError("remove", dir, ec.value());
  return nullptr;
}

}  // namespace

base::Error moveDataDir(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return nullptr;
  const int e = errno;
  // Only these two errors lead to the copy: EXDEV for another file system, EBUSY for a directory
  // in use such as a mount point.
  if (e != EXDEV && e != EBUSY) return base::Errorf("rename %s %s: %w", from, to, base::Errno(e));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return base::PathError("stat", from, errno);
  // Remembered so that a failed copy removes a directory made here but only empties one that
  // already stood.
  const bool made = !present(to);
  if (made && ::mkdir(to.c_str(), st.st_mode & 07777) != 0) return base::PathError("mkdir", to, errno);
  // mkdir's mode is cut by the umask, and an existing directory has its own owner and mode, so
  // both are set again.
  if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0 || ::chmod(to.c_str(), st.st_mode & 07777) != 0)
    return base::PathError("chown", to, errno);
  if (base::Error err = sys::RunQ("cp", {"-a", "--sparse=always", "--", from + "/.", to})) {
    (void)removeTree(to, !made);
    return base::Errorf("copy %s to %s: %w", from, to, err);
  }
  return removeTree(from, mountPoint(from));
}

// before_ and spec_ are taken while the record is unchanged; `ctx` and `node` are held by
// reference and must outlive this object.
engineChange::engineChange(const opreg::Ctx& ctx, state::NodeState& node, std::string dataDir)
    : ctx_(ctx), node_(node), before_(node), spec_(state::DBSpec(node)), dataDir_(std::move(dataDir)) {}

base::Error engineChange::stop() {
  // Set before the attempt, so undo also starts the engine again after a stop that failed partway.
  stopped_ = true;
  return stopEngine(ctx_, spec_.Name);
}

base::Error engineChange::moveAside(const std::string& kept) {
  if (base::Error err = moveDataDir(paths::At(dataDir_), kept)) return err;
  kept_ = kept;
  return nullptr;
}

base::Error engineChange::record() {
  // Set before Save, so a failed save still makes undo restore the old record.
  recorded_ = true;
  if (auto saved = node_.Save(); !saved) return saved.error();
  return nullptr;
}

base::Error engineChange::undo(base::Error err) {
  if (!stopped_) return err;
  const std::string data = paths::At(dataDir_);
  ctx_.Warnf("putting %s back as it was", spec_.Label);
  base::Error again = [&]() -> base::Error {
    if (recorded_) {
      node_ = before_;
      if (auto saved = node_.Save(); !saved) return saved.error();
      // What the new engine made of the data directory goes beside the
      // copy of the old one.
      if (!kept_.empty() && present(data)) {
        (void)stopEngine(ctx_, "mysql");
        (void)stopEngine(ctx_, "mariadb");
        // Clears the path for the move back: with kept_ at /x/old, the new directory goes to
        // /x/old-unfinished.
        if (base::Error e = moveDataDir(data, kept_ + "-unfinished")) return e;
      }
    }
    if (!kept_.empty()) {
      if (base::Error e = moveDataDir(kept_, data)) return e;
      // Cleared once the data is home, so a later failure names dataDir_ in the message.
      kept_.clear();
    }
    if (recorded_) return installEngine(ctx_, node_, spec_);
    if (base::Error e = sys::Systemctl({"start", spec_.Service})) return e;
    return waitForEngine(spec_);
  }();
  if (again)
    return base::Errorf("%w; putting %s back failed as well: %v (its data directory is at %s)", err, spec_.Label, again,
                        kept_.empty() ? dataDir_ : kept_);
  return base::Errorf("%w; %s was put back as it was and is running", err, spec_.Label);
}

}  // namespace kelvra::dbserver
