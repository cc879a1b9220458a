#pragma once

namespace kelvra::mailsec {

// mail.queue.list, deliver, hold, release, delete and bounce.
void registerMailQueue();
// rspamd.status, symbols, history and learn.
void registerRspamd();
// The report collection in the agent's statistics loop.
void registerServeHooks();
// The advisor's mail exposure probe.
void registerAdvisorHooks();

}  // namespace kelvra::mailsec
