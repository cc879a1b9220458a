#include "mailsec/mtasts.hpp"

namespace kelvra::mailsec {

std::vector<mtaStsSite> mtaStsSites(const state::NodeState&, const std::vector<state::Domain>&,
                                    const std::map<std::string, state::Account>&) {
  return {};
}

base::Error reconcileMTASTS(opreg::Ctx&, const state::NodeState&, const std::vector<state::Domain>&) {
  return nullptr;
}

}  // namespace kelvra::mailsec
