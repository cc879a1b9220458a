#include "backup/holes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {

int64_t holesOf(const struct stat& st) {
  const int64_t held = static_cast<int64_t>(st.st_blocks) * 512;
  return st.st_size > held ? st.st_size - held : 0;
}

namespace {

// One party's part of a weighed tree.
struct Part {
  std::string rel;    // its directory, relative to the tree's root
  std::string owner;  // whose files: "the home of alice"
};
using PartOf = std::optional<Part> (*)(std::string_view rel);

// The first names of rel, at most n.
std::vector<std::string_view> namesOf(std::string_view rel, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() < n && !rel.empty()) {
    const size_t slash = rel.find('/');
    out.push_back(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) (out += i ? "/" : "") += names[i];
  return out;
}

// A home is its account's; what lies in /home itself is no one's.
std::optional<Part> homePart(std::string_view rel) {
  const auto n = namesOf(rel, 2);
  if (n.size() < 2) return std::nullopt;
  return Part{std::string(n[0]), "the home of " + std::string(n[0])};
}

std::optional<Part> nodeStatePart(std::string_view rel) {
  const auto n = namesOf(rel, 5);
  if (n.size() < 3) return std::nullopt;
  if (n[0] == "migrations" && n[1] != "uploads" && n.size() >= 4) {
    if (n[2] == "payload" && n.size() == 5)
      return Part{joined(n, 4), base::Sprintf("the import run %s (its staging of %s)", n[1], n[3])};
    return Part{joined(n, 3), base::Sprintf("the import run %s", n[1])};
  }
  return Part{joined(n, 2), std::string()};
}

// ", in <owner>" for a part of someone's.
std::string in(const std::string& owner) { return owner.empty() ? std::string() : ", in " + owner; }

// Why a directory is left out at its part's first level.
enum class Cut { None, TooLong, TooDeep };

// One part's share, as the walk finds it.
struct Share {
  std::string path;   // the part's directory, absolute
  std::string owner;  // empty: the node's
  int64_t kept = 0;   // holes of the files kept
  int64_t bytes = 0;  // apparent sizes of the files kept
  struct Named {
    std::string path;  // absolute
    std::string why;   // the warning's text after the path, for a file
    Cut cut = Cut::None;
  };
  std::vector<Named> named;
  bool whole = false;  // too many: the part goes whole
};

// The first level below the part at partRel that rel lies in.
std::string firstBelow(const std::string& partRel, std::string_view rel) {
  const size_t from = partRel.size() + 1;
  const size_t slash = rel.find('/', from);
  return std::string(rel.substr(0, slash));
}

base::Result<LeftOut> weighTree(const std::string& root, PartOf partOf,
                                const std::function<bool(std::string_view)>& skip) {
  LeftOut out;
  auto door = homedoor::Door::Open(root, homedoor::kAnyOwner);
  if (!door) {
    if (homedoor::Missing(door.error())) return out;
    return base::Fail(door.error());
  }
  const size_t top = door->PathOf("").size();
  std::map<std::string, Share> shares;
  std::vector<std::pair<std::string, std::string>> unread;  // path, cause
  // The directory last left out at its part's first level: what the walk
  // meets below it next (a walk takes a tree whole) is passed over.
  std::string cutAt;
  auto shareOf = [&](const Part& p) -> Share& {
    Share& s = shares[p.rel];
    if (s.path.empty()) s = Share{.path = door->PathOf(p.rel), .owner = p.owner};
    return s;
  };
  auto name = [&](Share& s, Share::Named n) {
    if (s.whole) return;
    if (s.named.size() == kLeftOutPerHome) {
      s.whole = true;
      return;
    }
    s.named.push_back(std::move(n));
  };
  auto passed = [&](std::string_view rel) {
    if (!cutAt.empty() && rel.size() > cutAt.size() && rel[cutAt.size()] == '/' && rel.starts_with(cutAt))
      return true;
    return skip && skip(rel);
  };
  base::Error err = door->Walk(
      "", {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
             const bool dir = S_ISDIR(e.st.st_mode);
             if (!dir && !S_ISREG(e.st.st_mode)) return false;
             const std::optional<Part> part = partOf(e.rel);
             // restic names each entry by its whole path, which the kernel
             // takes up to PATH_MAX: what lies deeper it cannot read; and a
             // deep tree costs each of its entries its whole path.
             const bool tooLong = top + 1 + e.rel.size() >= PATH_MAX;
             const bool tooDeep =
                 dir && static_cast<size_t>(std::count(e.rel.begin(), e.rel.end(), '/')) >= kDeepestLevel;
             if (tooLong || tooDeep) {
               if (!part) {
                 unread.emplace_back(door->PathOf(e.rel), base::ErrnoText(ENAMETOOLONG));
                 return false;
               }
               cutAt = firstBelow(part->rel, e.rel);
               Share& s = shareOf(*part);
               name(s, {.path = door->PathOf(cutAt), .cut = tooLong ? Cut::TooLong : Cut::TooDeep});
               return false;
             }
             if (dir) return true;
             if (!part) {
               out.bytes += e.st.st_size;
               return false;
             }
             Share& s = shareOf(*part);
             const int64_t holes = holesOf(e.st);
             if (holes <= kHoleSlack || s.kept + holes <= kHomeHoles) {
               if (holes > kHoleSlack) s.kept += holes;
               s.bytes += e.st.st_size;
               return false;
             }
             name(s, {.path = door->PathOf(e.rel),
                      .why = base::Sprintf(" (%s long, %s on disk), since restic would read its holes as zero "
                                           "bytes and the files of %s may keep %s of holes in all",
                                           textfmt::humanBytes(e.st.st_size), textfmt::humanBytes(e.st.st_size - holes),
                                           s.owner.empty() ? s.path : s.owner, textfmt::humanBytes(kHomeHoles))});
             return false;
           },
           .skip = passed,
           .fail = [&](const std::string& rel, int cause) -> base::Error {
             if (cause != ENOENT && cause != ENOTDIR && cause != ELOOP)
               unread.emplace_back(door->PathOf(rel), base::ErrnoText(cause));
             return nullptr;
           }});
  if (err) return base::Fail(err);
  std::set<std::string> patterns;
  // The path, or the deepest directory above it whose pattern fits; nothing
  // when that is left out already.
  auto exclude = [&](const std::string& path) -> std::optional<std::string> {
    std::string at = path;
    while (resticLiteral(at).size() > kLongestPattern && at.rfind('/') > top) at.resize(at.rfind('/'));
    if (!patterns.insert(resticLiteral(at)).second) return std::nullopt;
    out.patterns.push_back(resticLiteral(at));
    out.paths.push_back(at);
    return at;
  };
  auto leftOut = [](const std::string& path, std::string_view why) {
    return base::Sprintf("left out of the node snapshot: %q%s", path, why);
  };
  for (auto& [rel, s] : shares) {
    // The warnings name her files up to the bound; past it the part goes
    // whole.
    if (s.whole) {
      for (const Share::Named& n : s.named)
        if (n.cut == Cut::None) out.warnings.push_back(leftOut(n.path, n.why));
      if (exclude(s.path))
        out.warnings.push_back(leftOut(s.path, base::Sprintf("%s, whose files with holes past what it may keep and "
                                                             "trees too deep are more than %d",
                                                             in(s.owner), kLeftOutPerHome)));
      out.lacking.push_back(s.owner.empty() ? s.path : s.owner);
      continue;
    }
    out.bytes += s.bytes;
    out.parts.push_back({.path = s.path, .owner = s.owner, .bytes = s.bytes});
    for (const Share::Named& n : s.named) {
      const std::optional<std::string> at = exclude(n.path);
      if (n.cut != Cut::None) {
        if (at)
          out.warnings.push_back(leftOut(
              *at, n.cut == Cut::TooLong
                       ? base::Sprintf("%s, whose entries' paths are longer than restic can read (%d bytes)",
                                       in(s.owner), PATH_MAX - 1)
                       : base::Sprintf("%s, which holds a tree deeper than %d levels", in(s.owner), kDeepestLevel)));
        continue;
      }
      out.warnings.push_back(leftOut(n.path, n.why));
      if (at && *at != n.path)
        out.warnings.push_back(base::Sprintf("left out of the node snapshot with it: %q, the deepest directory "
                                             "above that path whose name restic takes as a pattern",
                                             *at));
    }
  }
  for (const auto& [path, cause] : unread) {
    exclude(path);
    out.warnings.push_back(
        leftOut(path, base::Sprintf("%s, which could not be read to weigh it (%s)", in(ownerOf(path)), cause)));
  }
  return out;
}

