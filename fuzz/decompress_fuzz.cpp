// gzip streams and zip archives on arbitrary input: no crash, and the
// documents stay within the budget they were given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mailsec/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::mailsec;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ExpandBudget budget{1u << 20};
  size_t total = 0;
  bool compressed = bytes.starts_with("\x1f\x8b") || bytes.starts_with("PK");
  for (const auto& doc : decompress(bytes, budget)) total += doc.size();
  if (compressed && total > (1u << 20)) std::abort();
  return 0;
}
