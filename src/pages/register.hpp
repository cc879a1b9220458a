// Puts the branded system pages into the web role's reconcile.
#pragma once

namespace kelvra::pages {

void registerWebHooks();

}  // namespace kelvra::pages
