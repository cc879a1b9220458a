// Making a site's PHP pool serve its files as they are now. PHP-FPM's
// opcode cache looks at a changed file again only after
// opcache.revalidate_freq (2 seconds by Debian's default, often raised), so a
// check run right after an update or a rollback would meet the old code.
//
// Every pool of the node has its own FPM master and so its own cache: a
// reset asked through the pool's own socket empties that pool alone (the
// site's own, or the shared pool of the site's account) and keeps the cache
// off until it has been emptied, so no request still running can put old
// code back. That is certain where an invalidation of single files is not
// (an update or a rollback adds, removes and renames files by the thousand)
// and far gentler than a restart, which ends the pool's workers. A pool that
// refuses the reset (opcache.restrict_api) is waited out while its
// revalidation window is short, and restarted when it is longer or the pool
// never looks at changed files.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"

namespace kelvra::appengine {

// The script run in the pool; it answers "off" (no cache to empty),
// "reset", or "refused <validate_timestamps 0|1> <revalidate_freq>".
extern const std::string_view kPoolResetScript;

// The longest revalidation window waited out for a pool that refuses.
inline constexpr int kPoolWaitLimitSeconds = 60;

// What an answer of the script asks for: nothing more (an error when the
// pool keeps old code for longer than is waited), or a wait.
struct appPoolAnswer {
  base::Duration wait{};
  base::Error err;
};
appPoolAnswer appReadPoolAnswer(std::string_view pool, std::string_view answer);

// Makes the site's pool serve the files on disk: nothing when the site has
// no PHP-FPM socket, else the reset through that socket (or the wait for a
// pool that refuses it with a short window, or the restart of its unit). The
// error says why the pool may still serve the old code: checks run then are
// not sure to meet the new code, and cannot pass an update.
base::Error appServeCurrentCode(const opreg::Ctx& ctx, const state::Domain& dom);

}  // namespace kelvra::appengine
