/*
 * Manages the node's pool of addresses and the binding of single sites to them. Add, remove and
 * assign begin with open, which checks for root, normalises the address and loads the node;
 * unassign does the same steps without an address. The mutations then check, change the records in
 * memory, save them and run lifecycle::reconcile, and log or touch DNS only after that, so the
 * steps must keep this order. Listing is a read that also fills in missing reverse names and
 * stores them when it can do so without overwriting a concurrent change.
 */
#include "ip/addresses.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "ip/dns_follow.hpp"
#include "ip/ladder.hpp"
#include "ip/ptr.hpp"
#include "lifecycle/reconcile.hpp"
#include "nodelock/lock.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/addresses.hpp"
#include "state/errors.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ip {
namespace {

// Keeps the text of the underlying error and adds the code and the parameter it belongs to.
base::Error invalid(std::string field, const base::Error& e) {
  return opreg::Fail("invalid_parameter", std::move(field), e.Message());
}

base::Error inUse(std::string field, std::string message) {
  return opreg::Fail("in_use", std::move(field), std::move(message));
}

// Copies what the node record stores. Live, the sites, the accounts and the migration fields
// depend on other state, so callers fill them in where they need them.
IPView viewOf(const state::NodeIP& e) {
  return IPView{.Address = e.Address,
                .Family = e.Family(),
                .Type = e.Type,
                .Iface = e.Iface,
                .Prefix = e.Prefix,
                .Primary = e.Primary,
                .PTR = e.PTR,
                .AddedAt = e.AddedAt};
}

std::string nowStamp() { return base::Time::Now().UTC().RFC3339(); }

// The opening of the address mutations: root, the address normalised (refused
// on `field`), the node record with its management entries in place.
struct Opened {
  std::string addr;
  state::NodeState node;
};
// Root is checked first, so an unprivileged caller is turned away before the address is even
// parsed. Field names the caller's own parameter, "address" or "ip", in the refusal.
base::Result<Opened> open(std::string_view address, std::string field) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto addr = state::NormalizeIP(address);
  if (!addr) return base::Fail(invalid(std::move(field), addr.error()));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Changes the loaded copy only. It reaches the disk when the calling operation saves the node.
  node->EnsurePrimaryIPs();
  return Opened{std::move(*addr), std::move(*node)};
}

}  // namespace

// Follows Linux's limits for interface names: 15 characters at most, no slash, colon or white
// space, and not the two directory names. "eth0" passes, while a name of 16 characters fails.
bool validInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  return true;
}

// Speaks up only when an IPv4 address is bound as dedicated. It counts the other non-management
// IPv4 entries, of either type, that had no site in before. The bound address is left out by name,
// since before predates the assignment and may show it as unused.
void warnScarcity(const opreg::Ctx* ctx, const state::NodeState& node, const std::vector<state::Domain>& before,
                  const state::NodeIP& bound) {
  if (bound.IsV6() || !bound.Dedicated()) return;
  const Ladder ladder = ladderOf(node);
  int64_t free = 0;
  for (const auto& e : node.IPs)
    if (!e.IsV6() && !e.Primary && e.Address != bound.Address && ladder->DomainsOn(before, e.Address).empty()) free++;
  opreg::Warnf(ctx,
               "[kelvra] note: IPv4 is scarce. This node has %d unassigned extra IPv4 address(es) left;\n"
               "         IPv6 is not scarce \xE2\x80\x94 a dedicated v6 out of the node's /64 costs nothing.\n",
               free);
}