// Skips the parts at passOver (absolute) below root.
std::function<bool(std::string_view)> passingOver(const std::string& root, const std::vector<std::string>& passOver,
                                                  std::function<bool(std::string_view)> also) {
  std::set<std::string, std::less<>> rels;
  for (const std::string& p : passOver)
    if (const std::string clean = base::CleanPath(p); clean.starts_with(root + "/"))
      rels.insert(clean.substr(root.size() + 1));
  return [rels = std::move(rels), also = std::move(also)](std::string_view rel) {
    return rels.contains(rel) || (also && also(rel));
  };
}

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
  // The pattern file's lines are trimmed of Unicode white space (U+00A0,
  // U+3000, ...): a line that ends in one ends in its class instead. A line
  // begins with "/", never with a space.
  const base::utf8::Decoded last = base::utf8::DecodeLastRune(out);
  if (base::unicode::IsSpace(last.rune)) {
    const std::string rune = out.substr(out.size() - last.size);
    out.resize(out.size() - last.size);
    out += "[" + rune + "]";
  }
  return out;
}

void LeftOut::Add(LeftOut other) {
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(patterns, other.patterns);
  append(paths, other.paths);
  append(warnings, other.warnings);
  append(parts, other.parts);
  append(lacking, other.lacking);
  bytes += other.bytes;
}

