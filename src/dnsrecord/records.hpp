// The single-record operations: list the records of a zone, preview the
// addition or removal of one record, and carry it out. Whatever backend
// serves the zone, a change reads the zone once, is planned as the change of
// one rrset, is assessed by the impact engine, is refused on a blocking
// finding unless overridden with a reason, and is written as that one rrset
// (then NOTIFYed when the backend can). List and the previews are reads;
// add and remove run under the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dns/model.hpp"
#include "dnsrecord/impact.hpp"
#include "opreg/ctx.hpp"
#include "zone/record_views.hpp"

namespace kelvra::dnsrecord {

struct DNSRecordPreview {
  std::string Zone;
  std::string Name;  // absolute, without the trailing dot
  std::string Type;
  int64_t TTL = 0;
  std::string Content;  // normalised
  std::string Line;
  std::vector<std::string> Before;
  std::vector<std::string> After;
  bool Replaces = false;
  bool Proxied = false;
  std::vector<DNSImpact> Impacts;

  std::string Text() const;
  // The blocking and error findings, in order.
  std::vector<DNSImpact> Blocked() const;
};
KV_RECORD(DNSRecordPreview, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Type, R"(json:"type")"), KV_FIELD(TTL, R"(json:"ttl")"), KV_FIELD(Content, R"(json:"content")"),
          KV_FIELD(Line, R"(json:"line")"), KV_FIELD(Before, R"(json:"before")"), KV_FIELD(After, R"(json:"after")"),
          KV_FIELD(Replaces, R"(json:"replaces")"), KV_FIELD(Proxied, R"(json:"proxied,omitempty")"),
          KV_FIELD(Impacts, R"(json:"impacts,omitempty")"));

struct DNSRecordRemovePreview {
  std::string Zone;
  std::string Name;
  std::string Type;
  int64_t TTL = 0;
  std::vector<std::string> Before;
  std::vector<std::string> After;
  std::vector<std::string> Removes;
  bool Whole = false;
  std::vector<DNSImpact> Impacts;

  std::string Text() const;
  std::vector<DNSImpact> Blocked() const;
};
KV_RECORD(DNSRecordRemovePreview, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Type, R"(json:"type")"), KV_FIELD(TTL, R"(json:"ttl")"), KV_FIELD(Before, R"(json:"before")"),
          KV_FIELD(After, R"(json:"after")"), KV_FIELD(Removes, R"(json:"removes")"),
          KV_FIELD(Whole, R"(json:"whole")"), KV_FIELD(Impacts, R"(json:"impacts,omitempty")"));

struct DNSRecordListParams {
  std::string Domain;
  std::string Name;
  std::string Under;
};
KV_RECORD(DNSRecordListParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone to list")~"),
          KV_FIELD(Name, R"~(json:"name" arg:"2" default:"" doc:"Show only this name")~"),
          KV_FIELD(Under, R"~(json:"under" cli:"under" default:"" doc:"Show only this name and the names below it")~"));

