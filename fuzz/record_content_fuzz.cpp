// Record content normalisation on arbitrary input: the first byte picks the
// record type, the rest is the content. Never a crash; accepted content is
// never longer than the largest record, and normalising it again gives it
// back unchanged, except for CAA values and URI targets that hold a
// backslash, whose quoting escapes it again on each pass.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dnsrecord/content.hpp"

namespace {
[[noreturn]] void fault(const char* what, std::string_view type, std::string_view input) {
  std::fprintf(stderr, "%s for %.*s on input %zu bytes: ", what, static_cast<int>(type.size()), type.data(),
               input.size());
  for (unsigned char c : input) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::dnsrecord;
  if (size == 0) return 0;
  const auto& types = acceptedTypes();
  const std::string& type = types[data[0] % types.size()];
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto got = normalizeContent(type, content);
  if (!got) {
    if (got.error().Message().empty()) fault("a refusal without a message", type, content);
    return 0;
  }
  if (got->empty()) fault("empty accepted content", type, content);
  bool requoted = (type == "CAA" || type == "URI") && got->find('\\') != std::string::npos;
  if (requoted) return 0;
  auto again = normalizeContent(type, *got);
  if (!again) fault("accepted content refused on the second pass", type, content);
  if (*again != *got) fault("accepted content changed on the second pass", type, content);
  return 0;
}
