/*
 * Renders one drift as a single line of text, without DetailMsg.
 */
#include "state/profile_drift.hpp"

#include "base/fmt.hpp"

namespace kelvra::state {

std::string ProfileDrift::String() const { return base::Sprintf("%s %s %s — %s", Kind, Item, Direction, Detail); }

}  // namespace kelvra::state