struct DNSRecordPreviewParams {
  std::string Domain;
  std::string Name;
  std::string Type;
  std::string Content;
  int64_t TTL = 0;
  bool Replace = false;
  bool Proxied = false;
};
KV_RECORD(
    DNSRecordPreviewParams,
    KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone the record would belong to")~"),
    KV_FIELD(Name, R"~(json:"name" arg:"2" doc:"Record name, or @ for the zone apex")~"),
    KV_FIELD(Type, R"~(json:"type" arg:"3" doc:"Record type (A, AAAA, MX, TXT, ...)")~"),
    KV_FIELD(Content, R"~(json:"content" arg:"4" rest:"true" doc:"Record value; may contain spaces (e.g. \"10 mail.example.com\" for MX)")~"),
    KV_FIELD(TTL, R"~(json:"ttl" cli:"ttl" default:"0" doc:"TTL in seconds (default: the node TTL)")~"),
    KV_FIELD(Replace, R"~(json:"replace" cli:"replace" doc:"Preview replacing the existing records of this name and type")~"),
    KV_FIELD(Proxied, R"~(json:"proxied" cli:"proxied" doc:"Preview serving this name through Cloudflare's edge")~"));

struct DNSRecordAddParams {
  std::string Domain;
  std::string Name;
  std::string Type;
  std::string Content;
  int64_t TTL = 0;
  bool Replace = false;
  bool Proxied = false;
  bool NoProxied = false;
  bool Override = false;
  std::string OverrideReason;
};
KV_RECORD(
    DNSRecordAddParams,
    KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone the record belongs to")~"),
    KV_FIELD(Name, R"~(json:"name" arg:"2" doc:"Record name, or @ for the zone apex")~"),
    KV_FIELD(Type, R"~(json:"type" arg:"3" doc:"Record type (A, AAAA, MX, TXT, ...)")~"),
    KV_FIELD(Content, R"~(json:"content" arg:"4" rest:"true" doc:"Record value; may contain spaces (e.g. \"10 mail.example.com\" for MX)")~"),
    KV_FIELD(TTL, R"~(json:"ttl" cli:"ttl" default:"0" doc:"TTL in seconds (default: the node TTL)")~"),
    KV_FIELD(Replace, R"~(json:"replace" cli:"replace" doc:"Replace the existing records of this name and type instead of adding to them")~"),
    KV_FIELD(Proxied, R"~(json:"proxied" cli:"proxied" doc:"Serve this name through Cloudflare's edge (cloudflare zones only)")~"),
    KV_FIELD(NoProxied, R"~(json:"no_proxied" cli:"no-proxied" doc:"Answer with the origin address instead of proxying (cloudflare zones only)")~"),
    KV_FIELD(Override, R"~(json:"override" cli:"override" doc:"Save despite a blocking impact (requires --override-reason)")~"),
    KV_FIELD(OverrideReason, R"~(json:"override_reason" cli:"override-reason" default:"" doc:"Why this blocking impact is being accepted; recorded in the audit trail")~"));

struct DNSRecordRemovePreviewParams {
  std::string Domain;
  std::string Name;
  std::string Type;
  std::string Content;
};
KV_RECORD(
    DNSRecordRemovePreviewParams,
    KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone the record belongs to")~"),
    KV_FIELD(Name, R"~(json:"name" arg:"2" doc:"Record name, or @ for the zone apex")~"),
    KV_FIELD(Type, R"~(json:"type" arg:"3" doc:"Record type")~"),
    KV_FIELD(Content, R"~(json:"content" arg:"4" rest:"true" default:"" doc:"Value that would be removed; omit for the whole set")~"));

struct DNSRecordRemoveParams {
  std::string Domain;
  std::string Name;
  std::string Type;
  std::string Content;
  bool Override = false;
  std::string OverrideReason;
};
KV_RECORD(
    DNSRecordRemoveParams,
    KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Zone the record belongs to")~"),
    KV_FIELD(Name, R"~(json:"name" arg:"2" doc:"Record name, or @ for the zone apex")~"),
    KV_FIELD(Type, R"~(json:"type" arg:"3" doc:"Record type")~"),
    KV_FIELD(Content, R"~(json:"content" arg:"4" rest:"true" default:"" doc:"Value to remove; omit to remove every record of this name and type")~"),
    KV_FIELD(Override, R"~(json:"override" cli:"override" doc:"Remove despite a blocking impact (requires --override-reason)")~"),
    KV_FIELD(OverrideReason, R"~(json:"override_reason" cli:"override-reason" default:"" doc:"Why this blocking impact is being accepted; recorded in the audit trail")~"));

// ---- planning --------------------------------------------------------------------------

// The addition of one value at `name` (relative to `zone`, "" or "@" the
// apex) as the change of its rrset. ttl 0 takes the node TTL for a new set
// and the set's own TTL for an existing one; nodeTTL 0 is 3600.
base::Result<plannedRecord> planRecord(const dns::Zone& content, std::string_view zone, std::string_view name,
                                       std::string_view type, std::string_view value, int64_t ttl, int64_t nodeTTL,
                                       bool replace);
// The removal of every record equal to `value` (the whole set when it is
// blank) from the rrset at `name`.
base::Result<plannedRemoval> planRemoval(const dns::Zone& content, std::string_view zone, std::string_view name,
                                         std::string_view type, std::string_view value);

// "name TTL IN TYPE content", one trailing dot cut from the name.
std::string zoneLine(std::string_view name, int64_t ttl, std::string_view type, std::string_view content);
// Control characters and DEL as blanks, every run of (Unicode) white space as
// one blank, nothing at either end.
std::string oneLine(std::string_view text);
// The proxied flag a write sets: never on a backend without a proxy; else
// asked, else the current set's (unless not-proxied was asked).
bool proxiedFor(const dns::Provider& provider, bool proxied, bool notProxied, const dns::RRSet* current);
// The codes an override let through (none when nothing blocks), or the
// impact_blocked failure when nothing was overridden with a reason.
base::Result<std::vector<std::string>> refuseOnBlocking(const opreg::Ctx& ctx, const std::vector<DNSImpact>& findings,
                                                        bool override, std::string_view reason);
// Warns about the warning and advice findings.
void reportImpacts(const opreg::Ctx& ctx, const std::vector<DNSImpact>& findings);
// The sets at `name` and below it.
std::vector<dns::RRSet> rrsetsUnder(const std::vector<dns::RRSet>& rrsets, std::string_view name);

// ---- operations ------------------------------------------------------------------------

base::Result<zone::DNSRecordList> dnsRecordList(opreg::Ctx& ctx, const DNSRecordListParams& p);
base::Result<DNSRecordPreview> dnsRecordPreview(opreg::Ctx& ctx, const DNSRecordPreviewParams& p);
base::Result<zone::DNSRecordView> dnsRecordAdd(opreg::Ctx& ctx, const DNSRecordAddParams& p);
base::Result<DNSRecordRemovePreview> dnsRecordRemovePreview(opreg::Ctx& ctx, const DNSRecordRemovePreviewParams& p);
base::Result<zone::DNSRecordView> dnsRecordRemove(opreg::Ctx& ctx, const DNSRecordRemoveParams& p);

// Registers the five record operations.
void registerDNSRecords();

}  // namespace kelvra::dnsrecord
