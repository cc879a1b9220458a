// Standard Base64 (RFC 4648, padded) and SHA-256 digests, through OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvra::account {

std::string base64Encode(std::string_view data);
// nullopt for text that is not padded standard Base64.
std::optional<std::string> base64Decode(std::string_view text);
// The raw 32-byte digest.
std::string sha256(std::string_view data);
std::string hexLower(std::string_view bytes);

}  // namespace kelvra::account
