/*
 * Derives a node's systemd units from its record by appending them in a fixed order: base units
 * first, then those of each role. The lookup rebuilds that list on each call, so it follows the
 * same rules and keeps no state.
 */
#include "state/service_units.hpp"

#include "state/db.hpp"
#include "state/node.hpp"

namespace kelvra::state {

std::vector<ServiceUnit> ServiceUnits(const NodeState& node) {
  std::vector<ServiceUnit> units;
  // Left-out arguments become empty strings, which readers take as "no role" and "may be stopped".
  auto add = [&](std::string unit, std::string description, std::string role = {}, std::string why = {}) {
    units.push_back({std::move(unit), std::move(description), std::move(role), std::move(why)});
  };
  if (node.Agent.Enabled)
    add("kelvra-agent", "the panel's connection to this machine", "",
        "stopping the agent from the panel would cut the connection this instruction arrived on, and nothing "
        "left on the machine could start it again");
  add("ssh", "the SSH daemon", "", "stopping sshd is the one change that cannot be undone remotely");
  // An empty provider counts as nftables; another provider leaves the unit out.
  if (node.Firewall.Provider.empty() || node.Firewall.Provider == "nftables")
    add("nftables", "loads the firewall ruleset at boot", "",
        "Debian's nftables.service flushes the whole ruleset when it stops, which would take the firewall off "
        "rather than restart it");
  // Everything but "off" adds the unit, an empty setting included.
  if (node.Firewall.Watch.Watch != "off") add("fail2ban", "watches the logs and bans what keeps failing");
  if (node.HasRole("web")) {
    if (node.Webserver == "nginx") add("nginx", "the nginx web server", "web");
    else if (node.Webserver == "apache") add("apache2", "the Apache web server", "web");
    else if (node.Webserver == "litespeed") add("lshttpd", "the LiteSpeed web server", "web");
    else {
      // Reached for any other value, an empty one included, so such a node gets both servers.
      add("nginx", "the nginx web server, in front", "web");
      add("apache2", "the Apache web server, behind nginx", "web");
    }
  }
  if (node.HasRole("db")) add(DBSpec(node).Service, "the database server", "db");
  if (node.HasRole("mail")) {
    add("postfix", "sends and receives mail", "mail");
    add("dovecot", "serves the mailboxes over IMAP and POP3", "mail");
    add("rspamd", "the spam filter", "mail");
    add("valkey-server", "the spam filter's memory", "mail");
  }
  if (node.HasRole("dns")) add("pdns", "answers DNS queries", "dns");
  if (node.HasRole("ftp")) add("proftpd", "the FTPS server", "ftp");
  return units;
}

std::optional<ServiceUnit> FindServiceUnit(const NodeState& node, std::string_view unit) {
  // The list is a temporary that ends with the loop, so the match is returned as a copy.
  for (auto& u : ServiceUnits(node))
    if (u.Unit == unit) return u;
  return std::nullopt;
}

}  // namespace kelvra::state
