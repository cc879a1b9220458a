// The node's ACME accounts and the client built for one CA profile: the
// account key and registration under the profile's AccountDir, the policy
// check, the test CA's anchor, the challenge solver, and registration when
// the CA does not know the account yet.
//
// Nothing here takes a lock: clients are built inside operations, under the
// node write lock when the operation mutates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "acme/client.hpp"
#include "base/error.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "ssl/ca.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// The challenge a client is built for.
enum class challengeKind { HTTP01 = 0, DNS01 = 1, None = 2 };

// The HTTP-01 webroot, /var/lib/kelvra/acme.
std::string ACMEWebroot();
// The fallback CA's credentials API: external account binding credentials
// for an e-mail address.
inline constexpr std::string_view kZeroSSLCredentialsURL = "https://api.zerossl.com/acme/eab-credentials-email";

// The account as the client sees it.
struct acmeUser {
  std::string Email;
  std::optional<acme::Account> Reg;
  ca::PrivateKey key;
  const std::string& GetEmail() const { return Email; }
  const std::optional<acme::Account>& GetRegistration() const { return Reg; }
  const ca::PrivateKey& GetPrivateKey() const { return key; }
};

// A client ready for one profile, with the solver it owns.
struct ACMEClient {
  acmeProfile Profile;
  acmeUser User;
  std::optional<acme::Client> Client;
  std::unique_ptr<acme::HTTP01Solver> HTTP01;
  std::unique_ptr<acme::DNS01Solver> DNS01;
};

// The DNS-01 solver for a node that is a DNS primary; installed by the DNS
// challenge's registration. Without one, DNS-01 clients cannot be built.
using DNS01Factory = base::Result<std::unique_ptr<acme::DNS01Solver>> (*)(const state::DNSState& dns,
                                                                           bool skipPropagation);
void SetDNS01Factory(DNS01Factory f);

base::Result<std::unique_ptr<ACMEClient>> acmeClient(opreg::Ctx& ctx, const state::NodeState& node, challengeKind kind,
                                                     bool skipPropagation, const acmeProfile& profile);

// Loads the key (creating it, 0600 in a 0700 directory, only when the file
// does not exist) and the registration; true when an older-form
// registration was read and rewritten in the current form.
base::Result<std::pair<acmeUser, bool>> loadOrCreateACMEUserIn(const std::string& email, const std::string& dir,
                                                               const std::string& keyPath, const std::string& regPath);
base::Result<ca::PrivateKey> parseACMEAccountKey(std::string_view pem);
// The registration at path and whether it was in the older form; none for
// a missing, unreadable or unusable file.
std::pair<std::optional<acme::Account>, bool> readACMERegistration(const std::string& path);
// The current form, one line, mode 0600, through a ".registration-*.json" temporary.
base::Error writeACMERegistration(const std::string& path, const acme::Account& reg);
// Registers a new account at the profile's CA.
base::Result<acme::Account> registerProfile(acme::Client& client, const std::string& email, const acmeProfile& profile,
                                            std::string_view credentialsURL = kZeroSSLCredentialsURL);
// Our client writes its progress to standard error already; kept as the one
// place that says so.
void silenceACMEStdout();

}  // namespace kelvra::ssl
