// For tests only: empties the registry so each test registers its own
// operations.
#pragma once

namespace kelvra::opreg {
void ResetRegistryForTesting();
}
