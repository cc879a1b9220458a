#pragma once

namespace kelvra::wpupdate {

// Hands the WordPress restore points to account removal.
void registerAccountHooks();

}  // namespace kelvra::wpupdate
