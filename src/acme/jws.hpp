// JSON Web Signatures as ACME speaks them (RFC 8555 section 6.2, RFC 7515):
// the flattened JSON serialisation signed with ES256 over a P-256 account
// key, the key as a JWK and its thumbprint (RFC 7638), and the HS256 inner
// signature of an external account binding (section 7.3.4).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codec.hpp"
#include "base/error.hpp"
#include "ca/openssl.hpp"

namespace kelvra::acme {

using base::Base64URL;

// base64url as ACME peers write it: padding and the standard alphabet's
// "+" and "/" tolerated.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// The public JWK of a P-256 key, members in lexicographic order
// ({"crv":"P-256","kty":"EC","x":"...","y":"..."}), which is also the form
// the thumbprint hashes.
base::Result<std::string> JWK(const ca::PrivateKey& key);
// base64url(SHA-256(JWK)).
base::Result<std::string> Thumbprint(const ca::PrivateKey& key);

// A flattened JWS: {"protected":...,"payload":...,"signature":...}. The
// protected header carries alg ES256, nonce and url, and either the jwk
// (kid empty) or the kid. An empty payload is POST-as-GET.
base::Result<std::string> SignES256(const ca::PrivateKey& key, std::string_view kid, std::string_view nonce,
                                    std::string_view url, std::string_view payload);
// The external account binding: an HS256 JWS over the account JWK with
// the CA's key id and MAC key (base64url), for the newAccount URL.
base::Result<std::string> SignEAB(std::string_view accountJWK, std::string_view keyID, std::string_view macKeyB64,
                                  std::string_view url);

}  // namespace kelvra::acme
