/*
 * Lists the firewall's entries and changes them one address at a time. A change checks for root,
 * brings the address to its parsed form, and takes the node record and provider from
 * loadForChange. An entry with a lifetime then goes to the provider's temporary sets and leaves
 * the record alone, while a permanent one is written to the record, saved and applied, in that
 * order. Listing asks the provider itself when it does not render, and otherwise joins the live
 * temporary entries with the record's lists. Both kinds of change end in listAfterChange, so the
 * caller sees the state that results.
 */
#include "firewall/lists.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "firewall/desired.hpp"
#include "firewall/fail2ban.hpp"
#include "firewall/machine.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"

namespace kelvra::firewall {
namespace {

// The lifetime is given twice, as text for people and as a number for programs: 99 seconds becomes
// "1m39s" in ExpiresIn and 99 in Seconds.
FirewallEntryView TempView(const Temp& t) {
  return {.Address = t.Address,
          .Action = t.Deny ? "deny" : "allow",
          .Kind = "temporary",
          .ExpiresIn = Duration(t.Seconds),
          .Seconds = t.Seconds,
          .Comment = t.Comment};
}

FirewallEntryView PermanentView(std::string_view action, const std::string& address, const std::string& comment,
                                const std::string& source) {
  return {.Address = address, .Action = std::string(action), .Kind = "permanent", .Comment = comment, .Source = source};
}

std::string Trim(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// The jail wins over the source. Trim removes the space left by an empty comment: jail "sshd"
// gives "banned by the sshd watcher", and source "admin" without a comment gives "(admin)".
std::string Note(const FirewallEntryView& e) {
  if (!e.Jail.empty()) return Trim("banned by the " + e.Jail + " watcher " + e.Comment);
  if (!e.Source.empty()) return Trim(e.Comment + " (" + e.Source + ")");
  return e.Comment;
}

base::Result<Address> ParseListed(const std::string& address) {
  auto a = ParseAddress(address);
  if (!a) return base::Fail(opreg::Fail("invalid_address", "address", a.error().Message()));
  return a;
}

}  // namespace

// The result owns both the record and the provider. Callers keep references into it, so it must
// outlive their use of them.
base::Result<ChangeBase> loadForChange() {
  auto node = Machine().LoadNode();
  if (!node) return base::Fail(node.error());
  // Checked before a provider is chosen, so no change starts while the node is between two
  // providers.
  if (const auto& h = node->Firewall.Handover)
    return base::Fail(handoverRefusal(h->From, h->To, h->Started, h->Failure));
  auto provider = firewallProviderFor(*node);
  if (!provider) return base::Fail(provider.error());
  return ChangeBase{std::move(*node), std::move(*provider)};
}

std::string entriesText(const std::vector<FirewallEntryView>& entries) {
  if (entries.empty()) return "no firewall entries";
  // The widths are minimums: a longer value is printed whole and pushes the rest of its row to the
  // right.
  constexpr std::string_view kRow = "%-44s %-6s %-10s %-12s %s\n";
  std::string out = base::Sprintf(kRow, "ADDRESS", "ACTION", "KIND", "EXPIRES IN", "COMMENT");
  for (const auto& e : entries)
    out += base::Sprintf(kRow, e.Address, e.Action, e.Kind, e.ExpiresIn.empty() ? "-" : e.ExpiresIn, Note(e));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string FirewallList::Text() const { return entriesText(Entries); }

std::string FirewallChange::Text() const {
  std::string summary;
  // Tested first because nodeFirewallRemove leaves Action and Kind empty, and the last branch
  // would report such a change as "allowed".
  if (Removed) {
    summary = base::Sprintf("%s is off the firewall's lists", Address);
  } else if (Kind == "temporary") {
    summary = base::Sprintf("%s is %s for %s", Address, Action == "deny" ? "denied" : "allowed", ExpiresIn);
  } else {
    summary = base::Sprintf("%s is now %s", Address, Action == "deny" ? "denied" : "allowed");
  }
  return summary + "\n\n" + entriesText(Entries);
}

base::Result<std::vector<FirewallEntryView>> firewallListFromBackend(Provider& provider, bool temp) {
  auto live = provider.Read();
  if (!live) return base::Fail(live.error());
  std::vector<FirewallEntryView> out;
  for (const auto& t : live->Temp) out.push_back(TempView(t));
  if (!temp) {
    for (const auto& e : live->Allow) out.push_back(PermanentView("allow", e.Address, e.Comment, ""));
    for (const auto& e : live->Deny) out.push_back(PermanentView("deny", e.Address, e.Comment, ""));
  }
  std::string name = provider.Name();
  // The comment decides who an entry is credited to. With a provider named "keeper", "theirs" is
  // shown as "theirs (keeper)", while "Kelvra allow" keeps an empty source. Temporary entries go
  // through the same test.
  for (auto& e : out)
    if (e.Comment.find("Kelvra") == std::string::npos) e.Source = name;
  return out;
}

base::Result<FirewallList> nodeFirewallList(opreg::Ctx& ctx, const NodeFirewallListParams& p) {
  auto node = Machine().LoadNode();
  if (!node) return base::Fail(node.error());
  auto provider = firewallProviderFor(*node);
  if (!provider) return base::Fail(provider.error());
  FirewallList list;
  // For a provider that does not render, the list is what it reads back; the Allow and Deny lists
  // of the node record are not consulted.
  if (!(*provider)->Caps().Renders) {
    auto entries = firewallListFromBackend(**provider, p.Temp);
    if (!entries) return base::Fail(entries.error());
    list.Entries = std::move(*entries);
    return list;
  }
  // A node whose firewall was never applied has no table yet: no entries.
  auto temp = liveTempEntries();
  // Without the temporary entries a temporary-only list has nothing to show, so it fails. The full
  // list still has its permanent part and goes on with a warning.
  if (!temp && p.Temp) return base::Fail(temp.error());
  if (!temp) ctx.Warnf("warning: could not read the temporary entries: %v", temp.error());
  if (temp) {
    for (const auto& t : *temp) {
      FirewallEntryView v = TempView(t);
      // A comment such as "fail2ban: sshd" is turned into the jail "sshd". The comment is then
      // cleared, or Note would print the raw marker after the watcher's name.
      if (std::string jail = JailOf(t.Comment); !jail.empty()) {
        v.Jail = jail;
        v.Comment.clear();
      }
      list.Entries.push_back(std::move(v));
    }
  }
  if (p.Temp) return list;
  for (const auto& e : node->Firewall.Allow) list.Entries.push_back(PermanentView("allow", e.Address, e.Comment, e.Source));
  for (const auto& e : node->Firewall.Deny) list.Entries.push_back(PermanentView("deny", e.Address, e.Comment, e.Source));
  // These come from mailGatewayAllow and not from the record's Allow list, so they carry a source
  // of their own.
  for (const auto& e : mailGatewayAllow(&ctx, *node))
    list.Entries.push_back(PermanentView("allow", e.Address, e.Comment, "mailgateway"));
  return list;
}

// The change has already been made when this runs, so a failed listing yields an empty vector and
// does not turn the change into an error.
std::vector<FirewallEntryView> listAfterChange(opreg::Ctx& ctx) {
  auto list = nodeFirewallList(ctx, NodeFirewallListParams{});
  return list ? std::move(list->Entries) : std::vector<FirewallEntryView>{};
}

// Address and lifetime are checked before the record is loaded, so bad input is refused with
// nothing touched. A lifetime above zero takes the temporary path, and zero means permanent.
base::Result<FirewallChange> firewallSet(opreg::Ctx& ctx, std::string_view action, const std::string& address,
                                         const std::string& ttl, const std::string& comment) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto parsed = ParseListed(address);
  if (!parsed) return base::Fail(parsed.error());
  const std::string& addr = parsed->Text;
  auto seconds = ParseDuration(ttl);
  if (!seconds) return base::Fail(opreg::Fail("invalid_ttl", "ttl", seconds.error().Message()));
  auto prep = loadForChange();
  if (!prep) return base::Fail(prep.error());
  Provider& provider = *prep->provider;
  bool deny = action == "deny";
  std::string_view done = deny ? "denied" : "allowed";

  if (*seconds > 0) {
    if (addr.find('/') != std::string::npos)
      return base::Fail(opreg::Fail(
          "range_not_temporary", "address",
          base::Sprintf("%s is a range: a lifetime applies to a single address \xE2\x80\x94 add it without --ttl to make it "
                        "permanent",
                        addr)));
    TempWriter* writer = provider.temp();
    if (!writer)
      return base::Fail(opreg::Fail("firewall_provider_unavailable", "ttl",
                                    base::Sprintf("the %s firewall provider cannot hold an entry with a lifetime",
                                                  provider.Name())));
    // Messages and result use the lifetime AddTemp returns, not the one asked for. This path
    // returns without changing or saving the node record.
    auto granted = writer->AddTemp({addr, deny, *seconds, comment});
    if (!granted) return base::Fail(granted.error());
    logSecurityEvent("%s %s for %s%s", addr, done, Duration(*granted), because(comment));
    ctx.Logf("%s %s for %s", addr, done, Duration(*granted));
    return FirewallChange{.Address = addr,
                          .Action = std::string(action),
                          .Kind = "temporary",
                          .ExpiresIn = Duration(*granted),
                          .Entries = listAfterChange(ctx)};
  }

  // Otherwise an earlier temporary allow could run on beside a new permanent deny of the same
  // address. A failure here is a warning and the change continues.
  if (TempWriter* writer = provider.temp())
    if (auto r = writer->RemoveTemp(addr); !r) ctx.Warnf("warning: %v", r.error());
  state::NodeState& node = prep->node;
  node.Firewall.Set(deny, {.Address = addr, .Comment = comment, .Added = base::Time::Now().UTC().RFC3339()});
  // Saved before the apply, so when the apply fails the entry stays in the record, the caller gets
  // the error and no security event is logged.
  if (base::Error e = m.SaveNode(node)) return base::Fail(e);
  if (auto r = ApplyFirewall(&ctx, node); !r) return base::Fail(r.error());
  logSecurityEvent("%s put on the permanent %s list%s", addr, action, because(comment));
  ctx.Logf("%s is now on the %s list", addr, action);
  return FirewallChange{
      .Address = addr, .Action = std::string(action), .Kind = "permanent", .Entries = listAfterChange(ctx)};
}

base::Result<FirewallChange> nodeFirewallAllow(opreg::Ctx& ctx, const NodeFirewallAllowParams& p) {
  return firewallSet(ctx, "allow", p.Address, p.TTL, p.Comment);
}

base::Result<FirewallChange> nodeFirewallDeny(opreg::Ctx& ctx, const NodeFirewallDenyParams& p) {
  return firewallSet(ctx, "deny", p.Address, p.TTL, p.Comment);
}

base::Result<FirewallChange> nodeFirewallRemove(opreg::Ctx& ctx, const NodeFirewallRemoveParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  auto parsed = ParseListed(p.Address);
  if (!parsed) return base::Fail(parsed.error());
  const std::string& addr = parsed->Text;
  auto prep = loadForChange();
  if (!prep) return base::Fail(prep.error());
  Provider& provider = *prep->provider;
  bool temp_removed = false;
  // A failed delete simply counts as "was not temporary", and so does a provider without temporary
  // sets.
  if (TempWriter* writer = provider.temp()) temp_removed = bool(writer->RemoveTemp(addr));
  state::NodeState& node = prep->node;
  bool listed = node.Firewall.Remove(addr);
  // The record is saved and the firewall applied just when the record held the address; a
  // temporary entry is gone once its element is deleted.
  if (listed) {
    if (base::Error e = m.SaveNode(node)) return base::Fail(e);
    if (auto r = ApplyFirewall(&ctx, node); !r) return base::Fail(r.error());
  }
  // Decided last, because being found in either place is enough for success.
  if (!listed && !temp_removed)
    return base::Fail(
        opreg::Fail("not_listed", "address", base::Sprintf("%s is not on any of the firewall's lists", addr)));
  logSecurityEvent("%s removed from the firewall's lists", addr);
  ctx.Logf("%s removed from the firewall's lists", addr);
  return FirewallChange{.Address = addr, .Removed = true, .Entries = listAfterChange(ctx)};
}

}  // namespace kelvra::firewall