base::Result<LeftOut> weighHomes(const std::string& homes, const std::vector<std::string>& passOver) {
  // The homes' tmp directories are not in the snapshot.
  return weighTree(homes, homePart, passingOver(base::CleanPath(homes), passOver, [](std::string_view rel) {
                     const size_t slash = rel.find('/');
                     return slash != std::string_view::npos && rel.substr(slash + 1) == "tmp";
                   }));
}

base::Result<LeftOut> weighNodeState(const std::string& varlib, const std::vector<std::string>& excluded) {
  const std::string top = base::CleanPath(varlib);
  return weighTree(top, nodeStatePart, passingOver(top, excluded, nullptr));
}

std::optional<PartWeight> partAt(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  for (const auto& [root, partOf] : {std::pair<std::string, PartOf>{paths::At("/home"), homePart},
                                     std::pair<std::string, PartOf>{paths::At("/var/lib/kelvra"), nodeStatePart}}) {
    if (!clean.starts_with(root + "/")) continue;
    const std::optional<Part> part = partOf(std::string_view(clean).substr(root.size() + 1));
    if (!part) return std::nullopt;
    return PartWeight{.path = root + "/" + part->rel, .owner = part->owner};
  }
  return std::nullopt;
}

std::string ownerOf(const std::string& path) {
  const std::optional<PartWeight> part = partAt(path);
  return part ? part->owner : std::string();
}

base::Result<RestoreWeight> weighRestore(const state::BackupConfig& b, const resticSnapshot& snap,
                                         const std::string& path) {
  RestoreWeight w;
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
  base::Error err = resticLines(b, take, args);
  if (err) return base::Fail(err);
  return w;
}

base::Result<Held> heldIn(const state::BackupConfig& b, const std::string& snapshot,
                          const std::vector<std::string>& paths,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  constexpr size_t kBatch = 64, kBatchBytes = 64 * 1024;
  // Each path asked by its directory: "ls" of a directory (not recursive)
  // lists what it holds, so a home's many left-out names are one argument.
  std::map<std::string, std::vector<std::string>> under;  // directory, clean paths
  std::map<std::string, std::vector<std::string>> asked;  // clean path, as given
  for (const std::string& p : paths) {
    const std::string clean = base::CleanPath(p);
    auto& as = asked[clean];
    as.push_back(p);
    if (as.size() > 1) continue;
    const size_t slash = clean.rfind('/');
    under[slash == 0 || slash == std::string::npos ? "/" : clean.substr(0, slash)].push_back(clean);
  }
  std::set<std::string> seen;
  std::set<std::string> unchecked;
  for (auto next = under.begin(); next != under.end();) {
    std::vector<std::string> args{"ls", "--json", snapshot};
    const auto first = next;
    for (size_t bytes = 0; next != under.end() && args.size() < 3 + kBatch && bytes < kBatchBytes; ++next) {
      args.push_back(next->first);
      bytes += next->first.size();
    }
    base::Error err = resticLines(
        b,
        [&](std::string_view l) {
          auto j = nlohmann::json::parse(l, nullptr, false);
          if (!j.is_object() || j.value("struct_type", "") != "node") return;
          if (auto it = asked.find(j.value("path", "")); it != asked.end()) seen.insert(it->first);
        },
        args, deadline);
    if (err && deadline && std::chrono::steady_clock::now() >= *deadline) {
      for (auto it = first; it != under.end(); ++it) unchecked.insert(it->second.begin(), it->second.end());
      break;
    }
    if (err) return base::Fail(err);
  }
  // As asked.
  Held out;
  for (const std::string& p : paths) {
    const std::string clean = base::CleanPath(p);
    auto& as = asked[clean];
    if (std::find(as.begin(), as.end(), p) == as.end()) continue;  // said once
    std::erase(as, p);
    if (unchecked.contains(clean))
      out.unchecked.push_back(p);
    else if (seen.contains(clean))
      out.held.push_back(p);
  }
  return out;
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
