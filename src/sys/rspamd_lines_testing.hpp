// Test-only: a task line as Debian 12's Rspamd 3.4 writes it, recorded in the
// test bed (console logging, so its own time stamp and process lead), for the
// readers of Rspamd's log where a real scan cannot run.
#pragma once

namespace kelvra::sys {

// A GTUBE message from 203.0.113.5 scanned through the controller: a
// forced reject.
inline constexpr const char* kRspamd34RejectLine =
    "2026-12-19 16:36:03 #74(controller) <b22753>; csession; rspamd_task_write_log: id: <undef>, ip: 203.0.113.5, "
    "from: <alice@example.com>, (default: S (reject): [15.00/15.00] [GTUBE(0.00){}]), len: 127, time: 72.313ms, "
    "dns req: 0, digest: <4db4aba1e82f3a6ac533c2ecd145c91c>, rcpts: <carol@shop.test>, mime_rcpts: <carol@shop.test>, "
    "file: /tmp/g.eml, forced: reject \"Gtube pattern\"; score=15.00 (set by GTUBE)";

}  // namespace kelvra::sys
