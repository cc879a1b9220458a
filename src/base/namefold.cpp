#include "base/namefold.hpp"

#include <unicase.h>
#include <uninorm.h>

#include <cstdlib>

#include "base/ascii.hpp"

namespace kelvra::base {

std::string FoldName(std::string_view name) {
  name = ascii::TrimSpace(name);
  size_t len = 0;
  uint8_t* folded = u8_casefold(reinterpret_cast<const uint8_t*>(name.data()), name.size(), nullptr, UNINORM_NFC,
                                nullptr, &len);
  if (!folded) return ascii::ToLower(name);
  std::string out(reinterpret_cast<const char*>(folded), len);
  std::free(folded);
  return out;
}

}  // namespace kelvra::base
