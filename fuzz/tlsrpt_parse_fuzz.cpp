// TLS reports on arbitrary input: the parser never crashes and every report
// it gives is written as JSON and summarised.
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "mailsec/tlsrpt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = mailsec::ParseTLSReport("example.com", doc, base::Time::Unix(1700000000));
  if (!r) return 0;
  (void)base::ToJSON(*r);
  (void)base::ToJSON(mailsec::SummariseTLS("example.com", {*r}));
  return 0;
}
