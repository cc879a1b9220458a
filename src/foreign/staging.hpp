// The staging directory of one import: every write below it goes through
// descriptors opened from the directory itself, component by component and
// never through a symbolic link, and is counted by one guard that stops the
// import before it fills the file system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/extract.hpp"
#include "base/error.hpp"
#include "foreign/stream.hpp"
#include "foreign/tar.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

struct GuardLimits {
  int64_t everyBytes = int64_t{256} << 20;  // measure after this much written...
  int64_t everyFiles = 10000;               // ...or this many files
  int64_t minFreeBytes = int64_t{512} << 20;
  int64_t minFreeInodes = 10000;
  int64_t settingsMember = int64_t{64} << 20;   // one settings file read whole
  int64_t settingsTotal = int64_t{256} << 20;   // all of one backup's together
};

// Counts what one reader call writes into the staging tree and measures the
// file system when enough has been written since the last measurement.
class stageGuard {
 public:
  explicit stageGuard(GuardLimits limits = {}) : limits_(limits) {}
  // Counts files and bytes written; "invalid_archive" on "file" once the
  // file system runs below a floor. A failed measurement never stops.
  base::Error add(int dirfd, int64_t files, int64_t bytes);
  // Takes n bytes of settings from the backup's allowance.
  base::Error takeSettings(std::string_view name, int64_t n);
  const GuardLimits& limits() const { return limits_; }
  int64_t files() const { return files_; }
  int64_t bytes() const { return bytes_; }

 private:
  GuardLimits limits_;
  int64_t files_ = 0, bytes_ = 0, filesSince_ = 0, bytesSince_ = 0, settings_ = 0;
};

struct StagedCount {
  int64_t files = 0;
  int64_t bytes = 0;
};

class Stage {
 public:
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Opens the staging directory once; every path below is relative to it.
  static base::Result<std::unique_ptr<Stage>> open(const std::string& dir, GuardLimits limits = {});

  const std::string& path() const { return path_; }
  int fd() const { return root_; }
  stageGuard& guard() { return guard_; }
  // The members writeStagedMember left out (devices, FIFOs, hard links,
  // links that would lead out of the tree they arrived in).
  archive::leftOutMembers& leftOut() { return leftOut_; }

  // A staged file read whole, at most `max` bytes (a larger one fails with
  // the settings refusal); a link there, or on the way, is an error. With
  // `mode`, the opened file's mode bits go there.
  base::Result<std::string> readFile(std::string_view rel, int64_t max, uint32_t* mode = nullptr);
  // Written through a temporary beside it, then renamed into place.
  base::Error writeFile(std::string_view rel, std::string_view data, uint32_t mode = 0644);
  // The same from a stream (a database dump, a converted file), counted by
  // the guard as it is written.
  base::Error writeFrom(std::string_view rel, ByteReader& body, uint32_t mode = 0644);
  base::Error rename(std::string_view from, std::string_view to);
  // Makes the directory rel (its missing parents 0755) and gives it `mode`,
  // whether it was there or not.
  base::Error makeDir(std::string_view rel, uint32_t mode);
  // Removes a file, a link or a whole tree; a missing one is no error.
  base::Error remove(std::string_view rel);
  // True when something (not followed) is at rel.
  bool exists(std::string_view rel);
  // What is at rel, not followed; false when nothing is there or a link
  // lies on the way to it.
  bool stat(std::string_view rel, struct ::stat& st);

 private:
  friend base::Result<StagedCount> writeStagedMember(Stage&, std::string_view, const TarHeader&, ByteReader&);
  friend base::Error refuseSymlinkInPath(Stage&, std::string_view);
  friend class NestedArchive;
  struct Target {
    int dir = -1;      // the parent's descriptor, owned by the cache
    std::string name;  // the last component; empty for the root itself
  };
  Stage(std::string path, int root, GuardLimits limits);
  // The components of rel below the root, or the escape error.
  base::Result<std::vector<std::string>> split(std::string_view rel);
  // The directory holding the first `depth` components, made (0755) when
  // `create`; refuses a link on the way.
  base::Result<int> dirAt(const std::vector<std::string>& comps, size_t depth, bool create, std::string_view rel);
  base::Result<Target> target(std::string_view rel, bool create);
  // Forgets cached directories at and below a name that is about to change.
  void forget(int dir, const std::string& name);
  base::Error copyInto(int fd, ByteReader& body, StagedCount& count, std::string_view rel);
  // A tar member's stretches written where they stand, its holes left
  // holes, the file cut to the member's `size`.
  base::Error copySparse(int fd, TarReader& body, int64_t size, StagedCount& count, std::string_view rel);

  std::string path_;
  int root_ = -1;
  stageGuard guard_;
  std::vector<std::string> chain_;  // the last directory chain walked...
  std::vector<int> chainFds_;       // ...and its open descriptors
  std::vector<char> buf_;
  int lastErrno_ = 0;  // of the last failed walk
  archive::leftOutMembers leftOut_;
};

// Writes one tar member to rel (already routed, such as "home/<name>").
base::Result<StagedCount> writeStagedMember(Stage& stage, std::string_view rel, const TarHeader& h, ByteReader& body);
// Nil unless a symbolic link lies on the way from the stage to `target`
// (a full path below it); the target itself may be a link.
base::Error refuseSymlinkInPath(Stage& stage, std::string_view target);
// Reads a settings member whole, bounded by the guard's limits.
base::Result<std::string> readSettingsMember(Stage& stage, std::string_view name, ByteReader& body);
// The bytes available to unprivileged users on the file system of path.
struct FreeBytes {
  uint64_t bytes = 0;
  bool known = false;
};
FreeBytes freeBytes(const std::string& path);

// A nested archive's body kept at a dot-name at the top of the stage (which
// the restore never reads), counted by the guard and removed when this goes.
class NestedArchive {
 public:
  static base::Result<std::unique_ptr<NestedArchive>> copy(Stage& stage, ByteReader& body);
  ~NestedArchive();
  const std::string& rel() const { return rel_; }
  Stage& stage() { return *stage_; }

 private:
  NestedArchive(Stage& stage, std::string rel) : stage_(&stage), rel_(std::move(rel)) {}
  Stage* stage_;
  std::string rel_;
};

// Walks the members of a backup's tar, handing each to fn with its cleaned
// name (a leading "./" gone; "." and empty names passed over). The walk's
// own failures are "invalid_archive" on "file": the first member
// unreadable ("%s is not a readable tar archive: %v", label), a later one
// (the tar error's text), or no member at all ("%s holds no tar members at
// all"). An error of fn ends the walk as it is. With `lateFormat`, a later
// unreadable member is told with it instead (label, members read, error).
using BackupMemberFn = std::function<base::Error(std::string& name, const TarHeader& h, ByteReader& body)>;
base::Error eachBackupMember(ByteReader& stream, std::string_view label, const BackupMemberFn& fn,
                             std::string_view lateFormat = {});

// Hands every member of a nested archive (zstd, gzip or plain) to fn with
// its cleaned name ("./" and "." names dropped); opened through the
// backup stream opener under `name`. A tar error: "nested home archive: %w".
using NestedMemberFn = std::function<base::Error(const std::string& name, const TarHeader& h, ByteReader& body)>;
base::Error eachNestedMember(NestedArchive& nested, std::string_view name, const NestedMemberFn& fn);

// Unpacks a nested home archive (zstd, gzip or plain) below "home/" and
// removes it; the file and byte counts of its members.
base::Result<StagedCount> expandNestedHome(const opreg::Ctx* ctx, std::unique_ptr<NestedArchive> nested);

}  // namespace kelvra::foreign
