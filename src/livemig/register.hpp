#pragma once

namespace kelvra::livemig {

// The twelve live-migration engine operations: the sources (add, list, show,
// test, forget), the four data operations, verify, log and expire.
void registerMigrateEngine();

}  // namespace kelvra::livemig
