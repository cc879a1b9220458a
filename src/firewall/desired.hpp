// The desired firewall built from the node record, and ApplyFirewall, the one
// road by which the machine's firewall follows it: every change of who may
// reach the node saves the node record and then calls ApplyFirewall.
//
// Also here: reading the entries with a lifetime out of the live firewall and
// carrying them across a reload, and the country range files the ruleset
// includes. Machine-facing steps are replaceable function values, set before
// any work starts (tests, start-up registration of higher subsystems).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "firewall/model.hpp"
#include "firewall/provider.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::firewall {

// Every address of a host name, as text; the mail gateway's lookup.
extern std::function<base::Result<std::vector<std::string>>(const std::string& host)> resolveGatewayHost;
// The backup server's opening; none until the backup server subsystem sets it.
extern std::function<std::optional<Port>(const opreg::Ctx* ctx)> targetFirewallPort;
// The webmail's private door to Dovecot. The mail subsystem puts its own in
// place; until then the plain rule: a webmail is chosen, the provider is
// nftables and the user kelvra-webapps exists.
extern std::function<std::optional<LocalDoor>(const state::NodeState& node)> webmailDoorFor;
// The node's own services' door to its mail relay (set by the mail
// subsystem at start-up; unset, no door).
extern std::function<std::optional<LocalDoor>(const state::NodeState& node)> relayDoorFor;
// Postfix's door to the lookups of postsrsd 1.x (set by the mail subsystem
// at start-up; unset, no door).
extern std::function<std::optional<LocalDoor>(const state::NodeState& node)> srsDoorFor;
// nginx's door to Apache behind it (set by the web subsystem at start-up;
// unset, no door).
extern std::function<std::optional<LocalDoor>(const state::NodeState& node)> webBackendDoorFor;
// Runs `nft -j <args>` and gives its standard output and standard error
// together, with the run's error.
struct NftRun {
  std::string Output;
  base::Error Err;
};
extern std::function<NftRun(const std::vector<std::string>& args)> nftJSON;

// Where the country range files live.
inline constexpr std::string_view kGeoIPDir = "/var/lib/kelvra/firewall/geoip";
// /var/lib/kelvra/firewall/geoip/<code>.<v4|v6>.nft, the code lower-cased.
std::string countryFile(std::string_view code, std::string_view family);

// The model of the node record; unusable values are warned about and skipped.
Desired firewallDesired(const opreg::Ctx* ctx, const state::NodeState& node);
// The openings, always in the same order: SSH, the roles, database peers, the
// agent, the backup server, addon allowlists.
std::vector<Port> firewallPorts(const opreg::Ctx* ctx, const state::NodeState& node);
Port sshPort(const opreg::Ctx* ctx, const state::NodeState& node);
// The SSH port, or "new, old" while a port change is pending.
std::string sshPortSpec(const state::NodeState& node);
// The parsable addresses, IPv4 then IPv6, written form; each other item warned about.
std::vector<std::string> warnUnplaceable(const opreg::Ctx* ctx, std::string_view field,
                                         const std::vector<std::string>& items);
// What the node must hear from, never banned automatically: every port's
// listed sources, the panel's addresses, the database peers, the mail relay
// clients, and the DNS primaries and secondaries of /etc/kelvra/dns.yaml;
// the parsable ones, once each, in that order.
std::vector<std::string> neededPeers(const state::NodeState& node, const std::vector<Port>& ports);
// The mail gateway's addresses as allow entries.
std::vector<Entry> mailGatewayAllow(const opreg::Ctx* ctx, const state::NodeState& node);

// Hands the node record's model to the node's provider. Refused while a
// provider hand-over is unfinished. Saves nothing.
base::Result<void> ApplyFirewall(const opreg::Ctx* ctx, const state::NodeState& node);

// The entries with a lifetime in the kernel now; a missing table gives none
// when missing_is_empty, else the error of the listing.
// `full`, when given: the per-source meters of the same listing under
// pressure (meterPressure).
base::Result<std::vector<Temp>> tempSetEntries(bool missing_is_empty, std::vector<std::string>* full = nullptr);
// tempSetEntries(true).
base::Result<std::vector<Temp>> liveTempEntries();
// liveTempEntries for a reload: a failure is a warning and carries nothing.
std::vector<Temp> carryTemp(Log& log);
// Makes every blocked country's two range files exist (empty when new).
base::Result<void> ensureCountryFiles(const Desired& want);

}  // namespace kelvra::firewall
