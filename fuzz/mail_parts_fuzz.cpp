// Report mails on arbitrary input: taking a message apart never crashes and
// never expands beyond one message's budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mailsec/mime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::mailsec;
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  (void)mailParts(msg);
  size_t total = 0;
  for (const auto& doc : Documents(msg)) total += doc.size();
  if (total > kMaxExpandedBytes + msg.size()) std::abort();
  return 0;
}
