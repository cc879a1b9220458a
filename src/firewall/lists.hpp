// The firewall's allow and deny lists: the operations that list, allow, deny
// and remove addresses, permanently (node record, then an apply) or for a
// while (the provider's temporary sets only), and their views.
//
// The mutating handlers run under the node write lock the registry takes;
// `list` reads without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "firewall/provider.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::firewall {

// One entry as the operations show it.
struct FirewallEntryView {
  std::string Address;
  std::string Action;  // "allow" or "deny"
  std::string Kind;    // "permanent" or "temporary"
  std::string ExpiresIn;
  int64_t Seconds = 0;
  std::string Comment;
  std::string Source;
  std::string Jail;
};
KV_RECORD(FirewallEntryView, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(ExpiresIn, R"(json:"expires_in,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds,omitempty")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(Source, R"(json:"source,omitempty")"), KV_FIELD(Jail, R"(json:"jail,omitempty")"));

struct FirewallList {
  std::vector<FirewallEntryView> Entries;

  std::string Text() const;
};
KV_RECORD(FirewallList, KV_FIELD(Entries, R"(json:"entries")"));

// The result of allow, deny, remove and unban.
struct FirewallChange {
  std::string Address;
  std::string Action;
  std::string Kind;
  bool Removed = false;
  std::string ExpiresIn;
  std::vector<FirewallEntryView> Entries;

  std::string Text() const;
};
KV_RECORD(FirewallChange, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Removed, R"(json:"removed,omitempty")"),
          KV_FIELD(ExpiresIn, R"(json:"expires_in,omitempty")"), KV_FIELD(Entries, R"(json:"entries")"));

struct NodeFirewallListParams {
  bool Temp = false;
};
KV_RECORD(NodeFirewallListParams,
          KV_FIELD(Temp, R"t(json:"temp" cli:"temp" doc:"Only the entries with a lifetime left to run")t"));

// The doc texts of the allow and deny parameters.
inline constexpr const char* kSetAddressTag = R"t(json:"address" arg:"1" doc:"IP address or CIDR range")t";
inline constexpr const char* kSetTTLTag =
    R"t(json:"ttl" cli:"ttl" doc:"Lifetime, e.g. 30m, 2h, 7d )t" "\xE2\x80\x94" R"t( omit for permanent")t";
inline constexpr const char* kSetCommentTag = R"t(json:"comment" cli:"comment" doc:"Why this address is on the list")t";

struct NodeFirewallAllowParams {
  std::string Address;
  std::string TTL;
  std::string Comment;
};
KV_RECORD(NodeFirewallAllowParams, KV_FIELD(Address, kSetAddressTag), KV_FIELD(TTL, kSetTTLTag),
          KV_FIELD(Comment, kSetCommentTag));
struct NodeFirewallDenyParams {
  std::string Address;
  std::string TTL;
  std::string Comment;
};
KV_RECORD(NodeFirewallDenyParams, KV_FIELD(Address, kSetAddressTag), KV_FIELD(TTL, kSetTTLTag),
          KV_FIELD(Comment, kSetCommentTag));

struct NodeFirewallRemoveParams {
  std::string Address;
};
KV_RECORD(NodeFirewallRemoveParams,
          KV_FIELD(Address, R"t(json:"address" arg:"1" doc:"IP address or CIDR range to take off the lists")t"));

// The node record and its provider, loaded for a change of the live
// firewall; refused while a provider hand-over is unfinished.
struct ChangeBase {
  state::NodeState node;
  std::unique_ptr<Provider> provider;
};
base::Result<ChangeBase> loadForChange();

// The text of a list of entries: "no firewall entries", or a table.
std::string entriesText(const std::vector<FirewallEntryView>& entries);

// The list of a provider that does not render, from its Read.
base::Result<std::vector<FirewallEntryView>> firewallListFromBackend(Provider& provider, bool temp);

base::Result<FirewallList> nodeFirewallList(opreg::Ctx& ctx, const NodeFirewallListParams& p);
// allow and deny: action "allow" or "deny".
base::Result<FirewallChange> firewallSet(opreg::Ctx& ctx, std::string_view action, const std::string& address,
                                         const std::string& ttl, const std::string& comment);
base::Result<FirewallChange> nodeFirewallAllow(opreg::Ctx& ctx, const NodeFirewallAllowParams& p);
base::Result<FirewallChange> nodeFirewallDeny(opreg::Ctx& ctx, const NodeFirewallDenyParams& p);
base::Result<FirewallChange> nodeFirewallRemove(opreg::Ctx& ctx, const NodeFirewallRemoveParams& p);

// The whole list without the temporary-only switch, empty when it fails: the
// tail of every change.
std::vector<FirewallEntryView> listAfterChange(opreg::Ctx& ctx);

}  // namespace kelvra::firewall
