// The size of a subtree of a snapshot: the files restic lists under a path
// and the sum of their sizes, read from "restic ls --json --recursive" as it
// arrives, so a listing of millions of entries is never held whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node_sections.hpp"

namespace kelvra::backup {

struct SubtreeTotals {
  int64_t bytes = 0;
  int64_t files = 0;
};

// Counts the files of a "restic ls --json" stream fed in pieces that end
// anywhere. Each line is one JSON object; a line that does not parse and the
// snapshot's own entry (struct_type "snapshot") are skipped, every object of
// type "file" adds one file and its size. Only the line cut by a piece's end
// is kept over.
class subtreeCounter {
 public:
  void Feed(std::string_view chunk);
  // The last line when the stream did not end with a line end.
  void Finish();
  const SubtreeTotals& Totals() const { return totals_; }

 private:
  void line(std::string_view l);
  std::string partial_;
  SubtreeTotals totals_;
};

// The files under `path` in the snapshot `id` (its full id) and their bytes,
// with restic's cache left out when `noCache` is set. The error is restic's
// own unchanged, or "no files under <path> in snapshot <id>" when none was
// counted.
base::Result<SubtreeTotals> subtreeSize(const std::string& id, const std::string& path, bool noCache,
                                        const state::BackupConfig& b);

}  // namespace kelvra::backup
