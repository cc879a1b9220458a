// Certificate authority profiles: the CAs a node orders from, the choice of
// the primary and the fallback from the node record's `acme` section, the
// policy that keeps the internal test CA to the test fleet, and which order
// failures may go to another CA.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::ssl {

// The built-in directories of the public CAs.
inline constexpr std::string_view kLetsEncryptDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kLetsEncryptStagingDirectory =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kZeroSSLDirectory = "https://acme.zerossl.com/v2/DV90";
// The internal test CA's host is this label in front of the update
// repository's domain ("repo.example.net" gives "test-acme.example.net").
inline constexpr std::string_view kTestCAHostLabel = "test-acme";
// The internal test CA's directory when nothing names one: a reserved
// .invalid name (RFC 2606), so every request fails at once, whose fragment
// names the settings that fix it.
inline constexpr std::string_view kTestCAPlaceholder =
    "https://test-acme.invalid/dir#set-acme.internal_directory-or-updates.repo.url";

// One certificate authority as the node uses it.
struct acmeProfile {
  std::string ID;
  std::string Label;
  std::string DirURL;
  std::string AccountDir;
  bool ZeroSSL = false;
  bool Fallback = false;
  bool Internal = false;
};

// The profile orders go to first: staging whenever asked, else the internal
// test CA when selected, else Let's Encrypt (with `acme.directory` when set).
acmeProfile primaryProfile(const state::NodeState& node, bool staging);
acmeProfile internalProfile(const state::NodeState& node);
// The test CA's directory derived from the update repository's host; empty
// when there is no repository or its host has no domain after the first label.
std::string defaultInternalDirectory(const state::NodeState& node);
// ZeroSSL, unless staging, `acme.fallback` "off" or the internal profile.
std::optional<acmeProfile> fallbackProfile(const state::NodeState& node, bool staging);

// Test-bed seam: the fallback CA at a test's own directory and credentials
// API. Empty texts restore the built-in ones.
void setFallbackCAForTesting(std::string dirURL, std::string credentialsURL);
// The credentials API set by that seam; empty for the built-in one.
std::string fallbackCredentialsForTesting();

// The internal profile needs the test fleet mark: Failure test_fleet_required.
base::Error validateACMEPolicy(const state::NodeState& node);

// Whether another CA may answer an order that failed with err: a rate
// limit, a fault of the CA or an unreachable CA, never a problem about the
// names. A joined error decides for all it holds.
bool retryableAtAnotherCA(const base::Error& err);
// Whether err says the CA could not be reached.
bool transportFailure(const base::Error& err);

// A URL an ACME directory may have: http or https, a host, no user
// information and none of the characters a shell or a configuration file
// would read specially.
bool isACMEDirectoryURL(std::string_view text);

// The failure of an order at one CA: "<label>: <cause>", unwrapping to the cause.
class caFailure : public base::ErrorValue {
 public:
  caFailure(acmeProfile profile, base::Error cause) : Profile(std::move(profile)), Cause(std::move(cause)) {}
  std::string Message() const override;
  base::Error Unwrap() const override { return Cause; }
  std::string_view TypeName() const override { return "*core.caFailure"; }
  acmeProfile Profile;
  base::Error Cause;
};

}  // namespace kelvra::ssl
