/*
 * Keeps an apt preferences file that holds packages at chosen versions. Writing and clearing both
 * read the file back first and go on only if it is absent or starts with the known header, so a
 * read error or foreign content stops them before the disk is touched. Rendering and parsing are a
 * pair: the parser gets back the packages and versions that the renderer wrote. Nothing is cached
 * between calls; the file is the only state.
 */
#include "update/pin.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "sys/files.hpp"
#include "update/lines.hpp"

namespace kelvra::update {

// The header is how readPin knows its own files: with another text here, pins already on disk
// would read as Foreign.
static_assert(kPinHeader.size() == 70);

std::string pinPath() { return paths::At("/etc/apt/preferences.d/kelvra-pin"); }

base::Result<PinRead> readPin() {
  auto text = base::ReadFile(pinPath());
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist())) return PinRead{};
    return std::unexpected(text.error());
  }
  if (!text->starts_with(kPinHeader)) return PinRead{.Foreign = true};
  return PinRead{.Entries = parsePinText(*text)};
}

std::vector<PinEntry> parsePinText(std::string_view text) {
  std::vector<PinEntry> out;
  std::string pending;
  for (std::string_view line : trimmedLines(text)) {
    if (line.starts_with("Package:")) {
      pending = base::ascii::TrimSpace(line.substr(8));
    } else if (line.starts_with("Pin:") && !pending.empty()) {
      std::string_view rest = base::ascii::TrimSpace(line.substr(4));
      // "Pin: version 1.2-3" gives "1.2-3", the bare version that renderPin puts the word in front
      // of again.
      if (rest.starts_with("version")) rest = base::ascii::TrimSpace(rest.substr(7));
      if (!rest.empty()) out.push_back({pending, std::string(rest)});
      // A Pin line uses up its Package line, so a second Pin line without a new Package is
      // ignored.
      pending.clear();
    }
  }
  return out;
}

std::string renderPin(const std::vector<PinEntry>& entries) {
  std::string out(kPinHeader);
  out += "\n# Written by a node rollback. It is removed by the next rollout\n"
         "# (kelvctl update --clear-pin), and by nothing else.\n";
  for (const auto& e : entries)
    out += "\nPackage: " + e.Package + "\nPin: version " + e.Version + "\nPin-Priority: 1001\n";
  return out;
}

namespace {

// Refuses to go on when the file at the pin's path is not ours.
base::Error ownedOrAbsent() {
  auto cur = readPin();
  if (!cur) return cur.error();
  if (cur->Foreign) return base::Errorf("%s was not written by kelvctl; leaving it as it is", pinPath());
  return {};
}

}  // namespace

base::Error writePin(std::vector<PinEntry> entries) {
  if (entries.empty()) return clearPin();
  if (auto err = ownedOrAbsent()) return err;
  // Merging with an empty list replaces the pins on disk, drops duplicate packages and sorts by
  // name, so the same set renders to the same bytes.
  return sys::WriteFileIfChanged(pinPath(), renderPin(mergePins({}, entries)), 0644).err;
}

base::Error clearPin() {
  if (auto err = ownedOrAbsent()) return err;
  // A file that is already gone counts as cleared.
  if (::unlink(pinPath().c_str()) != 0 && errno != ENOENT) return base::PathError("remove", pinPath(), errno);
  return {};
}

std::vector<PinEntry> mergePins(const std::vector<PinEntry>& existing, const std::vector<PinEntry>& added) {
  std::map<std::string, std::string, std::less<>> by;
  // The added list comes second, so its version wins: existing a=1 and added a=2 give a=2.
  for (const auto* list : {&existing, &added})
    for (const auto& e : *list) by[e.Package] = e.Version;
  std::vector<PinEntry> out;
  out.reserve(by.size());
  for (auto& [pkg, ver] : by) out.push_back({pkg, ver});
  return out;
}

std::string orNothing(const std::vector<std::string>& items, std::string_view fallback) {
  if (items.empty()) return std::string(fallback);
  constexpr size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < items.size() && i < kShown; i++) {
    if (i) out += ", ";
    out += items[i];
  }
  // Ten items show the first eight, then " (+2 older)".
  if (items.size() > kShown) out += base::Sprintf(" (+%d older)", static_cast<int>(items.size() - kShown));
  return out;
}

}  // namespace kelvra::update
