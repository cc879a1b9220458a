// A Postfix queue file's records on arbitrary input: reading its origin
// never crashes nor reads past the bytes, and what it takes is no more than
// the bytes held.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mailsec/postq.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  kelvra::postq::Origin o;
  if (!kelvra::postq::parseQueueFile(in, o)) return 0;
  size_t taken = o.Login.size();
  for (const auto& r : o.Recipients) taken += r.size();
  if (taken > size || o.UID < -1) std::abort();
  return 0;
}
