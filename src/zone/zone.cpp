/*
 * Both bodies are empty: a call reads nothing, changes nothing and reports nothing.
 */
#include "zone/zone.hpp"

namespace kelvra::zone {

void autoCreateZoneFor(opreg::Ctx&, const state::NodeState&, state::Domain&, const account::AccountTable&, bool) {}

void removeLocalZone(opreg::Ctx&, const state::NodeState&, const std::string&) {}

}  // namespace kelvra::zone
