#include "backup/holes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

namespace {

int64_t holesOf(const struct stat& st) {
  const int64_t held = static_cast<int64_t>(st.st_blocks) * 512;
  return st.st_size > held ? st.st_size - held : 0;
}

// One home's part of the weighing.
struct HomeHoles {
  int64_t kept = 0;               // holes of the files kept
  std::vector<std::string> named; // left out by name (absolute)
  bool whole = false;             // too many: the home goes whole
};

std::string firstName(const std::string& rel) { return rel.substr(0, rel.find('/')); }

}  // namespace

std::string resticLiteral(const std::string& path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (const char c : path) {
    switch (c) {
      case '*': case '?': case '[': case '$': case ' ': case '\r': case '\f':
        out += '[';
        out += c;
        out += ']';
        break;
      case '\\':
        out += "[\\\\]";
        break;
      case '\t': case '\n': case '\v':
        // A pattern file's line cannot hold a line feed: the class of the
        // three control characters around it stands for each.
        out += "[\t-\v]";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<LeftOut> weighHomes(const std::string& homes) {
  LeftOut out;
  auto door = homedoor::Door::Open(homes, homedoor::kAnyOwner);
  if (!door) {
    if (homedoor::Missing(door.error())) return out;
    return base::Fail(door.error());
  }
  std::map<std::string, HomeHoles> seen;
  std::vector<std::pair<std::string, std::string>> unread;  // path, cause
  base::Error err = door->Walk(
      "", {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
             if (S_ISDIR(e.st.st_mode)) return true;
             if (!S_ISREG(e.st.st_mode) || e.rel.find('/') == std::string::npos) return false;
             const int64_t holes = holesOf(e.st);
             if (holes <= kHoleSlack) return false;
             HomeHoles& h = seen[firstName(e.rel)];
             if (h.whole) return false;
             if (h.kept + holes <= kHomeHoles) {
               h.kept += holes;
               return false;
             }
             const std::string path = door->PathOf(e.rel);
             if (h.named.size() == kLeftOutPerHome) {
               h.whole = true;
               return false;
             }
             h.named.push_back(path);
             out.warnings.push_back(base::Sprintf(
                 "left out of the node snapshot: %s (%s long, %s on disk), since restic would read its holes as "
                 "zero bytes and its home's files may keep %s of holes in all",
                 path, textfmt::humanBytes(e.st.st_size), textfmt::humanBytes(e.st.st_size - holes),
                 textfmt::humanBytes(kHomeHoles)));
             return false;
           },
           // The homes' tmp directories are not in the snapshot.
           .skip = [](std::string_view rel) {
             const size_t slash = rel.find('/');
             return slash != std::string_view::npos && rel.substr(slash + 1) == "tmp";
           },
           .fail = [&](const std::string& rel, int cause) -> base::Error {
             if (cause != ENOENT && cause != ENOTDIR && cause != ELOOP)
               unread.emplace_back(door->PathOf(rel), base::ErrnoText(cause));
             return nullptr;
           }});
  if (err) return base::Fail(err);
  auto exclude = [&](const std::string& path) {
    std::string at = path;
    while (resticLiteral(at).size() > kLongestPattern && at.rfind('/') > homes.size()) at.resize(at.rfind('/'));
    out.patterns.push_back(resticLiteral(at));
    if (at != path)
      out.warnings.push_back(base::Sprintf("left out of the node snapshot with it: %s, the deepest directory above "
                                           "that path whose name restic takes as a pattern",
                                           at));
  };
  for (auto& [home, h] : seen) {
    if (!h.whole) {
      for (const std::string& path : h.named) exclude(path);
      continue;
    }
    // The warnings named her files up to the bound; the home goes whole.
    const std::string top = door->PathOf(home);
    out.patterns.push_back(resticLiteral(top));
    out.warnings.push_back(base::Sprintf("left out of the node snapshot: the home %s, whose files with holes past "
                                         "what a home may keep are more than %d",
                                         top, kLeftOutPerHome));
  }
  for (const auto& [path, cause] : unread) {
    exclude(path);
    out.warnings.push_back(
        base::Sprintf("left out of the node snapshot: %s, which could not be read to weigh it (%s)", path, cause));
  }
  return out;
}

base::Result<RestoreWeight> weighRestore(const state::BackupConfig& b, const resticSnapshot& snap,
                                         const std::string& path) {
  RestoreWeight w;
  std::string line;
  bool tooLong = false;
  auto take = [&](std::string_view l) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || j.value("struct_type", "") != "node" || j.value("type", "") != "file") return;
    const int64_t size = j.value("size", int64_t{0});
    if (size <= 0) return;
    w.bytes += size;
    if (w.largest.size() == kLargestNamed && size <= w.largest.back().size) return;
    if (w.largest.size() == kLargestNamed) w.largest.pop_back();
    RestoreWeight::File f{.path = j.value("path", ""), .size = size};
    w.largest.insert(std::upper_bound(w.largest.begin(), w.largest.end(), f,
                                      [](const auto& a, const auto& b) { return a.size > b.size; }),
                     std::move(f));
  };
  std::vector<std::string> args{"ls", "--json", snap.ID};
  if (!path.empty()) args.push_back(path);
  base::Error err = resticSink(
      b,
      [&](std::string_view piece) {
        while (!piece.empty()) {
          const size_t nl = piece.find('\n');
          const std::string_view part = piece.substr(0, nl);
          // A line is one entry: a path is at most 4 KiB, so a line far
          // longer is no entry of ours and is passed over.
          if (line.size() + part.size() > 1 << 20) {
            tooLong = true;
            line.clear();
          } else if (!tooLong) {
            line.append(part);
          }
          if (nl == std::string_view::npos) return;
          if (!tooLong) take(line);
          line.clear();
          tooLong = false;
          piece.remove_prefix(nl + 1);
        }
      },
      args);
  if (err) return base::Fail(err);
  if (!line.empty() && !tooLong) take(line);
  return w;
}

base::Error refuseWithoutRoom(const RestoreWeight& w, const std::vector<std::string>& dirs) {
  for (std::string dir : dirs) {
    struct statvfs vfs {};
    // The target may not be made yet: its nearest existing parent says
    // which file system it lands on.
    while (::statvfs(dir.c_str(), &vfs) != 0) {
      if (errno != ENOENT || dir.empty() || dir == "/") return base::PathError("statvfs", dir, errno);
      const size_t slash = dir.find_last_of('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
    const int64_t room = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    if (w.bytes <= room) continue;
    std::vector<std::string> named;
    for (const RestoreWeight::File& f : w.largest)
      named.push_back(base::Sprintf("%s (%s)", f.path, textfmt::humanBytes(f.size)));
    return opreg::Fail(
        "insufficient_space", "",
        base::Sprintf("this restore would write %s, its files at their full sizes (this restic has no restore "
                      "--sparse, so it writes holes as zero bytes), and %s has %s free; the largest: %s. Restore a "
                      "smaller --path, into a roomier --target, or with restic 0.15 or later",
                      textfmt::humanBytes(w.bytes), dir, textfmt::humanBytes(room), textfmt::Join(named, ", ")));
  }
  return {};
}

}  // namespace kelvra::backup
