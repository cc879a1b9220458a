// Autoresponders: a mailbox's vacation reply, a Sieve script in its
// sieve-before directory made from its row of the mail database.
#pragma once

#include "base/error.hpp"

namespace kelvra::mailbox {

// Brings every mailbox's vacation script in line with the autoresponder
// rows; run by the mail reconcile after the sync. The scripts come with the
// autoresponder operations: until those exist no row is written and there
// is nothing to do.
base::Error reconcileAutoresponders();

}  // namespace kelvra::mailbox
