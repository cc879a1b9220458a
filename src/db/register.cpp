/*
 * Hooks dbDropAllFor into account removal once registerAccountHooks is called.
 */
#include "db/register.hpp"

#include "account/removal.hpp"
#include "db/client.hpp"

namespace kelvra::db {

void registerAccountHooks() { account::removalSteps().Databases = &dbDropAllFor; }

}  // namespace kelvra::db
