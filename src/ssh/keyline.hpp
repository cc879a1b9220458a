// OpenSSH's authorized_keys line: optional options (a comma-separated list in
// which double-quoted values may hold commas and blanks), the key type, the
// base64 wire form of the key, and an optional comment. The parser decodes
// the wire form enough to know the key's own type and, for RSA, the modulus
// size, and checks that nothing follows the key's fields.
//
// Pure functions over text; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::ssh {

struct keyLine {
  std::vector<std::string> Options;  // in front of the key, as written
  std::string TypeWord;              // the line's type word
  std::string Type;                  // the type the wire form names
  std::string Blob;                  // the raw wire form
  std::string Comment;               // trimmed
  int64_t RSABits = 0;               // the modulus' bit length, RSA only
};

// Whether OpenSSH knows the key type name (plain keys, security keys and
// certificates).
bool knownKeyType(std::string_view name);

// One line, options allowed: first read as a bare key, then, when that
// fails, with its first field taken as options. The error is the bare
// reading's.
base::Result<keyLine> parseKeyLine(std::string_view line);

// "SHA256:" and the unpadded base64 of the SHA-256 of the wire form.
std::string sshFingerprint(std::string_view blob);

}  // namespace kelvra::ssh
