#pragma once

namespace kelvra::livemig {

// The live-migration engine operations: so far the source operations add,
// list and show.
void registerMigrateEngine();

}  // namespace kelvra::livemig
