#include "backup/readbound.hpp"

#include <algorithm>
#include <optional>

namespace kelvra::backup {

int64_t readMargin(int64_t weighed) { return std::max(kReadMargin, weighed / 8); }

ReadBound::ReadBound(const LeftOut& weighed) : total_(weighed.bytes) {
  for (const PartWeight& p : weighed.parts) parts_[p.path] = Charge{.owner = p.owner, .weighed = p.bytes};
}

bool ReadBound::Take(const resticProgress& p) {
  const int64_t delta = std::max<int64_t>(0, p.BytesRead - read_);
  read_ = std::max(read_, p.BytesRead);
  // The files being read, each with its part (a part made during the run
  // weighs nothing).
  std::map<std::string, std::vector<std::string>> reading;
  size_t files = 0;
  for (const std::string& f : p.CurrentFiles) {
    ++files;
    if (std::optional<PartWeight> part = partAt(f)) {
      auto [it, made] = parts_.try_emplace(part->path, Charge{.owner = part->owner});
      reading[it->first].push_back(f);
    }
  }
  for (auto& [part, in] : reading) {
    Charge& c = parts_[part];
    if (files > 0) c.read += delta / static_cast<int64_t>(files) * static_cast<int64_t>(in.size());
    if (c.read > c.weighed + readMargin(c.weighed))
      over_.push_back({.part = part, .owner = c.owner, .weighed = c.weighed, .read = c.read, .reading = in});
  }
  if (over_.empty() && read_ > total_ + readMargin(total_))
    for (auto& [part, in] : reading) {
      const Charge& c = parts_[part];
      over_.push_back({.part = part, .owner = c.owner, .weighed = c.weighed, .read = c.read, .reading = in});
    }
  return !over_.empty() || read_ > total_ + readMargin(total_);
}

}  // namespace kelvra::backup
