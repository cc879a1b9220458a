/*
 * Turns the cached timestamps into answers about freshness and lag, treating an unset time and a
 * zero time alike as never set.
 */
#include "advisor/records.hpp"

namespace kelvra::advisor {

bool AdvisorProbe::Measured() const { return CheckedAt && !CheckedAt->IsZero(); }

bool AdvisorProbe::Stale(base::Duration maxAge, base::Time now) const {
  return Measured() && now.Sub(*CheckedAt) > maxAge;
}

double AdvisorReplicationPeer::LagSeconds(base::Time now) const {
  if (!BehindSince || BehindSince->IsZero()) return 0;
  double lag = now.Sub(*BehindSince).SecondsF();
  return lag > 0 ? lag : 0;
}

}  // namespace kelvra::advisor
