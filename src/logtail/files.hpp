// Reading the end of plain log files into entries for the viewer.
//
// `Files` reads each path's last 2 MiB (dropping the first, partial line
// after the jump), line by line with lines cut at 1 MiB, through a line
// parser or a folder that turns several lines into one entry. A missing or
// unreadable file reads as empty. `Tail` keeps the entries that pass the
// query, sorts them by time (stable) and answers the newest N, oldest first.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "logtail/entry.hpp"

namespace kelvra::logtail {

inline constexpr size_t kTailWindow = 2 << 20;
inline constexpr size_t kMaxLine = 1 << 20;

struct Query {
  int64_t N = 0;  // 0 or below: 300; above 5000: 5000
  base::Time Since, Until;  // zero: no bound
  std::string Level;        // at least this severe; empty: any
  std::string Text;         // contained, ignoring case; empty: any
};

// Turns lines into entries where one entry spans several lines.
class Folder {
 public:
  virtual ~Folder() = default;
  // The entries this line completes.
  virtual std::vector<LogEntry> Fold(std::string_view line) = 0;
  // The entries still held at the end of a file.
  virtual std::vector<LogEntry> Flush() = 0;
};

using LineParser = std::function<std::optional<LogEntry>(std::string_view line)>;

struct Files {
  std::vector<std::string> Paths;  // machine paths
  LineParser Parse;                // one of these two
  Folder* Fold = nullptr;

  base::Result<std::vector<LogEntry>> Tail(const base::Context& ctx, const Query& q) const;
};

// The window's lines of one file, the partial first line dropped when the
// window starts inside the file; empty when the file cannot be read.
std::vector<std::string> tailLines(const std::string& path, size_t window = kTailWindow);

}  // namespace kelvra::logtail
