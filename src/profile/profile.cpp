/*
 * Finds a profile by name, parses it and renders its drop-in templates for a given amount of
 * memory. LoadNodeProfile takes its text from ProfileSource, which prefers a local file to a
 * preset; Resolve then passes each drop-in through renderProfileText, where templates can call
 * memPct, memClamp and memSlots. Loading leaves the templates unrendered, so a caller that wants
 * usable drop-ins has to call Resolve afterwards. Failures come back as errors in the Result.
 */
#include "profile/profile.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "profile/builtin_presets.hpp"
#include "tmpl/template.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kLocalDir = "/etc/kelvra/profiles";

// Matches the full file name, ".yaml" included. The view points into the built-in content, so
// ProfileSource copies it into a string.
std::optional<std::string_view> preset(std::string_view file) {
  for (const sys::BuiltinFile& f : BuiltinPresets())
    if (f.name == file) return f.content;
  return std::nullopt;
}

bool validPercent(int64_t p) { return p >= 1 && p <= 90; }

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

bool Equal(const WordPressDefaults& a, const WordPressDefaults& b) {
  return a.ObjectCache == b.ObjectCache && a.Plugins == b.Plugins;
}

bool Empty(const WordPressDefaults& w) { return w.ObjectCache.empty() && w.Plugins.empty(); }

// The set sorts the names and merges a local file with the preset it overrides. A directory that
// cannot be read is no error; the presets are listed alone.
std::vector<std::string> ProfileNames() {
  std::set<std::string> names;
  for (const sys::BuiltinFile& f : BuiltinPresets())
    if (f.name.size() > 5 && f.name.ends_with(".yaml")) names.insert(std::string(f.name.substr(0, f.name.size() - 5)));
  if (auto entries = base::ReadDir(paths::At(kLocalDir))) {
    for (const base::DirEntry& e : *entries)
      if (!e.dir && e.name.ends_with(".yaml")) names.insert(e.name.substr(0, e.name.size() - 5));
  }
  return {names.begin(), names.end()};
}

base::Result<ProfileText> ProfileSource(const std::string& name) {
  const std::string norm = base::ascii::ToLower(base::ascii::TrimSpace(name));
  // The name becomes part of a path, so separators and dots are refused: "../x" and "a.b" both
  // fail, while " Shared " has already become "shared".
  if (norm.empty() || norm.find_first_of("/\\.") != std::string::npos)
    return base::Fail(base::Errorf("invalid profile name %q", name));
  const std::string local = std::string(kLocalDir) + "/" + norm + ".yaml";
  // Reading goes through paths::At, but the source reported is the path without that root.
  if (auto text = base::ReadFile(paths::At(local))) return ProfileText{*text, local};
  if (auto text = preset(norm + ".yaml")) return ProfileText{std::string(*text), kPresetSource};
  return base::Fail(base::Errorf("unknown profile %q — this node offers %s", name, join(ProfileNames())));
}

base::Result<NodeProfile> LoadNodeProfile(const std::string& name) {
  auto src = ProfileSource(name);
  if (!src) return base::Fail(src.error());
  const std::string norm = base::ascii::ToLower(base::ascii::TrimSpace(name));
  NodeProfile p;
  if (auto r = yaml::Unmarshal(src->text, p); !r) return base::Fail(base::Errorf("profile %s: %w", name, r.error()));
  if (p.Name.empty()) p.Name = norm;
  // The comparison is exact and norm is lower case, so odd.yaml may leave the name out or say
  // "odd", but "Odd" is refused.
  if (p.Name != norm)
    return base::Fail(
        base::Errorf("profile %s declares the name %q — rename the file or the field so the two agree", name, p.Name));
  // Sorted here so that later comparisons do not depend on the order in the YAML; roles keep
  // theirs.
  std::sort(p.Tools.begin(), p.Tools.end());
  return p;
}

