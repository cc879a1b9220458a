// The bound a node backup's restic reads within: what the weighing found
// (holes.hpp), each part's files and all of them together, and a margin for
// what grows by right while the run reads (logs, mail, uploads). A file an
// account makes or grows during the run, holes and all, is read no further
// than her own part's weight and margin allow: restic is stopped there, and
// her part is left out of the next try.
//
// restic's progress reports name the files it is reading; the bytes its
// process read between two reports are shared out among those files'
// parts. Not thread-safe: one backup's reader feeds it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "backup/holes.hpp"
#include "backup/restic.hpp"

namespace kelvra::backup {

// What may be read past a weight: an eighth of it, at least 1 GiB.
inline constexpr int64_t kReadMargin = int64_t{1} << 30;
int64_t readMargin(int64_t weighed);

class ReadBound {
 public:
  explicit ReadBound(const LeftOut& weighed);

  // Takes one progress report: true once restic has read past a part's
  // bound or past the whole one.
  bool Take(const resticProgress& p);

  // A part read past its bound (or, when the whole bound was passed, a part
  // restic was reading then), with the files it was reading in it.
  struct Over {
    std::string part;   // its directory
    std::string owner;  // whose files; empty for the node's
    int64_t weighed = 0;
    int64_t read = 0;
    std::vector<std::string> reading;
  };
  const std::vector<Over>& over() const { return over_; }
  int64_t weighed() const { return total_; }
  int64_t read() const { return read_; }

 private:
  struct Charge {
    std::string owner;
    int64_t weighed = 0;
    int64_t read = 0;
  };
  int64_t total_ = 0;
  int64_t read_ = 0;
  std::map<std::string, Charge> parts_;  // by directory
  std::vector<Over> over_;
};

}  // namespace kelvra::backup
