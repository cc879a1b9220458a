/*
 * Turns bytes from the kernel's random source into lowercase hex text, two digits for each byte.
 */
#include "sys/randhex.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <vector>

#include "base/fmt.hpp"

namespace kelvra::sys {

std::string randHex(int n) {
  if (n <= 0) return "";
  std::vector<unsigned char> buf(static_cast<size_t>(n));
  size_t got = 0;
  // One call may fill only part of the buffer, so each round asks for the rest, starting at got.
  while (got < buf.size()) {
    ssize_t r = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Sprintf("%06d", static_cast<int64_t>(::getpid()));
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(buf.size() * 2);
  for (unsigned char c : buf) {
    // High four bits first: 0x3f gives '3', then 'f'.
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace kelvra::sys
