// The client of the hosted DNS provider's API (Cloudflare, v4): the second
// Provider. Built per use from a stored credential by the zone subsystem.
//
// One client may serve several tasks: `mu_` guards `last_` (the start time
// reserved by the latest request) and the zone-id cache, and is held only to
// read or update them — never across a request, a sleep or JSON work.
// The token travels only in the Authorization header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/node.hpp"
#include "dns/httpc.hpp"
#include "dns/model.hpp"

namespace kelvra::dns {

// The wire and the clock, replaceable by tests.
struct CFTransport {
  std::function<base::Result<HTTPResponse>(const HTTPRequest&)> send;  // httpDo when empty
  std::function<void(std::chrono::milliseconds)> sleep;               // real sleep when empty
  std::function<std::chrono::steady_clock::time_point()> now;         // steady clock when empty
  std::string ca_file;                                                // CA bundle seam for TLS tests
};

struct cfZone;
struct cfDNSSEC;

// One record as the provider lists it and takes it in a batch.
struct cfRecord {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Content;
  int64_t TTL = 0;
  std::optional<bool> Proxied;
  std::optional<int64_t> Priority;
  std::optional<base::Node> Data;  // SRV: priority, weight, port, target
  std::string Comment;

  static cfRecord fromNode(const base::Node& n);
  // The keys sent: id, content, ttl and comment only when set; proxied,
  // priority and data when present.
  base::Node toNode() const;
};

// The presentation content of a provider record.
std::string fromCFContent(const cfRecord& r);
// A number's integer part, a string as it is, else "0".
std::string numField(const base::Node* data, std::string_view key);
// Records into sets, in order of first appearance, then SortSets.
std::vector<RRSet> foldRecords(const std::vector<cfRecord>& recs);
// The provider record of one wanted record of `set`.
base::Result<cfRecord> toCFRecord(std::string_view content, const RRSet& set);
// Same TTL, same proxying (absent is false), contents equal ignoring case.
bool sameCFRecord(const cfRecord& a, const cfRecord& b);
// The sets less the apex SOA and NS, which the provider keeps for itself.
std::vector<RRSet> withoutApexAuthority(std::string_view zone, const std::vector<RRSet>& sets);
DNSSECState toDNSSECState(std::string_view zone, const cfDNSSEC& d);

class cloudflare : public Provider, public TokenVerifier, public ZoneReferencer {
 public:
  cloudflare(std::string token, std::string accountID, std::string base, CFTransport transport,
             std::chrono::milliseconds interval);

  // Provider
  base::Result<void> Apply(std::string_view zone, const std::vector<RRSet>& sets) override;
  base::Result<Zone> CreateZone(const NewZone& z) override;
  base::Result<DNSSECState> DNSSEC(std::string_view zone) override;
  base::Result<void> DeleteZone(std::string_view zone) override;
  base::Result<std::string> Export(std::string_view zone) override;
  base::Result<Zone> GetZone(std::string_view zone) override;
  base::Result<std::vector<Zone>> ListZones() override;
  bool ManagesApex() const override { return true; }
  std::string Name() const override { return "cloudflare"; }
  base::Result<void> Notify(std::string_view) override { return base::Ok(); }
  base::Result<DNSSECState> SetDNSSEC(std::string_view zone, bool on, bool nsec3) override;
  bool SupportsNotify() const override { return false; }
  bool SupportsProxied() const override { return true; }
  base::Result<bool> ZoneExists(std::string_view zone) override;
  // TokenVerifier
  base::Result<void> VerifyToken() override;
  // ZoneReferencer
  void SetZoneID(std::string_view zone, std::string_view id) override;
  base::Result<std::string> ZoneID(std::string_view zone) override;

  const std::string& base() const { return base_; }

  // Transport, shared with the record half.
  struct Envelope;
  // One request with its attempts; `body` is JSON text or null.
  base::Error call(std::string_view method, std::string_view path, const std::string* body, Envelope& env);
  // call, then `result` into `out` (of `type`) when present and not null.
  base::Error do_(std::string_view method, std::string_view path, const std::string* body, void* out,
                  const base::TypeDesc* type);
  base::Error doPagedZones(std::string_view path, const std::function<void(const cfZone&)>& visit);
  base::Result<std::optional<cfZone>> findZone(std::string_view zone);
  base::Result<std::string> zoneRef(std::string_view zone);
  // GET of one page, envelope kept for result and result_info.
  base::Error page(std::string_view path, Envelope& env);
  // Every record of the zone, 100 a page, in listing order.
  base::Result<std::vector<cfRecord>> rawRecords(std::string_view zoneID);
  base::Result<std::vector<RRSet>> records(std::string_view zoneID);
  base::Result<DNSSECState> dnssecAt(std::string_view zoneID, std::string_view zone);

 private:
  void pace();
  void sleep(std::chrono::milliseconds d);

  // The request URL of a path: the API root's path, then the path, then the
  // root's query (a key given there stays in the query, never in a path).
  std::string url(std::string_view path) const;
  // A transport failure, its text without the URL's login or query values.
  static base::Error apiError(const base::Error& err);

  std::string base_;
  std::string token_;
  std::string accountID_;
  CFTransport transport_;
  std::chrono::milliseconds interval_;

  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  bool started_ = false;                           // guarded by mu_
  std::map<std::string, std::string> zoneID_;      // guarded by mu_
};

// Root without trailing slashes (the built-in root when empty); interval 0 is 300 ms.
std::unique_ptr<cloudflare> NewCloudflare(std::string token, std::string accountID, std::string base,
                                          CFTransport transport = {},
                                          std::chrono::milliseconds interval = std::chrono::milliseconds(0));

// Seconds of a Retry-After value; 0 for empty, non-numeric, negative or dates.
int64_t retryAfter(std::string_view value);

}  // namespace kelvra::dns
