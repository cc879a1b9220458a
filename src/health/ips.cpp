/*
 * Checks the node's address pool against the machine's interfaces and the domains that use it. One
 * pass over the pool and one over the domains gather problems, and a single problem fails the row
 * with the joined list as its detail. Only a row without problems goes on to the address count and
 * the missing reverse names.
 */
#include <algorithm>

#include "base/fmt.hpp"
#include "health/dns_rows.hpp"
#include "ip/ladder.hpp"
#include "state/addresses.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

advisor::check checkIPs(const state::NodeState& node, const std::vector<state::Domain>& domains) {
  // An empty pool passes at once, before the domains are looked at.
  if (node.IPs.empty())
    return advisor::check::of(
        "ips", true, {opreg::New("doctor.detail.ipsNoPool", "no pool configured (every site uses the node address)")});
  const ip::Ladder ladder = ip::ladderOf(node);
  std::vector<opreg::Message> problems;
  std::vector<std::string> noPTR;
  for (const state::NodeIP& a : node.IPs) {
    if (!state::InterfaceOf(a.Address).Found)
      problems.push_back(opreg::New("doctor.detail.ipNotOnInterface",
                                    base::Sprintf("%s is not configured on an interface", a.Address))
                             .With({{"address", a.Address}}));
    // One account may have many sites on a dedicated address; it takes a second account, such as a
    // and b both on it, to make a problem.
    if (a.Type == "dedicated") {
      std::vector<std::string> accounts = ladder->AccountsOn(domains, a.Address);
      if (accounts.size() > 1) {
        const std::string joined = textfmt::Join(accounts, ", ");
        problems.push_back(opreg::New("doctor.detail.ipDedicatedShared",
                                      base::Sprintf("%s is dedicated but serves accounts %s", a.Address, joined))
                               .With({{"accounts", joined}, {"address", a.Address}}));
      }
    }
    // Gathered for every pool address here, whatever the node's roles; the mail role is asked for
    // at the end.
    if (a.PTR.empty()) noPTR.push_back(a.Address);
  }
  for (const state::Domain& d : domains) {
    // An empty address means none is assigned and is passed over. The two families are judged
    // apart, so a domain can add two problems.
    for (const std::string* address : {&d.IPv4, &d.IPv6}) {
      if (address->empty() || node.FindIP(*address)) continue;
      problems.push_back(opreg::New("doctor.detail.ipAssignedMissing",
                                    base::Sprintf("%s is assigned %s, which this node does not have", d.Name, *address))
                             .With({{"address", *address}, {"domain", d.Name}}));
    }
  }
  if (!problems.empty()) return advisor::check::of("ips", false, advisor::joinProblems(problems));

  const int64_t count = static_cast<int64_t>(node.IPs.size());
  std::vector<opreg::Message> msgs = {
      opreg::New("doctor.detail.ipsCount", base::Sprintf("%d addresses", count)).With({{"count", std::to_string(count)}})};
  // A missing reverse name is told only on a node with the mail role, and the row still passes.
  const bool mail = std::find(node.Roles.begin(), node.Roles.end(), "mail") != node.Roles.end();
  if (mail && !noPTR.empty()) {
    const std::string joined = textfmt::Join(noPTR, ", ");
    msgs.push_back(opreg::New("doctor.detail.ipsNoPTR",
                              base::Sprintf(", no reverse name for %s (outgoing mail from those is filtered)", joined))
                       .With({{"addresses", joined}}));
  }
  return advisor::check::of("ips", true, std::move(msgs));
}

}  // namespace kelvra::health
