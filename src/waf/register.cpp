/*
 * Registers the firewall's operations by handing over to registerWAFOperations.
 */
#include "waf/register.hpp"

#include "waf/ops.hpp"

namespace kelvra::waf {

void registerWAF() { registerWAFOperations(); }

}  // namespace kelvra::waf
