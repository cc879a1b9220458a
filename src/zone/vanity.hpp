// Vanity nameserver names: a brand's own nameserver name (ns1 under the
// brand's domain) pointed at this node's DNS addresses, published in the
// zone held here that holds it or handed out as records to add elsewhere,
// withdrawn again, and checked at the parent registry for its glue.
//
// The glue check works on names alone: the name's zone is the name without
// its first label, and the parent is that zone without its first label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "dns/query.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// The example of a vanity name in refusals and in the docs.
inline constexpr std::string_view kVanityExample = "ns1.brand-hosting.com";

struct DNSGlueCheck {
  std::string Name;
  std::string Zone;
  std::string Parent;
  std::vector<std::string> ParentServers;
  bool Delegated = false;
  bool InZone = false;
  std::vector<std::string> AtParent;
  std::vector<std::string> Expected;
  std::string Status;
  bool Matched = false;
  std::vector<std::string> Warnings;
  std::string Instructions;

  std::string Text() const;
};
KV_RECORD(DNSGlueCheck, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Zone, R"(json:"zone")"),
          KV_FIELD(Parent, R"(json:"parent")"), KV_FIELD(ParentServers, R"(json:"parent_servers,omitempty")"),
          KV_FIELD(Delegated, R"(json:"delegated")"), KV_FIELD(InZone, R"(json:"in_zone")"),
          KV_FIELD(AtParent, R"(json:"at_parent,omitempty")"), KV_FIELD(Expected, R"(json:"expected,omitempty")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Matched, R"(json:"matched")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Instructions, R"(json:"instructions,omitempty")"));

struct DNSNameserverName {
  std::string Name;
  std::string Zone;
  std::vector<std::string> IPv4;
  std::vector<std::string> IPv6;
  std::string Account;
  bool Published = false;
  std::string Instructions;
  std::optional<DNSGlueCheck> Glue;

  std::string Text() const;
};
KV_RECORD(DNSNameserverName, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Zone, R"(json:"zone,omitempty")"),
          KV_FIELD(IPv4, R"(json:"ipv4,omitempty")"), KV_FIELD(IPv6, R"(json:"ipv6,omitempty")"),
          KV_FIELD(Account, R"(json:"account,omitempty")"), KV_FIELD(Published, R"(json:"published")"),
          KV_FIELD(Instructions, R"(json:"instructions,omitempty")"), KV_FIELD(Glue, R"(json:"glue,omitempty")"));

struct DNSNameserverCreateParams {
  std::string Name;
  std::string IP;
  std::string Account;
};
KV_RECORD(DNSNameserverCreateParams,
          KV_FIELD(Name, R"(json:"name" arg:"1" validate:"domain" doc:"Nameserver name to publish, e.g. ns1.brand-hosting.com")"),
          KV_FIELD(IP, R"(json:"ip" cli:"ip" repeat:"true" doc:"Address the name answers on; repeat for a second one. Default: this node's DNS addresses")"),
          KV_FIELD(Account, R"(json:"account" cli:"account" doc:"Reseller this nameserver belongs to; its set gains the name")"));

struct DNSNameserverGlueParams {
  std::string Name;
};
KV_RECORD(DNSNameserverGlueParams,
          KV_FIELD(Name, R"(json:"name" arg:"1" validate:"domain" doc:"Nameserver name to check at its parent registry")"));

struct DNSNameserverDeleteParams {
  std::string Name;
};
KV_RECORD(DNSNameserverDeleteParams,
          KV_FIELD(Name, R"(json:"name" arg:"1" validate:"domain" doc:"Nameserver name to withdraw")"));

// The node's default IPv4 address, then its default IPv6 address, each when set.
std::vector<std::string> platformNameserverIPs(const state::NodeState& node);

// What one parent server said about the zone's delegation to the name.
struct serverGlue {
  bool answered = false;
  bool delegated = false;
  std::vector<std::string> addresses;  // in message order, duplicates kept
};
// Asks the server for the zone's NS (no recursion, EDNS0 4096).
serverGlue delegationGlue(std::string_view server, std::string_view zone, std::string_view name);
// The reading of a response: NS from authority or answer, glue from
// additional or answer.
serverGlue glueFromResponse(const dns::Message& response, std::string_view name);

struct glueOutcome {
  std::string status;
  bool matched = false;
  std::vector<std::string> warnings;
  std::string instructions;
};
glueOutcome classifyGlue(std::string_view name, std::string_view zone, std::string_view parent, bool delegated,
                         std::vector<std::string> atParent, std::vector<std::string> expected);
// The parent's view of the name's glue against the addresses it should have.
DNSGlueCheck glueCheck(std::string_view name, const std::vector<std::string>& addresses);

std::string glueInstructions(std::string_view name, const std::vector<std::string>& addresses);
std::string nameserverRecordText(std::string_view name, const std::vector<std::string>& ipv4,
                                 const std::vector<std::string>& ipv6);

base::Result<DNSNameserverName> dnsNameserverCreate(opreg::Ctx& ctx, const DNSNameserverCreateParams& p);
base::Result<DNSGlueCheck> dnsNameserverGlue(opreg::Ctx& ctx, const DNSNameserverGlueParams& p);
base::Result<DNSNameserverName> dnsNameserverDelete(opreg::Ctx& ctx, const DNSNameserverDeleteParams& p);

// Registers create, glue and delete.
void registerDNSNameserverManager();

}  // namespace kelvra::zone
