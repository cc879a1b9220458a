/*
 * Hashes through libxcrypt with a fresh "$2b$" salt, then relabels the result.
 */
#include "sys/bcrypt.hpp"

#include <crypt.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.hpp"

namespace kelvra::sys {

base::Result<std::string> bcryptHash(std::string_view password, std::string_view version) {
  // Counts bytes, not characters; bcrypt ignores what lies beyond 72.
  if (password.size() > 72) return base::Fail(base::Errorf("bcrypt: password length exceeds 72 bytes"));
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt))
    return base::Fail(base::Errorf("bcrypt: %s", std::strerror(errno)));
  struct crypt_data data {};
  const std::string pw(password);
  const char* hash = ::crypt_r(pw.c_str(), salt, &data);
  // libxcrypt may report failure as a string starting with "*".
  if (!hash || hash[0] == '*') return base::Fail(base::Errorf("bcrypt: hashing failed"));
  // The versions differ only in their name; the hash is the same.
  std::string out(hash);
  // Swaps the four-character prefix: "$2b$10$..." becomes "$2y$10$..." for "$2y$".
  out.replace(0, 4, version);
  return out;
}

}  // namespace kelvra::sys
