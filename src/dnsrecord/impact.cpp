/*
 * Answers the questions that the rules about a planned DNS change ask of a zone, and orders and
 * words the findings they return. newImpactContext takes over a copy of the zone and indexes its
 * names, and the queries then go through that index to positions in the context's own rrsets.
 * Queries about the state after a write look at the planned records first and at the zone second.
 * Names are compared as absolute, lower-case names, so callers may pass them with or without the
 * final dot.
 */
#include "dnsrecord/impact.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "dnsrecord/text.hpp"

namespace kelvra::dnsrecord {
namespace {

struct levelRow {
  std::string_view level;
  int rank;
};
// A lower rank sorts first. A level missing from this table gets 0 from levelRank and so lands
// ahead of "blocking", which is where "error" ends up.
constexpr std::array<levelRow, 4> kLevels = {{{"blocking", 1}, {"warning", 2}, {"advice", 3}, {"info", 4}}};

std::string lowerFQDN(std::string_view name) { return base::ascii::ToLower(dns::FQDN(name)); }

}  // namespace

bool DNSImpact::Blocking() const { return Level == "blocking" || Level == "error"; }

int levelRank(std::string_view level) {
  for (const auto& row : kLevels)
    if (row.level == level) return row.rank;
  return 0;
}

// Duplicates go before the sort, so the finding raised first is the one kept. Message is not part
// of the key: two findings that differ only in wording collapse into one. The stable sort leaves
// findings of equal rank in the order the rules raised them.
std::vector<DNSImpact> sortImpacts(std::vector<DNSImpact> findings) {
  std::set<std::string> seen;
  std::vector<DNSImpact> kept;
  for (auto& f : findings)
    if (seen.insert(f.Level + "|" + f.Code + "|" + f.Subject).second) kept.push_back(std::move(f));
  std::stable_sort(kept.begin(), kept.end(),
                   [](const DNSImpact& a, const DNSImpact& b) { return levelRank(a.Level) < levelRank(b.Level); });
  return kept;
}

std::string impactCodes(const std::vector<DNSImpact>& findings) {
  std::vector<std::string> codes;
  for (const auto& f : findings)
    if (std::find(codes.begin(), codes.end(), f.Code) == codes.end()) codes.push_back(f.Code);
  return dns::Join(codes, ", ");
}

// Parts are cut, not rounded: 90 gives "90 seconds (1 minutes)". For 5400 the hours are 5400 /
// 3600 = 1 and the minutes 5400 % 3600 / 60 = 1800 / 60 = 30.
std::string humanSeconds(int64_t s) {
  if (s <= 0) return "an unknown time";
  if (s < 60) return base::Sprintf("%d seconds", s);
  if (s < 3600) return base::Sprintf("%d %s (%d minutes)", s, "seconds", s / 60);
  return base::Sprintf("%d %s (%d hours %d minutes)", s, "seconds", s / 3600, s % 3600 / 60);
}

DNSImpact propagationImpact(std::string_view name, std::string_view type, int64_t ttl, const dns::RRSet* current) {
  DNSImpact f{.Level = "info", .Code = "cached_answers_outlive_the_change",
              .Subject = base::Sprintf("%s %s", bare(name), type)};
  if (current && current->TTL > 0)
    f.Message = base::Sprintf(
        "this nameserver answers with the new value from the moment it is saved. A resolver that already asked keeps "
        "the answer it has for up to %s — the TTL that was being served — and this node cannot see what any "
        "resolver holds.",
        humanSeconds(current->TTL));
  else
    f.Message = base::Sprintf(
        "this name and type answer nothing today, so there is no earlier answer to expire; a resolver that asks "
        "after the save is served the new value with a TTL of %s. What any individual resolver holds is not "
        "visible from here.",
        humanSeconds(ttl));
  return f;
}

nameIndex::nameIndex(const dns::Zone& zone) {
  std::unordered_map<std::string, std::string> spelling;  // names holding records
  std::vector<std::string> order;
  for (size_t i = 0; i < zone.RRsets.size(); i++) {
    const auto& set = zone.RRsets[i];
    std::string key = lowerFQDN(set.Name);
    byName_[key].push_back(i);
    // A set without records can still be found by name through at(), but it does not make its name
    // count as existing for below() or for the wildcard flag.
    if (set.Records.empty()) continue;
    std::string spelled(bare(dns::FQDN(set.Name)));
    if (bare(set.Name).starts_with("*.")) wildcard_ = true;
    if (spelling.emplace(key, std::move(spelled)).second) order.push_back(key);
  }
  for (const auto& key : order) reversed_.emplace_back(std::string(key.rbegin(), key.rend()), spelling[key]);
  std::sort(reversed_.begin(), reversed_.end());
}

const std::vector<size_t>& nameIndex::at(std::string_view name) const {
  // The result is a reference, so a miss needs an empty list that outlives the call.
  static const std::vector<size_t> none;
  auto it = byName_.find(lowerFQDN(name));
  return it == byName_.end() ? none : it->second;
}

std::vector<std::string> nameIndex::below(std::string_view name) const {
  std::string suffix = "." + lowerFQDN(name);
  std::string prefix(suffix.rbegin(), suffix.rend());
  std::vector<std::string> out;
  auto it = std::lower_bound(reversed_.begin(), reversed_.end(), std::make_pair(prefix, std::string()));
  for (; it != reversed_.end() && it->first.starts_with(prefix); ++it) out.push_back(it->second);
  return out;
}

impactContext newImpactContext(std::string_view zone, dns::Zone content, const dns::Provider* provider,
                               std::optional<state::NodeState> node, std::optional<state::DNSState> dns) {
  std::string_view z = zone;
  if (z.ends_with('.')) z.remove_suffix(1);
  impactContext ctx;
  ctx.Zone = base::ascii::ToLower(z);
  ctx.Content = std::move(content);
  ctx.Provider = provider ? provider->Name() : "";
  ctx.Node = std::move(node);
  ctx.DNS = std::move(dns);
  if (auto d = state::LoadDomain(ctx.Zone)) ctx.Site = std::move(*d);
  // Must come after Content is set, and must read ctx.Content because the parameter has been moved
  // from. The index holds positions, not pointers, so it stays right when the context is copied or
  // moved.
  ctx.Index = std::make_shared<nameIndex>(ctx.Content);
  return ctx;
}

bool apexOf(std::string_view zone, std::string_view name) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::ascii::EqualFold(zone, name);
}

