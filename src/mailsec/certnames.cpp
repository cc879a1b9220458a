/*
 * Builds up to three host names from the domain's name, each under its own condition, so the list
 * may be empty.
 */
#include "mailsec/certnames.hpp"

#include "mailsec/mtasts.hpp"

namespace kelvra::mailsec {

std::vector<std::string> certExtraNames(const state::NodeState& node, const state::Domain& d, base::Time now) {
  const MailSecHooks& h = mailSecHooks();
  // The hook is optional; an unset one leaves the decision to the node's own setting.
  bool served = h.webappsServed ? h.webappsServed(node) : node.WebappsEnabled();
  std::vector<std::string> out;
  if (served && d.MailLocal()) out.push_back("webmail." + d.Name);
  if (node.HasRole("mail") && d.MailHostWanted()) out.push_back("mail." + d.Name);
  if (mtaStsServed(d, now) && node.HasRole("web")) out.push_back("mta-sts." + d.Name);
  return out;
}

}  // namespace kelvra::mailsec
