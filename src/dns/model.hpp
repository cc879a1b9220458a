// The record model every DNS backend is written through, and the interface
// each backend fulfils (the node's own PowerDNS, a hosted provider).
// Plain values and pure functions: nothing here does input or output.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace re2 {
class RE2;
}

namespace kelvra::dns {

// One record of a set: zone-file presentation of its data.
struct Record {
  std::string Content;
  bool Disabled = false;
};
KV_RECORD(Record, KV_FIELD(Content, R"(json:"content")"), KV_FIELD(Disabled, R"(json:"disabled")"));

// One record set, the unit of every write. Its JSON form is PowerDNS's rrset
// object: `records` is always written (null when empty) and Proxied never is.
struct RRSet {
  std::string Name;  // absolute, trailing dot, when it reaches a provider
  std::string Type;  // upper case
  int64_t TTL = 0;
  std::string ChangeType;  // "", "REPLACE" or "DELETE" (any case)
  std::vector<Record> Records;
  bool Proxied = false;

  // ChangeType is "DELETE", letter case ignored.
  bool Deleted() const;
};
const base::TypeDesc* kelvra_describe(const RRSet*);

struct Key {
  int64_t ID = 0;
  std::string Type;
  bool Active = false;
  std::string Algorithm;
  int64_t Bits = 0;
};
KV_RECORD(Key, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(Algorithm, R"(json:"algorithm")"), KV_FIELD(Bits, R"(json:"bits")"));

struct DNSSECState {
  std::string Zone;
  bool Signed = false;
  std::string Status;
  std::vector<Key> Keys;
  std::vector<std::string> DS;
  std::string KeyManager;  // "kelvra" or "cloudflare"
};
KV_RECORD(DNSSECState, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Signed, R"(json:"signed")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Keys, R"(json:"keys")"), KV_FIELD(DS, R"(json:"ds")"),
          KV_FIELD(KeyManager, R"(json:"key_manager")"));

// A zone as a provider reports it (never serialised).
struct Zone {
  std::string Name;      // without trailing dot
  std::string Provider;  // "powerdns" or "cloudflare"
  std::string Kind;
  uint32_t Serial = 0;
  bool DNSSEC = false;
  std::string Account;
  std::string Catalog;
  std::vector<std::string> Nameservers;
  std::vector<RRSet> RRsets;  // filled by GetZone only

  // The first set at `name` (through FQDN) and `type`, both ignoring case;
  // nullptr when there is none. Points into RRsets.
  RRSet* Find(std::string_view name, std::string_view type);
  const RRSet* Find(std::string_view name, std::string_view type) const;
};

// One zone as the zone operations list it; also the result of
// dns.zone.remove and dns.notify (zone and provider only).
struct DNSZoneView {
  std::string Zone;
  std::string Provider;
  std::string Kind;  // PowerDNS's kind, or "hosted" for a zone known only from its binding
  int64_t Serial = 0;
  bool DNSSEC = false;
  std::string Account;
};
KV_RECORD(DNSZoneView, KV_FIELD(Zone, R"~(json:"zone")~"), KV_FIELD(Provider, R"~(json:"provider,omitempty")~"),
          KV_FIELD(Kind, R"~(json:"kind")~"), KV_FIELD(Serial, R"~(json:"serial")~"), KV_FIELD(DNSSEC, R"~(json:"dnssec")~"),
          KV_FIELD(Account, R"~(json:"account")~"));

struct NewZone {
  std::string Name;
  std::string Account;
  std::vector<RRSet> RRsets;
  bool Sign = false;
  bool Takeover = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<void> Apply(std::string_view zone, const std::vector<RRSet>& sets) = 0;
  virtual base::Result<Zone> CreateZone(const NewZone& z) = 0;
  virtual base::Result<DNSSECState> DNSSEC(std::string_view zone) = 0;
  virtual base::Result<void> DeleteZone(std::string_view zone) = 0;
  virtual base::Result<std::string> Export(std::string_view zone) = 0;
  virtual base::Result<Zone> GetZone(std::string_view zone) = 0;
  virtual base::Result<std::vector<Zone>> ListZones() = 0;
  virtual bool ManagesApex() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<void> Notify(std::string_view zone) = 0;
  virtual base::Result<DNSSECState> SetDNSSEC(std::string_view zone, bool on, bool nsec3) = 0;
  virtual bool SupportsNotify() const = 0;
  virtual bool SupportsProxied() const = 0;
  virtual base::Result<bool> ZoneExists(std::string_view zone) = 0;
};

// Optional: checks the provider's credential against the provider.
class TokenVerifier {
 public:
  virtual ~TokenVerifier() = default;
  virtual base::Result<void> VerifyToken() = 0;
};

// Optional: providers that address zones by an identifier of their own.
class ZoneReferencer {
 public:
  virtual ~ZoneReferencer() = default;
  virtual void SetZoneID(std::string_view zone, std::string_view id) = 0;
  virtual base::Result<std::string> ZoneID(std::string_view zone) = 0;
};

struct TypeSupport {
  std::string Status;  // "carried", "refused", "unverified"
  std::string Reason;
};
KV_RECORD(TypeSupport, KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"));

// What a provider carries; shown to operators as the provider view's `contract`.
struct Contract {
  std::string Provider;
  std::map<std::string, TypeSupport> Types;
  bool Proxy = false;
  std::vector<std::string> ProxiableTypes;
  int64_t ProxiedTTL = 0;
  int64_t MinTTL = 0;
  bool ManagesApex = false;
  std::vector<std::string> Notes;

  TypeSupport Type(std::string_view type) const;
  bool Carries(std::string_view type) const;
  bool Proxiable(std::string_view type) const;
};
KV_RECORD(Contract, KV_FIELD(Provider, R"(json:"provider")"), KV_FIELD(Types, R"(json:"types,omitempty")"),
          KV_FIELD(Proxy, R"(json:"proxy")"), KV_FIELD(ProxiableTypes, R"(json:"proxiable_types,omitempty")"),
          KV_FIELD(ProxiedTTL, R"(json:"proxied_ttl,omitempty")"), KV_FIELD(MinTTL, R"(json:"min_ttl,omitempty")"),
          KV_FIELD(ManagesApex, R"(json:"manages_apex")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

// The contract of a provider key (trimmed, lower-cased); an unknown key gives
// a contract named by the key as given, carrying everything.
Contract ContractFor(std::string_view provider);

// Trimmed, with a trailing "." unless empty or already there.
std::string FQDN(std::string_view name);
// Without its one trailing "." (not trimmed): a name as the zone shows it.
std::string DropDot(std::string_view name);
// The data after the first "DS" field that has any (comment after ";" cut).
std::string DSRData(std::string_view text);
// Same length and same contents as multisets, contents compared in lower case.
bool SameRecords(const std::vector<Record>& a, const std::vector<Record>& b);
// Stable: by lower-cased name, then by type for names equal ignoring case.
void SortSets(std::vector<RRSet>& sets);
// TXT content in presentation form: always quoted, strings of at most 255
// bytes, cut only between whole escapes and whole UTF-8 characters.
std::string QuoteTXT(std::string_view text);
// The plain text of a presentation form; invalid UTF-8 reads as U+FFFD.
std::string UnquoteTXT(std::string_view text);

// The white-space separated fields of a text (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view text);
// The texts joined with `sep` between them.
std::string Join(const std::vector<std::string>& texts, std::string_view sep);

// The name rule of the two sealed stores, compiled once each.
const re2::RE2& CredentialNameRule();
const re2::RE2& TSIGNameRule();

}  // namespace kelvra::dns
