#pragma once

namespace kelvra::telemetry {

// Puts the sweeper's Forget into account removal.
void registerAccountHooks();

// logs.sources and logs.tail.
void registerLogs();

// usage.breakdown, usage.breakdown-refresh and usage.sweep.
void registerUsage();

// faults.scan, faults.list and faults.show.
void registerFaults();

// The agent's log follow service, its /metrics handler, the disk breakdown
// step of its statistics loop and its fault loop's pass.
void registerAgentHooks();

}  // namespace kelvra::telemetry
