// The client of the local PowerDNS server's HTTP API (version 1), and the
// API key file /etc/kelvra/secrets/pdns-api.key.
//
// The client keeps no state beyond its address and key and takes no lock:
// build one wherever it is needed. Every zone-level request goes through
// `do_`, whose error texts callers test for the server's own phrases
// ("Could not find", "404"), so the server's message is kept unaltered.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dns/model.hpp"
#include "state/dns.hpp"

namespace kelvra::dns {

struct pdnsZone {
  std::string Name;
  std::string Kind;
  int64_t Serial = 0;
  std::vector<std::string> Masters;
  std::vector<RRSet> RRsets;
  bool DNSSEC = false;
  std::string Catalog;
  std::string Account;
  bool APIRectify = false;
  std::string SOAEdit;
  std::string SOAEditAPI;
  std::vector<std::string> SlaveTSIGKeyIDs;
  std::vector<std::string> MasterTSIGKeyIDs;

  // The first rrset at `name` (made absolute, case ignored) of exactly `type`.
  const RRSet* findRRset(std::string_view name, std::string_view type) const;
};
KV_RECORD(pdnsZone, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Kind, R"(json:"kind,omitempty")"),
          KV_FIELD(Serial, R"(json:"serial,omitempty")"), KV_FIELD(Masters, R"(json:"masters,omitempty")"),
          KV_FIELD(RRsets, R"(json:"rrsets,omitempty")"), KV_FIELD(DNSSEC, R"(json:"dnssec,omitempty")"),
          KV_FIELD(Catalog, R"(json:"catalog,omitempty")"), KV_FIELD(Account, R"(json:"account,omitempty")"),
          KV_FIELD(APIRectify, R"(json:"api_rectify,omitempty")"), KV_FIELD(SOAEdit, R"(json:"soa_edit,omitempty")"),
          KV_FIELD(SOAEditAPI, R"(json:"soa_edit_api,omitempty")"),
          KV_FIELD(SlaveTSIGKeyIDs, R"(json:"slave_tsig_key_ids,omitempty")"),
          KV_FIELD(MasterTSIGKeyIDs, R"(json:"master_tsig_key_ids,omitempty")"));

struct pdnsCryptokey {
  int64_t ID = 0;
  std::string KeyType;
  bool Active = false;
  bool Published = false;
  std::string DNSKey;
  std::vector<std::string> DS;
  std::string Algorithm;
  int64_t Bits = 0;
};
KV_RECORD(pdnsCryptokey, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(KeyType, R"(json:"keytype")"),
          KV_FIELD(Active, R"(json:"active")"), KV_FIELD(Published, R"(json:"published")"),
          KV_FIELD(DNSKey, R"(json:"dnskey")"), KV_FIELD(DS, R"(json:"ds")"), KV_FIELD(Algorithm, R"(json:"algorithm")"),
          KV_FIELD(Bits, R"(json:"bits")"));

struct pdnsTSIGKey {
  std::string Name;
  std::string ID;
  std::string Algorithm;
  std::string Key;
};
KV_RECORD(pdnsTSIGKey, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(ID, R"(json:"id,omitempty")"),
          KV_FIELD(Algorithm, R"(json:"algorithm")"), KV_FIELD(Key, R"(json:"key,omitempty")"));

struct pdnsMetadata {
  std::string Kind;
  std::vector<std::string> Metadata;
};
KV_RECORD(pdnsMetadata, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Metadata, R"(json:"metadata")"));

class pdnsClient {
 public:
  pdnsClient(std::string base, std::string key) : base_(std::move(base)), key_(std::move(key)) {}
  // A client that sends its key over a loopback connection only to a server
  // of root or of one of `owners` (the node's own server: pdns).
  pdnsClient(std::string base, std::string key, std::vector<std::string> owners)
      : base_(std::move(base)), key_(std::move(key)), owners_(std::move(owners)) {}

  const std::string& base() const { return base_; }

  base::Result<std::vector<pdnsZone>> listZones() const;
  base::Result<pdnsZone> getZone(std::string_view zone) const;
  bool zoneExists(std::string_view zone) const;
  base::Result<void> createZone(pdnsZone z) const;
  base::Result<void> deleteZone(std::string_view zone) const;
  base::Result<void> putZone(std::string_view zone, const pdnsZone& z) const;
  base::Result<void> patchRRsets(std::string_view zone, std::vector<RRSet> sets) const;
  base::Result<void> notify(std::string_view zone) const;
  base::Result<std::string> exportZone(std::string_view zone) const;
  base::Result<std::vector<pdnsCryptokey>> cryptokeys(std::string_view zone) const;
  base::Result<std::vector<pdnsTSIGKey>> tsigKeys() const;
  base::Result<std::string> findTSIGKey(std::string_view name, std::string_view algorithm) const;
  base::Result<std::string> tsigKeyMaterial(std::string_view id) const;
  base::Result<void> putTSIGKey(std::string_view name, std::string_view id, std::string_view algorithm,
                                std::string_view secret) const;
  base::Result<void> deleteTSIGKey(std::string_view name, std::string_view algorithm) const;
  base::Result<bool> setSlaveTSIGKeys(std::string_view zone, const std::vector<std::string>& ids) const;
  // The keys that may transfer the zone (its TSIG-ALLOW-AXFR, set through the
  // zone's own field: 4.x refuses that metadata kind on its metadata route).
  base::Result<bool> setMasterTSIGKeys(std::string_view zone, const std::vector<std::string>& ids) const;
  base::Result<std::vector<std::string>> metadata(std::string_view zone, std::string_view kind) const;
  base::Result<bool> setMetadata(std::string_view zone, std::string_view kind,
                                 const std::vector<std::string>& values) const;
  // listZones until it answers, every 500 ms, until `limit` has passed.
  base::Result<void> waitForAPI(std::chrono::milliseconds limit) const;

  // The one request routine: `body` is JSON text sent when not null; the
  // answer is decoded into `out` (of type `type`) when given and not empty.
  base::Error do_(std::string_view method, std::string_view path, const std::string* body, void* out,
                  const base::TypeDesc* type) const;

 private:
  std::string base_;
  std::string key_;
  std::vector<std::string> owners_;
};

// The key of the API key file, made on first use: a complete 0600 file is
// linked into place, so two first callers end with one key (the one that
// linked first). A file that is missing or holds only white space is
// replaced; any other read error is returned.
base::Result<std::string> pdnsAPIKey();
// A client of the server at 127.0.0.1:<api_port> (state::kPDNSAPIPort when
// 0), which sends its key only when the answering socket is root's or
// pdns's: the port is one only they may bind, and the check still holds for a
// port an administrator set above 1024. Sends nothing.
base::Result<pdnsClient> pdnsAPI(const state::DNSState& st);

// The secret in `path`, trimmed; when the file is missing or empty, a new one
// from `make` is written there first-writer-wins (mode 0600, directory 0700)
// and the winner is read back.
base::Result<std::string> readOrCreateSecret(const std::string& path,
                                             base::Result<std::string> (*make)());

std::string fqdn(std::string_view name);
std::string unfqdn(std::string_view name);
// The zone made absolute and percent-escaped as one path segment.
std::string zoneID(std::string_view zone);
std::string quoteTXT(std::string_view text);
// Same strings as multisets, case-sensitive.
bool sameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);
// A user's record name made absolute inside `zone` ("@" and "" are the apex).
std::string recordName(std::string_view zone, std::string_view name);

}  // namespace kelvra::dns