std::string IPList::Text() const {
  if (Views.empty()) return "no addresses";
  // 40 columns hold an IPv6 address written out in full, which takes 39 characters.
  std::string out = base::Sprintf("%-40s %-10s %-8s %-6s %s\n", "ADDRESS", "TYPE", "IFACE", "SITES", "REVERSE");
  for (const auto& v : Views) {
    std::string sites = base::Sprintf("%d", v.Sites.size());
    // A dedicated address with exactly one site shows that site's name in place of the count. With
    // none or several, the number stays.
    if (v.Type == "dedicated" && v.Sites.size() == 1) sites = v.Sites[0];
    std::string rev = v.PTR.empty() ? "-" : v.PTR;
    // The notes are added to the last column, so their length doesn't shift the others.
    if (!v.Live) rev += "  (not configured on the interface)";
    if (!v.MigratingTo.empty()) rev += "  (migrating to " + v.MigratingTo + ")";
    if (!v.MigratingFrom.empty()) rev += "  (replacing " + v.MigratingFrom + ")";
    out += base::Sprintf("%-40s %-10s %-8s %-6s %s\n", v.Address, v.Type + (v.Primary ? "*" : ""), v.Iface, sites, rev);
  }
  // The rows end in a line break already, so the one that opens the legend leaves a blank line
  // between them.
  return out +
         "\n* = the node's own management address; sites = domains bound to it (shared addresses also serve every "
         "unbound site).";
}

// Encodes and decodes the list as a bare JSON array of views. The static descriptor is built once
// and stays valid for the life of the program.
const base::TypeDesc* kelvra_describe(const IPList*) {
  using kv_self = IPList;
  static const base::TypeDesc desc = [] {
    auto t = base::RecordType<IPList>("IPList", {KV_FIELD(Views, R"(json:"views")")});
    t.encode = [](const void* p, base::Format) { return base::EncodeJSON(base::RefOf(static_cast<const IPList*>(p)->Views)); };
    t.decode = [](void* p, const base::Node& n, base::Format) {
      return base::DecodeJSON(n, &static_cast<IPList*>(p)->Views, base::TypeOf<std::vector<IPView>>());
    };
    return t;
  }();
  return &desc;
}

// A site without an address in a family is shown as using the shared pool for it.
std::string IPAssignment::Text() const {
  return base::Sprintf("%s\n  ipv4  %s\n  ipv6  %s", Domain, IPv4.empty() ? "(shared pool)" : IPv4,
                       IPv6.empty() ? "(shared pool)" : IPv6);
}

// Works on its own copy of the node, so the names it finds appear in the output even when they
// can't be stored.
base::Result<IPList> ipList(opreg::Ctx&, const IPListParams& p) {
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState node = std::move(*loaded);
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  bool changed = node.EnsurePrimaryIPs();
  std::map<std::string, std::string> found;  // address -> reverse name, for the entries looked up
  for (auto& e : node.IPs) {
    // A known reverse name is reused unless a refresh is asked for. An entry without one is looked
    // up on each listing, so a name that is set up later is picked up without a refresh.
    if (!p.Refresh && !e.PTR.empty()) continue;
    std::string name = reverseName(e.Address);
    found[e.Address] = name;
    if (name != e.PTR) {
      e.PTR = name;
      changed = true;
    }
  }
  // RequireRoot returns an error when the caller isn't root, so the negation means that root is
  // running this. Others get the list and nothing is written.
  if (changed && !sys::RequireRoot()) {
    // A read must not overwrite a mutation's save: only with the node write
    // lock taken at once, on the record as it is now, else next time.
    if (auto lock = nodelock::AcquireWait(paths::Tasks(), base::Duration(1))) {
      // Only reverse names are carried over, matched by address. An entry removed in the meantime
      // doesn't come back, and one added in the meantime is kept. If the lock is busy or the
      // reload fails, the listing still succeeds; a failed save is the one error returned here.
      if (auto fresh = state::LoadNode()) {
        fresh->EnsurePrimaryIPs();
        for (auto& e : fresh->IPs)
          if (auto it = found.find(e.Address); it != found.end()) e.PTR = it->second;
        if (auto r = fresh->Save(); !r) return base::Fail(r.error());
      }
    }
  }
  const Ladder ladder = ladderOf(node);
  IPList out;
  for (const auto& e : node.IPs) {
    IPView v = viewOf(e);
    v.Live = state::InterfaceOf(e.Address).Found;
    v.Sites = ladder->DomainsOn(*domains, e.Address);
    v.Accounts = ladder->AccountsOn(*domains, e.Address);
    for (const auto& o : node.IPOverlaps) {
      if (v.MigratingTo.empty() && o.From == e.Address) v.MigratingTo = o.To;
      if (v.MigratingFrom.empty() && o.To == e.Address) v.MigratingFrom = o.From;
    }
    out.Views.push_back(std::move(v));
  }
  return out;
}

