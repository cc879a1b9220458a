#include "mailsec/certnames.hpp"

namespace kelvra::mailsec {

std::vector<std::string> certExtraNames(const state::NodeState& node, const state::Domain& d) {
  std::vector<std::string> out;
  if (node.WebappsEnabled() && d.MailLocal()) out.push_back("webmail." + d.Name);
  if (node.HasRole("mail") && d.MailHostWanted()) out.push_back("mail." + d.Name);
  if (d.MTASTSWanted() && node.HasRole("web")) out.push_back("mta-sts." + d.Name);
  return out;
}

}  // namespace kelvra::mailsec
