#include "backup/readbound.hpp"

#include "homedoor/door.hpp"

namespace kelvra::backup {

namespace {

using FileKey = std::pair<dev_t, ino_t>;

FileKey keyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

}  // namespace

std::optional<struct stat> ReadBound::LookNoFollow(const std::string& path) {
  const std::optional<PartWeight> part = partAt(path);
  if (!part || path.size() < part->path.size()) return std::nullopt;
  if (path.size() == part->path.size()) {
    // The part's own directory, in a directory only root writes.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st;
  }
  if (path.size() == part->path.size() + 1) return std::nullopt;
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
  std::map<FileKey, const resticOpen*> open;
  for (const resticOpen& o : p.Open)
    if (S_ISREG(o.st.st_mode)) open.emplace(keyOf(o.st), &o);
  auto charge = [&](const Paired& at, const struct stat& st) {
    const int64_t holes = holesOf(st);
    if (!changed(st) || holes <= kHoleSlack) return;
    Charge& c = parts_[at.part.path];
    c.owner = at.part.owner;
    int64_t& most = c.holes[keyOf(st)];
    if (holes > most) c.total += holes - std::exchange(most, holes);
    if (c.total > kGrownHoles && over_parts_.insert(at.part.path).second)
      over_.push_back({.part = at.part.path,
                       .owner = at.part.owner,
                       .file = at.file,
                       .size = st.st_size,
                       .held = st.st_size - holes,
                       .holes = c.total});
  };
  // A file is charged to the part of the name restic gave it when a
  // report first found it there, whatever names it has since (while its
  // inode is held by the same account's file: a number freed is given to
  // the next file made anywhere).
  auto pairedAs = [&](FileKey key, Paired at) -> const Paired& {
    auto [it, made] = paired_.try_emplace(key, at);
    if (!made && it->second.uid != at.uid) it->second = std::move(at);
    return it->second;
  };
  auto pairedOf = [&](FileKey key, const struct stat& st) -> const Paired* {
    auto it = paired_.find(key);
    return it != paired_.end() && it->second.uid == st.st_uid ? &it->second : nullptr;
  };
  std::set<FileKey> named;
  // The files restic names whose name holds no file it has open, and holds
  // a changed one or none: another was put there, or it was moved away.
  std::vector<Paired> swapped;
  for (const std::string& f : p.CurrentFiles) {
    const std::optional<PartWeight> part = partAt(f);
    if (!part) continue;  // the node's own
    const std::optional<struct stat> at = look_(f);
    if (at) {
      if (auto it = open.find(keyOf(*at)); it != open.end()) {
        named.insert(it->first);
        charge(pairedAs(it->first, {*part, f, it->second->st.st_uid}), it->second->st);
        continue;
      }
      // Unchanged at its name: restic reads it up to the size weighed.
      if (!changed(*at)) continue;
    }
    swapped.push_back({*part, f, 0});
  }
  // What restic reads at no name it gave: each changed file charged to its
  // own part, never to another's name that was swapped beside it.
  for (const auto& [key, o] : open) {
    if (named.contains(key) || !changed(o->st)) continue;
    if (const Paired* at = pairedOf(key, o->st)) {
      charge(*at, o->st);
      continue;
    }
    if (const Paired* at = nameOf(*o, swapped)) charge(pairedAs(key, {at->part, at->file, o->st.st_uid}), o->st);
  }
  return !over_.empty();
}

const ReadBound::Paired* ReadBound::nameOf(const resticOpen& o, const std::vector<Paired>& swapped) const {
  // The name it was removed at, or had when it was moved from it.
  for (const Paired& s : swapped)
    if (!o.path.empty() && s.file == o.path) return &s;
  // A name in the part it lies in now.
  for (const Paired& s : swapped)
    if (o.path.starts_with(s.part.path + "/")) return &s;
  // A name in the part of the account whose file it is (moved out of
  // every part, her uid stays).
  for (const Paired& s : swapped)
    if (const std::optional<struct stat> dir = look_(s.part.path); dir && dir->st_uid == o.st.st_uid) return &s;
  return nullptr;
}

}  // namespace kelvra::backup
