#pragma once

namespace kelvra::mailbox {

// Puts mailDropAccount into account removal.
void registerAccountHooks();

}  // namespace kelvra::mailbox
