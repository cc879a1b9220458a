/*
 * Builds a random alphanumeric password from OpenSSL's random bytes, rejecting the bytes that
 * would favour some characters.
 */
#include "dbserver/password.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/fmt.hpp"

namespace kelvra::dbserver {

base::Result<std::string> randPassword() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character
  // is equally likely.
  constexpr unsigned kLimit = 4 * kAlphabet.size();
  std::string out;
  unsigned char buf[48];
  while (out.size() < 24) {
    // OpenSSL may fail without queuing an error code; the text then stays "unknown error".
    if (RAND_bytes(buf, sizeof buf) != 1) {
      unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      if (code) ERR_error_string_n(code, text, sizeof text);
      return base::Fail(base::Errorf("random source: %s", std::string(text)));
    }
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      // The remainder picks the character: 0 and 62 both give 'a', 61 and 247 both give '9'.
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == 24) break;
    }
  }
  return out;
}

}  // namespace kelvra::dbserver
