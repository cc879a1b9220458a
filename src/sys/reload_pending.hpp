// Reload markers: a daemon whose files changed gets a marker before it is
// reloaded, removed only once the reload is confirmed. A run that wrote the
// files but failed to reload leaves the marker, so the next run reloads even
// though it finds nothing changed. Markers live in
// /var/lib/kelvra/mail/reload-pending/<daemon>.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

std::string reloadPendingPath(std::string_view daemon);
// Whether a marker is left from an earlier run.
bool reloadPending(std::string_view daemon);
// Writes the marker atomically (its directory made 0755).
base::Error markReloadPending(std::string_view daemon);
// Removes the marker; a missing one is no error.
base::Error clearReloadPending(std::string_view daemon);

}  // namespace kelvra::sys
