/*
 * Turns a holder record and a given moment into a duration and a phrase for messages. Both
 * functions read only their arguments, and Describe takes its running time from Held, so a time
 * that is unknown or in the future simply drops out of the phrase.
 */
#include "nodelock/holder.hpp"

#include "base/fmt.hpp"

namespace kelvra::nodelock {

base::Duration Held(const std::optional<Holder>& h, base::Time now) {
  if (!h) return {};
  auto since = base::ParseRFC3339(h->Since);
  if (!since) return {};
  base::Duration d = now.Sub(*since);
  return d.ns < 0 ? base::Duration() : d;
}

std::string Describe(const std::optional<Holder>& h, base::Time now) {
  if (!h) return "another operation";
  std::string s = !h->Op.empty() ? h->Op : base::Sprintf("another process (pid %d)", h->PID);
  if (!h->Task.empty()) s += " (task " + h->Task + ")";
  if (!h->Progress.empty()) s += ", " + h->Progress;
  base::Duration held = Held(h, now);
  // Tested before rounding, so 0.4 s still prints "running for 0s".
  if (held.ns > 0) {
    // Rounded to the nearest second, halves away from zero.
    int64_t r = held.ns % base::Duration::Second;
    // For 125.4 s, r is 0.4 s; doubled it stays below a second, so 125 s remain and print as 2m5s.
    // With 125.5 s it would be 126 s.
    int64_t ns = held.ns - r + (r + r >= base::Duration::Second ? base::Duration::Second : 0);
    s += base::Sprintf(", running for %s", base::Duration(ns));
  }
  return s;
}

}  // namespace kelvra::nodelock
