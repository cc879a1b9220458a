/*
 * Asks a site's PHP pool, through its own socket, to empty its opcode cache, and turns the
 * one-line answer into success, a short wait or an error. appServeCurrentCode runs
 * kPoolResetScript in the pool and hands the text to appReadPoolAnswer, which does no I/O of its
 * own. The wait or the unit restart then happens in the caller's thread, so a call can block for
 * over a minute.
 */
#include "appengine/poolcode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/php.hpp"
#include "sys/fcgi.hpp"
#include "sys/systemd.hpp"

namespace kelvra::appengine {

// appReadPoolAnswer compares the whole trimmed answer, so the script must print nothing else; the
// @ keeps PHP's warnings out of it.
const std::string_view kPoolResetScript = R"php(<?php
// Kelvra: this pool serves the site's files as they are now
header('Content-Type: text/plain');
$on = function ($k) { return filter_var(ini_get($k), FILTER_VALIDATE_BOOLEAN); };
if (!function_exists('opcache_reset') || !$on('opcache.enable')) {
    echo 'off';
    return;
}
if (@opcache_reset()) {
    echo 'reset';
    return;
}
// Refused while the status can be read: a reset is already pending, and
// until it happens the cache is off.
if (is_array(@opcache_get_status(false))) {
    echo 'reset';
    return;
}
echo 'refused ', $on('opcache.validate_timestamps') ? 1 : 0, ' ', (int)ini_get('opcache.revalidate_freq');
)php";

appPoolAnswer appReadPoolAnswer(std::string_view pool, std::string_view answer) {
  answer = base::ascii::TrimSpace(answer);
  if (answer == "off" || answer == "reset") return {};
  constexpr std::string_view refused = "refused ";
  // -1 marks an answer that could not be read, which ends in the error that quotes it.
  int freq = -1;
  // "refused 12" is 10 bytes, not more than 8 + 2, so it is never parsed and stays unread.
  if (answer.starts_with(refused) && answer.size() > refused.size() + 2 && answer[refused.size() + 1] == ' ') {
    const char validate = answer[refused.size()];
    std::string_view n = answer.substr(refused.size() + 2);
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), freq);
    // The number must fill the rest of the answer: "2x" stops early, and "-4" parses but is below
    // zero.
    if (ec != std::errc() || end != n.data() + n.size() || freq < 0) freq = -1;
    if (freq >= 0 && validate == '0')
      return {{}, base::Errorf("the PHP pool %s refuses an opcache reset and never looks at changed files "
                               "(opcache.validate_timestamps is off)",
                               pool)};
    if (freq >= 0 && validate != '1') freq = -1;
  }
  if (freq < 0)
    return {{}, base::Errorf("the PHP pool %s answered %q to an opcache reset", pool,
                             std::string(answer.substr(0, 80)))};
  if (freq > kPoolWaitLimitSeconds)
    return {{}, base::Errorf("the PHP pool %s refuses an opcache reset and keeps cached code for %ds", pool, freq)};
  // One second more than the window, so the sleep ends past its edge: 2 gives 3 s, and the limit
  // of 60 gives 61 s.
  return {base::Duration(static_cast<int64_t>(freq + 1) * base::Duration::Second), nullptr};
}

base::Error appServeCurrentCode(const opreg::Ctx& ctx, const state::Domain& dom) {
  if (dom.PHP.empty() || dom.Account.empty()) return nullptr;
  const std::string pool = dom.PHPPoolName() + "-" + dom.PHP;
  const std::string socket = paths::At(dom.PHPSocket());
  struct stat st{};
  // st starts zeroed, so an lstat that fails for a reason other than ENOENT falls through to the
  // no-socket error below.
  if (::lstat(socket.c_str(), &st) != 0 && errno == ENOENT) return nullptr;  // no FPM pool serves the site
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("the PHP pool %s has no socket at %s", pool, socket);
  auto answer = sys::fcgiRunInHome(pool, socket, paths::At("/home/" + dom.Account), kPoolResetScript,
                                   base::Duration(10 * base::Duration::Second));
  if (!answer) return base::Errorf("the PHP pool %s could not be asked to reset its opcache: %w", pool, answer.error());
  appPoolAnswer a = appReadPoolAnswer(pool, *answer);
  // Unreadable answers lead to the restart too, not just refusals; a request that failed outright
  // has already returned above.
  if (a.err) {
    // The pool may keep the old code past any wait worth making: its
    // workers start again, with an empty cache, and read the files anew.
    const std::string unit = state::PHPUnitFor(dom.PHPPoolName(), dom.PHP);
    ctx.Logf("%v; restarting %s so it serves the files as they are now", a.err, unit);
    if (base::Error err = sys::Systemctl({"restart", unit}))
      return base::Errorf("%v, and restarting %s failed: %w", a.err, unit, err);
    // The restart settles what a.err complained of, so that error is logged but not returned.
    return nullptr;
  }
  if (a.wait.ns > 0) {
    ctx.Logf("the PHP pool %s refuses an opcache reset; waiting %s for it to look at the changed files", pool,
             a.wait.String());
    std::this_thread::sleep_for(std::chrono::nanoseconds(a.wait.ns));
  }
  return nullptr;
}

}  // namespace kelvra::appengine
