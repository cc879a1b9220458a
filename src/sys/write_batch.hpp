// Writing the many files of one pass (every site's virtual hosts) as
// WriteFileIfChanged writes one: a file is replaced only when its bytes
// differ, through a flushed temporary renamed over it, so a crash leaves the
// old file or the new one whole.
//
// Each replacement waits for its flush, and on a journalling file system each
// flush of a new file waits for a commit of the journal of its own (about
// 1.5-3 ms here): one after another, 10,000 files take 15-30 s. So the
// replacements are queued, and a flush of the queue writes every temporary
// first (a few threads at once), makes them durable together with one
// syncfs of each file system holding them, and only then renames them over
// their files and flushes each directory once. A flush of only a few files
// flushes each on its own instead, rather than wait for every other writer's
// data on the file system. A file is in place when Finish (or the queue
// filling up) has written it; what a pass queued and never finished is left
// unwritten, the old file in place.
//
// With a record file the pass also keeps, for each file it found or made
// holding the bytes asked for, the SHA-256 of those bytes and what the file
// looked like then (device, inode, size, modification and change times, mode,
// owner). A later pass asking for the same bytes, that found the file
// unchanged in all of these when it began (a batch looks at every file its
// record names when it is made), neither reads nor writes it. Anything done to the
// file by hand changes its change time (which no program can set back), and a
// file replaced has another inode, so such a file is read, compared and put
// back. An entry is only made once the clock has moved past the file's change
// time and the bytes were read after that moment, so a change made within the
// same clock tick as the one recorded is still seen (the file is read again
// next time instead). Links are never vouched for.
//
// One thread uses a batch; the threads that making it or a flush starts
// share nothing but an index, and are joined before the call returns.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sys/files.hpp"

namespace kelvra::sys {

class WriteBatch {
 public:
  // `record`: the file the pass keeps its record in (root's, 0600), or ""
  // for none. A missing or unreadable record vouches for nothing.
  explicit WriteBatch(std::string record = "");

  // WriteFileIfChanged for `path`, done at the latest by Finish. `changed`
  // tells that the file is to be replaced; an error of the replacement
  // comes from Finish. A path is given once per pass.
  ChangeResult WriteIfChanged(const std::string& path, std::string_view content, unsigned mode);

  // Writes what is queued and then the record when it differs from the one
  // read (the files this pass did not name are left out of it). The first
  // failed replacement in the order given is the error.
  base::Error Finish();

  // What the record keeps of one file.
  using Digest = std::array<unsigned char, 32>;  // SHA-256 of the bytes
  struct Seen {
    Digest digest{};
    unsigned long dev = 0, ino = 0, size = 0;
    long mtimeS = 0, mtimeNS = 0, ctimeS = 0, ctimeNS = 0;
    unsigned mode = 0, uid = 0, gid = 0;
    bool operator==(const Seen&) const = default;
  };

 private:
  struct entry {
    Seen seen;
    bool unchanged = false;  // found as recorded when the batch was made
    bool named = false;      // vouched for in this pass
  };
  struct queued {
    std::string path, content;
    Digest digest;
    unsigned mode;
  };
  base::Error flush();
  void vouch(const std::string& path, const Seen& seen);

  std::string record_;
  std::unordered_map<std::string, entry> entries_;  // the record read, then what this pass vouched for
  bool changed_ = false;                            // an entry added or changed
  std::vector<queued> queue_;
  size_t queuedBytes_ = 0;
  base::Error err_;
};

}  // namespace kelvra::sys
