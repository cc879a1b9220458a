/*
 * Turns the node record into a Desired model and hands it to the provider that firewallProviderFor
 * picks. firewallDesired gathers ports, allow and deny entries, local doors and country files, and
 * works out the needed peers last because they are read from the finished port list. Source lists
 * pass through warnUnplaceable, so one mistyped address costs a warning and not the whole apply. A
 * second path goes the other way: nftJSON lists the live table, tempSetEntries parses the listing,
 * and carryTemp reduces it to a list that a reload can use even when the listing failed.
 */
#include "firewall/desired.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "firewall/machine.hpp"
#include "firewall/meters.hpp"
#include "firewall/nft.hpp"
#include "firewall/nft_provider.hpp"
#include "opreg/ctx.hpp"
#include "state/addresses.hpp"
#include "state/dns.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"

namespace kelvra::firewall {
namespace {


// Gives only the word or ending, without the number. The callers print "entr%s", so 1 with "y" and
// "ies" reads "entry", and 3 reads "entries"; zero takes the plural.
std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return std::string(n == 1 ? one : many);
}

base::Result<std::vector<std::string>> LookUpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from returning the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list); rc != 0)
    return base::Fail(base::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (addrinfo* a = list; a; a = a->ai_next) {
    std::array<uint8_t, 16> ip{};
    if (a->ai_family == AF_INET) {
      // An IPv4 address goes into the 16 bytes in its IPv4-mapped form: ten zero bytes, two of
      // 0xff, then the four address bytes. FormatIP then takes one shape for both families.
      ip[10] = ip[11] = 0xff;
      std::memcpy(ip.data() + 12, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      std::memcpy(ip.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // Duplicates are dropped by their text, while the resolver's order is kept.
    if (std::string text = state::FormatIP(ip); seen.insert(text).second) out.push_back(text);
  }
  ::freeaddrinfo(list);
  return out;
}

// Gives no door unless a webmail is chosen, the backend is nftables and the user can be looked up.
// The door lists uid 0 beside the uid of kelvra-webapps.
std::optional<LocalDoor> PlainWebmailDoor(const state::NodeState& node) {
  if (node.Webapps.Webmail.empty() || node.Firewall.Backend() != "nftables") return std::nullopt;
  auto ids = sys::userIDs("kelvra-webapps");
  if (!ids) return std::nullopt;
  return LocalDoor{"127.0.0.143", {0, ids->uid}, "webmail's private door to Dovecot"};
}

NftRun RunNftJSON(const std::vector<std::string>& args) {
  sys::Command cmd;
  cmd.program = "nft";
  cmd.args = {"-j"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.out = sys::Stream::Capture;
  // nft's error text has to land in the captured output, because tempSetEntries searches it for
  // the missing-table message and quotes it in its own error.
  cmd.err = sys::Stream::Merge;
  auto done = sys::Execute(cmd);
  return {std::move(done.out), done.err};
}

}  // namespace

std::function<base::Result<std::vector<std::string>>(const std::string&)> resolveGatewayHost = LookUpHost;
std::function<std::optional<Port>(const opreg::Ctx*)> targetFirewallPort = [](const opreg::Ctx*) {
  return std::optional<Port>();
};
std::function<std::optional<LocalDoor>(const state::NodeState&)> webmailDoorFor = PlainWebmailDoor;
std::function<std::optional<LocalDoor>(const state::NodeState&)> relayDoorFor;
std::function<std::optional<LocalDoor>(const state::NodeState&)> srsDoorFor;
std::function<std::optional<LocalDoor>(const state::NodeState&)> webBackendDoorFor;
std::function<NftRun(const std::vector<std::string>&)> nftJSON = RunNftJSON;

std::string countryFile(std::string_view code, std::string_view family) {
  return paths::At(base::Sprintf("%s/%s.%s.nft", kGeoIPDir, base::ascii::ToLower(code), family));
}

std::vector<std::string> warnUnplaceable(const opreg::Ctx* ctx, std::string_view field,
                                         const std::vector<std::string>& items) {
  // Split sorts the items into IPv4, IPv6 and unparsable ones. An empty result can mean an empty
  // list or one with nothing usable in it, so a caller that must tell these apart checks the input
  // list itself, as sshPort does.
  Families f = Split(items);
  for (const auto& bad : f.Bad) opreg::Warnf(ctx, "warning: %s: %q is not an IP address or CIDR, ignored", field, bad);
  std::vector<std::string> out = std::move(f.V4);
  out.insert(out.end(), f.V6.begin(), f.V6.end());
  return out;
}

std::string sshPortSpec(const state::NodeState& node) {
  // A pending change counts only when both ports are positive and differ. Moving from 22 to 2222
  // gives "2222, 22", so SSH stays reachable on whichever port the daemon is using; equal ports
  // would only list the same number twice.
  if (const auto& c = node.SSHD.Change; c && c->To > 0 && c->From > 0 && c->To != c->From)
    return base::Sprintf("%d, %d", c->To, c->From);
  return std::to_string(node.SSHPort());
}

Port sshPort(const opreg::Ctx* ctx, const state::NodeState& node) {
  std::vector<std::string> sources = node.SSHAllowFrom();
  // An allowlist without a single usable address falls through to the open port at the end, since
  // closing SSH over a typo could lock the administrator out. An empty source list in the returned
  // Port means no limit on the source.
  if (!sources.empty()) {
    auto usable = warnUnplaceable(ctx, "sshd.allow_from", sources);
    if (!usable.empty())
      return Port{"SSH \xE2\x80\x94 the allowlist in node.yaml (sshd.allow_from) and nobody else", "tcp",
                  sshPortSpec(node), usable};
    opreg::Warnf(ctx,
                 "warning: sshd.allow_from has %d entr%s and none of them is an address \xE2\x80\x94 port 22 stays open "
                 "rather than being closed by a typo",
                 static_cast<int64_t>(sources.size()), Plural(sources.size(), "y", "ies"));
  }
  return Port{"SSH", "tcp", sshPortSpec(node), {}};
}

std::vector<Port> firewallPorts(const opreg::Ctx* ctx, const state::NodeState& node) {
  std::vector<Port> out;
  out.push_back(sshPort(ctx, node));
  if (node.HasRole("web")) {
    out.push_back({"web", "tcp", "80, 443", {}});
    if (node.Webserver == "litespeed" && node.LiteSpeed.QUICEnabled()) out.push_back({"HTTP/3 (QUIC)", "udp", "443", {}});
  }
  if (node.HasRole("mail"))
    out.push_back({"mail \xE2\x80\x94 smtp, submission(s), pop3(s), imap(s), managesieve", "tcp",
                   "25, 465, 587, 110, 143, 993, 995, 4190", {}});
  if (node.HasRole("dns")) {
    out.push_back({"dns", "tcp", "53", {}});
    out.push_back({"dns", "udp", "53", {}});
  }
  if (node.HasRole("ftp")) {
    out.push_back({"ftp \xE2\x80\x94 control port", "tcp", "21", {}});
    out.push_back({"ftp \xE2\x80\x94 passive range", "tcp", base::Sprintf("%d-%d", int64_t{49152}, int64_t{50000}), {}});
  }
  if (node.HasRole("db")) {
    // The opposite choice to SSH: with no usable peer the database port is not added at all,
    // because a Port with no sources would not be limited to the peers.
    if (auto peers = node.DBPeerAddresses(); !peers.empty()) {
      auto usable = warnUnplaceable(ctx, "database.peers", peers);
      if (!usable.empty())
        out.push_back({"database \xE2\x80\x94 the peer machines in node.yaml (database.peers) and nobody else", "tcp",
                       std::to_string(node.Database.Port > 0 ? node.Database.Port : 3306), usable});
    }
  }
  if (node.Agent.Enabled) {
    auto usable = warnUnplaceable(ctx, "agent.panel_ips", node.Agent.PanelIPs);
    out.push_back({"kelvra-agent API \xE2\x80\x94 panel addresses only", "tcp",
                   std::to_string(node.Agent.Port != 0 ? node.Agent.Port : 9443), usable});
  }
  // Two separate checks: the function may be unset, and calling an empty std::function throws;
  // when set, it may still answer that there is no opening.
  if (targetFirewallPort)
    if (auto p = targetFirewallPort(ctx)) out.push_back(*p);
  for (const auto& addon : node.Addons) {
    for (const auto& port : addon.Ports) {
      // An addon port without an allowlist is not opened, and neither is one whose entries all
      // fail to parse. The second case leaves a warning for each bad entry, the first is silent.
      if (port.AllowFrom.empty()) continue;
      auto usable = warnUnplaceable(ctx, base::Sprintf("addons[%s].ports[%d].allow_from", addon.Name, port.Port),
                                    port.AllowFrom);
      if (usable.empty()) continue;
      std::string what = port.Label.empty() ? addon.Name : addon.Name + " " + port.Label;
      out.push_back({base::Sprintf("addon %s \xE2\x80\x94 allowlist from node.yaml", what), port.Protocol(),
                     std::to_string(port.Port), usable});
    }
  }
  return out;
}

std::vector<Entry> mailGatewayAllow(const opreg::Ctx* ctx, const state::NodeState& node) {
  const std::string& host = node.Mail.Gateway.Host;
  if (!node.HasRole("mail") || host.empty() || !resolveGatewayHost) return {};
  auto addrs = resolveGatewayHost(host);
  // A failed lookup and an empty answer end the same way: a warning and no entries. The apply then
  // goes on with the rest of the model, so a DNS outage does not block a firewall change.
  if (!addrs || addrs->empty()) {
    base::Error why = addrs ? base::New("no addresses") : addrs.error();
    opreg::Warnf(ctx, "warning: mail gateway %s does not resolve, its addresses are not allowlisted: %v", host, why);
    return {};
  }
  std::vector<Entry> out;
  for (const auto& a : *addrs) out.push_back({a, base::Sprintf("mail gateway %s", host)});
  return out;
}

Desired firewallDesired(const opreg::Ctx* ctx, const state::NodeState& node) {
  Desired d;
  // Comes before the neededPeers call below, which reads the sources of these ports.
  d.Ports = firewallPorts(ctx, node);
  for (const auto& e : node.Firewall.Deny) d.Deny.push_back({e.Address, e.Comment});
  d.Protections = node.Firewall.Protections.Resolved();
  d.Roles = node.Roles;
  for (const auto& e : node.Firewall.Allow) d.Allow.push_back({e.Address, e.Comment});
  auto gateway = mailGatewayAllow(ctx, node);
  d.Allow.insert(d.Allow.end(), gateway.begin(), gateway.end());
  // Each door function may be unset, and a set one may still decline by returning nothing. Only
  // doors that exist reach the model, in this fixed order.
  if (webmailDoorFor)
    if (auto door = webmailDoorFor(node)) d.LocalDoors.push_back(*door);
  if (relayDoorFor)
    if (auto door = relayDoorFor(node)) d.LocalDoors.push_back(*door);
  if (srsDoorFor)
    if (auto door = srsDoorFor(node)) d.LocalDoors.push_back(*door);
  if (webBackendDoorFor)
    if (auto door = webBackendDoorFor(node)) d.LocalDoors.push_back(*door);
  // The model carries both file paths for each country, and ensureCountryFiles later creates files
  // at exactly these paths.
  for (const auto& code : node.Firewall.Countries)
    d.Countries.push_back({code, countryFile(code, "v4"), countryFile(code, "v6")});
  d.Peers = neededPeers(node, d.Ports);
  return d;
}

std::vector<std::string> neededPeers(const state::NodeState& node, const std::vector<Port>& ports) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::vector<std::string>& items) {
    // Unparsable items are dropped without a warning here; firewallPorts already reports those in
    // the port allowlists. The shared seen set compares text, so a database peer that is also a
    // port source keeps its first position and appears once.
    Families f = Split(items);
    for (auto* list : {&f.V4, &f.V6})
      for (auto& a : *list)
        if (seen.insert(a).second) out.push_back(a);
  };
  for (const auto& p : ports) add(p.From);
  add(node.Agent.PanelIPs);
  add(node.DBPeerAddresses());
  for (const auto& c : node.Mail.RelayClients) add(c.IPs);
  // When the DNS record does not load, its primaries and secondaries are left out and the peers
  // gathered so far still stand.
  if (auto dns = state::LoadDNS(node)) {
    add(dns->PrimaryIPs());
    add(dns->SecondaryIPs());
  }
  return out;
}

base::Result<void> ApplyFirewall(const opreg::Ctx* ctx, const state::NodeState& node) {
  // Checked before anything else, so an unfinished hand-over stops the call before a provider is
  // chosen or a host name is looked up.
  if (const auto& h = node.Firewall.Handover)
    return base::Fail(handoverRefusal(h->From, h->To, h->Started, h->Failure));
  auto provider = firewallProviderFor(node);
  if (!provider) return base::Fail(provider.error());
  Desired want = firewallDesired(ctx, node);
  CtxLog log(ctx);
  // Without a context the provider's messages go to the discarding log.
  return (*provider)->Apply(ctx ? static_cast<Log&>(log) : Discard(), want);
}

base::Result<std::vector<Temp>> tempSetEntries(bool missing_is_empty, std::vector<std::string>* full) {
  NftRun run = nftJSON({"list", "table", std::string(kFamily), std::string(kTable)});
  // Filled before the entries are parsed, and only after a successful run. When nft fails, the
  // caller's list keeps what it held.
  if (!run.Err && full) *full = meterPressure(run.Output);
  if (!run.Err) return ParseTempDump(run.Output);
  // Matched in lower case against the merged output. Only a caller that accepts a missing table
  // gets the empty list; other failures still become errors, so an unreadable firewall is not
  // mistaken for an empty one.
  if (missing_is_empty && base::ascii::ToLower(run.Output).find("no such file") != std::string::npos)
    return std::vector<Temp>{};
  return base::Fail(base::Errorf("nft list table %s %s: %v: %s", kFamily, kTable, run.Err,
                                 base::ascii::TrimSpace(run.Output)));
}

base::Result<std::vector<Temp>> liveTempEntries() { return tempSetEntries(true); }

// An empty result therefore means either that nothing was live or that the read failed; only the
// warning tells the two apart.
std::vector<Temp> carryTemp(Log& log) {
  auto live = liveTempEntries();
  if (!live) {
    log.Warnf("warning: could not read the live firewall sets, temporary entries are not carried over: %v",
              live.error());
    return {};
  }
  if (!live->empty())
    log.Logf("carrying %d temporary firewall entr%s across the reload", static_cast<int64_t>(live->size()),
             Plural(live->size(), "y", "ies"));
  // The list sits inside the Result, so it would be copied without the explicit move.
  return std::move(*live);
}

base::Result<void> ensureCountryFiles(const Desired& want) {
  // Without country blocking neither the directory nor a file is touched.
  if (!CountryBlocking(want)) return {};
  firewallMachine& m = Machine();
  if (base::Error e = base::MkdirAll(paths::At(kGeoIPDir), 0755)) return base::Fail(e);
  for (const auto& c : want.Countries) {
    // Pairs each path with the set its file must fill, so the IPv4 and IPv6 ranges cannot end up
    // in each other's set.
    for (auto [path, set] : {std::pair{c.Include4, SetCountry4}, std::pair{c.Include6, SetCountry6}}) {
      // An existing file is left alone, because writing the empty range list over it would wipe
      // the ranges it holds. A new one is needed since nft refuses a ruleset that includes a named
      // file which is not there.
      if (m.Exists(path)) continue;
      if (auto r = m.WriteFileIfChanged(path, CountryNFT(c.Code, set, {}), 0644); !r) return base::Fail(r.error());
    }
  }
  return {};
}

}  // namespace kelvra::firewall
