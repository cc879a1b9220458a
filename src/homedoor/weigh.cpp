/*
 * Adds up the disk blocks of a tree in one Door::Walk, and turns byte counts into short text. The
 * visit callback decides whether an entry counts and whether it is entered; the fail callback
 * marks the result partial and returns no error, so a failure reported there does not fail the
 * weighing.
 */
#include "homedoor/weigh.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "base/fmt.hpp"

namespace kelvra::homedoor {

base::Result<Weight> Weigh(const Door& door, std::string_view rel) {
  Weight w;
  dev_t dev = 0;
  bool first = true;
  std::set<std::pair<dev_t, ino_t>> linked;
  base::Error err = door.Walk(rel, {.visit = [&](const Entry& e) -> base::Result<bool> {
                                      if (first) {
                                        first = false;
                                        dev = e.st.st_dev;
                                      } else if (e.st.st_dev != dev) {
                                        return false;  // another file system: neither counted nor entered
                                      }
                                      const bool dir = S_ISDIR(e.st.st_mode);
                                      // Only inodes with several names are remembered; a second
                                      // name fails to insert and is skipped. Directories are
                                      // exempt, since their subdirectories raise their link count
                                      // on many file systems.
                                      if (!dir && e.st.st_nlink > 1 && !linked.emplace(e.st.st_dev, e.st.st_ino).second)
                                        return false;
                                      w.entries++;
                                      w.bytes += static_cast<int64_t>(e.st.st_blocks) * 512;
                                      return dir;
                                    },
                                    .fail = [&](const std::string&, int) -> base::Error {
                                      w.partial = true;
                                      return nullptr;
                                    }});
  if (err) return base::Fail(err);
  return w;
}

std::string DuText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes);
  static constexpr char kUnits[] = "KMGTPE";
  double v = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  for (;;) {
    // Rounded up as du rounds, then carried into the next unit when it
    // reaches 1024.
    const double shown = v < 10 ? std::ceil(v * 10) / 10 : std::ceil(v);
    // The array's size less its NUL is 6, so E is the last unit. For 1023 * 1024 + 1 bytes, v is
    // just over 1023 and shows as 1024, so it moves on to M, where 0.999 rounds up to 1.0.
    if (shown < 1024 || unit + 1 == sizeof kUnits - 1) {
      if (shown < 10) return base::Sprintf("%.1f", shown) + kUnits[unit];
      return std::to_string(static_cast<int64_t>(shown)) + kUnits[unit];
    }
    v /= 1024;
    unit++;
  }
}

}  // namespace kelvra::homedoor
