// The statistics subsystem's registration: its operations and the agent's
// statistics-loop steps it fills.
#pragma once

namespace kelvra::stats {

// stats.collect, stats.web and stats.mail.
void registerStats();
// stats.report and stats.report-refresh.
void registerStatsReport();
// The statistics and visitor-report steps of the agent's statistics loop.
void registerServeHooks();

}  // namespace kelvra::stats
