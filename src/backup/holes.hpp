// The holes of the accounts' files, weighed before a node snapshot reads
// the homes and before a node restore writes files back.
//
// restic reads a hole as zero bytes (no release so far asks the file
// system where its data lies), so a file of 15 TiB that holds 4 KiB costs
// its account nothing and a node backup hours; a restic without restore
// --sparse (0.14) writes each hole back as zero bytes. A file's holes are
// its apparent size beyond what its blocks hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backup/restic.hpp"
#include "base/error.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

// Holes of one file under this count as none (allocation slack, the inline
// data of a small file).
inline constexpr int64_t kHoleSlack = 64 * 1024;
// The holes one home's files keep in a node snapshot, in all: a file whose
// holes would pass it is left out by name.
inline constexpr int64_t kHomeHoles = 64 * 1024 * 1024;
// The files one home may have left out by name; past it the whole home is
// left out of the snapshot, so her files cost the exclusion list no more.
inline constexpr size_t kLeftOutPerHome = 32;
// The longest pattern handed to restic (its pattern file reads lines of up
// to 64 KiB): a deeper path is left out by the deepest directory above it
// whose pattern fits.
inline constexpr size_t kLongestPattern = 4096;

// What the weighing leaves out of a node snapshot: restic exclude patterns
// that match exactly the paths named (absolute), and one warning for each.
struct LeftOut {
  std::vector<std::string> patterns;
  std::vector<std::string> warnings;
};

// Walks every home below `homes` (the node's /home, no link followed, each
// home's tmp passed over as the snapshot excludes it) by the home door and
// leaves out, in each home, the regular files whose holes pass kHomeHoles
// with the holes of the files kept before them (in the walk's byte order),
// and the directories the walk could not read.
base::Result<LeftOut> weighHomes(const std::string& homes);

// A restic pattern (as --exclude and --exclude-file read them) that
// matches the absolute path itself and nothing else but, for a name with a
// tab, line feed or vertical tab in it, the same name with another of the
// three there: each byte restic or its pattern file would read otherwise
// (* ? [ \ $, blanks, which a pattern file trims) in a class of its own.
std::string resticLiteral(const std::string& path);

// A node restore's files at their full sizes, for a restic that writes
// holes back as zero bytes: the bytes and the largest files of the
// snapshot's selection (`path`, or everything), read from "restic ls
// --json" piece by piece.
struct RestoreWeight {
  int64_t bytes = 0;
  struct File {
    std::string path;
    int64_t size = 0;
  };
  std::vector<File> largest;  // at most kLargestNamed, largest first
};
inline constexpr size_t kLargestNamed = 3;
base::Result<RestoreWeight> weighRestore(const state::BackupConfig& b, const resticSnapshot& snap,
                                         const std::string& path);

// insufficient_space when a restore of `w` into `dirs` (where restic
// writes; the first existing directory above each is asked) would not fit
// in their file system's free room.
base::Error refuseWithoutRoom(const RestoreWeight& w, const std::vector<std::string>& dirs);

}  // namespace kelvra::backup
