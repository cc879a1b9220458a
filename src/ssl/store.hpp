// Readers of the certificate store, /etc/kelvra/ssl/<name>/fullchain.pem
// (the leaf first, then its issuers) and privkey.pem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"

namespace kelvra::ssl {

// /etc/kelvra/ssl/<name>; the name is refused when it cannot be one
// directory name (empty, ".", "..", "/" or NUL in it).
base::Result<std::string> certDir(std::string_view name);

// The first CERTIFICATE block of the data; "no certificate in <label>".
base::Result<ca::Certificate> parseLeaf(std::string_view pem, std::string_view label);
// Whether the key text and the certificate form a key pair; the error
// reads as the TLS library's would.
base::Error checkKeyPair(const std::string& keyPEM, const ca::Certificate& leaf);
// The leaf of a PEM file, or the read or parse error.
base::Result<ca::Certificate> leafCertificate(const std::string& path);
// The leaf of <dir>/fullchain.pem, or nothing.
std::optional<ca::Certificate> currentLeaf(const std::string& dir);
// The not-after time of the leaf of /etc/kelvra/ssl/<name>/fullchain.pem.
base::Result<base::Time> certExpiry(std::string_view name);

// YYYY-MM-DD of a certificate's not-after time, in UTC.
std::string expiryDate(const ca::Certificate& cert);

}  // namespace kelvra::ssl
