#pragma once

namespace kelvra::webapps {

// Puts webappsDropAccount into account removal.
void registerAccountHooks();

}  // namespace kelvra::webapps
