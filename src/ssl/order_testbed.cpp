// Test-bed operation: one certificate order through acmeClient and our ACME
// client, so tests in the daemon test bed order from a real pebble. The
// profile is the node's primary, or the fallback CA's with its directory and
// credentials API moved to the test's own. Registered only with
// KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "ssl/account.hpp"
#include "ssl/ca.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

namespace {

struct OrderParams {
  std::string Names;
  std::string Kind;
  std::string FallbackDir;
  std::string CredentialsURL;
};
KV_RECORD(OrderParams, KV_FIELD(Names, R"(json:"names" cli:"names" doc:"Comma-separated names")"),
          KV_FIELD(Kind, R"(json:"kind,omitempty" cli:"kind" default:"http01" enum:"http01,dns01,none" doc:"Challenge")"),
          KV_FIELD(FallbackDir, R"(json:"fallback_dir,omitempty" cli:"fallback-dir" doc:"Order from the fallback CA's profile at this directory")"),
          KV_FIELD(CredentialsURL, R"(json:"credentials_url,omitempty" cli:"credentials-url" doc:"The fallback CA's credentials API")"));

struct OrderResult {
  std::string AccountURL;
  std::string Cert;
  std::string Chain;
  std::string Key;
};
KV_RECORD(OrderResult, KV_FIELD(AccountURL, R"(json:"account_url")"), KV_FIELD(Cert, R"(json:"cert,omitempty")"),
          KV_FIELD(Chain, R"(json:"chain,omitempty")"), KV_FIELD(Key, R"(json:"key,omitempty")"));

base::Result<OrderResult> order(opreg::Ctx& c, const OrderParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  acmeProfile profile = primaryProfile(*node, false);
  if (!p.FallbackDir.empty()) {
    profile = *fallbackProfile(state::NodeState{}, false);
    profile.DirURL = p.FallbackDir;
  }
  challengeKind kind = p.Kind == "dns01" ? challengeKind::DNS01 : p.Kind == "none" ? challengeKind::None
                                                                                  : challengeKind::HTTP01;
  if (!p.CredentialsURL.empty()) {
    // The fallback CA's registration against the test's credentials API.
    auto loaded = loadOrCreateACMEUserIn(node->ACMEEmail, profile.AccountDir, profile.AccountDir + "/key.pem",
                                         profile.AccountDir + "/registration.json");
    if (!loaded) return base::Fail(loaded.error());
    auto cl = acme::Client::New(profile.DirURL, loaded->first.key);
    if (!cl) return base::Fail(cl.error());
    auto reg = registerProfile(*cl, node->ACMEEmail, profile, p.CredentialsURL);
    if (!reg) return base::Fail(base::Errorf("ACME registration at %s: %w", profile.Label, reg.error()));
    if (base::Error e = writeACMERegistration(profile.AccountDir + "/registration.json", *reg)) return base::Fail(e);
  }
  auto client = acmeClient(c, *node, kind, false, profile);
  if (!client) return base::Fail(client.error());
  OrderResult out{(*client)->Client->AccountURL()};
  if (p.Names.empty()) return out;
  std::vector<std::string> names;
  for (size_t pos = 0; pos <= p.Names.size();) {
    size_t comma = p.Names.find(',', pos);
    if (comma == std::string::npos) comma = p.Names.size();
    if (comma > pos) names.push_back(p.Names.substr(pos, comma - pos));
    pos = comma + 1;
  }
  auto issued = (*client)->Client->Obtain(names);
  if (!issued) return base::Fail(issued.error());
  out.Cert = issued->CertPEM;
  out.Chain = issued->ChainPEM;
  out.Key = issued->KeyPEM;
  return out;
}

void registerSSLTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<OrderParams, OrderResult>(
      {.Name = "testbed.ssl.order", .Summary = "Order one certificate through the ACME client", .Method = "POST",
       .Path = "/v1/testbed/ssl/order", .CLI = "testbed ssl-order", .Mutates = true},
      order);
}

const opreg::TestbedRegistration reg("ssl", registerSSLTestOps);

}  // namespace

}  // namespace kelvra::ssl
