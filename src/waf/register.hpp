// The firewall's registration: its operations, at their place in the plan.
#pragma once

namespace kelvra::waf {

// waf.status, waf.set, waf.domain.set, waf.rule.exclude, waf.rule.include
// and waf.hits.
void registerWAF();

}  // namespace kelvra::waf
