#pragma once

namespace kelvra::telemetry {

// Puts the sweeper's Forget into account removal.
void registerAccountHooks();

// logs.sources and logs.tail.
void registerLogs();

// faults.scan, faults.list and faults.show.
void registerFaults();

// The agent's log follow service and its fault loop's pass.
void registerAgentHooks();

}  // namespace kelvra::telemetry
