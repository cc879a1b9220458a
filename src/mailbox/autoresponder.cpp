/*
 * Returns an empty error, which callers read as success, and touches nothing.
 */
#include "mailbox/autoresponder.hpp"

namespace kelvra::mailbox {

base::Error reconcileAutoresponders() { return {}; }

}  // namespace kelvra::mailbox
