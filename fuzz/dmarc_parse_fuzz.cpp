// DMARC aggregate reports on arbitrary input: the parser never crashes, every
// report it gives is written as JSON, and the record cap holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "mailsec/aggregate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto r = mailsec::ParseAggregate("example.com", doc, base::Time::Unix(1700000000));
  if (!r) return 0;
  if (r->Rows && r->Rows->size() > mailsec::kMaxAggregateRecords) std::abort();
  (void)base::ToJSON(*r);
  (void)base::ToJSON(mailsec::Summarise("example.com", {*r}, 25));
  return 0;
}
