// Certificates and keys found in other panels' backups: read, checked
// against each other and staged as "ssl/<domain>/fullchain.pem" and
// "privkey.pem".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ca/openssl.hpp"
#include "foreign/mapping.hpp"
#include "foreign/staging.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::foreign {

// The first "CERTIFICATE" block of a PEM text, parsed.
base::Result<ca::Certificate> parsePEMCert(std::string_view pem);
// A private key in PKCS#8, SEC 1 or PKCS#1 DER, tried in that order.
base::Result<ca::PrivateKey> parseAnyPrivateKey(std::string_view der);
// Nil when the PEM private key is the certificate's own.
base::Error certMatchesKey(const ca::Certificate& cert, std::string_view keyPEM);
// True when a DNS name of the certificate begins "*.".
bool certIsWildcard(std::string_view pem);

// A PEM text as it is staged: trailing line ends, blanks and tabs removed,
// one line feed added.
std::string stagedPEM(std::string_view pem);

struct StagedCert {
  std::string dir;  // "ssl/<domain>", empty when not staged
  bool staged = false;
};
// Stages a domain's certificate and key; every problem is a warning of the
// mapping. `now` (Unix seconds; 0: the clock) decides the expiry messages.
StagedCert sslToStage(const opreg::Ctx* ctx, std::string_view domain, std::string_view cert, std::string_view key,
                      std::string_view chain, importMapping& m, Stage& stage, int64_t now = 0);

}  // namespace kelvra::foreign
