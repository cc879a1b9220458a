#pragma once

namespace kelvra::mailsec {

// mail.queue.list, deliver, hold, release, delete and bounce.
void registerMailQueue();
// rspamd.status, symbols, history and learn.
void registerRspamd();

}  // namespace kelvra::mailsec
