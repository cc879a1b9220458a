// The share socket's questions on arbitrary input: reading one never
// crashes, and what it takes is no more than the bytes held, one question
// whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/send_door.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto q = kelvra::mail::parseShareQuery(in);
  if (!q || !*q) return 0;
  if ((*q)->name.size() + (*q)->key.size() + 1 > size || (*q)->name.find(' ') != std::string::npos || in.back() != ',')
    std::abort();
  return 0;
}
