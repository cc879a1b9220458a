/*
 * Fills the Mail slot of account::removalSteps; call it before any account removal.
 */
#include "mailbox/register.hpp"

#include "account/removal.hpp"
#include "mailbox/drop.hpp"

namespace kelvra::mailbox {

void registerAccountHooks() { account::removalSteps().Mail = &mailDropAccount; }

}  // namespace kelvra::mailbox
