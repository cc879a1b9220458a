#pragma once

namespace kelvra::webapps {

// Puts webappsDropAccount into account removal.
void registerAccountHooks();
// Puts the webmail's store move and restore into the node store's
// operations.
void registerStoreHooks();

}  // namespace kelvra::webapps
