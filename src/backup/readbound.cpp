#include "backup/readbound.hpp"

#include "homedoor/door.hpp"

namespace kelvra::backup {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

FileKey keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

std::optional<struct stat> ReadBound::LookNoFollow(const std::string& path) {
  const std::optional<PartWeight> part = partAt(path);
  if (!part || path.size() <= part->path.size() + 1) return std::nullopt;
  auto door = homedoor::Door::Open(part->path, homedoor::kAnyOwner);
  if (!door) return std::nullopt;
  auto st = door->Lstat(std::string_view(path).substr(part->path.size() + 1));
  if (!st) return std::nullopt;
  return *st;
}

struct timespec ReadBound::Start() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec -= 1;
  return now;
}

ReadBound::ReadBound(struct timespec since, Look look)
    : since_(since), look_(look ? std::move(look) : Look(LookNoFollow)) {}

bool ReadBound::changed(const struct stat& st) const {
  return st.st_ctim.tv_sec > since_.tv_sec ||
         (st.st_ctim.tv_sec == since_.tv_sec && st.st_ctim.tv_nsec >= since_.tv_nsec);
}

bool ReadBound::Take(const resticProgress& p) {
  std::map<FileKey, const struct stat*> open;
  for (const struct stat& st : p.Open)
    if (S_ISREG(st.st_mode)) open.emplace(keyOf(st), &st);
  auto charge = [&](const PartWeight& part, const std::string& file, const struct stat& st) {
    const int64_t holes = holesOf(st);
    if (!changed(st) || holes <= kHoleSlack) return;
    Charge& c = parts_[part.path];
    c.owner = part.owner;
    int64_t& most = c.holes[keyOf(st)];
    if (holes > most) c.total += holes - std::exchange(most, holes);
    if (c.total > kGrownHoles && over_parts_.insert(part.path).second)
      over_.push_back({.part = part.path,
                       .owner = part.owner,
                       .file = file,
                       .size = st.st_size,
                       .held = st.st_size - holes,
                       .holes = c.total});
  };
  std::set<FileKey> paired;
  // The files restic names whose name holds no file it has open, and holds
  // a changed one or none: another was put there, or it was moved away.
  std::vector<std::pair<PartWeight, std::string>> swapped;
  for (const std::string& f : p.CurrentFiles) {
    const std::optional<PartWeight> part = partAt(f);
    if (!part) continue;  // the node's own
    const std::optional<struct stat> at = look_(f);
    if (at) {
      if (auto it = open.find(keyOf(*at)); it != open.end()) {
        paired.insert(it->first);
        charge(*part, f, *it->second);
        continue;
      }
      // Unchanged at its name: restic reads it up to the size weighed.
      if (!changed(*at)) continue;
    }
    swapped.emplace_back(*part, f);
  }
  if (!swapped.empty()) {
    // What restic reads in their place: the changed file it holds open at
    // no name it gave, with the most holes.
    const struct stat* unnamed = nullptr;
    for (const auto& [key, st] : open)
      if (!paired.contains(key) && changed(*st) && (!unnamed || holesOf(*st) > holesOf(*unnamed))) unnamed = st;
    if (unnamed)
      for (const auto& [part, file] : swapped) charge(part, file, *unnamed);
  }
  return !over_.empty();
}

}  // namespace kelvra::backup
