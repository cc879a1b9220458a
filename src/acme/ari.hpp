// ACME Renewal Information (RFC 9773): the certificate identifier the CA
// knows a certificate by, and the CA's suggested renewal window for it.
#pragma once

#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"

namespace kelvra::acme {

// What the CA suggests for one certificate.
struct RenewalInfo {
  base::Time WindowStart;
  base::Time WindowEnd;
  std::string ExplanationURL;  // empty when the CA gave none
  base::Duration RetryAfter;   // zero when the CA gave none
};

// The CA's directory names no renewalInfo resource.
class NoRenewalInfoError : public base::ErrorValue {
 public:
  std::string Message() const override { return "acme: the CA has no renewal information endpoint"; }
  std::string_view TypeName() const override { return "*acme.NoRenewalInfoError"; }
};

// The certificate's ARI identifier: base64url of the authority key
// identifier's keyIdentifier, ".", base64url of the serial number's DER
// content bytes. A certificate without a key identifier gives an error.
base::Result<std::string> ARICertID(const ca::Certificate& cert);

}  // namespace kelvra::acme