// `"LetsEncrypt.org; accounturi=x"` is cut to letsencrypt.org and matches that issuer. A value
// that is empty or starts with ";" names no issuer and covers none.
bool caaValueCovers(std::string_view value, std::string_view issuer) {
  std::string v = base::ascii::ToLower(base::ascii::TrimSpace(trimQuotes(value)));
  std::string_view s = v;
  if (size_t semi = s.find(';'); semi != std::string_view::npos) s = base::ascii::TrimSpace(s.substr(0, semi));
  return !s.empty() && s == base::ascii::ToLower(issuer);
}

int spfLookupCount(std::string_view policy) {
  int n = 0;
  for (const auto& field : dns::Fields(policy)) {
    std::string t = base::ascii::ToLower(field);
    size_t q = t.find_first_not_of("+-~?");
    t.erase(0, q == std::string::npos ? t.size() : q);
    if (t.starts_with("include:") || t.starts_with("ptr") || t.starts_with("exists:") || t.starts_with("redirect=") ||
        t == "a" || t == "mx" || t.starts_with("a:") || t.starts_with("mx:") || t.starts_with("a/") ||
        t.starts_with("mx/"))
      n++;
  }
  return n;
}

const nameIndex& impactContext::index() const {
  if (!Index) Index = std::make_shared<nameIndex>(Content);
  return *Index;
}

// The pointer goes into Content and lasts as long as that is unchanged. The set found may hold no
// records, so callers test for that separately.
const dns::RRSet* impactContext::find(std::string_view name, std::string_view type) const {
  for (size_t i : index().at(name))
    if (base::ascii::EqualFold(Content.RRsets[i].Type, type)) return &Content.RRsets[i];
  return nullptr;
}