// Without drop-ins the memory is never looked at, so an unknown size does no harm. Otherwise the
// first template that fails ends the whole call, and p itself is not changed.
base::Result<NodeProfile> Resolve(const NodeProfile& p, int64_t memoryMB) {
  if (p.Dropins.empty()) return p;
  std::map<std::string, std::string> rendered;
  for (const auto& [target, text] : p.Dropins) {
    // The label names profile and target, so an error reads like "profile template shared:php:
    // ...".
    auto out = renderProfileText(p.Name + ":" + target, text, memoryMB);
    if (!out) return base::Fail(out.error());
    rendered[target] = std::move(*out);
  }
  NodeProfile copy = p;
  copy.Dropins = std::move(rendered);
  return copy;
}

base::Result<std::string> renderProfileText(const std::string& name, const std::string& text, int64_t memoryMB) {
  // The memory is captured, so a template passes just the remaining arguments. The number beside
  // each name has to match the arguments its lambda indexes.
  std::vector<tmpl::IntFunc> funcs = {
      {"memPct", 1, [memoryMB](std::span<const int64_t> a) { return memPct(memoryMB, a[0]); }},
      {"memClamp", 3, [memoryMB](std::span<const int64_t> a) { return memClamp(memoryMB, a[0], a[1], a[2]); }},
      {"memSlots", 2, [memoryMB](std::span<const int64_t> a) { return memSlots(memoryMB, a[0], a[1]); }},
  };
  auto t = tmpl::Template::Parse(name, text, std::move(funcs));
  if (!t) return base::Fail(base::Errorf("profile template %s: %w", name, t.error()));
  std::string out;
  if (auto r = t->Execute(out, ProfileFacts{.MemoryMB = memoryMB}); !r)
    return base::Fail(base::Errorf("profile template %s: %w", name, r.error()));
  return out;
}

base::Result<int64_t> memPct(int64_t m, int64_t p) {
  if (!validPercent(p)) return base::Fail(base::Errorf("memPct takes a percentage between 1 and 90, got %d", p));
  if (m <= 0) return base::Fail(base::Errorf("this node's total memory is not known, so memPct %d cannot be sized", p));
  // Rounded down to a multiple of 64: 25 percent of 4096 gives 1024.
  int64_t v = m * p / 100 / 64 * 64;
  // Keeps at least 256 MB out of the result: 90 percent of 1024 rounds to 896, which is cut to
  // 768. The floor of 128 on the return comes last and wins on very small machines.
  if (v > m - 256) v = (m - 256) / 64 * 64;
  return std::max<int64_t>(v, 128);
}

base::Result<int64_t> memClamp(int64_t m, int64_t p, int64_t min, int64_t max) {
  if (!validPercent(p)) return base::Fail(base::Errorf("memClamp takes a percentage between 1 and 90, got %d", p));
  if (min <= 0 || max < min) return base::Fail(base::Errorf("memClamp needs 0 < min <= max, got min %d max %d", min, max));
  if (m <= 0) return base::Fail(base::Errorf("this node's total memory is not known, so memClamp %d cannot be sized", p));
  // Only the share is rounded, to a multiple of 8; the bounds are returned as given. 10 percent of
  // 4096 is 409, so 408, but with max 300 the result is 300.
  int64_t v = m * p / 100 / 8 * 8;
  return std::min(std::max(v, min), max);
}

base::Result<int64_t> memSlots(int64_t m, int64_t p, int64_t slotMB) {
  if (!validPercent(p)) return base::Fail(base::Errorf("memSlots takes a percentage between 1 and 90, got %d", p));
  if (slotMB <= 0) return base::Fail(base::Errorf("memSlots needs the size of one slot in megabytes, got %d", slotMB));
  if (m <= 0) return base::Fail(base::Errorf("this node's total memory is not known, so memSlots %d cannot be sized", p));
  // Whole slots that fit in the share: 50 percent of 4096 is 2048, and slots of 60 MB give 34. The
  // result stays within 4 and 512, so a small machine can get more slots than its share holds.
  int64_t v = m * p / 100 / slotMB;
  return std::clamp<int64_t>(v, 4, 512);
}

}  // namespace kelvra::profile
