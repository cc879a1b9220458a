// The internal test CA's trust anchor: while the node orders from the test
// CA, its current root sits in the system trust store
// (/usr/local/share/ca-certificates/kelvra-test-acme.crt, a copy in
// /etc/kelvra/ssl/test-acme-root.pem, and the links update-ca-certificates
// makes in /etc/ssl/certs); otherwise it is removed. Only the first PEM block
// the test CA serves is anchored, only when it is a CA certificate, and only
// when fetched over https.
//
// No lock of its own: the operations that change the anchor run under the
// node write lock.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "ca/openssl.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

inline constexpr std::string_view kTestCAAnchorPath = "/usr/local/share/ca-certificates/kelvra-test-acme.crt";
inline constexpr std::string_view kTestCACopyPath = "/etc/kelvra/ssl/test-acme-root.pem";
inline constexpr std::string_view kTestCALinkPath = "/etc/ssl/certs/kelvra-test-acme.pem";

// ssl.testca.show and ssl.testca.sync take no parameters (SSLTestCAShowParams
// and SSLTestCASyncParams, empty records in testca.cpp).
struct SSLTestCAFleetParams {
  std::string State;
};
KV_RECORD(SSLTestCAFleetParams,
          KV_FIELD(State, R"tag(json:"state" arg:"1" enum:"on,off" doc:"Mark this machine as part of the test fleet (on) or not (off)")tag"));

struct SSLTestCAView {
  bool TestFleet = false;
  bool Selected = false;
  std::string Directory;
  std::string RootsURL;
  bool Trusted = false;
  std::string TrustedSubject;
  std::string TrustedExpires;
  std::string CASubject;
  bool Matches = false;
  std::string Unreachable;

  std::string Text() const;
};
KV_RECORD(SSLTestCAView, KV_FIELD(TestFleet, R"(json:"test_fleet")"), KV_FIELD(Selected, R"(json:"selected")"),
          KV_FIELD(Directory, R"(json:"directory,omitempty")"), KV_FIELD(RootsURL, R"(json:"roots_url,omitempty")"),
          KV_FIELD(Trusted, R"(json:"trusted")"), KV_FIELD(TrustedSubject, R"(json:"trusted_subject,omitempty")"),
          KV_FIELD(TrustedExpires, R"(json:"trusted_expires,omitempty")"),
          KV_FIELD(CASubject, R"(json:"ca_subject,omitempty")"), KV_FIELD(Matches, R"(json:"matches")"),
          KV_FIELD(Unreachable, R"(json:"unreachable,omitempty")"));

// The root the test CA serves: the first PEM block's text and its certificate.
struct TestCARoot {
  std::string PEM;
  ca::Certificate Cert;
};

// "<directory without /dir>/roots/0".
std::string testCARootsURL(std::string_view directory);
// GETs the roots URL (https only, 20 s for the whole request, 1 MiB read)
// and parses its first PEM block, which must be a CA certificate.
base::Result<TestCARoot> fetchTestCARoot(std::string_view directory);
// The certificate of the first PEM block; "not a PEM certificate" when there
// is none or it is not of type CERTIFICATE.
base::Result<ca::Certificate> parsePEMCertificate(std::string_view data);

// Brings the trust store in line with the node's CA profile.
base::Error syncTestCAAnchor(opreg::Ctx& ctx, const state::NodeState& node);
// Removes the anchor, its copy and the trust store's links to it.
base::Error removeTestCAAnchor(opreg::Ctx& ctx);
// Removes every link in /etc/ssl/certs that points at the anchor or at its
// named link; whether one was removed.
bool removeTrustStoreLinks();

// The view of ssl.testca.show for a loaded node record.
SSLTestCAView testCAView(const state::NodeState& node);

// Registers ssl.testca.show, ssl.testca.sync and ssl.testca.fleet.
void registerTestCAOps();

}  // namespace kelvra::ssl
