// The holes of the accounts' files, weighed before a node snapshot reads
// the homes and before a node restore writes files back.
//
// restic reads a hole as zero bytes (no release so far asks the file
// system where its data lies), so a file of 15 TiB that holds 4 KiB costs
// its account nothing and a node backup hours; a restic without restore
// --sparse (0.14) writes each hole back as zero bytes. A file's holes are
// its apparent size beyond what its blocks hold.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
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
// The deepest a tree may reach below the weighed tree's root: restic's scan,
// its exclusion matching and its listings of a snapshot cost each entry its
// whole path, so a chain of directories costs the square of its depth. A
// tree deeper than this, or with paths past PATH_MAX, is left out at its
// first level below its part.
inline constexpr size_t kDeepestLevel = 256;

// A file's holes: its apparent size beyond what its blocks hold.
int64_t holesOf(const struct stat& st);

// One party's share of a weighed tree, as the snapshot keeps it: its
// directory (absolute), whose files ("the home of alice"; empty for a copy
// the node keeps itself) and the apparent sizes of its files kept.
struct PartWeight {
  std::string path;
  std::string owner;
  int64_t bytes = 0;
};

// What the weighing leaves out of a node snapshot: restic exclude patterns
// that match exactly the paths named (absolute, in the same order), and
// one warning for each; beside them what the snapshot keeps, at apparent
// sizes, part by part and in all (the node's own files counted there).
struct LeftOut {
  std::vector<std::string> patterns;
  std::vector<std::string> paths;
  std::vector<std::string> warnings;
  int64_t bytes = 0;
  std::vector<PartWeight> parts;
  // The parts left out whole: whose ("the home of alice"), or the
  // directory of one of the node's own.
  std::vector<std::string> lacking;
  // Another tree's weighing added to this one.
  void Add(LeftOut other);
};

// The trees the node snapshot reads where others' files lie, each weighed
// by its parts, a part being one party's: in each part the regular files
// whose holes pass kHomeHoles with the holes of the files kept before them
// (in the walk's byte order) are left out by name; past kLeftOutPerHome
// such files the part goes whole. A directory the walk could not read is
// left out; a tree deeper than kDeepestLevel or whose entries' paths pass
// PATH_MAX (restic could not name them) is left out at its first level
// below its part, and counts as one file named. No link is followed and no
// descriptor is kept per level. Warnings name paths in %q form. The parts
// at `passOver` (absolute: left out whole already) are not walked.
//
// The homes below `homes` (the node's /home), each home a part, each
// home's tmp passed over as the snapshot excludes it.
base::Result<LeftOut> weighHomes(const std::string& homes, const std::vector<std::string>& passOver = {});
// The node's own state below `varlib` (its /var/lib/kelvra), where an
// import's staging and the node's copies of accounts' trees lie: a part is
// the first two names below it (apps/snapshots, migrations/uploads, ...),
// an import run's staging of one source account
// (migrations/<run>/payload/<user>) a part of its own; the entries of the
// top two levels are the node's own records and are not weighed. The
// trees of `excluded` (absolute) are passed over.
base::Result<LeftOut> weighNodeState(const std::string& varlib, const std::vector<std::string>& excluded);

// Which of the absolute `paths` the snapshot holds, each as given: "restic
// ls" (not recursive) of the directories above them, a bounded batch at a
// time, which walks only the trees leading to each. With a deadline, what
// was not asked when it passed is in `unchecked`.
struct Held {
  std::vector<std::string> held;
  std::vector<std::string> unchecked;
};
base::Result<Held> heldIn(const state::BackupConfig& b, const std::string& snapshot,
                          const std::vector<std::string>& paths,
                          std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The part of the node snapshot an absolute path lies in (its directory,
// absolute, and whose files), if any.
std::optional<PartWeight> partAt(const std::string& path);
// Whose files an absolute path of the node snapshot lies among: "the home
// of <user>", "the import run <run>", ...; empty for the node's own.
std::string ownerOf(const std::string& path);

// A restic pattern (as --exclude and --exclude-file read them) that
// matches the absolute path itself and nothing else but, for a name with a
// tab, line feed or vertical tab in it, the same name with another of the
// three there: each byte restic or its pattern file would read otherwise
// (* ? [ \ $, blanks) in a class of its own, and a last character that
// the pattern file's reading trims (Go's strings.TrimSpace: any Unicode
// white space) in a class, so the line ends in "]".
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
