// The WordPress vulnerability feed as the node keeps it,
// /var/lib/kelvra/wp/vuln/feed.json: the published file of advisories, each
// naming the core, plugin or theme versions it affects, stored byte for byte
// as it was verified (vulnsync.hpp writes it; nothing else does). This
// program reads format 1; unknown keys are ignored and times are RFC 3339.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::wp {

// The feed format this program reads.
inline constexpr int64_t kWPFeedFormat = 1;

struct WPFeedSource {
  std::string ID, Name, URL, License, Attribution;
  base::Time FetchedAt;
  int64_t Records = 0;
  bool Fixture = false;
};
KV_RECORD(WPFeedSource, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(URL, R"(json:"url,omitempty")"), KV_FIELD(License, R"(json:"license,omitempty")"),
          KV_FIELD(Attribution, R"(json:"attribution,omitempty")"), KV_FIELD(FetchedAt, R"(json:"fetched_at")"),
          KV_FIELD(Records, R"(json:"records")"), KV_FIELD(Fixture, R"(json:"fixture,omitempty")"));

// One affected component and version range. Type is "core", "plugin" or
// "theme" (compared exactly); the slug is compared ignoring case; an empty or
// "*" bound is open.
struct WPAffected {
  std::string Type, Slug, Name, From;
  bool FromInclusive = false;
  std::string To;
  bool ToInclusive = false;
  std::string PatchedIn;  // the first fixed version; empty when no fix is published
};
KV_RECORD(WPAffected, KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Slug, R"(json:"slug")"),
          KV_FIELD(Name, R"(json:"name,omitempty")"), KV_FIELD(From, R"(json:"from,omitempty")"),
          KV_FIELD(FromInclusive, R"(json:"from_inclusive")"), KV_FIELD(To, R"(json:"to,omitempty")"),
          KV_FIELD(ToInclusive, R"(json:"to_inclusive")"), KV_FIELD(PatchedIn, R"(json:"patched_in,omitempty")"));

struct WPAdvisory {
  std::string ID, Source, CVE, Title, Severity;
  double CVSS = 0;
  std::string CWE;
  base::Time Published, Updated;
  std::string Reference;
  std::vector<WPAffected> Affected;
};
KV_RECORD(WPAdvisory, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(CVE, R"(json:"cve,omitempty")"), KV_FIELD(Title, R"(json:"title")"),
          KV_FIELD(Severity, R"(json:"severity")"), KV_FIELD(CVSS, R"(json:"cvss,omitempty")"),
          KV_FIELD(CWE, R"(json:"cwe,omitempty")"), KV_FIELD(Published, R"(json:"published")"),
          KV_FIELD(Updated, R"(json:"updated")"), KV_FIELD(Reference, R"(json:"reference,omitempty")"),
          KV_FIELD(Affected, R"(json:"affected")"));

// One affected entry of an advisory, as pointers into the feed they came
// from (which must outlive the index). Matching reads the entries of a key
// and goes to an advisory only for a match: the advisories lie all over
// the feed.
struct WPFeedHit {
  const WPAdvisory* advisory = nullptr;
  const WPAffected* entry = nullptr;
  const WPAdvisory* operator->() const { return advisory; }

  // What matching reads of the entry, held in the hit when the bounds are
  // short (most are), so that the hits of a key are read without going to
  // entries all over the feed: `held`, the range; `keyed`, the entry's type
  // holds no ':' (then the key alone says the entry is for the type and
  // slug it was looked up by).
  static constexpr size_t kShortBound = 15;
  bool held = false, keyed = false;
  bool fromInclusive = false, toInclusive = false;
  bool fromOpen = false, toOpen = false;  // wpOpenBound of each, when held
  unsigned char fromLen = 0, toLen = 0;
  char from[kShortBound] = {}, to[kShortBound] = {};
  std::string_view From() const { return held ? std::string_view(from, fromLen) : std::string_view(entry->From); }
  std::string_view To() const { return held ? std::string_view(to, toLen) : std::string_view(entry->To); }
  static WPFeedHit Of(const WPAdvisory& a, const WPAffected& e);
};
// The entries filed under one "<type>:<slug in lower case>" key.
using WPFeedIndex = std::unordered_map<std::string, std::vector<WPFeedHit>>;

struct WPFeed {
  int64_t Format = 0;
  base::Time GeneratedAt;
  std::vector<WPFeedSource> Sources;
  std::vector<WPAdvisory> Advisories;

  // The first source of exactly this id, and true; else an empty one and false.
  std::pair<WPFeedSource, bool> SourceByID(std::string_view id) const;
  // The distinct attribution texts of the sources, trimmed, empty ones left
  // out, in byte order.
  std::vector<std::string> Attributions() const;
  // Every advisory under the key of each of its affected entries, in feed
  // order: an advisory naming one component in two entries stands twice.
  WPFeedIndex Index() const;
};
KV_RECORD(WPFeed, KV_FIELD(Format, R"(json:"format")"), KV_FIELD(GeneratedAt, R"(json:"generated_at")"),
          KV_FIELD(Sources, R"(json:"sources")"), KV_FIELD(Advisories, R"(json:"advisories")"));

// The key a component is filed under: "<type>:<slug in lower case>".
std::string wpFeedKey(std::string_view type, std::string_view slug);
// The same key into `key`, reusing its storage.
void setFeedKey(std::string& key, std::string_view type, std::string_view slug);

// /var/lib/kelvra/wp/vuln and its feed.json.
std::string wpFeedDir();
std::string wpFeedPath();

// The bytes of a feed as a WPFeed, or the parse error. A feed of another
// format than kWPFeedFormat gives its format alone, whatever else it holds
// (its layout may differ); the caller checks it.
base::Result<WPFeed> DecodeWPFeed(std::string_view text);
// The feed on disk. A missing file gives the file system's not-found error
// unchanged (Is ErrNotExist), so a node without a feed tells apart from one
// with a broken feed; text that does not parse is "<path> is unreadable: "
// with the parse error as cause, and another format says to upgrade.
base::Result<WPFeed> LoadWPFeed();

}  // namespace kelvra::wp