base::Result<IPView> ipAdd(opreg::Ctx& ctx, const IPAddParams& p) {
  auto opened = open(p.Address, "address");
  if (!opened) return base::Fail(opened.error());
  // Points into opened, which has to stay alive until the function ends.
  const std::string* addr = &opened->addr;
  state::NodeState& node = opened->node;
  const state::InterfaceAddress live = state::InterfaceOf(*addr);
  std::string iface = p.Iface;
  if (!iface.empty()) {
    if (!validInterfaceName(iface))
      return base::Fail(opreg::Fail("invalid_parameter", "iface",
                                    base::Sprintf("%q is not an interface name: 1 to 15 characters, without blanks, "
                                                  "\"/\" or \":\", and not \".\" or \"..\"",
                                                  iface)));
  } else {
    // Without a named interface, the one that already carries the address wins, then the node's
    // primary interface. If both are empty, the request is refused instead of guessing.
    iface = live.Found ? live.Iface : node.PrimaryInterface();
  }
  if (iface.empty())
    return base::Fail(opreg::Fail(
        "parameter_required", "iface",
        base::Sprintf("cannot tell which interface to put %s on \xE2\x80\x94 name it: kelvctl ip add %s --iface <name>",
                      *addr, *addr)));
  int64_t prefix = p.Prefix;
  // Zero means that no prefix was given. An address already live with a prefix of 24 keeps 24;
  // otherwise the node supplies one for the address.
  if (prefix == 0) prefix = live.Found && live.Prefix > 0 ? live.Prefix : node.PrefixFor(*addr);
  const std::string type = p.Type.empty() ? "shared" : p.Type;
  // old is null for a new address. It points into the node's own list, so it is read before AddIP
  // changes that list.
  const state::NodeIP* old = node.FindIP(*addr);
  const bool management = old && old->Primary;
  // Adding the management address again is allowed, but not as dedicated. Past the refusal the
  // call goes on and updates the entry.
  if (management) {
    if (type == "dedicated")
      return base::Fail(inUse("type", base::Sprintf("%s is this node's own management address \xE2\x80\x94 dedicating it to "
                                                    "one site would take the agent, the node certificate and every "
                                                    "unbound site with it",
                                                    *addr)));
    ctx.Logf("%s is already this node's management address", *addr);
  }
  // An existing entry hands on its Primary flag and its AddedAt, so adding an address a second
  // time neither demotes it nor makes it look new.
  state::NodeIP entry{.Address = *addr, .Prefix = prefix, .Iface = iface, .Type = management ? "shared" : type,
                      .Primary = old ? old->Primary : false, .AddedAt = old && !old->AddedAt.empty() ? old->AddedAt : nowStamp()};
  entry.PTR = reverseName(*addr);
  node.AddIP(entry);
  // The record is stored before reconcile applies it, so an error from reconcile leaves the
  // address in the node record.
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  if (!entry.PTR.empty()) {
    ctx.Logf("%s (%s) is on %s, reverse name %s", *addr, entry.Type, iface, entry.PTR);
  } else {
    ctx.Logf("%s (%s) is on %s", *addr, entry.Type, iface);
    // No site is involved yet, hence the null domain.
    warnPTR(&ctx, *addr, "", nullptr);
  }
  if (entry.Type == "dedicated")
    ctx.Logf("assign it to a site: kelvctl ip assign <domain> --ip %s --dedicated", *addr);
  else
    ctx.Logf("every site without an assignment now also listens on this address");
  IPView v = viewOf(entry);
  // Asked again after reconcile, so Live tells the state the operation leaves behind and not the
  // one it started from.
  v.Live = state::InterfaceOf(*addr).Found;
  return v;
}

