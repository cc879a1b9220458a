// The worker side of one request: its state and the handlers of its modes.
//
// A mode is one method of `fileWorker` and one row of the mode table in
// worker.cpp. Every mode reaches the file system only through descriptors:
// `resolveInHome` decides names and messages, `at` opens the directory that
// holds the entry beneath the home (openat2 with RESOLVE_BENEATH, so no link
// leads out of it), and the entry itself is then touched with *at calls
// relative to that directory, without following a link wherever the mode
// says so.
//
// One worker serves one request on one thread; nothing here is shared.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "files/worker.hpp"

struct archive;

namespace kelvra::files {

// An owned descriptor, closed on every way out.
using Fd = base::Fd;

// A buffered reader of 4096 bytes over one descriptor: the request line and
// the payload behind it come through the same one, so payload bytes read
// ahead with the line are not lost. Larger reads bypass the buffer once it
// is empty.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Up to and including the first line feed, or to the end of input; the
  // error of the first read when nothing could be read ("EOF" at once).
  base::Result<std::string> readLine();
  // Up to n bytes; 0 at the end.
  base::Result<size_t> read(char* p, size_t n);
  // Copies everything left to fd (splice where the kernel allows it); the
  // bytes copied, or the first error of reading or writing.
  base::Result<int64_t> copyTo(int fd);

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// The directory holding an entry of the home, opened beneath it, and the
// entry's name there ("." for the home itself).
struct Place {
  Fd dir;
  std::string name;
  std::string abs;  // the entry's absolute path, as resolveInHome gave it
};

struct fileWorker {
  fileRequest req;
  int stdoutFd = 1;
  int stderrFd = 2;
  LineReader* payload = nullptr;
  std::function<base::Error()> after;  // run once the answer line is out
  std::string home;                     // the request's home, every link resolved
  Fd homeFd;                            // the resolved home, O_PATH
  bool caged = false;

  fileResponse run();
  base::Error checkCage();
  // The path relative to the resolved home; "" for the home itself and
  // where no relative form exists.
  std::string rel(std::string_view abs) const;

  // resolveInHome on the request's `shown` path, then the directory above
  // the entry opened beneath the home.
  base::Result<Place> at(const std::string& shown, bool mustExist) const;
  // The entry's facts following a link that stays in the home: opens it
  // with `flags` (O_CLOEXEC added), every component beneath the home.
  base::Result<Fd> openFollowing(const Place& p, const std::string& shown, int flags) const;

  // A regular file of the home opened for reading following a final link,
  // without ever waiting (a pipe or a device fails not_a_file "%s is not a
  // regular file", a directory not_a_file `dirMessage`); st gets its facts.
  base::Result<Fd> openRegular(const Place& p, const std::string& shown, std::string_view dirMessage,
                               struct stat& st) const;

  // The modes.
  fileResponse download();
  fileResponse upload();
  fileResponse uploadOffset();

  fileResponse list();
  fileResponse read();
  fileResponse write();
  fileResponse mkdir();
  fileResponse remove();
  fileResponse rename();
  fileResponse chmod();
  fileResponse permsRepair();
  fileResponse trashList();
  fileResponse trashRestore();
  fileResponse trashEmpty();
  fileResponse trashPurge();

  // The directory relPath beneath the home, every missing level created
  // with `mode` and none reached through a link; failures name `shown`.
  base::Result<Fd> makeDirs(const std::string& relPath, const std::string& shown, mode_t mode = 0755) const;

  // A note on the error stream, which the launcher relays as a warning.
  void note(std::string_view line) const;

  // The wastebasket (trash.cpp). `abs` is a full path as resolveInHome
  // gives it.
  bool inTrash(std::string_view abs) const;
  // Moves the entry at p (st: its own facts, a final link not followed).
  fileResponse moveToTrash(const Place& p, const struct stat& st);
  std::optional<FileTrashSummary> trashSummary() const;
  // The full path of the note directory.
  std::string trashMeta() const;
  base::Result<std::vector<FileTrashItem>> trashItems() const;
  base::Result<FileTrashItem> trashItemOf(const std::string& id) const;

  // Archives (archives.cpp). The regular files an extraction wrote and
  // their bytes.
  struct Unpacked {
    int files = 0;
    int64_t bytes = 0;
  };
  fileResponse extract();
  fileResponse compress();
  // The members of the zip open at fd, in the order of its central
  // directory, unpacked into dest (a full path in the home).
  base::Result<Unpacked> extractZip(int fd, const std::string& dest);
  // The members of the tar stream open at fd (a file or the xz tool's
  // output), through `filter` ("", "gzip" or "bzip2").
  base::Result<Unpacked> extractTar(int fd, std::string_view filter, const std::string& dest);
  // A member's target (a full path at or below dest), or none: refused
  // with a note, or a name that cleans to nothing.
  std::optional<std::string> archivePath(const std::string& dest, std::string_view name) const;
  // Writes the member data that `a` holds to target; the bytes written, or
  // -1 when its directory is reached through a link leading out of the
  // home (noted with `stored`, the member's name as stored).
  base::Result<int64_t> writeMember(const std::string& target, ::archive* a, mode_t perm, std::string_view stored);
  // The directory relDir (relative to the home) with every missing level
  // made 0755, reached beneath the home; `out` set when a link on the way
  // leads out of it.
  base::Result<int> memberDir(const std::string& relDir, const std::string& shown, bool& out);
  // Called with each entry's archive name, full path, facts and (for a
  // regular file) an open descriptor.
  using EntryWriter =
      std::function<base::Error(const std::string& name, const std::string& abs, const struct stat& st, int fd)>;
  base::Result<int> writeArchive(int fd, const std::vector<Place>& sources, const struct stat& self);
  base::Result<int> walkInto(const std::vector<Place>& sources, const struct stat& self, const EntryWriter& write);
  std::string memberDirRel_;  // the last directory memberDir reached, kept open
  Fd memberDirFd_;

  base::Error uploadDestinationCheck(const Place& p);
  fileResponse uploadWhole(const Place& p);
  fileResponse uploadChunk(const Place& p);
};

// openat2 of path (relative, "" for dirFd itself) beneath dirFd with the
// resolve flags; O_CLOEXEC is added. The descriptor, or -1 with errno.
// Where the kernel refuses openat2 (ENOSYS), the path is walked one
// component at a time from dirFd with O_NOFOLLOW at every step: any link
// on the way fails ELOOP and ".." fails EXDEV, so the fallback is stricter,
// never wider.
int openBeneath(int dirFd, const std::string& path, uint64_t flags, uint64_t resolve);
// Makes openBeneath take the component walk, as on a kernel without openat2.
bool& openat2RefusedForTesting();

// The names in the directory dirFd (without "." and ".."), at most limit.
base::Result<std::vector<std::string>> readDirNames(int dirFd, size_t limit);

// A mode of the worker: its name, matched exactly, and its handler.
struct WorkerMode {
  std::string_view name;
  fileResponse (fileWorker::*handler)();
};

}  // namespace kelvra::files
