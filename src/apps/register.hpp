#pragma once

namespace kelvra::apps {

// Registers the recipes a build carries (registerAppRecipe), called by
// registerApps right after it empties the recipe registry.
using AppRecipeRegistrar = void (*)();

// The application engine's step of the registration plan: empties the
// recipe registry, lets `recipes` register the build's recipes (none when
// null), then registers the app.* operations in their order.
void registerApps(AppRecipeRegistrar recipes);

// Hands the application restore points and the recipes' installations to
// account removal.
void registerAccountHooks();
// The run history and the installations' accounts for the advisor.
void registerAdvisorHooks();
// The refresh timers and the update timer in the node-wide reconcile.
void registerAppsReconcile();

}  // namespace kelvra::apps
