#include "account/leftovers.hpp"

#include <sys/stat.h>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"

namespace kelvra::account {

namespace {

constexpr size_t kMaxNamed = 10;

// Walks the shared place `dir` (a missing one is nothing), handing each
// entry to `found`, which says whether to go below a directory.
void walkPlace(const std::string& dir, const std::function<bool(const homedoor::Entry&)>& found) {
  auto door = homedoor::Door::Open(dir, homedoor::kAnyOwner);
  if (!door) return;
  (void)door->Walk("", {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
                          if (e.rel.empty()) return true;  // the place itself is the node's
                          return found(e);
                        },
                        .fail = [](const std::string&, int) -> base::Error { return nullptr; }});
}

}  // namespace

std::vector<std::string> sharedPlaces() {
  std::vector<std::string> out;
  for (const char* p : {"/tmp", "/var/tmp", "/dev/shm", "/var/mail", "/var/spool/cron/crontabs", "/var/lib/php/sessions"})
    out.push_back(paths::At(p));
  return out;
}

std::vector<std::string> removeFilesOf(uid_t uid) {
  std::vector<std::string> left;
  for (const std::string& place : sharedPlaces()) {
    walkPlace(place, [&](const homedoor::Entry& e) {
      if (e.st.st_uid != uid) return S_ISDIR(e.st.st_mode);
      if (base::Error err = homedoor::RemoveAt(e.dirfd, e.name, place + "/" + e.rel); err && left.size() < kMaxNamed)
        left.push_back(err.Message());
      return false;
    });
  }
  return left;
}

std::map<uid_t, std::string> uidsHoldingFiles() {
  std::map<uid_t, std::string> out;
  for (const std::string& place : sharedPlaces())
    walkPlace(place, [&](const homedoor::Entry& e) {
      out.try_emplace(e.st.st_uid, place + "/" + e.rel);
      return S_ISDIR(e.st.st_mode);
    });
  const std::string homes = paths::At("/home");
  if (auto door = homedoor::Door::Open(homes, homedoor::kAnyOwner))
    if (auto names = door->List(""))
      for (const base::DirEntry& n : *names)
        if (auto st = door->Lstat(n.name)) out.try_emplace(st->st_uid, homes + "/" + n.name);
  return out;
}

}  // namespace kelvra::account
