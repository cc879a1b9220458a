#pragma once

namespace kelvra::telemetry {

// Puts the sweeper's Forget into account removal.
void registerAccountHooks();

// logs.sources.
void registerLogs();

}  // namespace kelvra::telemetry