base::Result<IPView> ipRemove(opreg::Ctx& ctx, const IPRemoveParams& p) {
  auto opened = open(p.Address, "address");
  if (!opened) return base::Fail(opened.error());
  const std::string* addr = &opened->addr;
  state::NodeState& node = opened->node;
  const state::NodeIP* found = node.FindIP(*addr);
  if (!found) return base::Fail(state::NotFound("%s is not one of this node's addresses", *addr));
  // A copy, because the view is built after RemoveIP has taken the entry out of the list that
  // found points into.
  const state::NodeIP entry = *found;
  if (entry.Primary)
    return base::Fail(inUse("address", base::Sprintf("%s is this node's management address \xE2\x80\x94 the agent, the node "
                                                     "certificate and the reverse name all point at it. Change it with "
                                                     "the installer's netplan configuration, not here",
                                                     *addr)));
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  // Comes before the check for assigned sites, so that an address in migration is answered with
  // the release command and not with advice to move sites by hand.
  if (const state::IPOverlap* o = node.FindOverlap(*addr))
    return base::Fail(inUse("address", base::Sprintf("%s is being migrated to %s and sites still answer on both \xE2\x80\x94 "
                                                     "release it with: kelvctl ip migrate release %s",
                                                     *addr, o->To, o->Migration)));
  // Sites bound to the address block the removal, and the message names them so that the operator
  // knows which to move.
  if (auto sites = ladderOf(node)->DomainsOn(*domains, *addr); !sites.empty())
    return base::Fail(inUse("address", base::Sprintf("%s is still assigned to %s \xE2\x80\x94 move those sites first (kelvctl "
                                                     "ip assign <domain> --ip <other>, or kelvctl ip unassign <domain>)",
                                                     *addr, textfmt::joinOr(sites, ""))));
  node.RemoveIP(*addr);
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  ctx.Logf("%s removed from this node", *addr);
  // Describes the address as it was, minus the fields that belong to membership in the pool.
  IPView v = viewOf(entry);
  v.Primary = false;
  v.AddedAt.clear();
  return v;
}

