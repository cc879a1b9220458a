// The node's own certificate for its host name, which the mail and FTP
// services present: ordered by the node-wide reconcile when it is missing,
// wrong or within 30 days of expiry, the name points here and the last failed
// automatic attempt is long enough ago.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "ssl/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

inline constexpr base::Duration kHostnameRenewWithin = base::Duration(30 * 24 * base::Duration::Hour);
inline constexpr base::Duration kHostnameRetryNoFailures = base::Duration(6 * base::Duration::Hour);

// /etc/kelvra/ssl/.hostname-cert-attempt
std::string hostnameMarkerPath();

// True only when a new certificate was installed.
bool ensureHostnameCert(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& domains);
// Whether the host name wants an order: no certificate, one not valid for
// the name, or one that expires within 30 days.
bool hostnameCertWanted(const std::optional<ca::Certificate>& leaf, const std::string& host, base::Time now);
bool hostnameAttemptDue(const std::string& host, base::Time now);
base::Duration hostnameRetryInterval(const std::string& host);
void recordHostnameAttempt();
// Orders and installs the certificate now, without the due checks. The
// directory is the host name as the node record writes it.
base::Error issueHostnameCert(opreg::Ctx& ctx, const state::NodeState& node, const std::string& host);
base::Result<challengeKind> hostnameChallenge(const state::NodeState& node, const std::string& host);

// The host name trimmed and lower-cased.
std::string hostnameOf(const state::NodeState& node);

// Test seam: the clock of the due checks. Null restores the real one.
void setHostnameClockForTesting(std::function<base::Time()> now);

}  // namespace kelvra::ssl
