// dns.dnssec.check: whether the parent zone's nameservers serve a DS for a
// key that signs the zone, said in plain words with what to do about it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::zone {

struct DNSSECCheckParams {
  std::string Domain;
};
KV_RECORD(DNSSECCheckParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Zone to check against its parent")"));

struct DNSSECCheck {
  std::string Zone;
  std::string Parent;
  std::vector<std::string> ParentServers;
  bool Signed = false;
  std::vector<std::string> Ours;
  std::vector<std::string> AtParent;
  bool Matched = false;
  std::vector<std::string> Stale;
  std::string Status;
  std::vector<std::string> Warnings;
  std::string Instructions;

  std::string Text() const;
};
KV_RECORD(DNSSECCheck, KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Parent, R"(json:"parent")"),
          KV_FIELD(ParentServers, R"(json:"parent_servers,omitempty")"), KV_FIELD(Signed, R"(json:"signed")"),
          KV_FIELD(Ours, R"(json:"ours,omitempty")"), KV_FIELD(AtParent, R"(json:"at_parent")"),
          KV_FIELD(Matched, R"(json:"matched")"), KV_FIELD(Stale, R"(json:"stale,omitempty")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Instructions, R"(json:"instructions,omitempty")"));

// The check, also run before a zone's signing is switched off.
base::Result<DNSSECCheck> dnssecCheck(const opreg::Ctx& ctx, std::string_view zone);
// The name lower-cased, outer dots removed, without its first label; "" at the top.
std::string parentZone(std::string_view name);
// Whether the list holds s, compared without ASCII case (nameserver names).
bool inFold(const std::vector<std::string>& list, std::string_view s);
// The first three addresses of the parent zone's nameservers.
base::Result<std::vector<std::string>> dsServersFor(std::string_view parent);
// "tag alg digesttype DIGEST" of a DS text; "" when it is not one.
std::string normaliseDS(std::string_view text);

// Registers dns.dnssec.check.
void registerDNSSECCheck();

}  // namespace kelvra::zone
