#pragma once

namespace kelvra::git {

// The git operations, in their fixed order.
void registerGit();

// Puts GitDropAccount into account removal.
void registerAccountHooks();

}  // namespace kelvra::git
