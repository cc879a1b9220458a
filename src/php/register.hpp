// The PHP services' places in the web role's reconcile.
#pragma once

namespace kelvra::php {

// Fills the web role's PHP slots (default policy, PHP services, the
// accounts' FPM units). Pure: stores functions, touches nothing.
void registerPHPSteps();
// The opcache pass and the requirements row of the advisor.
void registerAdvisorHooks();

// php.list, php.add, php.remove and php.set.
void registerPHP();

// The site PHP overrides and extensions and the PHP policy operations.
void registerPHPOverrides();

// php.requires.
void registerPHPRequires();

}  // namespace kelvra::php
