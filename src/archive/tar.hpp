// Writing an account archive's tar stream, and walking the account's trees
// that go into it.
//
// Every path below an account's home is the account's to change while we
// read it, so the walk never goes by path: each directory is opened with
// O_NOFOLLOW relative to the one above it, its names are examined with
// fstatat(AT_SYMLINK_NOFOLLOW), and each file is opened O_NOFOLLOW relative
// to its directory. Whatever is met changed between the look and the open
// (a directory swapped for a link, a file for a FIFO) counts as gone. A link
// is archived as a link and never followed, so root reads nothing outside
// the tree it was given.
//
// A tarBuilder is used from one thread at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

struct archive;
struct archive_entry;

namespace kelvra::archive {

// Paths relative to a tree's root ("a/b", never empty) that a walk leaves
// out; a directory is left out with everything below it.
using skipTest = std::function<bool(std::string_view rel)>;

// The longest path below a tree's root that an archive holds. What lies
// deeper is left out with a note: a restore could not recreate it by any
// path a tool takes (PATH_MAX is 4096 with the restore's own directories in
// front), and a bound on names keeps the archive of a deep chain in
// proportion to its entries, where full paths would make it quadratic.
inline constexpr size_t kMaxTreePath = 3072;
// What an archive adds to its entries at most: the closing zero blocks and
// the padding of its last record.
inline constexpr int64_t kTarRecord = 10240 + 1024;
// How many notes of what was left out a walk keeps; the rest are counted.
inline constexpr size_t kMaxLeftOutNotes = 10;

// What a walk held: regular files with content (an inode of several hard
// links once) and the sum of their sizes; what the tree's entries take in
// an archive, counting the blocks a file really holds (a hole takes
// nothing), headers included; and what the walk left out.
struct treeCount {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Weight = 0;
  std::vector<std::string> LeftOut;  // "<path>: <why>", at most kMaxLeftOutNotes
  int64_t LeftOutCount = 0;          // all of them

  // Notes that `what` was left out.
  void leaveOut(const std::string& what, const std::string& why);
  // The notes as warning lines naming the tree: empty when nothing was left out.
  std::vector<std::string> partialNotes(const std::string& tree) const;
};

// One object a walk met, given to its visitor. For a regular file or a
// directory `st` is the status of the opened object; for a link, of the link.
struct treeNode {
  std::string rel;  // "" for the root
  struct stat st{};
  int dirfd = -1;    // the directory holding it (the root's parent for the root)
  std::string name;  // its name in that directory
  std::string link;  // a symbolic link's text
};

// Walks `root` in the tar order: each directory's names in byte order, a
// directory before its contents; directories, regular files and links
// only. A missing root is an empty walk; a root that is a link is one link.
// The components of `root` below `beneath` (a directory the caller trusts,
// such as the account's home; empty: the root's parent) are opened without
// following links, so a link planted on the way is an error, not a detour.
// The visitor returns false to leave a directory out with all below it.
// What the walk cannot take goes to `leftOut` (rel, why) and the walk goes
// on: a path longer than kMaxTreePath, a directory that cannot be entered
// or read. Only running out of descriptors or memory ends it.
using leftOutFn = std::function<void(const std::string& rel, const std::string& why)>;
base::Error walkTree(const std::string& root, const std::string& beneath, const skipTest& skip,
                     const std::function<base::Result<bool>(const treeNode&)>& visit,
                     const leftOutFn& leftOut = nullptr);

// The figures an archive of the tree would show, by the walk above.
base::Result<treeCount> countTree(const std::string& root, const skipTest& skip = nullptr,
                                  const std::string& beneath = "");

// Opens a regular file the walk met, without following a link; -1 when it
// is gone or is no longer the object examined (the caller leaves it out).
// `now`, when given, receives the status of the opened file.
base::Result<int> openExamined(const treeNode& n, struct stat* now = nullptr);

// The tar writer of one archive: POSIX ustar entries with PAX extended
// headers where a field does not fit, whole-second times, numeric ids with
// the names the user and group databases give, and one table of inodes for
// every tree it takes, so a file of several links is written once and then
// as hard links to that first name.
class tarBuilder {
 public:
  // Writes to `fd`, which stays the caller's. Fails when libarchive is missing.
  static base::Result<std::unique_ptr<tarBuilder>> Open(int fd);
  ~tarBuilder();
  tarBuilder(const tarBuilder&) = delete;
  tarBuilder& operator=(const tarBuilder&) = delete;

  // The tree at `root` under the entry name `prefix` ("home", "mail", ...):
  // the root is named by the prefix alone, everything else "prefix/rel";
  // directories end in "/". Each file's content is copied up to the size in
  // its header: a file that shrinks meanwhile is padded with zeros, one
  // that grows is cut. A file with holes (SEEK_DATA/SEEK_HOLE) is written
  // as a pax sparse entry holding only its data, so a 100 GB file of
  // nothing takes a few blocks. `beneath` as for walkTree; what was left
  // out is in the count, and a file that cannot be opened is left out too.
  base::Result<treeCount> addTree(const std::string& prefix, const std::string& root, const skipTest& skip = nullptr,
                                  const std::string& beneath = "");
  // A generated entry: owner 0 without names, the current time.
  base::Error addBytes(const std::string& name, mode_t mode, std::string_view bytes);
  // A generated entry whose content is the file open at `fd` (read from
  // its start up to its size now).
  base::Error addFile(const std::string& name, mode_t mode, int fd);
  // A generated entry of exactly `size` bytes read from `fd` (a pipe, say);
  // ending early is an error ("unexpected EOF").
  base::Error addStream(const std::string& name, mode_t mode, int fd, int64_t size);
  // Ends the archive (the closing zero blocks) and flushes it to the file.
  base::Error Close();

  // Called after each tree entry's header, before its content: lets a test
  // change the file in that gap.
  std::function<void(const std::string& entry)> afterHeader;
  // Sees every piece of the archive once it was written to the file (for a
  // digest and a count on the way).
  std::function<void(std::string_view piece)> onOutput;

 private:
  explicit tarBuilder(int fd);
  base::Error fail(std::string_view what);
  using extents = std::vector<std::pair<int64_t, int64_t>>;  // offset, length
  base::Error header(const std::string& name, const struct stat& st, const std::string& link,
                     const std::string& hardlink, const extents* sparse = nullptr);
  base::Error copySparse(int from, int64_t size, const extents& data, const std::string& name);
  base::Error copy(int from, int64_t size, const std::string& name, bool exact = false);
  const std::string& userName(uid_t uid);
  const std::string& groupName(gid_t gid);
  friend struct tarSink;

  int fd_;
  struct archive* a_ = nullptr;
  struct archive_entry* e_ = nullptr;
  bool closed_ = false;
  std::string out_;  // what goes to the file next
  std::unique_ptr<char[]> buf_;
  std::unique_ptr<char[]> zeros_;  // what a hole is fed from
  std::map<std::pair<dev_t, ino_t>, std::string> inodes_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

}  // namespace kelvra::archive
