// A website's certificate: which names it carries, the order with at most
// one further order of its own (without the extra names, or after the CA's
// resolver caught up), the store files, the reconcile and the reloads, and
// the attempt ledger on every way out. Also the checks the list, the
// renewal run and uploaded certificates use.
//
// Every caller is a mutation and holds the node write lock for the call.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// Orders and installs the site's certificate; the record is changed and
// saved by the call.
base::Error sslIssueOpts(opreg::Ctx& ctx, state::NodeState& node, state::Domain& d, bool staging, bool skipProp);

// Records the outcome for name (err nil: success); a failure to record is a warning.
void recordCertAttempt(const opreg::Ctx& ctx, const std::string& name, const base::Error& err);
// Records the outcome for name when it goes out of scope, with the error the
// caller's result holds by then, so every way out leaves a record.
struct certAttemptOnExit {
  const opreg::Ctx& ctx;
  std::string name;
  const base::Error& result;
  ~certAttemptOnExit() { recordCertAttempt(ctx, name, result); }
};
void markPendingAliases(const opreg::Ctx& ctx, state::Domain& d, const std::vector<std::string>& notHere);
void markDegraded(const opreg::Ctx& ctx, const state::Domain& d, const std::vector<std::string>& notHere);
// What to say when this node already answers the name but its resolver
// still has an older negative answer; empty otherwise.
std::string staleResolverHint(const state::NodeState& node, const std::string& name);
// Whether the error's text names one of the names.
bool failedOver(const base::Error& err, const std::vector<std::string>& names);

// The names a site's certificate should carry, and the names an uploaded
// certificate is checked against.
std::vector<std::string> wantedNames(const state::NodeState& node, const state::Domain& d);
std::vector<std::string> siteNames(const state::Domain& d);
// The leaf's DNS names lower-cased, or its common name when it has none.
std::vector<std::string> certNames(const ca::Certificate& leaf);

std::vector<std::string> certMissingNames(const state::NodeState& node, const state::Domain& d);
bool certLacksResolvingName(const state::NodeState& node, const state::Domain& d);
// Nil when the leaf covers one of the site's names, else the failure
// certificate_name_mismatch.
base::Error certificateCovers(const ca::Certificate& leaf, const state::Domain& d);
void reloadCertificateHolders(const opreg::Ctx& ctx, const state::NodeState& node);

// Writes <dir>/privkey.pem (0600) and then <dir>/fullchain.pem (0644), each
// through a temporary file renamed into place; a file that exists keeps its
// mode and owner. The directory is made 0755 when missing.
base::Error writeCertFiles(const std::string& dir, const std::string& fullchain, const std::string& key);

}  // namespace kelvra::ssl
