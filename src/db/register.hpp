#pragma once

namespace kelvra::db {

// Puts dbDropAllFor into account removal.
void registerAccountHooks();

}  // namespace kelvra::db