base::Result<IPAssignment> ipAssign(opreg::Ctx& ctx, const IPAssignParams& p) {
  auto opened = open(p.IP, "ip");
  if (!opened) return base::Fail(opened.error());
  const std::string* addr = &opened->addr;
  state::NodeState& node = opened->node;
  // The address has to be in the pool first; assigning doesn't add it.
  if (!node.FindIP(*addr))
    return base::Fail(opreg::Fail(
        "not_found", "ip",
        base::Sprintf("%s is not one of this node's addresses \xE2\x80\x94 add it first: kelvctl ip add %s", *addr, *addr)));
  auto domain = state::LoadDomain(p.Domain);
  if (!domain) return base::Fail(domain.error());
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  // Keeps the bindings from before this assignment for warnScarcity, which runs after the save.
  const std::vector<state::Domain> before = *domains;
  const Ladder ladder = ladderOf(node);
  std::vector<std::string> others;
  // Other sites of the same account don't stand in the way, since a dedicated address belongs to
  // one account, not to one site.
  for (const auto& a : ladder->AccountsOn(*domains, *addr))
    if (a != domain->Account) others.push_back(a);
  const std::string list = textfmt::joinOr(others, "");
  state::NodeIP* entry = node.FindIP(*addr);
  // Applies with or without the dedicated flag, because the address is reserved already.
  if (entry->Dedicated() && !others.empty())
    return base::Fail(inUse("ip", base::Sprintf("%s is dedicated to account %s \xE2\x80\x94 a dedicated address serves one "
                                                "account",
                                                *addr, list)));
  // These checks guard the step from shared to dedicated. An address that is dedicated to this
  // account already skips them.
  if (p.Dedicated && !entry->Dedicated()) {
    if (!others.empty())
      return base::Fail(inUse("ip", base::Sprintf("%s is shared and account(s) %s already answer on it \xE2\x80\x94 move them "
                                                  "first",
                                                  *addr, list)));
    if (entry->Primary)
      return base::Fail(inUse("ip", base::Sprintf("%s is this node's management address and cannot be dedicated to one site",
                                                  *addr)));
    const bool v6 = state::IsV6(*addr);
    if (node.PoolIPs(v6).size() <= 1)
      return base::Fail(opreg::Fail(
          "last_shared_ip", "ip",
          base::Sprintf("%s is the only shared IP%s on this node \xE2\x80\x94 dedicating it would leave every unbound site "
                        "without a listener. Add another shared address first: kelvctl ip add <address>",
                        *addr, v6 ? "v6 address" : "v4 address")));
  }
  // Without the flag the type stays as it is, so a plain assign never turns a dedicated address
  // back into a shared one.
  if (p.Dedicated) entry->Type = "dedicated";
  entry->PTR = reverseName(*addr);
  (state::IsV6(*addr) ? domain->IPv6 : domain->IPv4) = *addr;
  // Both records are stored before reconcile runs, and an error from any of the three steps ends
  // the call before DNS is touched.
  if (auto r = domain->Save(); !r) return base::Fail(r.error());
  if (auto r = node.Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  // reconcile was handed the node, so the entry is looked up again and not reused. If it is gone,
  // a record with just the address stands in for it.
  entry = node.FindIP(*addr);
  const state::NodeIP bound = entry ? *entry : state::NodeIP{.Address = *addr};
  ctx.Logf("%s is bound to %s (%s)", domain->Name, *addr, bound.Type);
  if (bound.Dedicated())
    ctx.Logf("its vhost is the default server on %s, so the certificate is presented to clients that send no SNI", *addr);
  warnScarcity(&ctx, node, before, bound);
  if (domain->Mail == "local") ctx.Logf("outgoing mail for %s now leaves from %s", domain->Name, *addr);
  warnPTR(&ctx, *addr, bound.PTR, &*domain);
  // Built anew after the save for the DNS follow-up, separate from the ladder that served the
  // checks.
  const Ladder after = ladderOf(node);
  syncDomainDNSIPs(&ctx, node, after.accounts(), *domain);
  return IPAssignment{domain->Name, domain->IPv4, domain->IPv6, bound.Type};
}

// Changes the domain record alone. The node isn't saved, so an address that was dedicated keeps
// that type after the site lets go of it.
base::Result<IPAssignment> ipUnassign(opreg::Ctx& ctx, const IPUnassignParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  node.EnsurePrimaryIPs();
  auto domain = state::LoadDomain(p.Domain);
  if (!domain) return base::Fail(domain.error());
  // An empty family releases both. With "v4" the IPv6 binding stays in place, because each test
  // below excludes just the opposite family.
  const std::string family = p.Family.empty() ? "both" : p.Family;
  if (family != "v6") domain->IPv4.clear();
  if (family != "v4") domain->IPv6.clear();
  if (auto r = domain->Save(); !r) return base::Fail(r.error());
  if (base::Error e = lifecycle::reconcile(ctx, node)) return base::Fail(e);
  ctx.Logf("%s is back on the shared pool", domain->Name);
  const Ladder ladder = ladderOf(node);
  // Runs after the domain is saved and reconciled, with the cleared record, so DNS follows the
  // address the site now resolves to.
  syncDomainDNSIPs(&ctx, node, ladder.accounts(), *domain);
  // The type is left empty, since the result no longer describes one bound address.
  return IPAssignment{domain->Name, domain->IPv4, domain->IPv6, ""};
}

}  // namespace kelvra::ip
