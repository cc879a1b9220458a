// The operations that show and change which certificate authorities the
// node orders from: ssl.ca.show and ssl.ca.set.
#pragma once

#include <string>

#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "ssl/ca.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

struct SSLCAProfileView {
  std::string ID;
  std::string Label;
  std::string Directory;
  bool Registered = false;
  bool Override = false;
};
KV_RECORD(SSLCAProfileView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(Directory, R"(json:"directory")"), KV_FIELD(Registered, R"(json:"registered")"),
          KV_FIELD(Override, R"(json:"override,omitempty")"));

struct SSLCAView {
  SSLCAProfileView Primary;
  std::optional<SSLCAProfileView> Fallback;
  std::string Email;
  bool TestFleet = false;
  bool Internal = false;
  std::string Hostname;
  bool HostnameCert = false;
  bool HostnameCertPresent = false;
  std::string HostnameCertExpires;
  bool HostnameResolves = false;

  std::string Text() const;
};
KV_RECORD(SSLCAView, KV_FIELD(Primary, R"(json:"primary")"), KV_FIELD(Fallback, R"(json:"fallback,omitempty")"),
          KV_FIELD(Email, R"(json:"email,omitempty")"), KV_FIELD(TestFleet, R"(json:"test_fleet")"),
          KV_FIELD(Internal, R"(json:"internal")"), KV_FIELD(Hostname, R"(json:"hostname,omitempty")"),
          KV_FIELD(HostnameCert, R"(json:"hostname_cert")"),
          KV_FIELD(HostnameCertPresent, R"(json:"hostname_cert_present")"),
          KV_FIELD(HostnameCertExpires, R"(json:"hostname_cert_expires,omitempty")"),
          KV_FIELD(HostnameResolves, R"(json:"hostname_resolves")"));

struct SSLCASetParams {
  std::string Directory;
  bool DefaultDirectory = false;
  std::string Fallback;
  std::string HostnameCert;
  std::string Profile;
  std::string InternalDirectory;
};
KV_RECORD(SSLCASetParams,
          KV_FIELD(Directory, R"(json:"directory,omitempty" cli:"directory" doc:"ACME directory URL of the primary CA")"),
          KV_FIELD(DefaultDirectory, R"(json:"default_directory,omitempty" cli:"default-directory" doc:"Put the primary CA back to Let's Encrypt")"),
          KV_FIELD(Fallback, R"(json:"fallback,omitempty" cli:"fallback" enum:"on,off" doc:"Whether a rate limit or an outage may be answered by the second CA")"),
          KV_FIELD(HostnameCert, R"(json:"hostname_cert,omitempty" cli:"hostname-cert" enum:"on,off" doc:"Whether this node issues its own hostname certificate automatically")"),
          KV_FIELD(Profile, R"tag(json:"profile,omitempty" cli:"profile" enum:"letsencrypt,internal" doc:"Which CA this node orders from: letsencrypt, or internal (test fleet only)")tag"),
          KV_FIELD(InternalDirectory, R"(json:"internal_directory,omitempty" cli:"internal-directory" doc:"ACME directory URL of the internal test CA, or 'default' for the fleet's own")"));

// Whether the profile's account directory holds a registration with an account URL.
bool profileRegistered(const acmeProfile& profile);
SSLCAView sslCAViewOf(const state::NodeState& node);
// The name resolves, through the system resolver, to the node's IPv4 or IPv6 address.
bool resolvesHere(const state::NodeState& node, const std::string& name);

// Applies ssl.ca.set's parameters to the record, in their order, warning
// through ctx; nothing is saved. A failure leaves the caller's copy to be
// thrown away.
base::Error applyCASettings(opreg::Ctx& ctx, state::NodeState& node, const SSLCASetParams& p);

void registerCAOps();

}  // namespace kelvra::ssl
