#pragma once

namespace kelvra::apps {

// Hands the application restore points and recipes to account removal.
void registerAccountHooks();

}  // namespace kelvra::apps
