#pragma once

namespace kelvra::git {

// Puts GitDropAccount into account removal.
void registerAccountHooks();

}  // namespace kelvra::git
