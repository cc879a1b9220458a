#pragma once

namespace kelvra::livemig {

// The twelve live-migration engine operations: the sources (add, list, show,
// test, forget), the four data operations, verify, log and expire.
void registerMigrateEngine();
// The wizard's operations: discover, plan, approve, sync, cutover and status.
void registerMigrateWizard();

}  // namespace kelvra::livemig