// A plan for this name and type wins even when it leaves no records; the zone's present set is not
// used as a fallback then.
std::vector<dns::Record> impactContext::recordsAfter(std::string_view name, std::string_view type) const {
  if (Planned && base::ascii::EqualFold(dns::FQDN(Planned->Name), dns::FQDN(name)) &&
      base::ascii::EqualFold(Planned->Type, type))
    return Planned->Records;
  if (const auto* set = find(name, type)) return set->Records;
  return {};
}

std::string impactContext::acmeProfileName() const {
  std::string p = Node ? base::ascii::ToLower(base::ascii::TrimSpace(Node->ACME.Profile)) : "";
  return p.empty() ? "letsencrypt" : p;
}

// Any other profile gives "", meaning the issuer is unknown, not that none is allowed.
std::string impactContext::caaIssuer() const {
  std::string p = acmeProfileName();
  return p == "letsencrypt" || p == "letsencrypt-staging" ? std::string(kLetsEncryptCAAIssuer) : "";
}

std::vector<std::string> impactContext::otherTypesAt(std::string_view name, std::string_view type) const {
  static const std::set<std::string, std::less<>> kNeverBeside = {"SOA",   "RRSIG",  "NSEC",   "NSEC3",
                                                                  "NSEC3PARAM", "DNSKEY", "CDS", "CDNSKEY"};
  std::string want = upper(type);
  std::vector<std::string> out;
  for (size_t i : index().at(name)) {
    const auto& set = Content.RRsets[i];
    std::string t = upper(set.Type);
    if (set.Records.empty() || t == want || kNeverBeside.contains(t)) continue;
    out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool impactContext::hasWildcard() const { return index().anyWildcard(); }

std::string impactContext::aliasTargetOf(std::string_view name) const {
  for (const char* type : {"CNAME", "ALIAS"})
    if (const auto* set = find(name, type); set && !set->Records.empty()) return dns::FQDN(set->Records[0].Content);
  return "";
}

std::vector<std::string> impactContext::namesUnder(std::string_view name, int* total) const {
  std::vector<std::string> names = index().below(name);
  std::sort(names.begin(), names.end());
  // Taken before the list is cut: 8 names give total 8 and six entries, the last being "and 3
  // more".
  if (total) *total = static_cast<int>(names.size());
  if (names.size() > 5) {
    size_t more = names.size() - 5;
    names.resize(5);
    names.push_back(base::Sprintf("and %d more", more));
  }
  return names;
}

bool impactContext::inThisZone(std::string_view name) const {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string n = base::ascii::ToLower(name);
  // The added dot stops notexample.com from passing as part of example.com.
  return n == Zone || n.ends_with("." + Zone);
}

bool impactContext::hasAddress(std::string_view name) const {
  for (size_t i : index().at(name)) {
    const auto& set = Content.RRsets[i];
    std::string t = upper(set.Type);
    if (!set.Records.empty() && (t == "A" || t == "AAAA" || t == "ALIAS")) return true;
  }
  return false;
}

// TXT and SPF records are added together, so one policy in each type counts as 2.
int impactContext::countSPFAt(std::string_view name) const {
  int n = 0;
  for (const char* type : {"TXT", "SPF"})
    for (const auto& r : recordsAfter(name, type))
      if (base::ascii::ToLower(trimQuotes(r.Content)).starts_with("v=spf1")) n++;
  return n;
}

// One matching issue or issuewild record is enough. False is also the answer when there are no CAA
// records, a state that restricts no issuer, so a caller has to tell the two apart.
bool impactContext::caaSetWouldPermit(std::string_view name, std::string_view issuer) const {
  for (const auto& r : recordsAfter(name, "CAA")) {
    auto f = dns::Fields(r.Content);
    if (f.size() <= 2) continue;
    if (!base::ascii::EqualFold(f[1], "issue") && !base::ascii::EqualFold(f[1], "issuewild")) continue;
    if (caaValueCovers(trimQuotes(f[2]), issuer)) return true;
  }
  return false;
}

}  // namespace kelvra::dnsrecord
