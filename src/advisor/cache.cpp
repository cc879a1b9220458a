#include "advisor/cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::advisor {

namespace {

constexpr const char* kReplication = "replication";
// The sections in the order the advisor writes them.
constexpr std::array<std::string_view, 7> kSections = {"rbl", "eol", "opcache", "ssh", "mail", "replication", "apps"};

size_t rank(std::string_view section) {
  return static_cast<size_t>(std::find(kSections.begin(), kSections.end(), section) - kSections.begin());
}

}  // namespace

bool AdvisorProbe::Stale(base::Duration interval, base::Time now) const {
  return CheckedAt && now.Sub(*CheckedAt) > interval;
}

double AdvisorReplicationPeer::LagSeconds(base::Time now) const {
  if (!BehindSince) return 0;
  double lag = now.Sub(*BehindSince).SecondsF();
  return lag > 0 ? lag : 0;
}

std::string AdvisorCachePath() { return paths::VarLib() + "/advisor/cache.json"; }

AdvisorCache LoadAdvisorCache() {
  AdvisorCache cache;
  auto text = base::ReadFile(AdvisorCachePath());
  if (!text) return cache;
  auto doc = base::ParseJSON(*text);
  if (!doc || doc->kind != base::Node::Kind::Map) return cache;
  cache.Document = std::move(*doc);
  if (const base::Node* section = cache.Document.Find(kReplication))
    if (!base::DecodeJSON(*section, &cache.Replication, base::TypeOf<AdvisorReplication>()))
      cache.Replication = {};
  return cache;
}

base::Error SaveAdvisorCache(const AdvisorCache& cache) {
  base::Node doc = cache.Document.kind == base::Node::Kind::Map ? cache.Document : base::Node::Map();
  base::Node section = base::EncodeJSON(base::RefOf(cache.Replication));
  auto& members = doc.members;
  auto at = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == kReplication; });
  if (at != members.end()) {
    at->second = std::move(section);
  } else {
    // A new section goes before the first one that follows it in the advisor's order.
    size_t mine = rank(kReplication);
    auto next = std::find_if(members.begin(), members.end(), [&](const auto& m) { return rank(m.first) > mine; });
    members.insert(next, {kReplication, std::move(section)});
  }
  std::string dir = paths::VarLib() + "/advisor";
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  if (::chmod(dir.c_str(), 0750) != 0) return base::PathError("chmod", dir, errno);
  // A temporary name of this writer's own (O_EXCL), flushed, then renamed.
  if (auto r = base::WriteFileAtomic(AdvisorCachePath(), base::WriteJSON(doc, {.indent = 2}) + "\n", 0600); !r)
    return r.error();
  return nullptr;
}

}  // namespace kelvra::advisor
