// Certificate orders and the renewal moment: an order goes to the primary CA
// and, when that CA fails for a reason that is not about the names, once to
// the fallback; an order for a name that already has a certificate names it
// as the one it replaces (ARI), and goes again without that reference when
// the CA refuses it. The planner decides per certificate whether it is due,
// from a fixed window or the CA's own renewal window.
//
// A planner lives for one renewal run on one thread; nothing here locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acme/ari.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "ssl/account.hpp"
#include "ssl/ca.hpp"
#include "state/certattempt.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// What an order returns: the certificate with its issuer chain appended,
// and the new key (PKCS#8 PEM).
struct certResource {
  std::string Certificate;
  std::string PrivateKey;
  std::string CertURL;
};

// The outcome of obtainCertificate: the resource on success, the profile of
// the CA that issued (or failed), and the error.
struct orderOutcome {
  std::optional<certResource> Resource;
  acmeProfile Profile;
  base::Error Err;
};

orderOutcome obtainCertificate(opreg::Ctx& ctx, const state::NodeState& node, bool staging,
                               const std::vector<std::string>& names, challengeKind kind, bool skipPropagation,
                               const std::optional<ca::Certificate>& onDisk, const std::string& nameForMsgs);

// One order at one CA, with a fresh client and certificate key.
base::Result<certResource> obtainFrom(opreg::Ctx& ctx, const state::NodeState& node, const acmeProfile& profile,
                                      const std::vector<std::string>& names, challengeKind kind, bool skipPropagation,
                                      const std::optional<ca::Certificate>& onDisk, const std::string& nameForMsgs);

// The ARI identifier to send with an order; empty when none is to be sent.
std::string ariCertID(opreg::Ctx& ctx, acme::Client& client, const std::optional<ca::Certificate>& onDisk,
                      const acmeProfile& profile);

// Whether err says the CA already counts the named certificate as replaced.
bool alreadyReplaced(const base::Error& err);

// A third of the certificate's lifetime, at most 30 days (30 days for a
// lifetime of zero or less).
base::Duration fallbackWindow(const ca::Certificate& cert);

class ariPlanner {
 public:
  ariPlanner(opreg::Ctx& ctx, state::NodeState node);
  ~ariPlanner();

  // Whether the certificate is due now, with the reason when it is; the
  // note carries the reason either way.
  std::pair<bool, std::string> decide(const std::optional<ca::Certificate>& cert, base::Time now,
                                      state::CertRenewalNote& note);
  // The CA's renewal information for the certificate, or none.
  std::optional<acme::RenewalInfo> renewalInfo(const ca::Certificate& cert);
  // The planner's client of kind none, built at the first call.
  acme::Client* acmeClient();

  bool Tried() const { return tried_; }
  bool Announced() const { return announced_; }
  // "ari" when the CA's support was announced, else "schedule" when a
  // client was tried, else empty.
  std::string Source() const;

  // A number drawn uniformly from [0, 1); drawn anew at every decision.
  std::function<double()> Uniform;

 private:
  opreg::Ctx& ctx_;
  state::NodeState node_;
  bool tried_ = false;
  bool announced_ = false;
  std::unique_ptr<ACMEClient> client_;
  acmeProfile profile_;
};

// The moment inside a suggested window for the draw u in [0, 1). A window
// whose end is not after its start is the instant of its start.
base::Time ariMoment(const acme::RenewalInfo& info, double u);

}  // namespace kelvra::ssl
