// The impact engine: coded findings about what one planned rrset change will
// do, the context every rule reads, the rules for writes (provider, shape,
// wildcard, chain and per-type rules; MX, TXT and CAA in mail_rules), the
// rules for removals (removal_rules) and the two assessments (assess).
// Everything here is a pure function of the context and the plan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/record.hpp"
#include "dns/model.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::dnsrecord {

// The CAA identifier that Let's Encrypt publishes; the issuer of the
// "letsencrypt" and "letsencrypt-staging" profiles.
inline constexpr std::string_view kLetsEncryptCAAIssuer = "letsencrypt.org";

// One coded finding. Callers act on Level and Code, never on Message.
struct DNSImpact {
  std::string Level;  // "blocking", "warning", "advice" or "info"
  std::string Code;
  std::string Subject;
  std::string Message;

  // "blocking", or "error" (which no rule raises but counts as blocking).
  bool Blocking() const;
};
KV_RECORD(DNSImpact, KV_FIELD(Level, R"(json:"level")"), KV_FIELD(Code, R"(json:"code")"),
          KV_FIELD(Subject, R"(json:"subject,omitempty")"), KV_FIELD(Message, R"(json:"message")"));

// 1 blocking, 2 warning, 3 advice, 4 info; 0 for any other level.
int levelRank(std::string_view level);
// The first finding of each level|code|subject, stably sorted by rank.
std::vector<DNSImpact> sortImpacts(std::vector<DNSImpact> findings);
// The codes, each once in order of first appearance, joined with ", ".
std::string impactCodes(const std::vector<DNSImpact>& findings);
// The info finding about answers resolvers already hold.
DNSImpact propagationImpact(std::string_view name, std::string_view type, int64_t ttl, const dns::RRSet* current);
// "45 seconds", "300 seconds (5 minutes)", "5400 seconds (1 hours 30 minutes)".
std::string humanSeconds(int64_t seconds);

// The plan of one write into one rrset.
struct plannedRecord {
  std::string Name;  // absolute, in the caller's case
  std::string Type;  // upper case
  int64_t TTL = 0;
  std::string Content;                // the value written, normalised
  std::vector<dns::Record> Existing;  // the rrset's records now
  std::vector<dns::Record> Records;   // its records after the write
  bool Replaces = false;
  std::optional<dns::RRSet> Current;
};

// The plan of one removal from one rrset.
struct plannedRemoval {
  std::string Name;
  std::string Type;
  int64_t TTL = 0;
  std::vector<dns::Record> Removed;
  std::vector<dns::Record> Keep;
  bool Whole = false;
  dns::RRSet Current;
};

// The zone's rrsets by lower-cased absolute name, in zone order; built once
// per context so that no query walks the whole zone.
class nameIndex {
 public:
  explicit nameIndex(const dns::Zone& zone);
  // Indices into zone.RRsets of the sets at `name`, in zone order.
  const std::vector<size_t>& at(std::string_view name) const;
  // Distinct lower-cased names strictly below `name` that hold records, each
  // with the zone's spelling of its first set holding records.
  std::vector<std::string> below(std::string_view name) const;
  bool anyWildcard() const { return wildcard_; }

 private:
  std::unordered_map<std::string, std::vector<size_t>> byName_;
  // Reversed lower-cased names of sets holding records, sorted, each with
  // the first spelling (no trailing dot).
  std::vector<std::pair<std::string, std::string>> reversed_;
  bool wildcard_ = false;
};

// The read-only view every rule gets.
struct impactContext {
  std::string Zone;  // lower case, no trailing dot
  dns::Zone Content;
  std::string Provider;  // the provider's Name(), "" for none
  std::optional<state::NodeState> Node;
  std::optional<state::DNSState> DNS;
  std::optional<state::Domain> Site;
  std::optional<plannedRecord> Planned;
  // The name index of Content, made by newImpactContext (or on first use);
  // Content is not changed once it is made.
  mutable std::shared_ptr<const nameIndex> Index;

  const nameIndex& index() const;

  // Queries shared by the rule families.
  const dns::RRSet* find(std::string_view name, std::string_view type) const;
  std::vector<dns::Record> recordsAfter(std::string_view name, std::string_view type) const;
  std::string acmeProfileName() const;
  // The CAA identifier of the node's certificate authority, "" when unknown.
  std::string caaIssuer() const;
  std::vector<std::string> otherTypesAt(std::string_view name, std::string_view type) const;
  bool hasWildcard() const;
  std::string aliasTargetOf(std::string_view name) const;
  // Up to five names, then "and N more"; *total gets the number of names.
  std::vector<std::string> namesUnder(std::string_view name, int* total = nullptr) const;
  bool inThisZone(std::string_view name) const;
  bool hasAddress(std::string_view name) const;
  int countSPFAt(std::string_view name) const;
  bool caaSetWouldPermit(std::string_view name, std::string_view issuer) const;

  // Rules for writes.
  std::vector<DNSImpact> providerImpacts(std::string_view type, std::string_view name, int64_t ttl,
                                         bool proxied) const;
  std::vector<DNSImpact> shapeImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> typeImpacts(const plannedRecord& p) const;
  // The write form (removal false) and the removal form of the wildcard rule.
  std::vector<DNSImpact> wildcardImpacts(std::string_view name, std::string_view type, bool removal) const;
  std::vector<DNSImpact> loopImpacts(std::string_view name, std::string_view type, std::string_view content) const;
  std::vector<DNSImpact> addressImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> aliasImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> nsImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> srvImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> dsImpacts(const plannedRecord& p) const;
  std::vector<DNSImpact> mxImpacts(std::string_view name, std::string_view content) const;
  std::vector<DNSImpact> txtImpacts(std::string_view name, std::string_view content) const;
  std::vector<DNSImpact> caaImpacts(std::string_view name, std::string_view content) const;

  // Rules for removals: at most one finding per type; TXT and SPF through
  // the TXT policy rules, which raise exactly one.
  std::vector<DNSImpact> removalTypeImpacts(const plannedRemoval& p) const;
  std::vector<DNSImpact> removalTXTImpacts(const plannedRemoval& p) const;
};

// The context of one assessment; the website record is read from the zone
// name (no website when it cannot be read). `provider` may be null.
impactContext newImpactContext(std::string_view zone, dns::Zone content, const dns::Provider* provider,
                               std::optional<state::NodeState> node, std::optional<state::DNSState> dns);

// The findings of a write, sorted; `proxied` is the proxying the caller
// asked for. The planned write is set on a copy of the context only.
std::vector<DNSImpact> assessWrite(const impactContext& ctx, const plannedRecord& p, bool proxied);
// The findings of a removal, sorted.
std::vector<DNSImpact> assessRemoval(const impactContext& ctx, const plannedRemoval& p);

// A partial CAA removal takes away the last record that permits the issuer.
bool caaRemovalWouldLockOut(const plannedRemoval& p, std::string_view issuer);

// The name (trailing dot cut) equals the zone, case ignored.
bool apexOf(std::string_view zone, std::string_view name);
// A CAA issue/issuewild value names the issuer (parameters after ";" ignored).
bool caaValueCovers(std::string_view value, std::string_view issuer);
// Lookups an SPF policy asks for (include, a, mx, ptr, exists, redirect).
int spfLookupCount(std::string_view policy);

}  // namespace kelvra::dnsrecord
