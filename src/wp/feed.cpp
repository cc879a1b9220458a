/*
 * Loads the vulnerability feed from disk and files its affected entries under keys of type and
 * slug. LoadWPFeed reads, decodes and checks the format; Index then builds the map in one pass
 * over the advisories. A lookup has to form its key with wpFeedKey or setFeedKey, the same code
 * that filed the entries, and the feed's advisories must stay in place while the index is used.
 */
#include "wp/feed.hpp"

#include <algorithm>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "state/tables.hpp"
#include "wp/version.hpp"

namespace kelvra::wp {

std::pair<WPFeedSource, bool> WPFeed::SourceByID(std::string_view id) const {
  for (const WPFeedSource& s : Sources)
    if (s.ID == id) return {s, true};
  return {WPFeedSource{}, false};
}

std::vector<std::string> WPFeed::Attributions() const {
  std::set<std::string> texts;
  for (const WPFeedSource& s : Sources) {
    std::string_view t = base::ascii::TrimSpace(s.Attribution);
    if (!t.empty()) texts.emplace(t);
  }
  return {texts.begin(), texts.end()};
}

void setFeedKey(std::string& key, std::string_view type, std::string_view slug) {
  key.assign(type);
  key += ':';
  // Only the slug is folded, and only A to Z: "plugin" with "My-Forms" gives "plugin:my-forms".
  for (char c : slug) key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

WPFeedHit WPFeedHit::Of(const WPAdvisory& a, const WPAffected& e) {
  WPFeedHit h{.advisory = &a, .entry = &e};
  // A ':' in the type makes the key ambiguous: type "a:b" with slug "c" and type "a" with slug
  // "b:c" both give "a:b:c".
  h.keyed = e.Type.find(':') == std::string::npos;
  // Both bounds are held or neither, as one flag covers them: with a 16-byte To, a short From is
  // read from the entry as well.
  if (e.From.size() <= kShortBound && e.To.size() <= kShortBound) {
    h.held = true;
    h.fromInclusive = e.FromInclusive;
    h.toInclusive = e.ToInclusive;
    h.fromLen = static_cast<unsigned char>(e.From.size());
    h.toLen = static_cast<unsigned char>(e.To.size());
    e.From.copy(h.from, e.From.size());
    e.To.copy(h.to, e.To.size());
    h.fromOpen = wpOpenBound(e.From);
    h.toOpen = wpOpenBound(e.To);
  }
  return h;
}

std::string wpFeedKey(std::string_view type, std::string_view slug) {
  std::string key;
  setFeedKey(key, type, slug);
  return key;
}

WPFeedIndex WPFeed::Index() const {
  WPFeedIndex index;
  index.reserve(Advisories.size());
  std::string key;
  for (const WPAdvisory& a : Advisories)
    for (const WPAffected& e : a.Affected) {
      setFeedKey(key, e.Type, e.Slug);
      index[key].push_back(WPFeedHit::Of(a, e));
    }
  return index;
}

std::string wpFeedDir() { return paths::At(std::string(state::kWPVuln)); }
std::string wpFeedPath() { return wpFeedDir() + "/feed.json"; }

base::Result<WPFeed> LoadWPFeed() {
  const std::string path = wpFeedPath();
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto feed = DecodeWPFeed(*text);
  if (!feed) return base::Fail(base::Errorf("%s is unreadable: %w", path, feed.error()));
  // Has to come before any other use of the feed, since decoding another format fills in the
  // format alone.
  if (feed->Format != kWPFeedFormat)
    return base::Fail(base::Errorf(
        "%s is format %d and this kelvctl reads format %d — upgrade the node, or the mirror is publishing a newer "
        "feed than the fleet can read",
        path, feed->Format, kWPFeedFormat));
  return feed;
}

}  // namespace kelvra::wp
